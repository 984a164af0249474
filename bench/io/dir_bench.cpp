// CDir listing and whole-file reading against their usual peers, each pair
// in the same iterations, in turns first (the counter `ratio` is Velk /
// peer):
//  - GetAllFiles("*.log") over a flat folder of 10,000 entries, half of
//    them matching, against glob(3) with GLOB_NOSORT (goal: 1.3x);
//  - recursive GetAllFiles over a tree of 10,000 files against
//    std::filesystem::recursive_directory_iterator (links followed) with
//    fnmatch(3) (goal: 1.2x);
//  - ReadFile of a cached 100 MiB file against open, fstat and read(2)
//    into a buffer sized beforehand (goal: 1.05x);
//  - DuplicateFile of a cached 64 MiB file over an existing target against
//    a read(2)/write(2) loop through one 256 KiB buffer, with the target
//    cut to the copied length (goal: 1.1x).
// The folders live in /dev/shm when it exists.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/dir.h"
#include "ratio_reporter.h"

namespace {

using Velk::CDir;
using Velk::stringEx;
namespace fs = std::filesystem;

std::string MakeTempDir() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string name = std::string(base) + "/velk-dir-bench-XXXXXX";
    if (::mkdtemp(name.data())) return name + "/";
  }
  std::abort();
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  ::close(fd);
}

// A file of `mib` MiB.
void Fill(const std::string& path, int mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string chunk(1 << 20, 'b');
  for (int i = 0; i < mib; ++i)
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  ::close(fd);
}

// The benchmark folders, made once and removed at exit.
struct bench_tree {
  bench_tree() : root(MakeTempDir()) {
    flat = root + "flat/";
    ::mkdir(flat.c_str(), 0755);
    for (int i = 0; i < 10000; ++i) Touch(flat + "entry" + std::to_string(i) + (i % 2 ? ".log" : ".txt"));
    // 10 x 10 folders of 100 files each.
    tree = root + "tree/";
    ::mkdir(tree.c_str(), 0755);
    for (int a = 0; a < 10; ++a) {
      const std::string top = tree + "d" + std::to_string(a) + "/";
      ::mkdir(top.c_str(), 0755);
      for (int b = 0; b < 10; ++b) {
        const std::string sub = top + "s" + std::to_string(b) + "/";
        ::mkdir(sub.c_str(), 0755);
        for (int i = 0; i < 100; ++i) Touch(sub + "f" + std::to_string(i) + (i % 2 ? ".log" : ".txt"));
      }
    }
    big = root + "big";
    Fill(big, 100);
    medium = root + "medium";
    Fill(medium, 64);
  }
  ~bench_tree() {
    std::error_code error;
    fs::remove_all(root, error);
  }
  std::string root, flat, tree, big, medium;
};

const bench_tree& Tree() {
  static const bench_tree tree;
  return tree;
}

void BM_GetAllFiles_flat_vs_glob(benchmark::State& state) {
  CDir dir;
  dir.Open(stringEx(Tree().flat.c_str()));
  const stringEx pattern("*.log");
  const std::string glob_pattern = Tree().flat + "*.log";
  std::size_t ours = 0, theirs = 0;
  bench::TimePair(
      state,
      [&] {
        std::vector<stringEx> list;
        ours = dir.GetAllFiles(list, pattern, false, true, false);
      },
      [&] {
        glob_t found;
        ::glob(glob_pattern.c_str(), GLOB_NOSORT, nullptr, &found);
        theirs = found.gl_pathc;
        ::globfree(&found);
      });
  if (ours != theirs || ours != 5000) state.SkipWithError("the two lists differ");
}
BENCHMARK(BM_GetAllFiles_flat_vs_glob)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetAllFiles_tree_vs_filesystem(benchmark::State& state) {
  CDir dir;
  dir.Open(stringEx(Tree().tree.c_str()));
  const stringEx pattern("*.log");
  std::size_t ours = 0, theirs = 0;
  bench::TimePair(
      state,
      [&] {
        std::vector<stringEx> list;
        ours = dir.GetAllFiles(list, pattern, true, true, false);
      },
      [&] {
        std::vector<std::string> list;
        for (const fs::directory_entry& entry :
             fs::recursive_directory_iterator(Tree().tree, fs::directory_options::follow_directory_symlink))
          if (!entry.is_directory() && ::fnmatch("*.log", entry.path().filename().c_str(), 0) == 0)
            list.push_back(entry.path().string());
        theirs = list.size();
      });
  if (ours != theirs || ours != 5000) state.SkipWithError("the two lists differ");
}
BENCHMARK(BM_GetAllFiles_tree_vs_filesystem)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadFile_100MiB_vs_read(benchmark::State& state) {
  const stringEx path(Tree().big.c_str());
  stringEx text;
  CDir::ReadFile(path, text);  // cached, and the output's room made once
  std::unique_ptr<char[]> buffer;
  std::size_t room = 0, read_bytes = 0;
  bench::TimePair(
      state, [&] { CDir::ReadFile(path, text); },
      [&] {
        const int fd = ::open(Tree().big.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        ::fstat(fd, &status);
        const auto size = static_cast<std::size_t>(status.st_size);
        if (room < size) buffer.reset(new char[room = size]);
        read_bytes = 0;
        for (ssize_t n; read_bytes < size && (n = ::read(fd, buffer.get() + read_bytes, size - read_bytes)) > 0;)
          read_bytes += static_cast<std::size_t>(n);
        ::close(fd);
      });
  if (text.length() != read_bytes) state.SkipWithError("the two reads differ");
}
BENCHMARK(BM_ReadFile_100MiB_vs_read)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DuplicateFile_64MiB_vs_read_write(benchmark::State& state) {
  const std::string source = Tree().medium, ours_path = Tree().root + "copy-ours", peer_path = Tree().root + "copy-peer";
  const stringEx from(source.c_str()), to(ours_path.c_str());
  constexpr std::size_t chunk = 262144;
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  bench::TimePair(
      state, [&] { CDir::DuplicateFile(from, to, true, false); },
      [&] {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(peer_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        off_t copied = 0;
        for (ssize_t n; (n = ::read(in, buffer.get(), chunk)) > 0; copied += n)
          for (ssize_t done = 0; done < n;) done += ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
        if (::ftruncate(out, copied) != 0) std::abort();
        ::close(in);
        ::close(out);
      });
  struct stat a, b;
  if (::stat(ours_path.c_str(), &a) != 0 || ::stat(peer_path.c_str(), &b) != 0 || a.st_size != b.st_size ||
      a.st_size != 64 << 20)
    state.SkipWithError("the two copies differ");
}
BENCHMARK(BM_DuplicateFile_64MiB_vs_read_write)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

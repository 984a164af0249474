// CSysFile against the bare system calls it wraps, on a file in a memory
// file system: 4 KiB positional reads and writes (goal: within 1.05x of
// pread and pwrite, no allocation), and an open with a shared lock and
// sequential advice followed by a close (goal: within 1.1x of open,
// posix_fadvise, flock and close). Each pair runs in the same iterations,
// in turns first; the counter `ratio` is Velk / bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "io/sysfile.h"
#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "scratch_file.h"

namespace {

using Velk::CSysFile;
using Velk::stringEx;

constexpr std::size_t block = 4096;
constexpr std::int64_t file_blocks = 256;
constexpr int batch = 256;  // calls per timed turn

// One 1 MiB file in /dev/shm (else /tmp), removed at the end.
struct bench_file {
  bench_file() {
    const std::string data(block * file_blocks, 'x');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  bench::scratch_file scratch;
  const std::string& path = scratch.path();
};

const bench_file& File() {
  static const bench_file file;
  return file;
}

void BM_ReadPos4K_vs_pread(benchmark::State& state) {
  CSysFile file;
  file.Open(stringEx(File().path.c_str()), O_RDONLY);
  const int fd = ::open(File().path.c_str(), O_RDONLY | O_CLOEXEC);
  static char buffer[block];
  std::uint64_t mallocs = 0;
  bench::TimePair(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(file.ReadPos(buffer, block, (i % file_blocks) * block));
        mallocs += malloc_calls - before;
      },
      [&] {
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(::pread64(fd, buffer, block, (i % file_blocks) * block));
      });
  state.counters["mallocs"] = static_cast<double>(mallocs);
  ::close(fd);
}
BENCHMARK(BM_ReadPos4K_vs_pread)->UseManualTime();

void BM_WritePos4K_vs_pwrite(benchmark::State& state) {
  CSysFile file;
  file.Open(stringEx(File().path.c_str()), O_WRONLY);
  const int fd = ::open(File().path.c_str(), O_WRONLY | O_CLOEXEC);
  static const std::string data(block, 'y');
  std::uint64_t mallocs = 0;
  bench::TimePair(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        for (int i = 0; i < batch; ++i)
          benchmark::DoNotOptimize(file.Write(data.data(), block, (i % file_blocks) * block));
        mallocs += malloc_calls - before;
      },
      [&] {
        for (int i = 0; i < batch; ++i)
          benchmark::DoNotOptimize(::pwrite64(fd, data.data(), block, (i % file_blocks) * block));
      });
  state.counters["mallocs"] = static_cast<double>(mallocs);
  ::close(fd);
}
BENCHMARK(BM_WritePos4K_vs_pwrite)->UseManualTime();

// Share mode 1 (a shared flock) and flags 8 (sequential advice).
void BM_OpenClose_vs_bare(benchmark::State& state) {
  const stringEx path(File().path.c_str());
  const char* bare_path = File().path.c_str();
  CSysFile file;
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < batch; ++i) {
          file.Open(path, O_RDONLY, 0, 1, 0666, 8);
          file.Close();
        }
      },
      [&] {
        for (int i = 0; i < batch; ++i) {
          const int fd = ::open(bare_path, O_RDONLY | O_CLOEXEC, 0666);
          ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
          ::flock(fd, LOCK_SH | LOCK_NB);
          ::close(fd);
        }
      });
}
BENCHMARK(BM_OpenClose_vs_bare)->UseManualTime();

}  // namespace

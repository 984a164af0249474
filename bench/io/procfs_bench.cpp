// ReadProcFile of a 64 MiB file in a memory file system, first read 4096
// bytes, against read(2) into a buffer sized beforehand with the same
// reads (a 4096-byte read, then 2048-byte ones): the difference is the
// growth of the string. Goal: within 1.2x (no quadratic copying). A
// second peer reads the file in one call, the sized reads beside it as the
// rule that bounds that case. The sides of each case run in the same
// iterations, in turns; the counter `ratio` is Velk / peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "io/procfs.h"
#include "ratio_reporter.h"
#include "scratch_file.h"
#include "string/basic_buffer.h"

namespace {

constexpr std::size_t file_size = std::size_t{64} << 20;
constexpr std::size_t initial_size = 4096;

struct bench_file {
  bench_file() {
    const std::string data(1 << 20, 'p');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t written = 0; written < file_size; written += data.size())
      if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  bench::scratch_file scratch;
  const std::string& path = scratch.path();
};

const bench_file& File() {
  static const bench_file file;
  return file;
}

// The file read into a buffer of its size: a first read, then `chunk`-byte
// reads until the end.
std::size_t ReadSized(const char* path, std::size_t first, std::size_t chunk) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  char* buffer = static_cast<char*>(std::malloc(file_size + 1));
  if (fd < 0 || !buffer) std::abort();
  std::size_t length = 0;
  for (std::size_t ask = first;; ask = chunk) {
    const ssize_t got = ::read(fd, buffer + length, std::min(ask, file_size + 1 - length));
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  benchmark::DoNotOptimize(buffer[length / 2]);
  std::free(buffer);
  ::close(fd);
  return length;
}

// The library's read of the whole file.
void ReadWithLibrary() {
  static const Velk::stringEx path(File().path.c_str());
  Velk::stringEx content;
  Velk::ReadProcFile(content, path, initial_size);
  if (content.length() != file_size) std::abort();
}

// The file read by hand: `first` bytes, then `chunk` at a time.
void ReadByHand(std::size_t first, std::size_t chunk) {
  if (ReadSized(File().path.c_str(), first, chunk) != file_size) std::abort();
}

void BM_ReadProcFile_vs_sized_read(benchmark::State& state) {
  bench::TimePair(state, ReadWithLibrary, [] { ReadByHand(initial_size, initial_size / 2); });
}
BENCHMARK(BM_ReadProcFile_vs_sized_read)->UseManualTime()->Unit(benchmark::kMillisecond);

// Against one read of the whole file, with beside it the rule that bounds
// the case: a read per chunk, the chunk fixed at half the first read (the
// sized reads above). Counters: ratio (Velk / one read), vs_rule (Velk /
// the rule's reads) and rule_vs_one_read.
void BM_ReadProcFile_vs_one_read(benchmark::State& state) {
  bench::TimeWithRule(
      state, ReadWithLibrary, [] { ReadByHand(file_size + 1, file_size + 1); },
      [] { ReadByHand(initial_size, initial_size / 2); }, "rule_vs_one_read");
}
BENCHMARK(BM_ReadProcFile_vs_one_read)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

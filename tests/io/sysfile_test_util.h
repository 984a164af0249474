// Helpers of the tests on files through CSysFile: files opened, their size
// as the system sees it, a pipe with one end in a CSysFile, and patterned
// bytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "io/io_test_util.h"
#include "io/sysfile.h"

namespace io_test {

inline Velk::CSysFile Opened(const std::string& path, int access, int creation = 0) {
  Velk::CSysFile file;
  file.Open(Ex(path), access, creation);
  return file;
}

// The size of the file behind the descriptor; -1 when it has none.
inline std::int64_t FileSize(const Velk::CSysFile& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.GetHandle()), &info) != 0) return -1;
  return info.st_size;
}

// A pipe of which a CSysFile owns one end, opened again through /proc; the
// test keeps the other end as a raw descriptor, closed when this goes.
struct file_pipe {
  enum end { read_end, write_end };

  explicit file_pipe(end owned) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    file.OpenPath(Ex("/proc/self/fd/" + std::to_string(ends[owned])), owned == read_end ? O_RDONLY : O_WRONLY);
    ::close(ends[owned]);
    raw = ends[1 - owned];
  }
  file_pipe(const file_pipe&) = delete;
  file_pipe& operator=(const file_pipe&) = delete;
  ~file_pipe() { CloseRaw(); }

  void CloseRaw() {
    if (raw >= 0) ::close(raw);
    raw = -1;
  }

  Velk::CSysFile file;
  int raw;
};

// n seeded random bytes.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

}  // namespace io_test

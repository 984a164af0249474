// Helpers of the file data-object tests: files opened through CSysFile,
// their size as the system sees it, and patterned bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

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

// n seeded random bytes.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

}  // namespace io_test

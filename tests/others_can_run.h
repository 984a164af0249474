// Test helper: whether a user other than the owner (nobody, for the tests
// that drop privileges) can start a program: every directory on its path
// and the file itself must let others search and execute. A build under a
// private directory (mktemp -d makes them 0700) keeps them out.
#pragma once

#include <sys/stat.h>

#include <string>

namespace test_paths {

inline bool OthersCanRun(const std::string& program) {
  struct stat info;
  if (program.empty() || program[0] != '/' || ::stat(program.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
    return false;
  for (std::size_t slash = program.rfind('/'); slash != 0 && slash != std::string::npos;
       slash = program.rfind('/', slash - 1)) {
    const std::string dir = program.substr(0, slash);
    if (::stat(dir.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
  }
  return true;
}

}  // namespace test_paths

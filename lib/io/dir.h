// Directories: CDir names one directory of the file system and gathers the
// path helpers, existence tests, listings and whole-file reads and writes.
// Paths are narrow text in the system multi-byte encoding; "/" is the one
// separator (a backslash in input counts as one too). Every failure is a
// dirExp, except those of the files read and written (sysfileExp).
#pragma once

#include <cstdint>
#include <vector>

#include "string/basic_buffer.h"
#include "string/exceptions.h"

struct stat;
struct statvfs;

namespace Velk {

class CDir {
 public:
  // The empty path: not opened.
  CDir() noexcept = default;
  // Opens base (it must exist), then its sub-directory sub.
  CDir(const stringEx& base, const stringEx& sub, bool create);
  // Opens the deepest directory common to a (a full path) and b.
  CDir(const stringEx& a, const stringEx& b);

  // The directory in its full form with a trailing "/"; empty until opened.
  const stringEx& GetPath() const noexcept { return path_; }

#include "io/dir/paths.inc"
#include "io/dir/open.inc"
#include "io/dir/volume.inc"

 private:
  stringEx path_;
};

// stat of the path, repeated while interrupted, symbolic links followed;
// any other failure throws dirExp 21 with the path and the errno.
void PosixStat(const char* path, struct stat& out);
// statvfs of the path: the statistics of the file system that holds it.
void PosixStat(const char* path, struct statvfs& out);
// The same for a path of the string classes: one holding a 0 byte, which
// would reach the system cut short, fails as missing.
void PosixStat(const stringEx& path, struct stat& out);
void PosixStat(const stringEx& path, struct statvfs& out);

}  // namespace Velk

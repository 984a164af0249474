// Directories: CDir names one directory of the file system and gathers the
// path helpers, existence tests, listings and whole-file reads and writes.
// Paths are narrow text in the system multi-byte encoding; "/" is the one
// separator (a backslash in a path a caller gives counts as one too). What
// a listing names is opened, walked, copied, moved and removed byte for
// byte: a backslash in a name is a byte of the name, as the system has
// it. Every failure is a dirExp, except those of the files read and
// written (sysfileExp).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <vector>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_handle.h"

struct stat;
struct statvfs;

namespace Velk {

class CSysFile;

namespace IMPL {
// The library's own way into a CDir (io/dir_steps.h).
struct dir_access;
// The stream of a cookie whose count could not be made is closed quietly.
struct dir_stream_traits {
  using value_type = DIR*;
  static constexpr DIR* Null() noexcept { return nullptr; }
  static void Release(DIR* stream) noexcept;
};
}  // namespace IMPL

// One enumeration of one directory: its open stream, shared by the copies
// of the cookie. Empty before the first step and after the last; the last
// holder closes the stream with CDir::__ReleaseCookie. A cookie is used
// with the CDir (path) whose step opened it.
class CDirCookie {
 public:
  CDirCookie() noexcept = default;
  // Copies share the stream; a moved-from cookie is left empty.
  CDirCookie(const CDirCookie&) noexcept = default;
  CDirCookie(CDirCookie&&) noexcept = default;
  CDirCookie& operator=(CDirCookie other);
  // A failing close (code 18) is raised only when no other exception is
  // propagating; keep cookies out of standard containers.
  ~CDirCookie() noexcept(false);

  // Whether the cookie holds a stream, and the stream.
  bool IsOpen() const noexcept { return static_cast<bool>(stream_); }
  DIR* GetStream() const noexcept { return stream_.get(); }
  // Lets go of this holder's share now, leaving the cookie empty; the
  // last holder closes the stream and raises a failing close.
  void Release();

 private:
  friend class CDir;
  // Holds a newly opened stream with a count of 1.
  void Take(DIR* stream);

  CSharedHandle<IMPL::dir_stream_traits> stream_;
};

class CDir;

// One mounted file system: where it is mounted (normalised, ending with "/"
// unless empty) and its device, as the mount table gives them.
struct MOUNT_ENTRY {
  // Where it is mounted, and its device.
  stringEx mount_point;
  stringEx device;
};

// A directory that a listing could not read, or an entry that may be one,
// and why: its full path (no trailing "/" but for the root) and the errno
// that kept it unread:
// - the errno of its opening (EACCES...), or EACCES for one whose names
//   could be read but not searched (their types, and so its files, stay
//   unknown);
// - the errno of its status: the pattern's directory out of reach
//   (EACCES from a parent that cannot be searched, ELOOP, ENOTDIR,
//   ENAMETOOLONG, EIO...), a sub-directory whose path is too long for the
//   system (ENAMETOOLONG) or that is gone since it was listed (ENOENT),
//   or an entry of a walked directory whose status cannot be read, which
//   may be a directory or a matching file (EACCES for a link into a
//   directory that cannot be searched).
struct DIR_UNREADABLE {
  stringEx path;  // the directory or entry, full
  int error = 0;  // the errno that kept it unread
};

// A directory by its full path: paths, enumeration by wildcard, copy, move, links and temporary names.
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
#include "io/dir/enum.inc"
#include "io/dir/regex_enum.inc"
#include "io/dir/whole_file.inc"
#include "io/dir/volume.inc"
#include "io/dir/path_search.inc"
#include "io/dir/links.inc"
#include "io/dir/file_ops.inc"
#include "io/dir/tree.inc"
#include "io/dir/temp.inc"
#include "io/dir/backup.inc"

 private:
  friend struct IMPL::dir_access;
  stringEx path_;
};

// readdir with errno cleared first: the next entry, or null at the end;
// a failure throws dirExp 18.
const struct dirent* PosixReadDir(DIR* stream);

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

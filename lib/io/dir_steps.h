// Inside CDir: steps shared by the units of the path, opening, file, link,
// tree and backup operations: status reads, the forgiving retry in a
// directory whose owner lacks write or search permission, entry
// identities, unlinking and joined paths.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>
#include <type_traits>

#include "io/dir.h"
#include "io/dir_walk.h"
#include "io/sys_path.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"

namespace Velk {

namespace IMPL {

// dirExp's code of a directory that cannot be opened for want of memory
// or descriptors (ENOMEM, EMFILE, ENFILE): the failure of the call that
// lists it, never a directory that lists as empty, whatever ignore_errors.
inline constexpr int dir_resources_code = 25;

// GetDirIdentity telling why: 0, or the errno of the status read.
int ReadDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links = true);

// The identity of the entry a path names, a final symbolic link not
// followed; false when its status cannot be read.
inline bool GetEntryIdentity(const stringEx& path, DIR_IDENTITY& identity) {
  return GetDirIdentity(path, identity, false);
}

// unlink of the path (separators normalised); one that is gone already
// counts as done. A failure is RemoveFile's code 14 with the path shown.
void UnlinkEntry(const stringEx& path, const stringEx& shown);

// stat of the path, made again while interrupted, links followed: 0, or
// the errno. A path holding a 0 byte is missing (ENOENT).
int StatPath(const stringEx& path, struct stat& status);
// The texts of stat's errors, for PosixStat and CDir::Open.
extern const std::span<const SysErrorText> stat_texts;

// The texts of mkdir's errors, for MakeDir and GenTempSubDir.
extern const std::span<const SysErrorText> make_dir_texts;

// A system call on two paths, made again while interrupted: 0, or its
// errno. A path holding a 0 byte fails as missing (ENOENT) without
// reaching the system.
template <class Call>
int TwoPathCall(const stringEx& a, const stringEx& b, Call call) {
  const sys_path first(a), second(b);
  if (!first.get() || !second.get()) return ENOENT;
  return Uninterrupted([&] { return call(first.get(), second.get()); }) == 0 ? 0 : errno;
}

// A copy of the path joined to the directory (CDir::JoinPath).
inline stringEx JoinedPath(const CDir& dir, const stringEx& path) {
  stringEx joined = path;
  dir.JoinPath(joined);
  return joined;
}

// Sets the directory's old mode back after a failed attempt; a failure of
// that is dropped, the attempt's is the one to report.
void RestoreModeQuietly(const stringEx& dir, int mode) noexcept;
// Sets the old mode back after a good attempt; when that fails it is tried
// once more and the first failure is thrown.
void RestoreMode(const stringEx& dir, int mode);

// Runs `attempt` once more with the directory's owner given write and
// search permission (its mode | 0300: group and other bits are never
// widened), then sets the old mode back, whatever the attempt gave. A
// failure to read or set the mode is the result; a failing attempt's
// exception wins over a failing restore. Other threads and processes see
// the extra owner bits meanwhile.
template <class Attempt>
auto RetryWithOwnerAccess(const stringEx& dir, Attempt&& attempt) -> decltype(attempt()) {
  const int old_mode = static_cast<int>(CDir::GetAttributes(dir));
  CDir::SetAttributes(dir, old_mode | 0300);
  if constexpr (std::is_void_v<decltype(attempt())>) {
    try {
      attempt();
    } catch (...) {
      RestoreModeQuietly(dir, old_mode);
      throw;
    }
    RestoreMode(dir, old_mode);
  } else {
    decltype(attempt()) result{};
    try {
      result = attempt();
    } catch (...) {
      RestoreModeQuietly(dir, old_mode);
      throw;
    }
    RestoreMode(dir, old_mode);
    return result;
  }
}

// A name beside the path (in its folder) that no entry holds yet, for an
// entry that replaces the path in one rename.
stringEx FreshNameBeside(const stringEx& path);

// symlink(text, link); a failure throws MakeSymbolicLink's code 23 with the
// paths shown as given.
void PosixSymlink(const stringEx& text, const stringEx& link, const stringEx& shown_text,
                  const stringEx& shown_link);

}  // namespace IMPL
}  // namespace Velk

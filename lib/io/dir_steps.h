// Inside CDir: steps shared by the units of the path, opening, file, link,
// tree and backup operations: status reads, the forgiving retry in a
// directory whose owner lacks write or search permission, entry
// identities, unlinking and joined paths.
//
// The ...Exact steps take a path whose separators are final, byte for
// byte: a backslash in it is a byte of a name, never a separator. They act
// on what a listing named (a name the system gave may hold a backslash),
// and under the public operations, which first turn the backslashes of
// the path a caller typed into "/" (CDir::NormaliseSeparators). Messages
// show the paths as the exact steps were given them, or the `shown` text.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "io/dir.h"
#include "io/dir_walk.h"
#include "io/sys_path.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"

namespace Velk {

namespace IMPL {

// The path a CDir holds, for OpenDirExact.
struct dir_access {
  static stringEx& Path(CDir& dir) noexcept { return dir.path_; }
};

// dirExp's code of a directory that cannot be opened for want of memory
// or descriptors (ENOMEM, EMFILE, ENFILE): the failure of the call that
// lists it, never a directory that lists as empty, whatever ignore_errors.
inline constexpr int dir_resources_code = 25;
// The failure (that code) of an operation whose status read of an entry
// ran out of memory: that says nothing of the entry.
dirExp StatusOutOfMemory(const char* operation, const stringEx& entry);

// The full form of a path as CDir::ConvToFullPath makes it, a backslash
// kept as a byte of a name; code 2 for an empty path.
void FullPathExact(stringEx& path);
// CDir::Open of the path (made full by FullPathExact), without no_check.
void OpenDirExact(CDir& dir, const stringEx& path, bool create = false);
// The existence tests (CDir::IsDirExist, CDir::IsFileExist) of the path.
bool IsDirExact(const stringEx& path) noexcept;
bool IsFileExact(const stringEx& path) noexcept;
// CDir::MakeDir of the path.
void MakeDirExact(const stringEx& path, bool recursive);
// CDir::GetAttributes and CDir::SetAttributes of the path; `shown` is the
// path SetAttributes' message names.
std::uint32_t ModeExact(const stringEx& path);
void SetModeExact(const stringEx& path, int mode, const stringEx& shown);
// CDir::RemoveFile of the path, its message naming `shown`.
void RemoveFileExact(const stringEx& path, const stringEx& shown);
// CDir::DeleteFile of the path (not made full), errors not ignored.
void DeleteFileExact(const stringEx& path);
// What a copy that may overwrite does with a symbolic link at its target's
// name: followed as the shared walk follows links (the named target of
// CDir::DuplicateFile), or replaced by the copy as a new file, never
// followed (the entries of a tree's copy: nothing is written outside the
// named target).
enum class TARGET_LINKS : unsigned char { followed, replaced };
// CDir::DuplicateFile and CDir::TransferFile of the paths from and to,
// their messages naming `source` and `target`.
bool DuplicateFileExact(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                        bool overwrite, bool flush, TARGET_LINKS links = TARGET_LINKS::followed);
bool TransferFileExact(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                       bool overwrite, bool allow_copy);

// GetDirIdentity telling why: 0, or the errno of the status read.
int ReadDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links = true);

// The identity of the entry a path names, a final symbolic link not
// followed; false when its status cannot be read.
inline bool GetEntryIdentity(const stringEx& path, DIR_IDENTITY& identity) {
  return GetDirIdentity(path, identity, false);
}

// unlink of the path, exact; one that is gone already counts as done. A
// failure is RemoveFile's code 14 with the path shown.
void UnlinkEntry(const stringEx& path, const stringEx& shown);

// stat of the path, made again while interrupted, links followed: 0, or
// the errno. A path holding a 0 byte is missing (ENOENT).
int StatPath(const stringEx& path, struct stat& status);
// The texts of stat's errors, for PosixStat and CDir::Open.
extern const std::span<const SysErrorText> stat_texts;

// The texts of mkdir's errors, for MakeDir and GenTempSubDir.
extern const std::span<const SysErrorText> make_dir_texts;
// MakeDir's failure (code 8) to make the folder `dir`.
[[noreturn]] void RaiseMakeDir(std::string_view dir, bool recursive, int error);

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

// Sets the directory's old mode back (its path exact) after a failed
// attempt; a failure of that is dropped, the attempt's is the one to
// report.
void RestoreModeQuietly(const stringEx& dir, int mode) noexcept;
// Sets the old mode back after a good attempt; when that fails it is tried
// once more and the first failure is thrown.
void RestoreMode(const stringEx& dir, int mode);

// Runs `attempt` once more with the directory's owner given write and
// search permission (its mode | 0300: group and other bits are never
// widened), then sets the old mode back, whatever the attempt gave. A
// failure to read or set the mode is the result; a failing attempt's
// exception wins over a failing restore. Other threads and processes see
// the extra owner bits meanwhile. The directory's path is exact.
template <class Attempt>
auto RetryWithOwnerAccess(const stringEx& dir, Attempt&& attempt) -> decltype(attempt()) {
  const int old_mode = static_cast<int>(ModeExact(dir));
  SetModeExact(dir, old_mode | 0300, dir);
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

// The process's file-creation mask, read without changing it.
mode_t CreationMask();

// The folder `name` in the folder held open, opened for listing
// (O_DIRECTORY, close-on-exec), made again while interrupted; without
// follow a symbolic link there is not followed, whatever it leads to
// (ELOOP or ENOTDIR). The descriptor, or -1 with the errno. The seam of
// CSysFile's opens (sysfile_calls.openat) makes the call.
int OpenFolderIn(int folder, const char* name, bool follow);

// A path to the name in the folder held open, resolved through the
// descriptor itself (/proc/self/fd/N/name): whatever becomes of the
// folder's own path, the path's calls act in that folder. Where /proc is
// not there, the folder's own path `shown` (ending with "/") and the name.
stringEx HeldPath(int folder, const char* name, const stringEx& shown);

// symlink(text, link); a failure throws MakeSymbolicLink's code 23 with the
// paths shown as given.
void PosixSymlink(const stringEx& text, const stringEx& link, const stringEx& shown_text,
                  const stringEx& shown_link);

}  // namespace IMPL
}  // namespace Velk

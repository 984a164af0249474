// Inside CSysFile: the descriptor steps shared by its units (and by the
// pipe ends, which hold descriptors the same way), and the seam over the
// system calls whose other answers the machine cannot give on demand. The
// walk by which every open of a path reaches its file, and its rule on
// links in shared sticky folders, are io/path_walk.h's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/path_walk.h"  // the walk every open of a path goes through, and its rule on links
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "string/error_message.h"

namespace Velk::IMPL {

// write(2) of up to `size` bytes at the descriptor's offset, CSysFile::Write's
// step: the count taken, or -1 with the errno in `error`.
ssize_t PosixWrite(int descriptor, const void* data, std::size_t size, int& error) noexcept;

// The C library's functions by default; only tests put others in, while
// no other thread opens files.
struct SYSFILE_CALLS {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int descriptor);
  int (*dup)(int descriptor);
  int (*fcntl)(int descriptor, int command, int argument);
  int (*flock)(int descriptor, int operation);
  int (*posix_fadvise)(int descriptor, off_t offset, off_t length, int advice);
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
};
extern SYSFILE_CALLS sysfile_calls;
// The C library's functions, to put back.
extern const SYSFILE_CALLS system_sysfile_calls;

// Whether the kernel took close-on-exec at open (O_CLOEXEC) and duplicate
// (F_DUPFD_CLOEXEC) time: true at start, cleared by the first call that had
// to set it afterwards, never set again. Files are opened from other
// units' start-up, so both are constant initialised.
extern std::atomic<bool> open_with_cloexec;
extern std::atomic<bool> dup_with_cloexec;

// The open step: open(2) of the path itself, the kernel following its
// links; throws sysfileExp 4. The opens of a path reach it by the walk
// (path_walk.h), which makes this step relative to the folder it holds.
int PosixOpenFile(const char* path, int access, int creation, int share, int mode, int flags);
// The same for a name in a folder held open (openat), its failures shown
// under `path`, the name's full path. With `by_link`, an open that a link
// at the name may have refused sets it and gives -1 instead of failing:
// ELOOP (O_NOFOLLOW; ENOTDIR with O_DIRECTORY), or EACCES, which a
// creating open of another user's link in a sticky folder gets.
int PosixOpenFileAt(int folder, const char* name, const char* path, int access, int creation, int share, int mode,
                    int flags, bool* by_link = nullptr);
// The open step's failure for a path and an errno: sysfileExp 4.
[[noreturn]] void RaiseOpenFailure(std::string_view path, int error);
// The duplicate step of CSysFile::Dup: the new descriptor, or -1 with the
// errno of dup or, when `setting_options`, of setting close-on-exec (the
// duplicate is closed again then).
int PosixDupFile(int descriptor, bool inheritable, int& error, bool& setting_options) noexcept;
// lseek64, once; throws sysfileExp 13 with the step's own message.
std::int64_t PosixSeekFile(int descriptor, std::int64_t offset, int whence);
// The record-lock steps: false when another process holds a conflicting
// lock (without waiting); throw sysfileExp 20 and 22.
bool PosixLockFile(int descriptor, const std::int64_t& start, const std::int64_t& length, std::int16_t type,
                   bool wait);
void PosixUnlockFile(int descriptor, const std::int64_t& start, const std::int64_t& length);
// close on a failure path: once, whatever it answers.
void CloseQuietly(int descriptor) noexcept;

}  // namespace Velk::IMPL

namespace Velk {

template <class Step>
auto CSysFile::Wrapped(const char* operation, const char* what, int code, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const vkExp& lower) {
    CErrorMessage(operation, what).Detail("file path", path_).Cause(lower).Throw<sysfileExp>(code);
  }
}

}  // namespace Velk

// CSysFile: record locks, file times and storage information.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "io/dir.h"
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/time_base.h"

namespace Velk {

namespace {

// Lock calls go through fcntl records, times through fstat and utime, and storage data through
// ioctl or CDir.
const IMPL::lock_unit_modules modules;

constexpr std::int64_t microseconds = 1'000'000;
constexpr std::int64_t minute = 60 * microseconds;

// `start` counts from the beginning of the file because l_whence is SEEK_SET, so the current
// position plays no part in locking. A `length` of 0 reaches from `start` to the end of the file,
// however far it grows later.
struct flock RangeRecord(short type, std::int64_t start, std::int64_t length) {
  struct flock record = {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = start;
  record.l_len = length;
  return record;
}

// File seconds to the library's value, and back (toward zero), in the
// local zone of the moment.
std::int64_t TimeValue(std::int64_t seconds) {
  // The zone minutes are subtracted here and added again in FileSeconds, so whole seconds survive
  // the round trip while the zone stays the same. With 120 zone minutes, 1000 seconds become
  // 1,000,000,000 - 7,200,000,000 = -6,200,000,000, and FileSeconds turns that back into 1000.
  return seconds * microseconds - static_cast<std::int64_t>(GetLocalZoneMinutes()) * minute;
}

time_t FileSeconds(std::int64_t value) {
  // Wide enough for any value: the invalid time and its neighbours too.
  const __int128 seconds = (static_cast<__int128>(value) + static_cast<__int128>(GetLocalZoneMinutes()) * minute) /
                           microseconds;
  // The clamp takes effect where time_t is narrower than 64 bits: a value outside its range
  // becomes the nearest limit instead of wrapping to an unrelated date.
  return static_cast<time_t>(std::clamp<__int128>(seconds, std::numeric_limits<time_t>::min(),
                                                  std::numeric_limits<time_t>::max()));
}

}  // namespace

// --- Record locks ----------------------------------------------------------------------

bool IMPL::PosixLockFile(int descriptor, const std::int64_t& start, const std::int64_t& length, std::int16_t type,
                         bool wait) {
  // These locks belong to the process, not to the descriptor. Another descriptor of the same
  // process never conflicts with them, and closing any descriptor of the file drops all the locks
  // the process holds on it.
  struct flock record = RangeRecord(type, start, length);
  if (IMPL::Uninterrupted([&] { return ::fcntl(descriptor, wait ? F_SETLKW : F_SETLK, &record); }) == 0) return true;
  const int error = errno;
  // Without waiting, a conflicting lock is an expected answer and no failure. POSIX allows either
  // errno for it, so both have to be tested.
  if (error == EAGAIN || error == EACCES) return false;
  CErrorMessage("CSysFile/PosixLockFile", "failed lock file")
      .Detail("from", start)
      .Detail("length", length)
      .SysError(error, {{EBADF, "invalid file descriptor or wrong access mode, or the open mode does not match the "
                                "lock type"},
                        {EINVAL, "invalid arguments or file does not support locking"},
                        {EDEADLK, "deadlock detected"},
                        {ENOLCK, "lock number exceed the system limit"},
                        {EOVERFLOW, "offset out-of-range"}})
      .Throw<sysfileExp>(20);
}

void IMPL::PosixUnlockFile(int descriptor, const std::int64_t& start, const std::int64_t& length) {
  // Unlocking is the same call with the type F_UNLCK. A range that holds no lock succeeds too, and
  // freeing the middle of a locked range leaves two locks. That split needs one more lock record,
  // which is why ENOLCK can turn up here.
  struct flock record = RangeRecord(F_UNLCK, start, length);
  if (IMPL::Uninterrupted([&] { return ::fcntl(descriptor, F_SETLKW, &record); }) == 0) return;
  const int error = errno;
  CErrorMessage("CSysFile/PosixUnlockFile", "failed unlock file")
      .Detail("from", start)
      .Detail("length", length)
      .SysError(error, {{EINVAL, "invalid arguments"},
                        {ENOLCK, "lock number exceed the system limit"},
                        {EOVERFLOW, "offset out-of-range"},
                        {EBADF, "invalid file descriptor or wrong access mode"}})
      .Throw<sysfileExp>(22);
}

// False means that another process holds a conflicting lock. Other failures raise with code 20, so
// the result must not be read as "locked or failed".
bool CSysFile::TryLock(const std::int64_t& start, const std::int64_t& length, std::int16_t type) {
  return Wrapped("CSysFile::TryLock", "error occured while trying to lock file", 20,
                 [&] { return IMPL::PosixLockFile(Descriptor(), start, length, type, false); });
}

// Passes `wait` as true: a conflicting lock delays the return instead of giving false. A wait that
// would close a circle of waiting processes ends with EDEADLK and raises.
void CSysFile::Lock(const std::int64_t& start, const std::int64_t& length, std::int16_t type) {
  Wrapped("CSysFile::Lock", "failed lock file", 20, [&] { IMPL::PosixLockFile(Descriptor(), start, length, type, true); });
}

void CSysFile::Unlock(const std::int64_t& start, const std::int64_t& length) {
  Wrapped("CSysFile::Unlock", "failed unlock file", 22, [&] { IMPL::PosixUnlockFile(Descriptor(), start, length); });
}

// --- Times ----------------------------------------------------------------------------

void CSysFile::GetTime(std::int64_t* created, std::int64_t* accessed, std::int64_t* modified) {
  struct stat status;
  if (::fstat(Descriptor(), &status) != 0) {
    const int error = errno;
    CErrorMessage("CSysFile::GetTime", "failed retrive the file status")
        .Detail("file path", path_)
        .SysError(error, {{EIO, "io error occurred while reading from the file system"},
                          {EOVERFLOW, "some fields cannot be represented correctly in the structure"},
                          {EBADF, "invalid file descriptor"}})
        .Throw<sysfileExp>(18);
  }
  // struct stat has no creation time, so the lowest 64-bit value is stored in its place. st_ctime
  // would be wrong here: it is the time of the last status change.
  if (created) *created = std::numeric_limits<std::int64_t>::min();
  // Only the whole seconds are taken from the status, so the results are always multiples of
  // 1,000,000.
  if (accessed) *accessed = TimeValue(status.st_atime);
  if (modified) *modified = TimeValue(status.st_mtime);
}

// The creation time is accepted but ignored, and if it is the only one given, nothing is done.
void CSysFile::SetTime(const std::int64_t*, const std::int64_t* accessed, const std::int64_t* modified) {
  if (!accessed && !modified) return;
  std::int64_t current_accessed = 0, current_modified = 0;
  // utime sets both times at once, so the one not given is read first and written back. It returns
  // to the same second, with its fraction dropped. A failure here raises from GetTime with code
  // 18, before anything is changed.
  if (!accessed || !modified) GetTime(nullptr, &current_accessed, &current_modified);
  struct utimbuf times;
  times.actime = FileSeconds(accessed ? *accessed : current_accessed);
  times.modtime = FileSeconds(modified ? *modified : current_modified);
  // The times are set through the path and not through the descriptor, so path_ must still lead to
  // the open file. When no system path can be had from it, utime is not called and the error is
  // reported as ENOENT.
  const IMPL::sys_path text(path_);
  if (!text.get() || ::utime(text.get(), &times) != 0) {
    const int error = text.get() ? errno : ENOENT;
    CErrorMessage("CSysFile::SetTime", "error setting the file time")
        .Detail("file path", path_)
        .SysError(error, {{EPERM, "the calling process does not have the appropriate privileges"},
                          {ENOENT, "file not exists"},
                          {EACCES, "permission is denied"},
                          {ENOTDIR, "path prefix is not a valid directory"},
                          {EROFS, "the file system containing the file is read-only"},
                          {ENAMETOOLONG, "pathname is too long"},
                          {ELOOP, "a loop exists in the symbolic links or links level is too deep"}})
        .Throw<sysfileExp>(19);
  }
}

// --- Storage ---------------------------------------------------------------------------

void CSysFile::GetStorageInfo(std::int32_t* sector_size, std::int64_t* size) {
  // Either pointer may be null. The sector size comes first, so when that part raises, `size` has
  // not been written.
  if (sector_size) {
    if (IsDevice()) {
      int value = 0;
      // A block device is asked directly for its logical sector size. The retry after EINTR is
      // written out here instead of going through Uninterrupted; any other errno raises with code
      // 35.
      while (::ioctl(Descriptor(), BLKSSZGET, &value) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        CErrorMessage("CSysFile::GetStorageInfo", "error retrive physical device info")
            .Errno("error code", "error desc", error)
            .Throw<sysfileExp>(35);
      }
      *sector_size = value;
    } else {
      try {
        // For an ordinary file the fragment size of the file system stands in for the sector size.
        // It is asked for through the directory that holds the file. GetPathDir changes its
        // argument, so it gets a copy and path_ stays whole.
        stringEx dir_path = path_;
        CDir::GetPathDir(dir_path);
        CDir dir;
        dir.Open(dir_path, false, false);
        // Both are filled by the call, but only the fragment size is used.
        std::uint32_t fragment_size, block_size;
        CDir::GetStorageTopology(dir.GetPath(), fragment_size, block_size, nullptr);
        *sector_size = static_cast<std::int32_t>(fragment_size);
      } catch (const vkExp& inner) {
        CErrorMessage("CSysFile::GetStorageInfo", "error retrive volume info").Cause(inner).Throw<sysfileExp>(35);
      }
    }
  }
  // Goes through GetSize for files and devices alike, so it needs a descriptor that can seek, and
  // the current position is moved and put back.
  if (size) *size = GetSize();
}

// Looks at the text of the path alone: "/dev/sda" is a device, "/dev" is too short, and "/device"
// differs in its fifth character. The length is tested first so that the view never reaches past
// the path's characters.
bool CSysFile::IsDevice() const noexcept {
  return path_.length() >= 5 && std::string_view(path_.data(), 5) == "/dev/";
}

}  // namespace Velk

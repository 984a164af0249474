// CSysFile: the object, opening, share modes, duplicates and closing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "io/dir.h"
#include "io/path_walk.h"
#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

// The entries have to stay in the order of the fields of SYSFILE_CALLS. open, openat and fcntl
// take variable arguments, so their addresses do not fit pointers with a fixed signature; the
// lambdas give them one.
constexpr IMPL::SYSFILE_CALLS c_library_calls = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    &::close,
    &::dup,
    [](int descriptor, int command, int argument) { return ::fcntl(descriptor, command, argument); },
    &::flock,
    &::posix_fadvise,
    [](int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); },
};

}  // namespace

namespace IMPL {

// Two copies of one table: this one is const and keeps the library calls, while the next can be
// changed and is the one the code below calls through. Both are constinit, so they are ready even
// for a file opened while other static objects are still being built.
constinit const SYSFILE_CALLS system_sysfile_calls = c_library_calls;
constinit SYSFILE_CALLS sysfile_calls = c_library_calls;

// What has been learned about the kernel, for the whole process. Both start as true and turn false
// only after a descriptor was made without the kernel's flag and marked by hand. Relaxed order is
// enough: a thread that still sees true makes one refused attempt more and then falls back.
constinit std::atomic<bool> open_with_cloexec{true};
constinit std::atomic<bool> dup_with_cloexec{true};

}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

using IMPL::sysfile_calls;

constexpr const char* log_source = "util.sysfile";

constexpr SysErrorText open_texts[] = {
    {ENOENT, "file dose not exists or can't be created"},
    {EIO, "stream io error"},
    {ENXIO, "the device associated with this special file does not exist, or fifo opened without reading peer"},
    {EAGAIN, "the pseudo-terminal device is locked"},
    {ENOMEM, "unable to allocate the necessary system resource"},
    {EACCES, "permission denied or confilct flags compination"},
    {EEXIST, "file already exists"},
    {ENOTDIR, "path is not a directory"},
    {EISDIR, "the file is a directory and write permission is specified"},
    {EINVAL, "invalid arguments or synchronized io for this file does not supported"},
    {ENFILE, "the maximum allowable number of files is currently open in the system"},
    {EMFILE, "the maximum file descriptors are currently open in the calling process"},
    {ETXTBSY, "try to open a pure procedure file that is being executed in writable mode"},
    {ENOSPC, "no space left on the device, file can not be created"},
    {EROFS, "open file in read-only media with write permission"},
    {ENAMETOOLONG, "file or path name is too long"},
    {ELOOP, "a loop exists in symbolic links, or too many level of links"},
    {ENOSR, "failed allocate stream handle"},
    {EOVERFLOW, "file too big"},
};

constexpr SysErrorText fd_option_texts[] = {
    {EINVAL, "invalid arguments"},
    {EOVERFLOW, "one of the values is out-of-range"},
    {EBADF, "invalid file descriptor or wrong access mode"},
};

[[noreturn]] void RaiseOpen(std::string_view path, int error) {
  CErrorMessage("CSysFile/PosixOpenFile", "failed open specified file")
      .Detail("file path", path)
      .SysError(error, open_texts)
      .Throw<sysfileExp>(4);
}

// Used by the opening, with code 4, and by Dup, with code 36; hence both the operation and the
// code are arguments.
[[noreturn]] void RaiseFdOptions(const char* operation, int error, int code) {
  CErrorMessage(operation, "failed set the fd options").SysError(error, fd_option_texts).Throw<sysfileExp>(code);
}

// Sets close-on-exec on a descriptor that did not get it from the kernel:
// false with the errno when that fails.
int SetCloseOnExec(int descriptor) noexcept {
  // Cleared first because a failure needs both -1 and an errno that is not 0. The return value is
  // therefore 0 on success and the errno otherwise, never an error of 0.
  errno = 0;
  if (sysfile_calls.fcntl(descriptor, F_SETFD, FD_CLOEXEC) == -1 && errno != 0) return errno;
  return 0;
}

// `result` is the error number itself: posix_fadvise returns it and does not set errno. The level
// is tested before the text is built, so a disabled log costs nothing more.
void LogAdviceFailure(const char* path, int result) noexcept {
  if (!IMPL::SeamLogEnabled(LogLevelDebug)) return;
  try {
    const stringEx text = CErrorMessage("CSysFile/PosixOpenFile", "failed set access advice")
                              .Detail("file path", path)
                              .SysError(result, {{EINVAL, "unknown advice"},
                                                 {ESPIPE, "the file is associated with a pipe or fifo device"},
                                                 {EBADF, "invalid file descriptor"}})
                              .Text();
    IMPL::SeamLog(LogLevelDebug, stringEx::view(log_source), text);
  } catch (...) {  // the advice is no part of the open
  }
}

// The whole-file lock of a share mode, never waiting. File systems without
// flock leave the file unlocked; any other failure closes the descriptor.
void SetShareMode(int descriptor, const char* path, int share) {
  if (share != 1 && share != 2) return;
  // 1 takes a shared lock and 2 an exclusive one; other values have already returned. With LOCK_NB
  // a conflict fails at once with EWOULDBLOCK and raises. The lock belongs to the open file, so
  // duplicates share it, and it ends when the last of them is closed.
  const int operation = (share == 1 ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (IMPL::Uninterrupted([&] { return sysfile_calls.flock(descriptor, operation); }) == 0) return;
  // Saved before the descriptor is closed, since the close may overwrite errno.
  const int error = errno;
  if (error == EBADF || error == EINVAL || error == EOPNOTSUPP) return;
  IMPL::CloseQuietly(descriptor);
  CErrorMessage("CSysFile/SetShareMode", "failed set file sharing mode")
      .Detail("file path", path)
      .Detail("sharing mode", share == 1 ? "shared" : "exclusive")
      .SysError(error, {{EWOULDBLOCK, "sharing mode conflict"}, {ENOLCK, "sharing lock number exceed the system limit"}})
      .Throw<sysfileExp>(4);
}

// Empties the file once its share lock is held. Files that take no size
// (a FIFO, a terminal, /dev/null) are left as the open would have.
void TruncateOpened(int descriptor, const char* path) {
  if (IMPL::Uninterrupted([&] { return ::ftruncate(descriptor, 0); }) == 0) return;
  const int error = errno;
  struct stat status;
  // Only EINVAL on something other than a regular file is passed over. On any other failure the
  // descriptor is closed before raising, because the caller has not yet handed it to an object.
  if (error == EINVAL && ::fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode)) return;
  IMPL::CloseQuietly(descriptor);
  RaiseOpen(path, error);
}

}  // namespace

// --- The descriptor steps ----------------------------------------------------------

void IMPL::RaiseOpenFailure(std::string_view path, int error) { RaiseOpen(path, error); }

// For paths that already have an error to report: the result of the close is dropped so that it
// cannot replace that error. errno may change here, so it has to be saved before the call.
void IMPL::CloseQuietly(int descriptor) noexcept { sysfile_calls.close(descriptor); }

// AT_FDCWD as the folder makes the shared routine use plain open, and the one path serves both for
// opening and for the messages.
int IMPL::PosixOpenFile(const char* path, int access, int creation, int share, int mode, int flags) {
  return PosixOpenFileAt(AT_FDCWD, path, path, access, creation, share, mode, flags);
}

// Opens `name` relative to `folder`; `path` is used for messages only. In `flags`, 1 asks for
// direct io, 2 for synchronous writes, 4 for random and 8 for sequential access advice, and 16 for
// an open that does not wait. The result is an open descriptor, or -1 with *by_link set; other
// failures raise. *by_link is never set to false here, so the caller has to do that first.
int IMPL::PosixOpenFileAt(int folder, const char* name, const char* path, int access, int creation, int share,
                          int mode, int flags, bool* by_link) {
  int extra = 0;
  if (flags & 1) extra |= O_DIRECT;
  if (flags & 2) extra |= O_SYNC;
  if (flags & 16) extra |= O_NONBLOCK;
  // Preferred to setting the flag afterwards: between an open and a later fcntl another thread
  // could fork and exec, and the new program would inherit the descriptor.
  if (open_with_cloexec.load(std::memory_order_relaxed)) extra |= O_CLOEXEC;
  // Truncating before the share lock is held would empty a file that
  // another holder's lock protects, even though this open is then refused.
  const bool truncate_when_locked =
      (share == 1 || share == 2) && (creation & O_TRUNC) && (access & O_ACCMODE) != O_RDONLY;
  // With share 2, O_WRONLY and O_CREAT | O_TRUNC, the open gets only O_WRONLY | O_CREAT, and
  // TruncateOpened empties the file once the lock is held. A read-only open keeps O_TRUNC, because
  // ftruncate needs a descriptor open for writing.
  const int base = access | (truncate_when_locked ? creation & ~O_TRUNC : creation);

  int descriptor;
  bool direct_dropped;
  // Inside this lambda `flags` is the complete set of flags for the system call and hides the
  // function's own `flags`.
  const auto open = [&](int flags) {
    return IMPL::Uninterrupted([&] {
      return folder == AT_FDCWD ? sysfile_calls.open(name, flags, static_cast<mode_t>(mode))
                                : sysfile_calls.openat(folder, name, flags, static_cast<mode_t>(mode));
    });
  };
  for (;;) {
    // Reset on each pass: after O_CLOEXEC has been dropped, the loop tries O_DIRECT again, and
    // this time it may succeed.
    direct_dropped = false;
    descriptor = open(base | extra);
    // Any failure with O_DIRECT is tried again without it, since many file systems do not support
    // it. The errno examined below is then the one from the second attempt.
    if (descriptor < 0 && (extra & O_DIRECT)) {
      descriptor = open(base | (extra & ~O_DIRECT));
      direct_dropped = true;
    }
    if (descriptor >= 0) break;
    const int error = errno;
    // A kernel that does not know the flag may answer EINVAL, but so may other bad arguments. The
    // flag is dropped for this call only; if the next attempt fails as well, the error is raised
    // and open_with_cloexec stays true.
    if (error == EINVAL && (extra & O_CLOEXEC)) {
      extra &= ~O_CLOEXEC;
      continue;
    }
    // O_NOFOLLOW with O_DIRECTORY answers a link ENOTDIR.
    if ((error == ELOOP || error == EACCES || (error == ENOTDIR && (base & O_DIRECTORY))) && by_link) {
      *by_link = true;
      // The only return without a descriptor. No exception is raised, because the caller may find
      // that the name is a link and go on from there.
      return -1;
    }
    RaiseOpen(path, error);
  }
  // Reported only now, when the open has succeeded: losing direct io is a matter for the log and
  // no failure.
  if (direct_dropped)
    IMPL::SeamLogF(LogLevelDebug, log_source,
                   "CSysFile/PosixOpenFile - failed set direct io (no buffer) access mode\n  file path = %s\n", path);
  if (flags & 16) {
    // The open did not wait; the reads and writes may.
    const int status = sysfile_calls.fcntl(descriptor, F_GETFL, 0);
    // The status flags are read first so that only O_NONBLOCK is taken away; others, such as
    // O_APPEND or O_DIRECT, stay set.
    if (status == -1 || sysfile_calls.fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) == -1) {
      const int error = errno;
      CloseQuietly(descriptor);
      RaiseFdOptions("CSysFile/PosixOpenFile", error, 4);
    }
  }

  // Sequential wins when both bits are set: flags of 12 give POSIX_FADV_SEQUENTIAL. -1 means no
  // advice was asked for.
  const int advice = (flags & 8) ? POSIX_FADV_SEQUENTIAL : (flags & 4) ? POSIX_FADV_RANDOM : -1;
  if (advice != -1)
    if (const int result = sysfile_calls.posix_fadvise(descriptor, 0, 0, advice)) LogAdviceFailure(path, result);

  // The lock has to come before the truncation. Both functions close the descriptor themselves
  // before they raise, so closing it here as well would be a second close.
  SetShareMode(descriptor, path, share);
  if (truncate_when_locked) TruncateOpened(descriptor, path);

  // Reached when the flag was refused above, or was not tried because an earlier open had already
  // found it refused.
  if (!(extra & O_CLOEXEC)) {
    if (const int error = SetCloseOnExec(descriptor)) {
      CloseQuietly(descriptor);
      RaiseFdOptions("CSysFile/PosixOpenFile", error, 4);
    }
    // Only here is it certain that the flag was the cause: the open failed with it, worked without
    // it, and close-on-exec could be set by hand. Later opens skip the refused attempt.
    open_with_cloexec.store(false, std::memory_order_relaxed);
  }
  return descriptor;
}

// --- The object ----------------------------------------------------------------------

CSysFile::CSysFile(const CSysFile& other) noexcept
    : descriptor_(other.descriptor_), count_(other.count_), path_(other.path_) {
  // The copy refers to the same descriptor and adds one share to the count. Without a count the
  // object does not own its descriptor, and neither does the copy.
  if (count_) IMPL::SharedCount::AddRef(count_);
}

// The source is left with -1 and no count, so its destructor closes nothing and the number of
// shares stays the same.
CSysFile::CSysFile(CSysFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      count_(std::exchange(other.count_, nullptr)),
      path_(std::move(other.path_)) {}

// The share is taken before the old one is given up, so assigning an object to itself cannot close
// the file in between.
CSysFile& CSysFile::operator=(const CSysFile& other) {
  CSysFile copy(other);
  return *this = std::move(copy);
}

CSysFile& CSysFile::operator=(CSysFile&& other) {
  if (this == &other) return *this;
  // Takes over the old state and holds it until the function returns. If closing the old
  // descriptor raises, this object already has its new state.
  CSysFile old(std::move(*this));
  descriptor_ = std::exchange(other.descriptor_, -1);
  count_ = std::exchange(other.count_, nullptr);
  path_ = std::move(other.path_);
  return *this;  // the old share goes with `old`
}

// Allowed to throw because __Close reports a failed close. Only the last share closes; an object
// without a count, such as one opened on a console, leaves its descriptor open.
CSysFile::~CSysFile() noexcept(false) {
  if (count_ && IMPL::SharedCount::Release(count_)) {
    const int old = Descriptor();
    descriptor_ = -1;
    count_ = nullptr;
    __Close(old);
  }
}

// Puts in a descriptor that the object will not own and gives up the share in the old one. The
// fields are changed before the close, so an error from it leaves the object in its new state.
void CSysFile::LetGo(std::int64_t descriptor) {
  const std::int64_t old = std::exchange(descriptor_, descriptor);
  IMPL::shared_count* count = std::exchange(count_, nullptr);
  if (count && IMPL::SharedCount::Release(count)) __Close(static_cast<int>(old));
}

// Takes ownership of a descriptor that was just opened or duplicated, starting a count of its own
// for it.
void CSysFile::Hold(int descriptor, stringEx path) {
  if (descriptor == descriptor_) {
    // The number held before was closed behind this object's back and given
    // to the new file: keep it, and own it.
    if (!count_) count_ = IMPL::SharedCount::Make();
    path_ = std::move(path);
    return;
  }
  IMPL::shared_count* count;
  try {
    // Until the count exists nobody owns the new descriptor, so it is closed here if the count
    // cannot be made. The object still has its old descriptor in that case.
    count = IMPL::SharedCount::Make();
  } catch (...) {
    IMPL::CloseQuietly(descriptor);
    throw;
  }
  // The new state goes in before the old descriptor is closed, as in LetGo: if that close raises,
  // the new file is already held.
  const std::int64_t old = std::exchange(descriptor_, descriptor);
  IMPL::shared_count* old_count = std::exchange(count_, count);
  path_ = std::move(path);
  if (old_count && IMPL::SharedCount::Release(old_count)) __Close(static_cast<int>(old));
}

// --- Opening ----------------------------------------------------------------------------

void CSysFile::Open(const stringEx& path, int access, int creation, int share, int mode, int flags) {
  stringEx full = ToMbcs(path);
  // The path is cleared before anything can fail, but the old descriptor stays until Hold replaces
  // it. After a failed open the object therefore has no path and still holds its earlier file.
  path_ = stringEx();
  try {
    CDir::ConvToFullPath(full);
  } catch (const dirExp& e) {
    CErrorMessage("CSysFile::Open", "failed determine the file path to open")
        .LabelWidth(10)
        .Detail("file name", path)
        .Cause(e)
        .Throw<sysfileExp>(4);
  }
  // Walked to by its full path, links followed by the walk's rule.
  const int descriptor = IMPL::OpenWalkedDescriptor(full, "CSysFile::Open", access, creation, share, mode, flags);
  Hold(descriptor, std::move(full));
}

void CSysFile::Open(const wstringEx& path, int access, int creation, int share, int mode, int flags) {
  Open(ToMbcs(path), access, creation, share, mode, flags);
}

// Like Open, but the path is kept as given and not made a full one. What later works through
// path_, such as SetTime or ReOpen, then starts from this same text.
void CSysFile::OpenPath(const stringEx& path, int access, int creation, int share, int mode, int flags) {
  stringEx kept = ToMbcs(path);
  path_ = stringEx();
  kept.make_owned();
  const int descriptor =
      IMPL::OpenWalkedDescriptor(kept, "CSysFile::OpenPath", access, creation, share, mode, flags);
  Hold(descriptor, std::move(kept));
}

void CSysFile::OpenPath(const wstringEx& path, int access, int creation, int share, int mode, int flags) {
  OpenPath(ToMbcs(path), access, creation, share, mode, flags);
}

// Takes 0, 1 or 2, the standard input, output and error. The object does not own these, so neither
// Close nor the destructor closes them. For any other number the file held before is let go first
// and then the error is raised.
void CSysFile::Open(int console) {
  path_ = stringEx();
  if (console < 0 || console > 2) {
    LetGo(-1);
    CErrorMessage("CSysFile::Open", "unknown console type: " + std::to_string(console)).Throw<sysfileExp>(4);
  }
  // LetGo would close the old descriptor if this was its last share, and here that is the very
  // number asked for.
  if (descriptor_ == console) {
    // Already that number: give up the share, close nothing.
    if (count_) IMPL::SharedCount::Release(std::exchange(count_, nullptr));
    return;
  }
  LetGo(console);
}

CSysFile CSysFile::ReOpen(int access, int share, int flags) const {
  if (path_.empty()) ThrowFixed<sysfileExp>(4, "CSysFile::ReOpen - don't know how to reopen, empty path");
  CSysFile file;
  // The creation flags are 0, so the file must already exist and the mode 0666 has no effect. The
  // result is a separate open with its own position and its own share lock, which can conflict
  // with the lock this object holds.
  file.Open(path_, access, 0, share, 0666, flags);
  return file;
}

// --- Duplicates, closing, ownership -------------------------------------------------------

int IMPL::PosixDupFile(int descriptor, bool inheritable, int& error, bool& setting_options) noexcept {
  bool try_cloexec = !inheritable && IMPL::dup_with_cloexec.load(std::memory_order_relaxed);
  for (;;) {
    // The shared flag is read again on each pass, so what another thread has found out in the
    // meantime counts too.
    const bool with_cloexec = try_cloexec && IMPL::dup_with_cloexec.load(std::memory_order_relaxed);
    const int duplicate = IMPL::Uninterrupted([&] {
      return with_cloexec ? sysfile_calls.fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : sysfile_calls.dup(descriptor);
    });
    if (duplicate == -1) {
      error = errno;
      // EINVAL can mean that the kernel does not know the command. The second pass uses plain dup
      // and cannot come back here, so the loop runs at most twice.
      if (error == EINVAL && with_cloexec) {
        try_cloexec = false;
        continue;
      }
      setting_options = false;
      return -1;
    }
    // dup gives a descriptor without close-on-exec, which is just what an inheritable one needs;
    // the other case already has the flag from the kernel.
    if (inheritable || with_cloexec) return duplicate;
    if ((error = SetCloseOnExec(duplicate)) != 0) {
      IMPL::CloseQuietly(duplicate);
      setting_options = true;
      return -1;
    }
    // Reached only when dup worked and the flag could be set by hand, so later calls go straight
    // to dup.
    IMPL::dup_with_cloexec.store(false, std::memory_order_relaxed);
    return duplicate;
  }
}

int CSysFile::Dup(int descriptor, bool inheritable) {
  int error = 0;
  bool setting_options = false;
  const int duplicate = IMPL::PosixDupFile(descriptor, inheritable, error, setting_options);
  if (duplicate >= 0) return duplicate;
  if (setting_options) RaiseFdOptions("CSysFile::Dup", error, 36);
  CErrorMessage("CSysFile::Dup", "failed duplicate the file descriptor")
      .SysError(error, {{EBADF, "invalid file descriptor"},
                        {EMFILE, "the number of file descriptors in use by this process would exceed"}})
      .Throw<sysfileExp>(36);
}

// The duplicate has its own number and its own count, so either object can be closed without the
// other. Both still refer to one open file: they share the position and the flock lock, and a seek
// in one moves the other.
CSysFile CSysFile::Duplicate(bool inheritable) const {
  CSysFile file;
  file.Hold(Dup(Descriptor(), inheritable), path_);
  return file;
}

// Closes the descriptor only if this was the last share; copies of the object go on using it. The
// path is gone even when the close raises.
void CSysFile::Close() {
  path_ = stringEx();
  LetGo(-1);
}

void CSysFile::__Close(int descriptor) {
  if (descriptor < 0) return;
  if (sysfile_calls.close(descriptor) == 0) return;
  // While another exception is unwinding, a failed close stays silent: a second exception leaving
  // a destructor would end the program through std::terminate.
  const int error = errno;
  // Linux has released the descriptor even when close reports EINTR: a
  // second close could hit another thread's new descriptor.
  if (error == EINTR || std::uncaught_exceptions() > 0) return;
  CErrorMessage("CSysFile::__Close", "error close file descriptor")
      .SysError("sys error", error, {{EIO, "io error occurred"}, {EBADF, "invalid file descriptor"}})
      .Throw<sysfileExp>(6);
}

// Hands the descriptor over to the caller, who has to close it from then on. This object must be
// the only owner: with a copy still around, or with no count at all, it raises code 37.
std::int64_t CSysFile::Disclaim() {
  if (!count_ || IMPL::SharedCount::Value(count_) != 1)
    ThrowFixed<sysfileExp>(37, "CSysFile::Disclaim - ownership check failed");
  // The result of Release is ignored on purpose: this is the last share, but the descriptor has to
  // stay open. descriptor_ keeps its number, so the object can still use the file without owning
  // it.
  IMPL::SharedCount::Release(std::exchange(count_, nullptr));
  return descriptor_;
}

}  // namespace Velk

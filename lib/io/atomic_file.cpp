// CAtomicFile: replacing a file whole, through a new file beside it and
// one rename.
#include "io/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/sys_path.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Links to links are followed this far; a longer chain is left to the
// open, which fails it (ELOOP).
constexpr int max_links = 40;

// CSysFile's holding of a descriptor opened otherwise than by its path.
struct held_file : CSysFile {
  using CSysFile::Hold;
};

// The descriptor a name of the process's own descriptors stands for
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and
// its like); -1 for any other path. Such a name is a link that the kernel
// resolves to the open file itself: its text ("pipe:[4711]", a path that
// may have been removed or replaced since) names nothing to open or replace.
int NamedDescriptor(const stringEx& path) {
  const std::string_view text(path.data(), path.length());
  constexpr std::string_view standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int descriptor = 0; descriptor < 3; ++descriptor)
    if (text == standard[descriptor]) return descriptor;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (!text.starts_with(folder) || text.size() == folder.size() || text.size() - folder.size() > 9) continue;
    int descriptor = 0;
    for (const char digit : text.substr(folder.size())) {
      if (digit < '0' || digit > '9') return -1;
      descriptor = descriptor * 10 + (digit - '0');
    }
    return descriptor;
  }
  return -1;
}

// The path with the symbolic links that name it followed to the file they
// lead to, which may be missing; a link that cannot be read ends the walk.
// A name of one of the process's descriptors on the way ends it too, with
// that descriptor in `descriptor` (else -1).
stringEx FollowLinks(stringEx path, int& descriptor) {
  descriptor = -1;
  for (int hop = 0; hop < max_links; ++hop) {
    descriptor = NamedDescriptor(path);
    if (descriptor >= 0) break;
    const IMPL::sys_path text(path);
    struct stat status;
    if (!text.get() || ::lstat(text.get(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t n = ::readlink(text.get(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) break;
    stringEx next(target.data(), static_cast<std::size_t>(n));
    if (next[0] != '/') {
      stringEx dir = path;
      CDir::GetPathDir(dir);
      next = dir + next;
    }
    CDir::ConvToFullPath(next);
    path = std::move(next);
  }
  return path;
}

// Written as the bytes come, without lock or truncation: a pipe, a
// socket, a terminal or another character device. Nothing there can be
// replaced, and the other writers of a terminal or of /dev/null are none
// of this writer's business.
bool IsStreamMode(mode_t mode) noexcept { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

// A duplicate of one of the process's descriptors, open for writing: the
// same open file, its flags (O_APPEND) and its position shared, so that
// the bytes go where the process's own writes would. The failure of a
// descriptor that is not open, or not for writing, is the open's (EBADF).
int WritableDuplicate(int descriptor, const stringEx& path, struct stat& status) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  const int error = flags == -1 || ::fstat(descriptor, &status) != 0 ? errno
                    : (flags & O_ACCMODE) == O_RDONLY                 ? EBADF
                                                                      : 0;
  if (error != 0) IMPL::RaiseOpenFailure(std::string_view(path.data(), path.length()), error);
  return CSysFile::Dup(descriptor, false);
}

// open(2): the descriptor, or -1 with the errno.
int OpenNew(const char* path, int flags, int mode, int& error) noexcept {
  const int descriptor = IMPL::Uninterrupted(
      [&] { return IMPL::sysfile_calls.open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (descriptor < 0) error = errno;
  return descriptor;
}

// A call on a path: 0, or its errno (ENOENT for a path holding a 0 byte).
template <class Call>
int PathCall(const stringEx& path, Call call) noexcept {
  const IMPL::sys_path text(path);
  if (!text.get()) return ENOENT;
  return IMPL::Uninterrupted([&] { return call(text.get()); }) == 0 ? 0 : errno;
}

// The directory takes no new file: the target is written in place.
bool Unwritable(int error) noexcept { return error == EACCES || error == EPERM || error == EROFS; }

[[noreturn]] void RaiseCommit(const char* what, const stringEx& path, int error) {
  CErrorMessage("CAtomicFile::Commit", what).Detail("file path", path).SysError(error).Throw<sysfileExp>(9);
}

// A step of the commit that throws a library failure of its own (the sync
// or the close of the new file): the commit's failure, code 9, with it as
// the cause.
template <class Step>
void CommitStep(const char* what, const stringEx& path, Step step, const char* where = "CAtomicFile::Commit") {
  try {
    step();
  } catch (const vkExp& cause) {
    CErrorMessage(where, what).Detail("file path", path).Cause(cause).Throw<sysfileExp>(9);
  }
}

// The directory's entries to the device; a file system that cannot sync a
// directory (EINVAL) keeps them as it does.
void SyncDirectory(const stringEx& path) {
  stringEx dir = path;
  CDir::GetPathDir(dir);
  const IMPL::sys_path text(dir);
  int error = ENOENT;
  const int descriptor = text.get() ? OpenNew(text.get(), O_RDONLY | O_DIRECTORY, 0, error) : -1;
  if (descriptor >= 0) {
    error = IMPL::Uninterrupted([&] { return ::fsync(descriptor); }) == 0 ? 0 : errno;
    ::close(descriptor);
  }
  if (error != 0 && error != EINVAL) RaiseCommit("failed sync the directory", path, error);
}

void UnlinkQuietly(const stringEx& path) noexcept { PathCall(path, ::unlink); }

// The calling thread's signal mask while a stream's open waits, when the
// caller gives one; its own again afterwards.
class wait_signals {
 public:
  explicit wait_signals(const sigset_t* mask) noexcept : set_(mask != nullptr) {
    if (set_) ::pthread_sigmask(SIG_SETMASK, mask, &old_);
  }
  wait_signals(const wait_signals&) = delete;
  wait_signals& operator=(const wait_signals&) = delete;
  ~wait_signals() {
    if (set_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  bool set_;
  sigset_t old_;
};

// A lock directory goes: tried three times, since a removal that failed
// once (an interrupt, a passing fault) may well work the next time. 0, or
// the errno that kept it; one already gone is gone.
int RemoveLockDir(const stringEx& path) noexcept {
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = PathCall(path, ::rmdir);
    if (error == 0 || error == ENOENT) return 0;
  }
  return error;
}

}  // namespace

CAtomicFile::~CAtomicFile() { Abandon(); }

void CAtomicFile::Open(const stringEx& path, int mode, int flags) { OpenAt(path, mode, flags, nullptr); }

void CAtomicFile::Open(const stringEx& path, int mode, int flags, const sigset_t& wait_mask) {
  OpenAt(path, mode, flags, &wait_mask);
}

void CAtomicFile::OpenAt(const stringEx& path, int mode, int flags, const sigset_t* wait_mask) {
  Abandon();
  left_lock_dir_ = stringEx();
  left_lock_error_ = 0;
  stringEx full = path;
  CDir::ConvToFullPath(full);
  int descriptor = -1;
  target_ = FollowLinks(full, descriptor);

  struct stat status;
  if (descriptor >= 0) {
    // One of the process's descriptors: written through it, whatever it
    // is. A regular file there was opened by the caller (the shell's ">"
    // truncated it, ">>" appends): it is neither truncated nor replaced.
    held_file held;
    held.Hold(WritableDuplicate(descriptor, full, status), full);
    file_ = held;
    target_ = std::move(full);
    in_place_ = stream_ = true;
    special_ = !S_ISREG(status.st_mode);
    return;
  }
  // The path as given decides, its links followed by the kernel (also one
  // into another process's descriptors, whose text names nothing).
  {
    const IMPL::sys_path text(full);
    if (text.get() && ::stat(text.get(), &status) == 0 && IsStreamMode(status.st_mode)) {
      {
        const wait_signals let_through(wait_mask);
        file_.OpenPath(full, O_WRONLY, 0, 0, mode, flags);
      }
      target_ = std::move(full);
      in_place_ = stream_ = special_ = true;
      return;
    }
  }
  const IMPL::sys_path text(target_);
  const bool existed = text.get() && ::stat(text.get(), &status) == 0;
  special_ = existed && !S_ISREG(status.st_mode);
  if (special_) return OpenInPlace(mode, flags);
  if (existed) {
    mode_ = status.st_mode & 07777;
    owner_ = status.st_uid;
    group_ = status.st_gid;
    lock_.OpenPath(target_, O_WRONLY, 0, 2, mode, 0);
  } else {
    const stringEx lock_dir = target_ + stringEx::view(".lock");
    const int made = PathCall(lock_dir, [](const char* text) { return ::mkdir(text, 0700); });
    // Nothing is made in place where nothing was: the folder that takes no
    // lock takes no file either, and any other failure is a failure.
    if (made != 0 && made != EEXIST) IMPL::RaiseOpenFailure(std::string_view(target_.data(), target_.length()), made);
    try {
      lock_.OpenPath(lock_dir, O_RDONLY, 0, 2, 0, 0);
    } catch (...) {
      if (made == 0) RemoveLockDir(lock_dir);
      throw;
    }
    // Once locked, a directory there is this object's to remove, also one
    // that a killed writer left behind (rmdir takes only an empty one).
    struct stat lock_status;
    if (made == 0 || (::fstat(static_cast<int>(lock_.GetHandle()), &lock_status) == 0 && S_ISDIR(lock_status.st_mode)))
      lock_dir_ = lock_dir;
  }
  try {
    if (const int refused = OpenNewFile(mode, flags)) {
      if (!existed) IMPL::RaiseOpenFailure(std::string_view(target_.data(), target_.length()), refused);
      // Written through the descriptor that holds the lock: emptied now.
      file_ = lock_;
      lock_ = CSysFile();
      in_place_ = true;
      file_.SeekBegin(0);
      file_.ResizeToCurrentPos();
      return;
    }
    if (existed) KeepOwnerAndMode();
  } catch (...) {
    Abandon();
    throw;
  }
}

void CAtomicFile::OpenInPlace(int mode, int flags) {
  in_place_ = true;
  // Never made: only a target that is there is written in place.
  file_.OpenPath(target_, O_WRONLY, O_TRUNC, 2, mode, flags);
}

int CAtomicFile::OpenNewFile(int mode, int flags) {
  stringEx dir = target_;
  CDir::GetPathDir(dir);
  const int extra = O_WRONLY | ((flags & 2) ? O_SYNC : 0);
  int error = 0;
  int descriptor = -1;
  {
    const IMPL::sys_path text(dir);
    descriptor = text.get() ? OpenNew(text.get(), extra | O_TMPFILE, mode, error) : (error = ENOENT, -1);
  }
  if (descriptor < 0 && Unwritable(error)) return error;
  if (descriptor < 0 && error != EOPNOTSUPP && error != EISDIR && error != EINVAL)
    IMPL::RaiseOpenFailure(std::string_view(dir.data(), dir.length()), error);
  // No unnamed files there: a named one, which a kill would leave behind.
  while (descriptor < 0) {
    stringEx name = IMPL::FreshNameBeside(target_);
    const IMPL::sys_path text(name);
    descriptor = text.get() ? OpenNew(text.get(), extra | O_CREAT | O_EXCL, mode, error) : (error = ENOENT, -1);
    if (descriptor >= 0) {
      temp_ = std::move(name);
    } else if (Unwritable(error)) {
      return error;
    } else if (error != EEXIST) {
      IMPL::RaiseOpenFailure(std::string_view(name.data(), name.length()), error);
    }
  }
  const int advice = (flags & 8) ? POSIX_FADV_SEQUENTIAL : (flags & 4) ? POSIX_FADV_RANDOM : -1;
  if (advice != -1) IMPL::sysfile_calls.posix_fadvise(descriptor, 0, 0, advice);  // a hint only
  held_file held;
  held.Hold(descriptor, target_);
  file_ = held;
  return 0;
}

void CAtomicFile::KeepOwnerAndMode() {
  const int descriptor = static_cast<int>(file_.GetHandle());
  // Only a privileged process may give a file away: elsewhere the new file
  // is the writer's own, as an editor's would be.
  if (owner_ != ::geteuid() || group_ != ::getegid()) {
    const int given = IMPL::Uninterrupted([&] { return ::fchown(descriptor, owner_, group_); });
    static_cast<void>(given);
  }
  if (IMPL::Uninterrupted([&] { return ::fchmod(descriptor, mode_); }) != 0) {
    const int error = errno;
    CErrorMessage("CAtomicFile::Open", "failed give the new file the old one's mode")
        .Detail("file path", target_)
        .SysError(error)
        .Throw<sysfileExp>(4);
  }
}

void CAtomicFile::SyncWritten() {
  if (special_) return;  // a device's or a FIFO's sync is the commit's
  CommitStep("failed sync the new file", target_, [this] { file_.Flush(); }, "CAtomicFile::SyncWritten");
}

void CAtomicFile::Commit(bool durable) {
  try {
    if (durable && special_) {
      const int descriptor = static_cast<int>(file_.GetHandle());
      const int error = IMPL::Uninterrupted([&] { return ::fsync(descriptor); }) == 0 ? 0 : errno;
      if (error != 0 && error != EINVAL) RaiseCommit("failed sync the file", target_, error);
    } else if (durable) {
      CommitStep("failed sync the new file", target_, [this] { file_.Flush(); });
    }
    if (!in_place_) {
      if (temp_.empty()) {
        // Linked in under a fresh name beside the target, through the
        // descriptor's entry in /proc, else by the descriptor itself (which
        // needs privilege).
        const std::string proc = "/proc/self/fd/" + std::to_string(file_.GetHandle());
        for (int error = EEXIST; error == EEXIST;) {
          stringEx name = IMPL::FreshNameBeside(target_);
          const IMPL::sys_path text(name);
          if (!text.get()) RaiseCommit("failed link in the new file", target_, ENOENT);
          const auto link = [&](int from_dir, const char* from, int link_flags) {
            return IMPL::Uninterrupted([&] { return ::linkat(from_dir, from, AT_FDCWD, text.get(), link_flags); }) == 0
                       ? 0
                       : errno;
          };
          error = link(AT_FDCWD, proc.c_str(), AT_SYMLINK_FOLLOW);
          if (error == ENOENT) error = link(static_cast<int>(file_.GetHandle()), "", AT_EMPTY_PATH);
          if (error == 0) temp_ = std::move(name);
          if (error != 0 && error != EEXIST) RaiseCommit("failed link in the new file", target_, error);
        }
      }
      CommitStep("failed close the new file", target_, [this] { file_.Close(); });
      if (const int error = IMPL::TwoPathCall(temp_, target_, ::rename))
        RaiseCommit("failed put the new file in place", target_, error);
      temp_ = stringEx();
      if (durable) SyncDirectory(target_);
    } else {
      CommitStep("failed close the file", target_, [this] { file_.Close(); });
    }
  } catch (...) {
    Abandon();
    throw;
  }
  Release();
}

void CAtomicFile::Abandon() noexcept {
  if (!temp_.empty()) UnlinkQuietly(temp_);
  temp_ = stringEx();
  try {
    file_ = CSysFile();
  } catch (...) {  // the new file is dropped: its close no longer matters
  }
  Release();
  in_place_ = stream_ = special_ = false;
}

void CAtomicFile::Release() noexcept {
  if (!lock_dir_.empty()) {
    if (const int error = RemoveLockDir(lock_dir_)) {
      left_lock_dir_ = lock_dir_;
      left_lock_error_ = error;
    }
    lock_dir_ = stringEx();
  }
  try {
    lock_ = CSysFile();
  } catch (...) {  // an unlocking close fails nothing written
  }
}

}  // namespace Velk

// CAtomicFile: replacing a file whole, through a new file beside it and
// one rename.
#include "io/atomic_file.h"

#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/path_walk.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

using IMPL::held_file;
using IMPL::IsStreamMode;
using IMPL::NameIn;
using IMPL::OpenIn;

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

// openat(2) of a new file in the folder held: the descriptor, or -1 with
// the errno.
int OpenNew(int folder, const char* name, int flags, int mode, int& error) noexcept {
  const int descriptor = IMPL::Uninterrupted(
      [&] { return IMPL::sysfile_calls.openat(folder, name, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (descriptor < 0) error = errno;
  return descriptor;
}

// A call that returns 0 or -1, made again while interrupted: 0, or its errno.
template <class Call>
int Errno(Call call) noexcept {
  return IMPL::Uninterrupted(call) == 0 ? 0 : errno;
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

// The folder's entries to the device, through the descriptor held since
// the open: 0, or the errno. A folder that could not be opened for reading
// (O_PATH: its search bit alone) is tried once more, for the failure's
// cause; a file system that cannot sync a directory (EINVAL) keeps them
// as it does. No allocation: this runs after the rename.
int SyncFolder(int folder) noexcept {
  int descriptor = folder;
  if (::fcntl(folder, F_GETFL) & O_PATH) {
    descriptor = OpenIn(folder, ".", O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) return errno;
  }
  const int error = Errno([&] { return ::fsync(descriptor); });
  if (descriptor != folder) IMPL::CloseQuietly(descriptor);
  return error == EINVAL ? 0 : error;
}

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

// A lock directory in the folder goes: tried three times, since a removal
// that failed once (an interrupt, a passing fault) may well work the next
// time. 0, or the errno that kept it; one already gone is gone.
int RemoveLockDir(int folder, const stringEx& path) noexcept {
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = Errno([&] { return ::unlinkat(folder, NameIn(path), AT_REMOVEDIR); });
    if (error == 0 || error == ENOENT) return 0;
  }
  return error;
}

int Handle(const CSysFile& file) noexcept { return static_cast<int>(file.GetHandle()); }

// The lock directory beside a missing target: "<name>.lock", or where that
// is longer than a name may be, the start of the name (no character cut),
// "~", a hash of the whole name (FNV-1a, 64 bits) and ".lock": every writer
// of the name derives the same one.
stringEx LockDirBeside(const stringEx& target) {
  constexpr std::string_view suffix = ".lock";
  const std::size_t folder = static_cast<std::size_t>(NameIn(target) - target.data());
  const std::string_view name(target.data() + folder, target.length() - folder);
  if (name.size() + suffix.size() <= NAME_MAX) return target + stringEx::view(".lock");
  std::uint64_t hash = 14695981039346656037ull;
  for (const char byte : name) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::size_t kept = NAME_MAX - suffix.size() - 1 - 16;
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;  // a UTF-8 continuation
  std::string lock(target.data(), folder + kept);
  lock.append("~").append(hex).append(suffix);
  return stringEx(lock.data(), lock.size());
}

// --- What a replaced file keeps of the old one ---

constexpr const char* access_list = "system.posix_acl_access";

// An extended attribute of the old file.
struct attribute {
  std::string name;
  std::string value;
};

// The open's failure in a step of keeping the old file's properties:
// the call named.
[[noreturn]] void RaiseKeep(const char* what, const stringEx& path, const std::string& call, int error) {
  CErrorMessage("CAtomicFile::Open", what)
      .Detail("file path", path)
      .Detail("call", call)
      .SysError(error)
      .Throw<sysfileExp>(4);
}

// A refusal by the file system or by the caller's rights, which an
// attribute outside system.* is passed over for.
bool Refused(int error) noexcept { return error == EPERM || error == EACCES || error == EOPNOTSUPP; }

// The names of the file's extended attributes, those this process may see:
// one flistxattr(2) where there are none or few. A file system without
// them has none.
std::vector<std::string> AttributeNames(int file, const stringEx& path) {
  std::vector<char> list(1024);
  ssize_t size;
  while ((size = ::flistxattr(file, list.data(), list.size())) < 0) {
    const int error = errno;
    if (error == EOPNOTSUPP) return {};
    if (error != ERANGE) RaiseKeep("failed read the old file's attributes", path, "flistxattr", error);
    const ssize_t needed = ::flistxattr(file, nullptr, 0);
    list.resize(needed > 0 ? static_cast<std::size_t>(needed) : list.size() * 2);
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string_view name(list.data() + at);
    if (!name.empty()) names.emplace_back(name);
    at += name.size() + 1;
  }
  return names;
}

// The value of an attribute of the file: false with the errno where it
// cannot be read (ENODATA: gone meanwhile).
bool ReadAttribute(int file, const std::string& name, std::string& value, int& error) {
  for (;;) {
    const ssize_t needed = ::fgetxattr(file, name.c_str(), nullptr, 0);
    if (needed >= 0) {
      value.resize(static_cast<std::size_t>(needed));
      const ssize_t size = ::fgetxattr(file, name.c_str(), value.data(), value.size());
      if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        return true;
      }
    }
    if (errno != ERANGE) {  // ERANGE: it grew between the calls
      error = errno;
      return false;
    }
  }
}

// An access list (the kernel's form) whose owning group's entry gives no
// more than its entry for others: for a file whose group could not be
// given. A list of another form is left as it is.
void NoMoreThanOthers(std::string& list) {
  constexpr std::size_t header = sizeof(posix_acl_xattr_header), entry = sizeof(posix_acl_xattr_entry);
  if (list.size() < header || (list.size() - header) % entry != 0) return;
  const auto field = [&](std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, list.data() + at, sizeof value);
    return le16toh(value);
  };
  std::uint16_t others = 0;
  for (std::size_t at = header; at < list.size(); at += entry)
    if (field(at) == ACL_OTHER) others = field(at + 2);
  for (std::size_t at = header; at < list.size(); at += entry) {
    if (field(at) != ACL_GROUP_OBJ) continue;
    const std::uint16_t perm = htole16(static_cast<std::uint16_t>(field(at + 2) & others));
    std::memcpy(list.data() + at + 2, &perm, sizeof perm);
  }
}

}  // namespace

// Programs built on the header hold the object in this many bytes.
static_assert(sizeof(CAtomicFile) == 248);

CAtomicFile::~CAtomicFile() { Abandon(); }

void CAtomicFile::Open(const stringEx& path, int mode, int flags) { OpenAt(path, mode, flags, nullptr); }

void CAtomicFile::Open(const stringEx& path, int mode, int flags, const sigset_t& wait_mask) {
  OpenAt(path, mode, flags, &wait_mask);
}

void CAtomicFile::OpenAt(const stringEx& path, int mode, int flags, const sigset_t* wait_mask) {
  Abandon();
  left_lock_dir_ = stringEx();
  left_lock_error_ = 0;
  temp_ = stringEx();
  left_temp_error_ = 0;
  IMPL::walked_path walked = IMPL::WalkPath(IMPL::WalkablePath(path), "CAtomicFile::Open");
  stringEx& full = walked.given;

  if (walked.descriptor >= 0) {
    // One of the process's descriptors: written through it, whatever it
    // is. A regular file there was opened by the caller (the shell's ">"
    // truncated it, ">>" appends): it is neither truncated nor replaced.
    struct stat status;
    held_file held;
    held.Hold(WritableDuplicate(walked.descriptor, full, status), full);
    file_ = held;
    target_ = std::move(full);
    in_place_ = stream_ = true;
    special_ = !S_ISREG(status.st_mode);
    return;
  }
  const int folder = walked.folder.Get();
  if (walked.exists && (IsStreamMode(walked.entry.st_mode) || walked.proc_file)) {
    // A stream, shown under the path as given; or a link under /proc
    // (another process's descriptor) to a file, opened as the kernel
    // follows it, which reaches the open file even where its name is gone,
    // and written in place, truncated once locked.
    const bool stream = !walked.proc_file;
    held_file opened;
    {
      const wait_signals let_through(wait_mask);
      opened.Hold(IMPL::PosixOpenFileAt(folder, NameIn(walked.path), full.c_str(), O_WRONLY,
                                        walked.proc_stream || walked.proc_file ? 0 : O_NOFOLLOW, stream ? 0 : 2, mode,
                                        flags),
                  full);
    }
    file_ = opened;
    target_ = std::move(full);
    in_place_ = true;
    stream_ = stream;
    special_ = stream || !S_ISREG(walked.entry.st_mode);
    if (S_ISREG(walked.entry.st_mode)) {
      file_.SeekBegin(0);
      file_.ResizeToCurrentPos();
    }
    return;
  }
  target_ = std::move(walked.path);
  // Held for reading where it may be read, for the commit's sync.
  const int readable = OpenIn(folder, ".", O_RDONLY | O_DIRECTORY);
  if (readable >= 0) walked.folder.Reset(readable);
  dir_.Reset(walked.folder.Release());
  try {
    const bool existed = walked.exists;
    special_ = existed && !S_ISREG(walked.entry.st_mode);
    if (special_) return OpenInPlace(mode, flags);
    if (existed) {
      held_file lock;
      lock.Hold(IMPL::PosixOpenFileAt(dir_.Get(), NameIn(target_), target_.c_str(), O_WRONLY, O_NOFOLLOW, 2, mode, 0),
                target_);
      lock_ = lock;
    } else {
      const stringEx lock_dir = LockDirBeside(target_);
      const int made = Errno([&] { return ::mkdirat(dir_.Get(), NameIn(lock_dir), 0700); });
      // Nothing is made in place where nothing was: the folder that takes no
      // lock takes no file either, and any other failure is a failure.
      if (made != 0 && made != EEXIST) IMPL::RaiseOpenFailure(std::string_view(target_.data(), target_.length()), made);
      held_file lock;
      try {
        lock.Hold(IMPL::PosixOpenFileAt(dir_.Get(), NameIn(lock_dir), lock_dir.c_str(), O_RDONLY, O_NOFOLLOW, 2, 0, 0),
                  lock_dir);
      } catch (...) {
        if (made == 0) RemoveLockDir(dir_.Get(), lock_dir);
        throw;
      }
      lock_ = lock;
      // Once locked, a directory there is this object's to remove, also one
      // that a killed writer left behind (rmdir takes only an empty one).
      struct stat lock_status;
      if (made == 0 || (::fstat(Handle(lock_), &lock_status) == 0 && S_ISDIR(lock_status.st_mode)))
        lock_dir_ = lock_dir;
    }
    // A new file for an existing one is the writer's alone until it has
    // taken the old one's access.
    if (const int refused = OpenNewFile(existed ? 0600 : mode, flags)) {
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
  held_file file;
  file.Hold(IMPL::PosixOpenFileAt(dir_.Get(), NameIn(target_), target_.c_str(), O_WRONLY, O_TRUNC | O_NOFOLLOW, 2,
                                  mode, flags),
            target_);
  file_ = file;
}

int CAtomicFile::OpenNewFile(int mode, int flags) {
  const int folder = dir_.Get();
  const int extra = O_WRONLY | ((flags & 2) ? O_SYNC : 0);
  int error = 0;
  int descriptor = OpenNew(folder, ".", extra | O_TMPFILE, mode, error);
  if (descriptor < 0 && Unwritable(error)) return error;
  if (descriptor < 0 && error != EOPNOTSUPP && error != EISDIR && error != EINVAL)
    IMPL::RaiseOpenFailure(std::string_view(target_.data(), static_cast<std::size_t>(NameIn(target_) - target_.data())),
                           error);
  // No unnamed files there: a named one, which a kill would leave behind.
  while (descriptor < 0) {
    stringEx name = IMPL::FreshNameBeside(target_);
    descriptor = OpenNew(folder, NameIn(name), extra | O_CREAT | O_EXCL, mode, error);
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
  const int fresh = Handle(file_);
  const int old = Handle(lock_);  // the old file, held open and locked
  struct stat was, made;
  if (::fstat(old, &was) != 0) RaiseKeep("failed read the old file's status", target_, "fstat", errno);
  if (::fstat(fresh, &made) != 0) RaiseKeep("failed read the new file's status", target_, "fstat", errno);
  // The attributes first: nothing is given before all is known.
  std::vector<attribute> attributes;
  bool listed = false;
  for (std::string& name : AttributeNames(old, target_)) {
    const bool system = name.starts_with("system.");
    // The kernel drops file capabilities from a file written to: new
    // content takes no privileges.
    if (name == "security.capability") continue;
    std::string value;
    int error = 0;
    if (!ReadAttribute(old, name, value, error)) {
      if (error == ENODATA || (!system && Refused(error))) continue;
      RaiseKeep("failed read the old file's attributes", target_, "fgetxattr " + name, error);
    }
    listed = listed || name == access_list;
    attributes.push_back({std::move(name), std::move(value)});
  }
  // Owner and group, wherever the new file's differ (the caller's, or a
  // set-group-id folder's group), as far as the process may give them:
  // elsewhere the new file is the writer's own, as an editor's would be.
  if (made.st_uid != was.st_uid || made.st_gid != was.st_gid) {
    if (IMPL::Uninterrupted([&] { return ::fchown(fresh, was.st_uid, was.st_gid); }) != 0 &&
        made.st_gid != was.st_gid)
      IMPL::Uninterrupted([&] { return ::fchown(fresh, static_cast<uid_t>(-1), was.st_gid); });
    if (::fstat(fresh, &made) != 0) RaiseKeep("failed read the new file's status", target_, "fstat", errno);
  }
  unsigned mode = was.st_mode & 07777;
  if (made.st_gid != was.st_gid) {
    // The group the new file got gets no more than the old file gave others.
    mode &= ~static_cast<unsigned>(070) | ((mode & 07) << 3);
    for (attribute& kept : attributes)
      if (kept.name == access_list) NoMoreThanOthers(kept.value);
  }
  // Until the old access list is on it, the new file stays as it was made,
  // the writer's (now the old owner's) alone: a list that the folder's
  // default one gave it goes, only where it has one, so that a file system
  // refusing attribute changes still replaces a file without any.
  if (!listed && (::fgetxattr(fresh, access_list, nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP))) {
    const int error = Errno([&] { return ::fremovexattr(fresh, access_list); });
    if (error != 0 && error != ENODATA)
      RaiseKeep("failed remove the access list the folder gave the new file", target_,
                std::string("fremovexattr ") + access_list, error);
  }
  for (const attribute& kept : attributes) {
    const int error =
        Errno([&] { return ::fsetxattr(fresh, kept.name.c_str(), kept.value.data(), kept.value.size(), 0); });
    // Any system.* attribute grants or refuses access: never passed over.
    if (error == 0 || (!kept.name.starts_with("system.") && Refused(error))) continue;
    RaiseKeep(kept.name == access_list ? "failed give the new file the old one's access list"
                                       : "failed give the new file the old one's attributes",
              target_, "fsetxattr " + kept.name, error);
  }
  // The mode last (fchown cleared its set-id bits). The old list has set
  // the permission bits, its mask as the group's: only set-id bits are
  // left to give then, over the bits the list gave.
  if (listed) {
    if ((mode & 07000) == 0) return;
    if (::fstat(fresh, &made) != 0) RaiseKeep("failed read the new file's status", target_, "fstat", errno);
    mode = (mode & 07000) | (made.st_mode & 0777);
  }
  if (IMPL::Uninterrupted([&] { return ::fchmod(fresh, mode); }) != 0)
    RaiseKeep("failed give the new file the old one's mode", target_, "fchmod", errno);
}

void CAtomicFile::SyncWritten() {
  if (special_) return;  // a device's or a FIFO's sync is the commit's
  CommitStep("failed sync the new file", target_, [this] { file_.Flush(); }, "CAtomicFile::SyncWritten");
}

void CAtomicFile::Commit(bool durable) {
  try {
    if (durable && special_) {
      const int error = Errno([&] { return ::fsync(Handle(file_)); });
      if (error != 0 && error != EINVAL) RaiseCommit("failed sync the file", target_, error);
    } else if (durable) {
      CommitStep("failed sync the new file", target_, [this] { file_.Flush(); });
    }
    if (!in_place_) {
      const int folder = dir_.Get();
      if (temp_.empty()) {
        // Linked in under a fresh name beside the target, through the
        // descriptor's entry in /proc, else by the descriptor itself (which
        // needs privilege).
        const std::string proc = "/proc/self/fd/" + std::to_string(file_.GetHandle());
        for (int error = EEXIST; error == EEXIST;) {
          stringEx name = IMPL::FreshNameBeside(target_);
          const auto link = [&](int from_dir, const char* from, int link_flags) {
            return Errno([&] { return ::linkat(from_dir, from, folder, NameIn(name), link_flags); });
          };
          error = link(AT_FDCWD, proc.c_str(), AT_SYMLINK_FOLLOW);
          if (error == ENOENT) error = link(Handle(file_), "", AT_EMPTY_PATH);
          if (error == 0) temp_ = std::move(name);
          if (error != 0 && error != EEXIST) RaiseCommit("failed link in the new file", target_, error);
        }
      }
      CommitStep("failed close the new file", target_, [this] { file_.Close(); });
      if (const int error = Errno([&] { return ::renameat(folder, NameIn(temp_), folder, NameIn(target_)); }))
        RaiseCommit("failed put the new file in place", target_, error);
      // The new file is in place: only the folder's sync may fail now, and
      // it says so.
      temp_ = stringEx();
      if (durable) {
        if (const int error = SyncFolder(folder)) {
          CErrorMessage("CAtomicFile::Commit", "failed sync the directory")
              .ContinueWhat("the new file is in place, but a power loss may undo it")
              .Detail("file path", target_)
              .SysError(error)
              .Throw<sysfileExp>(10);
        }
      }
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
  // A new file whose removal fails (an append-only folder) stays, said
  // (GetLeftTempPath) until the next Open.
  if (!temp_.empty() && left_temp_error_ == 0) {
    const int error = Errno([&] { return ::unlinkat(dir_.Get(), NameIn(temp_), 0); });
    left_temp_error_ = error == ENOENT ? 0 : error;
  }
  if (left_temp_error_ == 0) temp_ = stringEx();
  try {
    file_ = CSysFile();
  } catch (...) {  // the new file is dropped: its close no longer matters
  }
  Release();
  in_place_ = stream_ = special_ = false;
}

void CAtomicFile::Release() noexcept {
  if (!lock_dir_.empty()) {
    if (const int error = RemoveLockDir(dir_.Get(), lock_dir_)) {
      left_lock_dir_ = lock_dir_;
      left_lock_error_ = error;
    }
    lock_dir_ = stringEx();
  }
  try {
    lock_ = CSysFile();
  } catch (...) {  // an unlocking close fails nothing written
  }
  dir_.Reset();
}

void CAtomicFile::owned_descriptor::Reset(int descriptor) noexcept {
  if (descriptor_ >= 0) IMPL::CloseQuietly(descriptor_);  // the folder was only read
  descriptor_ = descriptor;
}

}  // namespace Velk

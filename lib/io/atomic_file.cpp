// CAtomicFile: replacing a file whole, through a new file beside it and
// one rename.
#include "io/atomic_file.h"

#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

// --- The sticky-folder rule on links ---

bool IMPL::MayFollowLink(const struct stat& folder, const struct stat& link) noexcept {
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  const auto follower = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));  // asks, changes nothing
  return link.st_uid == follower || link.st_uid == folder.st_uid;
}

void IMPL::RaiseRefusedLink(const char* operation, const stringEx& path, std::string_view link, uid_t link_owner,
                            std::string_view folder, uid_t folder_owner) {
  CErrorMessage(operation, "failed follow a link in a shared sticky folder")
      .Detail("file path", path)
      .Detail("link", link)
      .Detail("link owner", link_owner)
      .Detail("folder", folder)
      .Detail("folder owner", folder_owner)
      .SysError(EACCES, {{EACCES, "the link is neither the caller's nor the folder owner's"}})
      .Throw<sysfileExp>(4);
}

namespace {

const IMPL::lock_unit_modules modules;

// Links are followed this many times on one path, as the kernel does; the
// next one fails the open (ELOOP).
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
// A number is written as the kernel writes it, without a leading zero:
// "/proc/self/fd/01" is no name there.
int NamedDescriptor(std::string_view text) {
  constexpr std::string_view standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int descriptor = 0; descriptor < 3; ++descriptor)
    if (text == standard[descriptor]) return descriptor;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (!text.starts_with(folder) || text.size() == folder.size() || text.size() - folder.size() > 9) continue;
    const std::string_view digits = text.substr(folder.size());
    if (digits.size() > 1 && digits[0] == '0') return -1;
    int descriptor = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return -1;
      descriptor = descriptor * 10 + (digit - '0');
    }
    return descriptor;
  }
  return -1;
}

// Written as the bytes come, without lock or truncation: a pipe, a
// socket, a terminal or another character device. Nothing there can be
// replaced, and the other writers of a terminal or of /dev/null are none
// of this writer's business.
bool IsStreamMode(mode_t mode) noexcept { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

// A text of the walk as the library's string, owned (so terminated).
stringEx Owned(const std::string& text) { return stringEx(text.data(), text.size()); }

// The last name of a full path (owned, so terminated): the C string after
// its last '/', for the calls relative to the folder held open.
const char* NameIn(const stringEx& path) noexcept {
  const char* const text = path.c_str();
  const void* const slash = ::memrchr(text, '/', path.length());
  return slash ? static_cast<const char*>(slash) + 1 : text;
}

// openat(2) of a name in a folder held open, made again while interrupted:
// the descriptor, or -1 with the errno.
int OpenIn(int folder, const char* name, int flags) noexcept {
  return IMPL::Uninterrupted([&] { return ::openat(folder, name, flags | O_CLOEXEC); });
}

// What the walk of a path found: the folder its last name stands in, held
// open (O_PATH), and that name's entry; or one of the process's own
// descriptors, named on the way.
struct walked_path {
  CAtomicFile::owned_descriptor folder;
  // As given, a relative path after the working folder's full path where
  // getcwd tells it.
  stringEx given;
  // Every link on the way resolved: full, but for a relative path whose
  // working folder has no full path to tell.
  stringEx path;
  struct stat entry {};
  bool exists = false;
  bool proc_stream = false;  // a link under /proc to a stream: opened as the kernel follows it
  bool proc_file = false;    // a link under /proc to anything else: opened as the kernel follows it
  int descriptor = -1;
};

// The working folder's full path with "/" after it; empty where getcwd
// cannot tell it (a removed folder, one deeper than it goes).
std::string WorkingFolder() {
  char* const cwd = ::getcwd(nullptr, 0);
  if (!cwd) return std::string();
  std::string text = cwd;
  std::free(cwd);
  if (text.back() != '/') text += '/';
  return text;
}

// A shown folder (ending with '/', or empty for a working folder that has
// no full path) after "..": its last name dropped, "/" kept, a relative
// one growing "../".
void Up(std::string& folder) {
  if (folder == "/") return;
  if (folder.empty() || folder.ends_with("../")) {
    folder += "../";
    return;
  }
  folder.erase(folder.rfind('/', folder.size() - 2) + 1);  // npos + 1: a relative folder of one name
}

// The text of the link that a descriptor (O_PATH, not followed) holds:
// false with the errno when it cannot be read.
bool ReadLinkText(int link, std::string& text) {
  for (std::size_t size = 256;; size *= 2) {
    text.resize(size);
    const ssize_t n = ::readlinkat(link, "", text.data(), size);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < size) {
      text.resize(static_cast<std::size_t>(n));
      return true;
    }
  }
}

// The folder is one of /proc's, whose links the kernel resolves by itself
// (to a process's open file, root or working folder), not by their text.
bool OnProc(int folder) noexcept {
  struct statfs system;
  return ::fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The path walked name by name from "/", or a relative one from the
// working folder itself (which need not be reachable by its full path),
// each folder opened relative to the one before without following a link
// (O_NOFOLLOW), and each link met read and followed by this walk, under
// the rule above: a link swapped in for a name after it was looked at is
// never followed, and what the replacement then does is relative to the
// folder held. ".." is the held folder's parent, as the kernel takes it
// after a link. A link under /proc (a process's root or working folder, a
// descriptor of another process) is left to the kernel, which alone knows
// where it leads: its text may name a removed file, or a file in another
// process's mounts. A failure is the open's (sysfileExp 4), under the path
// as far as it was resolved; a path that ends with a folder fails as the
// open of a folder would (EISDIR).
walked_path WalkPath(const stringEx& path) {
  walked_path walked;
  const std::string_view given(path.data(), path.length());
  const bool relative = !given.starts_with('/');
  std::string done = relative ? WorkingFolder() : std::string("/");  // the folder held, resolved, ending with '/'
  walked.given = Owned(relative ? done + std::string(given) : std::string(given));
  const std::string_view shown_given(walked.given.data(), walked.given.length());
  if ((walked.descriptor = NamedDescriptor(shown_given)) >= 0) return walked;
  if (given.find('\0') != std::string_view::npos) IMPL::RaiseOpenFailure(shown_given, ENOENT);
  // A descriptor of the walk held, or its open's failure under the path
  // shown.
  const auto hold = [](CAtomicFile::owned_descriptor& file, int descriptor, const auto& shown) {
    if (descriptor < 0) {
      const int error = errno;
      IMPL::RaiseOpenFailure(shown(), error);
    }
    file.Reset(descriptor);
  };
  const auto root = [] { return std::string("/"); };
  // Only looked through (O_PATH): their closes lose nothing.
  CAtomicFile::owned_descriptor folder;
  hold(folder, OpenIn(AT_FDCWD, relative ? "." : "/", O_PATH | O_DIRECTORY),
       [&] { return done.empty() ? std::string(".") : done; });
  std::string pending(given);
  int links = 0;
  // A link under /proc was followed as a folder by the kernel: the text
  // shown is no longer where the walk stands, and names no descriptor.
  bool through_proc = false;
  for (std::size_t at = 0;;) {
    while (at < pending.size() && pending[at] == '/') ++at;
    if (at == pending.size()) IMPL::RaiseOpenFailure(done.empty() ? std::string(".") : done, EISDIR);
    const std::size_t end = std::min(pending.find('/', at), pending.size());
    const std::string name = pending.substr(at, end - at);
    const bool last = end == pending.size();
    const std::string_view rest = std::string_view(pending).substr(end);
    at = end;
    const auto shown = [&] { return done + name + std::string(rest); };
    const int folder_descriptor = folder.Get();
    if (name == ".") continue;
    if (name == "..") {
      hold(folder, OpenIn(folder_descriptor, "..", O_PATH | O_DIRECTORY), shown);
      Up(done);
      continue;
    }
    CAtomicFile::owned_descriptor entry;
    // A folder on the way is opened as one, which mounts it where it is
    // mounted on demand; a link there then answers ENOTDIR, and is opened
    // itself.
    int descriptor = last ? -1 : OpenIn(folder_descriptor, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY);
    if (last || (descriptor < 0 && errno == ENOTDIR))
      descriptor = OpenIn(folder_descriptor, name.c_str(), O_PATH | O_NOFOLLOW);
    if (descriptor < 0 && errno == ENOENT && last) {
      // Nothing is made under /proc ("/proc/self/fd/01").
      if (OnProc(folder_descriptor)) IMPL::RaiseOpenFailure(shown(), ENOENT);
      walked.folder = std::move(folder);
      walked.path = Owned(done + name);
      return walked;
    }
    hold(entry, descriptor, shown);
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
      const int error = errno;
      IMPL::RaiseOpenFailure(shown(), error);
    }
    if (S_ISLNK(status.st_mode)) {
      struct stat folder_status;
      if (::fstat(folder_descriptor, &folder_status) != 0) {
        const int error = errno;
        IMPL::RaiseOpenFailure(shown(), error);
      }
      if (!IMPL::MayFollowLink(folder_status, status))
        IMPL::RaiseRefusedLink("CAtomicFile::Open", walked.given, done + name, status.st_uid, done,
                               folder_status.st_uid);
      if (OnProc(folder_descriptor)) {
        if (!last) {
          hold(folder, OpenIn(folder_descriptor, name.c_str(), O_PATH | O_DIRECTORY), shown);
          done += name + "/";
          through_proc = through_proc || (name != "self" && name != "thread-self");
          continue;
        }
        if (!through_proc && (walked.descriptor = NamedDescriptor(done + name)) >= 0) return walked;
        // Opened as the kernel follows it: a descriptor's link leads to
        // the open file itself.
        struct stat followed;
        if (::fstatat(folder_descriptor, name.c_str(), &followed, 0) != 0) {
          const int error = errno;
          IMPL::RaiseOpenFailure(shown(), error);
        }
        walked.folder = std::move(folder);
        walked.path = Owned(done + name);
        walked.entry = followed;
        walked.exists = true;
        (IsStreamMode(followed.st_mode) ? walked.proc_stream : walked.proc_file) = true;
        return walked;
      }
      if (++links > max_links) IMPL::RaiseOpenFailure(shown(), ELOOP);
      std::string text;
      if (!ReadLinkText(descriptor, text)) {
        const int error = errno;
        IMPL::RaiseOpenFailure(shown(), error);
      }
      if (text.empty()) IMPL::RaiseOpenFailure(shown(), ENOENT);
      text.append(rest);
      pending = std::move(text);
      at = 0;
      if (pending[0] == '/') {
        hold(folder, OpenIn(AT_FDCWD, "/", O_PATH | O_DIRECTORY), root);
        done = "/";
        through_proc = false;
      }
      // A link to a name of one of the process's descriptors.
      if (!through_proc && (walked.descriptor = NamedDescriptor(done + pending.substr(pending[0] == '/'))) >= 0)
        return walked;
      continue;
    }
    if (last) {
      walked.folder = std::move(folder);
      walked.path = Owned(done + name);
      walked.entry = status;
      walked.exists = true;
      return walked;
    }
    if (!S_ISDIR(status.st_mode)) IMPL::RaiseOpenFailure(shown(), ENOTDIR);
    folder = std::move(entry);
    done += name + "/";
  }
}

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
  return Owned(lock);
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
  // A backslash typed in a path is a separator, and "~/" stands for HOME,
  // as in every path the library takes; ".." is left to the walk.
  stringEx given = CDir::NormaliseSeparators(path);
  if (given.empty() || (given.length() >= 2 && given[0] == '~' && given[1] == '/')) {
    stringEx home = given.empty() ? given : stringEx::view("~/", 2);
    CDir::ConvToFullPath(home);  // fails an empty path (dirExp 2)
    given = home + stringEx(given.data() + 2, given.length() - 2);
  }
  given.make_owned();
  walked_path walked = WalkPath(given);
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
  // A list that the folder's default one gave the new file goes; the mode
  // (which fchown cleared the set-id bits of) after it, then the old list,
  // which sets the group bits to its mask.
  if (!listed) {
    const int error = Errno([&] { return ::fremovexattr(fresh, access_list); });
    if (error != 0 && error != ENODATA && error != EOPNOTSUPP)
      RaiseKeep("failed remove the access list the folder gave the new file", target_,
                std::string("fremovexattr ") + access_list, error);
  }
  if (IMPL::Uninterrupted([&] { return ::fchmod(fresh, mode); }) != 0)
    RaiseKeep("failed give the new file the old one's mode", target_, "fchmod", errno);
  for (const attribute& kept : attributes) {
    const int error =
        Errno([&] { return ::fsetxattr(fresh, kept.name.c_str(), kept.value.data(), kept.value.size(), 0); });
    // Any system.* attribute grants or refuses access: never passed over.
    if (error == 0 || (!kept.name.starts_with("system.") && Refused(error))) continue;
    RaiseKeep(kept.name == access_list ? "failed give the new file the old one's access list"
                                       : "failed give the new file the old one's attributes",
              target_, "fsetxattr " + kept.name, error);
  }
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

// The walk of a path that every open of the library makes, and its rule
// on links in shared sticky folders.
#include "io/path_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "io/dir.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/fast_path.h"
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
  // The process's own number only where a path names one.
  const std::string own =
      text.size() > 6 && text.starts_with("/proc/") && text[6] >= '1' && text[6] <= '9'
          ? "/proc/" + std::to_string(::getpid()) + "/fd/"
          : std::string();
  for (const std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (folder.empty()) continue;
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

// A path's bytes.
std::string_view View(const stringEx& text) noexcept { return {text.data(), text.length()}; }

// A text of the walk as the library's string, owned (so terminated).
stringEx Owned(const std::string& text) { return stringEx(text.data(), text.size()); }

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

}  // namespace

bool IMPL::IsStreamMode(mode_t mode) noexcept { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

const char* IMPL::NameIn(const stringEx& path) noexcept {
  const char* const text = path.c_str();
  const void* const slash = ::memrchr(text, '/', path.length());
  return slash ? static_cast<const char*>(slash) + 1 : text;
}

int IMPL::OpenIn(int folder, const char* name, int flags) noexcept {
  return Uninterrupted([&] { return ::openat(folder, name, flags | O_CLOEXEC); });
}

// Each link met is read and followed by this walk, under the rule: a link
// swapped in for a name after it was looked at is never followed, and what
// the open then does is relative to the folder held. A link under /proc
// (a process's root or working folder, a descriptor of another process)
// is left to the kernel, which alone knows where it leads: its text may
// name a removed file, or a file in another process's mounts.
IMPL::walked_path IMPL::WalkPath(const stringEx& path, const char* operation, bool follow_last) {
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
    if (S_ISLNK(status.st_mode) && (follow_last || !last)) {
      struct stat folder_status;
      if (::fstat(folder_descriptor, &folder_status) != 0) {
        const int error = errno;
        IMPL::RaiseOpenFailure(shown(), error);
      }
      if (!IMPL::MayFollowLink(folder_status, status))
        IMPL::RaiseRefusedLink(operation, walked.given, done + name, status.st_uid, done, folder_status.st_uid);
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

stringEx IMPL::WalkablePath(const stringEx& path) {
  stringEx given = CDir::NormaliseSeparators(path);
  if (given.empty() || (given.length() >= 2 && given[0] == '~' && given[1] == '/')) {
    stringEx home = given.empty() ? given : stringEx::view("~/", 2);
    CDir::ConvToFullPath(home);  // fails an empty path (dirExp 2)
    given = home + stringEx(given.data() + 2, given.length() - 2);
  }
  given.make_owned();
  return given;
}

namespace {

// The folder of a path, opened in one call where no name on its way is a
// link (openat2, RESOLVE_NO_SYMLINKS): O_PATH, close-on-exec. -1 where the
// kernel met a link (ELOOP), has no openat2, or fails otherwise: the walk
// then goes name by name, and says what failed.
int OpenFolderWithoutLinks(const std::string& folder) noexcept {
  static constinit std::atomic<bool> no_openat2{false};
  if (no_openat2.load(std::memory_order_relaxed)) return -1;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long descriptor =
      IMPL::Uninterrupted([&] { return ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how); });
  if (descriptor < 0 && (errno == ENOSYS || errno == E2BIG)) no_openat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(descriptor);
}

// The open of `kept` (owned) by the walk: the descriptor. Its failures
// show `kept`, which becomes, with `full`, the path as the walk shows it
// (a relative one after the working folder's full path).
int WalkedOpen(stringEx& kept, bool full, const char* operation, int access, int creation, int share, int mode,
               int flags) {
  // A path holding a 0 byte would reach the system cut short; an empty one
  // names nothing, as the system has it.
  if (kept.empty() || stringEx::traits_find(kept.data(), kept.length(), '\0'))
    IMPL::RaiseOpenFailure(View(kept), ENOENT);
  // A path without a link anywhere, the most of them, is the walk's own
  // end in three calls: its folder opened by the kernel, which refuses any
  // link on the way, then the name in it, a link there not followed. A
  // link met (or a refusal a link may have caused) sends the open name by
  // name, where the rule is kept.
  const std::string_view text = View(kept);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!name.empty() && name != "." && name != "..") {
    CAtomicFile::owned_descriptor folder;
    // A name in a folder the process holds ("/proc/self/fd/7/name", as the
    // tree walks name their files): the kernel would take that descriptor
    // itself, so the open is made in it.
    const int held = slash == std::string_view::npos ? -1 : NamedDescriptor(text.substr(0, slash));
    if (held < 0 && slash != std::string_view::npos)
      folder.Reset(OpenFolderWithoutLinks(std::string(text.substr(0, slash + 1))));
    if (slash == std::string_view::npos || held >= 0 || folder.Get() >= 0) {
      stringEx shown = kept;
      if (full && !text.starts_with('/')) shown = Owned(WorkingFolder() + std::string(text));
      bool by_link = false;
      const int at = held >= 0 ? held : folder.Get() >= 0 ? folder.Get() : AT_FDCWD;
      const int descriptor = IMPL::PosixOpenFileAt(at, kept.c_str() + (text.size() - name.size()), shown.c_str(),
                                                   access | O_NOFOLLOW, creation, share, mode, flags, &by_link);
      if (!by_link) {
        IMPL::MarkFastPath(held >= 0 ? IMPL::FAST_PATH::open_in_held_folder : IMPL::FAST_PATH::open_folder_at_once);
        kept = std::move(shown);
        return descriptor;
      }
    }
  }
  // A link at the last name is the open's to refuse where it follows none.
  const bool follow_last = !(creation & O_NOFOLLOW) && !(access & O_NOFOLLOW) &&
                           (creation & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  IMPL::walked_path walked = IMPL::WalkPath(kept, operation, follow_last);
  if (full) kept = std::move(walked.given);
  // One of the process's own descriptors: the kernel opens what it holds.
  if (walked.descriptor >= 0) return IMPL::PosixOpenFile(kept.c_str(), access, creation, share, mode, flags);
  // The last name as the walk found it: a link put there since is not
  // followed (ELOOP), but one under /proc is left to the kernel.
  const bool by_kernel = walked.proc_stream || walked.proc_file;
  return IMPL::PosixOpenFileAt(walked.folder.Get(), IMPL::NameIn(walked.path), kept.c_str(),
                               by_kernel ? access : access | O_NOFOLLOW, creation, share, mode, flags);
}

}  // namespace

int IMPL::OpenWalkedDescriptor(const stringEx& path, const char* operation, int access, int creation, int share,
                               int mode, int flags) {
  stringEx kept = path;
  kept.make_owned();
  return WalkedOpen(kept, false, operation, access, creation, share, mode, flags);
}

void IMPL::OpenWalked(CSysFile& file, const stringEx& path, bool as_given, int access, int creation, int share,
                      int mode, int flags) {
  const char* const operation = as_given ? "CSysFile::OpenPath" : "CSysFile::Open";
  stringEx kept;
  if (as_given) {
    kept = path;
    kept.make_owned();
  } else {
    try {
      kept = WalkablePath(path);
    } catch (const dirExp& e) {
      CErrorMessage(operation, "failed determine the file path to open")
          .LabelWidth(10)
          .Detail("file name", path)
          .Cause(e)
          .Throw<sysfileExp>(4);
    }
  }
  const int descriptor = WalkedOpen(kept, !as_given, operation, access, creation, share, mode, flags);
  held_file held;
  held.Hold(descriptor, std::move(kept));
  file = held;
}

}  // namespace Velk

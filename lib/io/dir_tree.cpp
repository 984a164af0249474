// CDir: removing, copying and moving directory trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/dir_walk.h"
#include "io/sys_path.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "os/process_context.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

// --- Folders held open --------------------------------------------------------------------

int IMPL::OpenFolderIn(int folder, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return Uninterrupted([&] { return sysfile_calls.openat(folder, name, flags, 0); });
}

stringEx IMPL::HeldPath(int folder, const char* name, const stringEx& shown) {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  stringEx path;
  if (proc) {
    path.append("/proc/self/fd/");
    path.append_int(folder);
    path.push_back('/');
  } else {
    path.append(shown);
  }
  path.append(name);
  return path;
}

namespace {

const IMPL::lock_unit_modules modules;

using held_folder = CAtomicFile::owned_descriptor;

// How many folders of one side of a walk are held open at once: the levels
// above them are let go and reached again on the way back up.
constexpr std::size_t held_levels = 16;

enum class tree_kind : unsigned char { directory, link, other };

// One entry of a folder held open: its name as the system has it (for the
// calls relative to the folder, and after the folder's path in messages)
// and what it is.
struct tree_entry {
  std::string name;
  tree_kind kind;
  bool link;    // the entry itself is a symbolic link
  mode_t mode;  // its kind and bits (with follow, of what a link leads to)
};

[[noreturn]] void RaiseResources(const char* operation, const stringEx& dir, int error) {
  CErrorMessage(operation, "failed open the directory")
      .Detail("dir to open", dir)
      .SysError(error, {{ENOMEM, "insufficient memory"},
                        {EMFILE, "the maximum file descriptors are currently open in the calling process"},
                        {ENFILE, "the maximum allowable number of files is currently open in the system"}})
      .Throw<dirExp>(IMPL::dir_resources_code);
}

bool OutOfResources(int error) noexcept { return error == ENOMEM || error == EMFILE || error == ENFILE; }

// The path of an entry: its folder's (ending with "/") and its name.
stringEx Joined(const stringEx& dir, std::string_view name) {
  stringEx path;
  path.reserve_exact(dir.length() + name.size() + 1);
  path.append(dir).append(stringEx::view(name.data(), name.size()));
  return path;
}

// A folder's own descriptor (of a path the caller named, links followed
// as the kernel follows them), or -1 with the errno; memory or
// descriptors running out fail the `operation` (code 25).
int OpenNamedFolder(const stringEx& path, const char* operation) {
  const IMPL::sys_path text(path);
  if (!text.get()) {
    errno = ENOENT;
    return -1;
  }
  const int descriptor = IMPL::OpenFolderIn(AT_FDCWD, text.get(), true);
  if (descriptor < 0 && OutOfResources(errno)) {
    const int error = errno;
    stringEx shown = path;
    if (shown.empty() || shown.back() != '/') shown.push_back('/');
    RaiseResources(operation, shown, error);
  }
  return descriptor;
}

// The kind of a listed entry as its type in the listing tells it, where it
// does; kind_unknown where the status must be read.
constexpr mode_t kind_unknown = 0;
mode_t ListedKind(const struct dirent& entry) noexcept {
  return entry.d_type == DT_UNKNOWN ? kind_unknown : static_cast<mode_t>(DTTOIF(entry.d_type));
}

// The entries of the folder held open as `folder` (its path `dir` ends
// with "/"), hidden ones included, "." and ".." not. With follow, each
// status is read relative to the folder, links classified by what they
// lead to and one whose status cannot be read left out; without, a link is
// a link, and the status is read only where the listing does not tell
// the entry's kind. Memory running out as a status is read fails the
// `operation` (code 25): it says nothing of the entry. The folder is read
// whole first: the callers remove and add entries afterwards. One that
// cannot be listed has no entries; a read failure is PosixReadDir's code 18.
std::vector<tree_entry> ReadEntries(int folder, const stringEx& dir, bool follow, const char* operation) {
  std::vector<tree_entry> entries;
  // A listing of its own (the held descriptor's position stays as it is).
  const int listed = IMPL::OpenFolderIn(folder, ".", true);
  if (listed < 0) {
    if (OutOfResources(errno)) RaiseResources(operation, dir, errno);
    return entries;
  }
  DIR* const stream = ::fdopendir(listed);
  if (!stream) {
    const int error = errno;
    IMPL::CloseQuietly(listed);
    if (OutOfResources(error)) RaiseResources(operation, dir, error);
    return entries;
  }
  const struct closing {
    DIR* stream;
    ~closing() { IMPL::dir_stream_traits::Release(stream); }
  } closed{stream};
  while (const struct dirent* entry = PosixReadDir(stream)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
    struct stat status {};
    const auto read_status = [&](int flags) {
      int failed;
      do failed = ::fstatat(folder, name, &status, flags) != 0 ? errno : 0;
      while (failed == EINTR);
      if (failed == ENOMEM) throw IMPL::StatusOutOfMemory(operation, Joined(dir, name));
      return failed;
    };
    status.st_mode = follow ? kind_unknown : ListedKind(*entry);
    int failed = status.st_mode == kind_unknown ? read_status(AT_SYMLINK_NOFOLLOW) : 0;
    const bool link = !failed && S_ISLNK(status.st_mode);
    if (link && follow) failed = read_status(0);
    if (failed && follow) continue;
    const tree_kind kind = failed                      ? tree_kind::other
                           : S_ISDIR(status.st_mode) ? tree_kind::directory
                           : S_ISLNK(status.st_mode) ? tree_kind::link
                                                     : tree_kind::other;
    entries.push_back({name, kind, link, failed ? kind_unknown : status.st_mode});
  }
  return entries;
}

// The identity of a folder held open.
IMPL::DIR_IDENTITY HeldIdentity(int folder) {
  struct stat status {};
  ::fstat(folder, &status);
  return {status.st_dev, status.st_ino};
}

// The mount a folder held open lies in: its device and, where the system
// tells it, the mount's own number, which tells a bind mount of a folder
// of the same file system apart from the folder around it.
struct mount_identity {
  dev_t device = 0;
  std::uint64_t mount = 0;
  bool known = false;  // `mount` was told
  bool operator==(const mount_identity& other) const noexcept {
    return device == other.device && (!known || !other.known || mount == other.mount);
  }
};

mount_identity MountOf(int folder) noexcept {
  mount_identity identity;
  struct stat status {};
  if (::fstat(folder, &status) == 0) identity.device = status.st_dev;
#ifdef STATX_MNT_ID
  struct statx extended {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &extended) == 0 &&
      (extended.stx_mask & STATX_MNT_ID)) {
    identity.mount = extended.stx_mnt_id;
    identity.known = true;
    return identity;
  }
#endif
  // Older systems tell it with a file handle.
  struct {
    struct file_handle handle;
    unsigned char room[MAX_HANDLE_SZ];
  } handle{};
  handle.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(folder, "", &handle.handle, &mount, AT_EMPTY_PATH) == 0) {
    identity.mount = static_cast<std::uint64_t>(mount);
    identity.known = true;
  }
  return identity;
}

// The walk's way back up failed: the folder above could not be opened
// again, or ".." is no longer the folder the walk left (it was moved).
[[noreturn]] void RaiseLostFolder(const char* operation, int code, const stringEx& folder, int error) {
  CErrorMessage(operation, "failed return to a folder of the walk")
      .Detail("folder", folder)
      .SysError(error, {{ESTALE, "the folder was moved away during the walk"}, {EACCES, "permission denied"}})
      .Throw<dirExp>(code);
}

// One side of a walk (its source or its target): the folders from the top
// to the one the walk is in, by their names and identities, without a
// call per level. The deepest `held_levels` are held open; one above them
// is let go, and held again when the walk comes back to it: by "..",
// checked to be the folder the walk left, as `rm -rf` goes up. A folder
// whose sub-folder was entered through a symbolic link stays held (the
// sub-folder's ".." is elsewhere). The path shown in messages is one text
// that grows and shrinks with the walk.
class held_chain {
 public:
  held_chain(const char* operation, int code) : operation_(operation), code_(code) {}

  // The top folder, held; its path as shown (ending with "/").
  void Start(held_folder top, const stringEx& shown) {
    path_ = shown;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    const IMPL::DIR_IDENTITY identity = HeldIdentity(top.Get());
    levels_.push_back({std::move(top), identity, path_.length(), false, false});
    identities_.insert(identity);
    held_ = 1;
  }
  // Enters the folder `name` of the current one, held as `folder`.
  void Enter(held_folder folder, std::string_view name, bool through_link = false) {
    if (through_link) levels_.back().pinned = true;
    const IMPL::DIR_IDENTITY identity = HeldIdentity(folder.Get());
    path_.append(stringEx::view(name.data(), name.size())).push_back('/');
    levels_.push_back({std::move(folder), identity, path_.length(), through_link, false});
    identities_.insert(identity);
    ++held_;
    while (held_ > held_levels) {
      while (oldest_ + 1 < levels_.size() && (levels_[oldest_].folder.Get() < 0 || levels_[oldest_].pinned)) ++oldest_;
      if (oldest_ + 1 >= levels_.size()) break;
      levels_[oldest_].folder.Reset();
      --held_;
    }
  }
  // Leaves the current folder for the one above, held again where it was
  // let go.
  void Leave() {
    level& left = levels_.back();
    const std::size_t above = levels_.size() - 2;
    level& parent = levels_[above];
    if (parent.folder.Get() < 0) {
      const auto shown = [&] {
        return stringEx(path_.data(), parent.path_length > 1 ? parent.path_length - 1 : parent.path_length);
      };
      held_folder again;
      again.Reset(IMPL::OpenFolderIn(left.folder.Get(), "..", false));
      if (again.Get() < 0) {
        const int error = errno;
        if (OutOfResources(error)) RaiseResources(operation_, shown(), error);
        RaiseLostFolder(operation_, code_, shown(), error);
      }
      if (!(HeldIdentity(again.Get()) == parent.identity)) RaiseLostFolder(operation_, code_, shown(), ESTALE);
      parent.folder = std::move(again);
      ++held_;
    }
    if (left.through_link) parent.pinned = false;
    if (above < oldest_) oldest_ = above;
    identities_.erase(identities_.find(left.identity));
    --held_;
    levels_.pop_back();
    path_.set_length_terminated(levels_.back().path_length);
  }

  // The folder the walk is in, held open.
  int Current() const noexcept { return levels_.back().folder.Get(); }
  std::size_t Depth() const noexcept { return levels_.size(); }
  // Its path as shown, with "/" at the end.
  const stringEx& Path() const noexcept { return path_; }
  // The path of an entry in it.
  stringEx PathOf(std::string_view name) const { return Joined(path_, name); }
  // A folder on the chain.
  bool Holds(const IMPL::DIR_IDENTITY& identity) const { return identities_.count(identity) != 0; }

 private:
  struct level {
    held_folder folder;  // -1 while let go
    IMPL::DIR_IDENTITY identity;
    std::size_t path_length;  // of the shown path at this level
    bool through_link;        // entered through a symbolic link
    bool pinned;              // its sub-folder on the chain was entered through a link
  };
  const char* operation_;
  int code_;
  std::vector<level> levels_;
  std::multiset<IMPL::DIR_IDENTITY> identities_;
  std::size_t held_ = 0;    // levels held open
  std::size_t oldest_ = 0;  // no level above it may be let go
  stringEx path_;
};

// The sub-folder an entry of the held folder (its path `dir`) names, opened
// for its walk: a link there is followed only when the entry was listed as
// one and follow is asked, so that a folder swapped for a link since it
// was listed is never entered. The descriptor, or -1 with the errno (ELOOP
// or ENOTDIR for one that is no longer a folder).
int OpenListedFolder(int folder, const stringEx& dir, const tree_entry& entry, bool follow, const char* operation) {
  const int descriptor = IMPL::OpenFolderIn(folder, entry.name.c_str(), follow && entry.link);
  if (descriptor < 0 && OutOfResources(errno)) {
    const int error = errno;
    RaiseResources(operation, Joined(dir, entry.name), error);
  }
  return descriptor;
}

[[noreturn]] void RaiseMissingSource(const char* operation, const stringEx& source, int code) {
  CErrorMessage(operation, "source dir doesn't exist").Detail("source dir", source).FinalLineFeed().Throw<dirExp>(code);
}

// A link, a file or anything else but a folder at the place of a folder in
// the target: never written through, as `cp -a` refuses it.
[[noreturn]] void RaiseNonDirectory(const char* operation, int code, const stringEx& source, const stringEx& place) {
  CErrorMessage(operation, "cannot overwrite non-directory")
      .Detail("dir to copy", source)
      .Detail("target", place)
      .Throw<dirExp>(code);
}

// The text of the link `name` in the held folder (shown as `shown`); a
// failure is the operation's, with its code.
stringEx ReadLinkText(int folder, const std::string& name, const stringEx& shown, const char* operation, int code) {
  stringEx target;
  for (std::size_t size = 256;; size *= 2) {
    target.reserve_exact(size);
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), size);
    if (n < 0) {
      CErrorMessage(operation, "failed read symbolic link").Detail("link", shown).SysError(errno).Throw<dirExp>(code);
    }
    if (static_cast<std::size_t>(n) < size) {
      target.set_length_terminated(static_cast<std::size_t>(n));
      return target;
    }
  }
}

[[noreturn]] void RaiseNotMoved(const stringEx& entry, const stringEx& place) {
  CErrorMessage("CDir::TransferDir", "failed transfer dir")
      .Detail("entry not moved", entry)
      .Detail("target", place)
      .Throw<dirExp>(11);
}

constexpr SysErrorText unlink_texts[] = {
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EBUSY, "file is in use"},
    {ENAMETOOLONG, "pathname is too long"},
    {EROFS, "the file resides on a read-only file system"},
};

// unlinkat of the entry in the held folder (a folder's with
// AT_REMOVEDIR): 0, or the errno; one gone meanwhile counts as done.
int UnlinkIn(int folder, const std::string& name, int flags = 0) noexcept {
  const int error = IMPL::Uninterrupted([&] { return ::unlinkat(folder, name.c_str(), flags); }) == 0 ? 0 : errno;
  return error == ENOENT ? 0 : error;
}

[[noreturn]] void RaiseUnlink(const stringEx& entry, int error) {
  CErrorMessage("CDir::RemoveFile", "failed remove file").Detail("file", entry).SysError(error, unlink_texts).Throw<dirExp>(14);
}

// Removes the entry (not a folder) from the held folder (its path `dir`);
// when that fails, once more with the folder's owner given write and
// search permission (its mode | 0300: group and other bits never widen),
// the old mode set back afterwards. A folder that is not the caller's
// keeps its mode, and the removal's own failure is told.
void RemoveEntryIn(int folder, const stringEx& dir, const tree_entry& entry) {
  const int error = UnlinkIn(folder, entry.name);
  if (!error) return;
  struct stat status {};
  if (::fstat(folder, &status) != 0 || ::fchmod(folder, (status.st_mode & 07777) | 0300) != 0)
    RaiseUnlink(Joined(dir, entry.name), error);
  const int again = UnlinkIn(folder, entry.name);
  if (::fchmod(folder, status.st_mode & 07777) != 0 && ::fchmod(folder, status.st_mode & 07777) != 0 && !again) {
    const int restore = errno;
    CErrorMessage("CDir::RemoveDir", "failed set the folder's mode back")
        .Detail("folder", Joined(dir, entry.name))
        .SysError(restore)
        .Throw<dirExp>(9);
  }
  if (again) RaiseUnlink(Joined(dir, entry.name), again);
}

// A walk's two sides: the source's folder and the target's, each held.
struct two_chains {
  held_chain& source;
  held_chain& target;
};

// Makes the link `name` of the source's folder anew at its place in the
// target's, with the same text, then removes it. An existing entry there
// other than a directory is replaced with overwrite, in one rename.
void MoveLink(const two_chains& walk, const std::string& name, bool overwrite) {
  const stringEx shown = walk.source.PathOf(name), place = walk.target.PathOf(name);
  const stringEx text = ReadLinkText(walk.source.Current(), name, shown, "CDir::TransferDir", 11);
  const int target = walk.target.Current();
  const stringEx held = IMPL::HeldPath(target, name.c_str(), walk.target.Path());
  struct stat status;
  const bool taken = ::fstatat(target, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode);
  if (!taken) {
    IMPL::PosixSymlink(text, held, text, place);
  } else {
    if (!overwrite) RaiseNotMoved(shown, place);
    const stringEx fresh = IMPL::FreshNameBeside(held);
    IMPL::PosixSymlink(text, fresh, text, place);
    if (IMPL::TwoPathCall(fresh, held, ::rename) != 0) {
      const IMPL::sys_path fresh_text(fresh);
      if (fresh_text.get()) IMPL::Uninterrupted([&] { return ::unlink(fresh_text.get()); });
      RaiseNotMoved(shown, place);
    }
  }
  if (const int error = UnlinkIn(walk.source.Current(), name)) RaiseUnlink(shown, error);
}

// The trees below take exact paths (io/dir_steps.h): the public forms
// normalise the caller's, and every entry listed on the way is acted on
// byte for byte, through the folder held open that listed it, on both
// sides. Messages name the paths as the caller passed them: the `shown`
// ones at the top, the listed ones below.

// The target lies within the source: the target's folder, or one of the
// folders above it, is the source folder (by device and inode: however the
// paths are written, links included).
bool Nested(int source_folder, int target_folder) {
  const IMPL::DIR_IDENTITY source = HeldIdentity(source_folder);
  IMPL::DIR_IDENTITY at = HeldIdentity(target_folder);
  held_folder folder;
  for (int current = target_folder;;) {
    if (at == source) return true;
    held_folder up;
    up.Reset(IMPL::OpenFolderIn(current, "..", false));
    if (up.Get() < 0) return false;
    const IMPL::DIR_IDENTITY above = HeldIdentity(up.Get());
    if (above == at) return false;  // the root
    folder = std::move(up);
    current = folder.Get();
    at = above;
  }
}

// The named target folder of a copy or a move, made already, held open:
// reached as the shared walk reaches a path, so that a link on the way in
// a sticky folder others may write is followed only by its rule.
held_folder OpenTargetTop(const stringEx& target, const char* operation, int code) {
  stringEx path = target;
  while (path.length() > 1 && path.back() == '/') path.set_length_terminated(path.length() - 1);
  held_folder top;
  try {
    CSysFile opened;
    if (path.length() == 1) {
      top.Reset(OpenNamedFolder(path, operation));
      if (top.Get() >= 0) return top;
      IMPL::RaiseOpenFailure(std::string_view(path.data(), path.length()), errno);
    }
    IMPL::OpenWalked(opened, path, true, O_RDONLY | O_DIRECTORY, 0, 0, 0666, 0);
    top.Reset(::fcntl(static_cast<int>(opened.GetHandle()), F_DUPFD_CLOEXEC, 0));
    if (top.Get() < 0) {
      const int error = errno;
      RaiseResources(operation, target, error);
    }
  } catch (const sysfileExp& e) {
    CErrorMessage(operation, "failed open the target dir").Detail("target", target).Cause(e).Throw<dirExp>(code);
  }
  return top;
}

// The folder `name` of the target's current folder, made when missing
// (the owner's alone until it is filled), and opened without following a
// link: a link or anything else there but a folder is refused. The
// folder of that name in the source's current folder is the one it is
// made for, in the messages. True when it was made.
bool MakeTargetFolder(const two_chains& walk, const std::string& name, const char* operation, int code,
                      held_folder& made) {
  held_chain& target = walk.target;
  const int folder = target.Current();
  const int error =
      IMPL::Uninterrupted([&] { return ::mkdirat(folder, name.c_str(), 0700); }) == 0 ? 0 : errno;
  if (error && error != EEXIST) {
    const stringEx place = target.PathOf(name);
    IMPL::RaiseMakeDir(std::string_view(place.data(), place.length()), false, error);
  }
  made.Reset(IMPL::OpenFolderIn(folder, name.c_str(), false));
  if (made.Get() < 0) {
    const int failed = errno;
    if (OutOfResources(failed)) RaiseResources(operation, target.PathOf(name), failed);
    if (failed == ELOOP || failed == ENOTDIR)
      RaiseNonDirectory(operation, code, walk.source.PathOf(name), target.PathOf(name));
    CErrorMessage(operation, "failed open the directory")
        .Detail("dir to open", target.PathOf(name))
        .SysError(failed)
        .Throw<dirExp>(code);
  }
  return !error;
}

// The mode a copy of the status takes: the source's bits less the
// creation mask.
mode_t CopiedMode(mode_t mode, mode_t mask) noexcept { return static_cast<mode_t>(mode & 0777 & ~mask); }

// Sets the mode of a folder the copy made, held open (its path `shown`
// ends with "/"); a failure is CDir::SetAttributes' for its path.
void SetCopiedFolderMode(int folder, const stringEx& shown, mode_t mode) {
  if (::fchmod(folder, mode) == 0) return;
  stringEx path = shown;
  if (path.length() > 1) path.set_length_terminated(path.length() - 1);
  IMPL::SetModeExact(IMPL::HeldPath(folder, ".", shown), static_cast<int>(mode), path);
}

// A source entry that is no regular file nor folder: a FIFO is made anew
// at its place (never read: a writer that stays silent would hold the copy
// for as long as it lives), a device or a socket passed over (a device
// read as a file may never end), each said in a Warning record.
void CopySpecial(const two_chains& walk, const tree_entry& entry, mode_t mask) {
  const stringEx source = walk.source.PathOf(entry.name);
  if (S_ISFIFO(entry.mode)) {
    if (::mkfifoat(walk.target.Current(), entry.name.c_str(), CopiedMode(entry.mode, mask)) == 0) return;
    const int error = errno;
    if (error == EEXIST) return;  // the place is taken: left as it is
    const stringEx place = walk.target.PathOf(entry.name);
    IMPL::SeamLogF(LogLevelWarning, "util.dir.copy", "FIFO not made in the copy\n  source = %.*s\n  target = %.*s\n@ %s",
                   static_cast<int>(source.length()), source.data(), static_cast<int>(place.length()), place.data(),
                   CErrorMessage::ErrorText(error).c_str());
    return;
  }
  IMPL::SeamLogF(LogLevelWarning, "util.dir.copy", "%s passed over in the copy\n  source = %.*s",
                 S_ISSOCK(entry.mode) ? "socket" : "device", static_cast<int>(source.length()), source.data());
}

// A link to a folder copied already, made anew at its place with the
// same text; a place taken is left as it is.
void CopyLink(const two_chains& walk, const tree_entry& link) {
  struct stat status;
  if (::fstatat(walk.target.Current(), link.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return;
  const stringEx text =
      ReadLinkText(walk.source.Current(), link.name, walk.source.PathOf(link.name), "CDir::DuplicateDir", 10);
  IMPL::PosixSymlink(text, IMPL::HeldPath(walk.target.Current(), link.name.c_str(), walk.target.Path()), text,
                     walk.target.PathOf(link.name));
}

[[noreturn]] void RaiseCopyNesting(const stringEx& source, const stringEx& target, bool overwrite, bool copy_files) {
  const int error = GetErrno();  // no call failed: whatever was left
  CErrorMessage("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
      .Detail("dir to copy", source)
      .Detail("dir to copy to", target)
      .Detail("current working dir", CDir::GetPwd())
      .Detail("overwrite exist", overwrite ? "true" : "false")
      .Detail("copy sub files", copy_files ? "true" : "false")
      .Detail("system error no", error)
      .Detail("system error desc", GetErrnoText(error))
      .Throw<dirExp>(10);
}

[[noreturn]] void RaiseMoveNesting(const stringEx& source, const stringEx& target) {
  CErrorMessage("CDir::TransferDir", "dir nesting found in recursive copy mode")
      .Detail("dir to copy", source)
      .Detail("dir to copy to", target)
      .Detail("current working dir", CDir::GetPwd())
      .Throw<dirExp>(11);
}

// What a copy is asked for.
struct copy_options {
  bool overwrite;
  bool recursive;
  bool copy_files;
  bool flush;
  mode_t mask;
};

// A folder of the copy: its entries, the sub-folders to walk (the tree's
// own folders first, then the links to folders: a folder met both ways in
// one folder is copied as itself), and what its target folder takes at
// the end.
struct copy_level {
  std::vector<tree_entry> entries;
  std::vector<std::size_t> folders;
  std::size_t next = 0;
  mode_t mode;  // the source folder's
  bool made;    // the copy made the target folder
};

copy_level ListForCopy(const held_chain& source, mode_t mode, bool made) {
  copy_level level{ReadEntries(source.Current(), source.Path(), true, "CDir::DuplicateDir"), {}, 0, mode, made};
  for (const bool links : {false, true})
    for (std::size_t i = 0; i < level.entries.size(); ++i)
      if (level.entries[i].kind == tree_kind::directory && level.entries[i].link == links) level.folders.push_back(i);
  return level;
}

// The files of the copy's current folder, into the target's: a link at a
// file's place there is replaced, never followed.
void CopyFiles(const two_chains& walk, const copy_level& level, const copy_options& options) {
  for (const tree_entry& entry : level.entries) {
    if (entry.kind == tree_kind::directory) continue;
    if (!S_ISREG(entry.mode)) {
      CopySpecial(walk, entry, options.mask);
      continue;
    }
    IMPL::DuplicateFileExact(IMPL::HeldPath(walk.source.Current(), entry.name.c_str(), walk.source.Path()),
                             IMPL::HeldPath(walk.target.Current(), entry.name.c_str(), walk.target.Path()),
                             walk.source.PathOf(entry.name), walk.target.PathOf(entry.name), options.overwrite,
                             options.flush, IMPL::TARGET_LINKS::replaced);
  }
}

// Copies the tree whose top folders are held on both sides, level by level
// without a call per level.
void CopyTree(const two_chains& walk, IMPL::dir_walk_guard& guard, const copy_options& options, mode_t top_mode,
              bool top_made) {
  std::vector<copy_level> levels;
  levels.push_back(options.recursive || options.copy_files ? ListForCopy(walk.source, top_mode, top_made)
                                                            : copy_level{{}, {}, 0, top_mode, top_made});
  for (;;) {
    copy_level& level = levels.back();
    if (options.recursive && level.next < level.folders.size()) {
      const tree_entry& entry = level.entries[level.folders[level.next++]];
      held_folder place;
      if (!options.copy_files) {
        // The first level alone, made empty.
        if (MakeTargetFolder(walk, entry.name, "CDir::DuplicateDir", 10, place))
          SetCopiedFolderMode(place.Get(), walk.target.PathOf(entry.name + "/"), CopiedMode(entry.mode, options.mask));
        continue;
      }
      held_folder sub;
      sub.Reset(OpenListedFolder(walk.source.Current(), walk.source.Path(), entry, true, "CDir::DuplicateDir"));
      // Gone, or swapped for a link, since it was listed: not entered. A
      // second way to a folder copied already is not copied again: a link
      // is made anew, with its text.
      if (sub.Get() < 0) continue;
      if (!guard.Enter(HeldIdentity(sub.Get()))) {
        if (entry.link) CopyLink(walk, entry);
        continue;
      }
      const bool made = MakeTargetFolder(walk, entry.name, "CDir::DuplicateDir", 10, place);
      // A target folder the copy reads from: the copy would feed itself.
      if (guard.Walked(HeldIdentity(place.Get())))
        RaiseCopyNesting(walk.source.PathOf(entry.name), walk.target.PathOf(entry.name), options.overwrite,
                         options.copy_files);
      struct stat status {};
      ::fstat(sub.Get(), &status);
      walk.source.Enter(std::move(sub), entry.name, entry.link);
      walk.target.Enter(std::move(place), entry.name);
      levels.push_back(ListForCopy(walk.source, status.st_mode, made));
      continue;
    }
    if (options.copy_files) CopyFiles(walk, level, options);
    if (level.made)
      SetCopiedFolderMode(walk.target.Current(), walk.target.Path(), CopiedMode(level.mode, options.mask));
    if (levels.size() == 1) return;
    levels.pop_back();
    walk.source.Leave();
    walk.target.Leave();
  }
}

// A folder of the move: its entries, and the next sub-folder to move.
struct move_level {
  std::vector<tree_entry> entries;
  std::size_t next = 0;
};

// Moves a file or another entry (not a link, not a folder) of the source's
// current folder to its place in the target's: by a hard link and an
// unlink, both relative to the folders held, else (the place is taken,
// another file system, a folder that refuses) as TransferFile moves it.
// A socket that cannot be linked there is passed over, said in a Warning
// record: true, with `passed_over` naming it.
bool MoveEntry(const two_chains& walk, const tree_entry& entry, bool overwrite, bool allow_copy,
               stringEx& passed_over) {
  const int source = walk.source.Current(), target = walk.target.Current();
  const char* name = entry.name.c_str();
  int error = IMPL::Uninterrupted([&] { return ::linkat(source, name, target, name, 0); }) == 0 ? 0 : errno;
  if (!error) {
    if (UnlinkIn(source, entry.name) == 0) return true;
    IMPL::Uninterrupted([&] { return ::unlinkat(target, name, 0); });  // the link just made
  }
  if (error == EXDEV && allow_copy && S_ISSOCK(entry.mode)) {
    const stringEx shown = walk.source.PathOf(entry.name);
    IMPL::SeamLogF(LogLevelWarning, "util.dir.move", "socket passed over in the move\n  source = %.*s",
                   static_cast<int>(shown.length()), shown.data());
    if (passed_over.empty()) passed_over = shown;
    return true;
  }
  return IMPL::TransferFileExact(IMPL::HeldPath(source, name, walk.source.Path()),
                                 IMPL::HeldPath(target, name, walk.target.Path()), walk.source.PathOf(entry.name),
                                 walk.target.PathOf(entry.name), overwrite, allow_copy);
}

// The files and links of the move's current folder, into the target's.
// A socket passed over fails the move, named, once the rest has moved.
void MoveFiles(const two_chains& walk, const move_level& level, bool overwrite, bool allow_copy) {
  stringEx passed_over;
  for (const tree_entry& entry : level.entries) {
    if (entry.kind == tree_kind::link)
      MoveLink(walk, entry.name, overwrite);
    else if (entry.kind == tree_kind::other && !MoveEntry(walk, entry, overwrite, allow_copy, passed_over))
      RaiseNotMoved(walk.source.PathOf(entry.name), walk.target.PathOf(entry.name));
  }
  if (!passed_over.empty()) {
    const std::string_view name(passed_over.data() + walk.source.Path().length(),
                                passed_over.length() - walk.source.Path().length());
    RaiseNotMoved(passed_over, walk.target.PathOf(name));
  }
}

[[noreturn]] void RaiseRemoveDir(const stringEx& dir, bool remove_sub_files, bool remove_sub_dirs, int error) {
  CErrorMessage("CDir::RemoveDir", "failed remove specified directory")
      .Detail("dir to remove", dir)
      .Detail("remove sub dirs", remove_sub_dirs ? "true" : "false")
      .Detail("remove sub files", remove_sub_files ? "true" : "false")
      .SysError(error, {{EPERM, "permission denied"},
                        {EACCES, "permission denied"},
                        {EIO, "a physical I/O error has occurred"},
                        {EBUSY, "the directory to be removed is currently in use"},
                        {EEXIST, "not an empty directory"},
                        {ENOTEMPTY, "not an empty directory"},
                        {ENOTDIR, "a component of the path is not a directory"},
                        {EINVAL, "the path argument contains a last component that is dot"},
                        {EROFS, "the directory entry to be removed resides on a read-only file system"},
                        {ENAMETOOLONG, "the length of the dir path is too long"},
                        {ELOOP, "a loop exists in symbolic links"}})
      .LabelWidth(17)
      .Throw<dirExp>(9);
}

// Moves the tree whose top folders are held on both sides, level by level
// without a call per level: in each folder its sub-folders first, each
// made at the target (a folder there already is merged into with
// overwrite and allow_copy, else the move fails naming it), then its files
// and links; the emptied source folder is removed last. A listed folder
// that is a link now (swapped since it was listed) is moved as the link it
// is; one gone meanwhile is done.
void MoveTree(const two_chains& walk, bool overwrite, bool allow_copy) {
  std::vector<move_level> levels;
  levels.push_back({ReadEntries(walk.source.Current(), walk.source.Path(), false, "CDir::TransferDir")});
  for (;;) {
    move_level& level = levels.back();
    while (level.next < level.entries.size() && level.entries[level.next].kind != tree_kind::directory) ++level.next;
    if (level.next < level.entries.size()) {
      const tree_entry& entry = level.entries[level.next++];
      held_folder sub;
      sub.Reset(OpenListedFolder(walk.source.Current(), walk.source.Path(), entry, false, "CDir::TransferDir"));
      if (sub.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) continue;  // gone meanwhile
        struct stat now;
        if ((error == ELOOP || error == ENOTDIR) &&
            ::fstatat(walk.source.Current(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(now.st_mode)) {
          MoveLink(walk, entry.name, overwrite);
          continue;
        }
        RaiseMissingSource("CDir::TransferDir", walk.source.PathOf(entry.name), 11);
      }
      struct stat there;
      if (::fstatat(walk.target.Current(), entry.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(there.st_mode) && !(overwrite && allow_copy))
        RaiseNotMoved(walk.source.PathOf(entry.name), walk.target.PathOf(entry.name));
      held_folder place;
      MakeTargetFolder(walk, entry.name, "CDir::TransferDir", 11, place);
      const IMPL::DIR_IDENTITY target = HeldIdentity(place.Get());
      if (walk.source.Holds(target) || target == HeldIdentity(sub.Get()))
        RaiseMoveNesting(walk.source.PathOf(entry.name), walk.target.PathOf(entry.name));
      walk.source.Enter(std::move(sub), entry.name);
      walk.target.Enter(std::move(place), entry.name);
      levels.push_back({ReadEntries(walk.source.Current(), walk.source.Path(), false, "CDir::TransferDir")});
      continue;
    }
    MoveFiles(walk, level, overwrite, allow_copy);
    if (levels.size() == 1) return;
    levels.pop_back();
    walk.source.Leave();
    walk.target.Leave();
    // Everything has moved: only the empty folder is left to remove, and
    // an entry that came meanwhile fails the removal instead of being lost.
    const tree_entry& emptied = levels.back().entries[levels.back().next - 1];
    if (const int error = UnlinkIn(walk.source.Current(), emptied.name, AT_REMOVEDIR))
      RaiseRemoveDir(walk.source.PathOf(emptied.name), false, false, error);
  }
}

// A folder of the removal: its sub-folders to walk.
struct removal_level {
  std::vector<tree_entry> folders;
  std::size_t next = 0;
};

// Lists the chain's current folder and removes its files and links (with
// remove_sub_files); its sub-folders come back for the walk (with
// remove_sub_dirs).
removal_level EmptyFolder(const held_chain& chain, bool remove_sub_files, bool remove_sub_dirs) {
  removal_level level;
  for (tree_entry& entry : ReadEntries(chain.Current(), chain.Path(), false, "CDir::RemoveDir")) {
    if (entry.kind != tree_kind::directory) {
      if (remove_sub_files) RemoveEntryIn(chain.Current(), chain.Path(), entry);
    } else if (remove_sub_dirs) {
      level.folders.push_back(std::move(entry));
    }
  }
  return level;
}

// Empties the folder held open as `top` (its path `shown`), level by level
// without a call per level: each folder's files and links, then its
// sub-folders, each through the folder that listed it, then the folder
// itself. A sub-folder on another mount (a file system mounted there, or a
// bind mount of any folder) is not entered: its removal fails there
// (EBUSY). One swapped for a link or a file since it was listed is removed
// as what it is now, with remove_sub_files; one gone meanwhile is done. A
// folder that cannot be listed is removed when empty, else its failure
// names why it could not be listed.
void EmptyTree(held_folder top, const stringEx& shown, bool remove_sub_files, bool remove_sub_dirs) {
  held_chain chain("CDir::RemoveDir", 9);
  chain.Start(std::move(top), shown);
  const mount_identity mount = MountOf(chain.Current());
  std::vector<removal_level> levels;
  levels.push_back(EmptyFolder(chain, remove_sub_files, remove_sub_dirs));
  for (;;) {
    removal_level& level = levels.back();
    if (level.next == level.folders.size()) {
      if (levels.size() == 1) return;
      levels.pop_back();
      chain.Leave();
      const tree_entry& emptied = levels.back().folders[levels.back().next - 1];
      if (const int error = UnlinkIn(chain.Current(), emptied.name, AT_REMOVEDIR))
        RaiseRemoveDir(chain.PathOf(emptied.name), remove_sub_files, remove_sub_dirs, error);
      continue;
    }
    const tree_entry& entry = level.folders[level.next++];
    held_folder sub;
    sub.Reset(OpenListedFolder(chain.Current(), chain.Path(), entry, false, "CDir::RemoveDir"));
    if (sub.Get() < 0) {
      const int error = errno;
      if (error == ENOENT) continue;
      if (error == ELOOP || error == ENOTDIR) {
        if (remove_sub_files) RemoveEntryIn(chain.Current(), chain.Path(), entry);
        continue;
      }
      if (!UnlinkIn(chain.Current(), entry.name, AT_REMOVEDIR)) continue;
      RaiseRemoveDir(chain.PathOf(entry.name), remove_sub_files, remove_sub_dirs, error);
    }
    if (!(MountOf(sub.Get()) == mount)) {
      sub.Reset();
      if (const int error = UnlinkIn(chain.Current(), entry.name, AT_REMOVEDIR))
        RaiseRemoveDir(chain.PathOf(entry.name), remove_sub_files, remove_sub_dirs, error);
      continue;
    }
    chain.Enter(std::move(sub), entry.name);
    levels.push_back(EmptyFolder(chain, remove_sub_files, remove_sub_dirs));
  }
}

void RemoveTree(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs) {
  stringEx dir = path;
  if (!dir.empty() && dir.back() == '/') dir.set_length_terminated(dir.length() - 1);
  // Nothing to remove is success; a folder out of reach is not.
  struct stat status {};
  if (const int error = IMPL::StatPath(path, status)) {
    if (error == ENOENT || error == ENOTDIR) return;
    RaiseRemoveDir(dir, remove_sub_files, remove_sub_dirs, error);
  }
  if (!S_ISDIR(status.st_mode)) return;
  if (remove_sub_files || remove_sub_dirs) {
    held_folder folder;
    folder.Reset(OpenNamedFolder(dir.empty() ? path : dir, "CDir::RemoveDir"));
    if (folder.Get() >= 0) {
      stringEx listed = dir;
      listed.push_back('/');
      EmptyTree(std::move(folder), listed, remove_sub_files, remove_sub_dirs);
    } else if (const int error = errno; error != ENOENT) {
      // Removed when it is empty; else it could not be listed, and why.
      const IMPL::sys_path text(dir);
      if (text.get() && IMPL::Uninterrupted([&] { return ::rmdir(text.get()); }) == 0) return;
      RaiseRemoveDir(dir, remove_sub_files, remove_sub_dirs, error);
    }
  }
  const IMPL::sys_path text(dir);
  const int error =
      !text.get() ? ENOENT : IMPL::Uninterrupted([&] { return ::rmdir(text.get()); }) == 0 ? 0 : errno;
  if (!error || error == ENOENT) return;
  RaiseRemoveDir(dir, remove_sub_files, remove_sub_dirs, error);
}

// TransferDir of the exact paths, every failure but its own (code 11)
// passed on unwrapped: the caller wraps them once.
bool TransferTree(const stringEx& from_path, const stringEx& to_path, const stringEx& shown_source,
                  const stringEx& shown_target, bool overwrite, bool allow_copy) {
  if (!IMPL::IsDirExact(from_path)) RaiseMissingSource("CDir::TransferDir", shown_source, 11);
  held_folder top;
  top.Reset(OpenNamedFolder(from_path, "CDir::TransferDir"));
  if (top.Get() < 0) RaiseMissingSource("CDir::TransferDir", shown_source, 11);
  if (IMPL::IsDirExact(to_path) && !(overwrite && allow_copy)) return false;
  CDir from, to;
  IMPL::OpenDirExact(from, from_path);
  IMPL::OpenDirExact(to, to_path, true);
  held_folder target = OpenTargetTop(to.GetPath(), "CDir::TransferDir", 11);
  if (Nested(top.Get(), target.Get())) RaiseMoveNesting(shown_source, shown_target);
  held_chain source_chain("CDir::TransferDir", 11), target_chain("CDir::TransferDir", 11);
  source_chain.Start(std::move(top), from.GetPath());
  target_chain.Start(std::move(target), to.GetPath());
  MoveTree({source_chain, target_chain}, overwrite, allow_copy);
  // Everything has moved: only the empty directory is left to remove, and
  // an entry that came meanwhile fails the removal instead of being lost.
  RemoveTree(from.GetPath(), false, false);
  return true;
}

}  // namespace

void CDir::RemoveDir(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::RemoveDir - nothing to remove");
  RemoveTree(NormaliseSeparators(path), remove_sub_files, remove_sub_dirs);
}

bool CDir::DuplicateDir(const stringEx& source, const stringEx& target, bool overwrite, bool recursive,
                        bool copy_files, bool flush) {
  const stringEx from = NormaliseSeparators(source), to = NormaliseSeparators(target);
  if (!IMPL::IsDirExact(from)) RaiseMissingSource("CDir::DuplicateDir", source, 10);
  if (!overwrite && !copy_files && IMPL::IsDirExact(to)) return false;
  held_folder folder;
  folder.Reset(OpenNamedFolder(from, "CDir::DuplicateDir"));
  if (folder.Get() < 0) RaiseMissingSource("CDir::DuplicateDir", source, 10);
  IMPL::dir_walk_guard guard;
  guard.Enter(HeldIdentity(folder.Get()));
  CDir from_dir, to_dir;
  IMPL::OpenDirExact(from_dir, from);
  const bool made = !IMPL::IsDirExact(to);
  IMPL::OpenDirExact(to_dir, to, true);
  held_folder top = OpenTargetTop(to_dir.GetPath(), "CDir::DuplicateDir", 10);
  struct stat source_status {};
  ::fstat(folder.Get(), &source_status);
  // What the copy made stays the owner's alone until it is filled.
  if (made) SetCopiedFolderMode(top.Get(), to_dir.GetPath(), 0700);
  if (recursive && Nested(folder.Get(), top.Get())) RaiseCopyNesting(source, target, overwrite, copy_files);
  held_chain source_chain("CDir::DuplicateDir", 10), target_chain("CDir::DuplicateDir", 10);
  source_chain.Start(std::move(folder), from_dir.GetPath());
  target_chain.Start(std::move(top), to_dir.GetPath());
  CopyTree({source_chain, target_chain}, guard, {overwrite, recursive, copy_files, flush, IMPL::CreationMask()},
           source_status.st_mode, made);
  return true;
}

bool CDir::TransferDir(const stringEx& source, const stringEx& target, bool overwrite, bool allow_copy) {
  try {
    return TransferTree(NormaliseSeparators(source), NormaliseSeparators(target), source, target, overwrite,
                        allow_copy);
  } catch (const dirExp& e) {
    if (e.code == 11) throw;
    CErrorMessage("CDir::TransferDir", "failed transfer dir").Cause(e).Throw<dirExp>(11);
  }
}

void CDir::RemoveSubDir(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs) const {
  RemoveDir(IMPL::JoinedPath(*this, path), remove_sub_files, remove_sub_dirs);
}

bool CDir::DuplicateSubDir(const stringEx& source, const stringEx& target, bool overwrite, bool recursive,
                           bool copy_files, bool flush) const {
  return DuplicateDir(IMPL::JoinedPath(*this, source), IMPL::JoinedPath(*this, target), overwrite, recursive,
                      copy_files, flush);
}

bool CDir::TransferSubDir(const stringEx& source, const stringEx& target, bool overwrite, bool allow_copy) const {
  return TransferDir(IMPL::JoinedPath(*this, source), IMPL::JoinedPath(*this, target), overwrite, allow_copy);
}

}  // namespace Velk

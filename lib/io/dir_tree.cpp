// CDir: removing, copying and moving directory trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "textconv/text_conversion.h"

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

enum class tree_kind : unsigned char { directory, link, other };

// One entry of a folder held open: its name as the system has it (for the
// calls relative to the folder), its full path (for messages and the
// target's side), what it is and its status.
struct tree_entry {
  std::string name;
  stringEx text;  // the name as a path takes it
  stringEx path;
  tree_kind kind;
  bool link;           // the entry itself is a symbolic link
  struct stat status;  // what it is (with follow, what a link leads to)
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

// The entries of the folder held open as `folder` (its path `dir` ends
// with "/"), hidden ones included, "." and ".." not, each status read
// relative to the folder. With follow, links are classified by what they
// lead to and one whose status cannot be read is left out; without, a
// link is a link. Memory running out as a status is read fails the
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
    stringEx text = ToMbcs(stringEx::view(name));
    text.make_owned();  // the entry's own bytes go with the next read
    stringEx path;
    path.reserve_exact(dir.length() + text.length() + 1);
    path.append(dir).append(text);
    struct stat status {};
    const auto read_status = [&](int flags) {
      int failed;
      do failed = ::fstatat(folder, name, &status, flags) != 0 ? errno : 0;
      while (failed == EINTR);
      if (failed == ENOMEM) throw IMPL::StatusOutOfMemory(operation, path);
      return failed;
    };
    int failed = read_status(AT_SYMLINK_NOFOLLOW);
    const bool link = !failed && S_ISLNK(status.st_mode);
    if (link && follow) failed = read_status(0);
    if (failed && follow) continue;
    const tree_kind kind = failed                      ? tree_kind::other
                           : S_ISDIR(status.st_mode) ? tree_kind::directory
                           : S_ISLNK(status.st_mode) ? tree_kind::link
                                                     : tree_kind::other;
    entries.push_back({name, std::move(text), std::move(path), kind, link, status});
  }
  return entries;
}

// The sub-folder an entry of the held folder names, opened for its walk: a
// link there is followed only when the entry was listed as one and follow
// is asked, so that a folder swapped for a link since it was listed is
// never entered. The descriptor, or -1 with the errno (ELOOP or ENOTDIR for
// one that is no longer a folder).
int OpenListedFolder(int folder, const tree_entry& entry, bool follow, const char* operation) {
  const int descriptor = IMPL::OpenFolderIn(folder, entry.name.c_str(), follow && entry.link);
  if (descriptor < 0 && OutOfResources(errno)) RaiseResources(operation, entry.path, errno);
  return descriptor;
}

// The identity of a folder held open.
IMPL::DIR_IDENTITY HeldIdentity(int folder) {
  struct stat status {};
  ::fstat(folder, &status);
  return {status.st_dev, status.st_ino};
}

// The place of an entry under the target directory (a path ending with "/").
stringEx Place(const CDir& target, const tree_entry& entry) {
  stringEx place = target.GetPath();
  place.append(entry.text);
  return place;
}

[[noreturn]] void RaiseMissingSource(const char* operation, const stringEx& source, int code) {
  CErrorMessage(operation, "source dir doesn't exist").Detail("source dir", source).FinalLineFeed().Throw<dirExp>(code);
}

// The text of the link in the held folder; a failure is the
// operation's, with its code.
stringEx ReadLinkText(int folder, const tree_entry& link, const char* operation, int code) {
  stringEx target;
  for (std::size_t size = 256;; size *= 2) {
    target.reserve_exact(size);
    const ssize_t n = ::readlinkat(folder, link.name.c_str(), target.data(), size);
    if (n < 0) {
      CErrorMessage(operation, "failed read symbolic link").Detail("link", link.path).SysError(errno).Throw<dirExp>(code);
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
int UnlinkIn(int folder, const tree_entry& entry, int flags = 0) noexcept {
  const int error = IMPL::Uninterrupted([&] { return ::unlinkat(folder, entry.name.c_str(), flags); }) == 0 ? 0 : errno;
  return error == ENOENT ? 0 : error;
}

[[noreturn]] void RaiseUnlink(const tree_entry& entry, int error) {
  CErrorMessage("CDir::RemoveFile", "failed remove file")
      .Detail("file", entry.path)
      .SysError(error, unlink_texts)
      .Throw<dirExp>(14);
}

// Removes the entry (not a folder) from the held folder; when that fails,
// once more with the folder's owner given write and search permission (its
// mode | 0300: group and other bits never widen), the old mode set back
// afterwards. A folder that is not the caller's keeps its mode, and the
// removal's own failure is told.
void RemoveEntryIn(int folder, const tree_entry& entry) {
  const int error = UnlinkIn(folder, entry);
  if (!error) return;
  struct stat status {};
  if (::fstat(folder, &status) != 0 || ::fchmod(folder, (status.st_mode & 07777) | 0300) != 0)
    RaiseUnlink(entry, error);
  const int again = UnlinkIn(folder, entry);
  if (::fchmod(folder, status.st_mode & 07777) != 0 && ::fchmod(folder, status.st_mode & 07777) != 0 && !again) {
    const int restore = errno;
    CErrorMessage("CDir::RemoveDir", "failed set the folder's mode back")
        .Detail("folder", entry.path)
        .SysError(restore)
        .Throw<dirExp>(9);
  }
  if (again) RaiseUnlink(entry, again);
}

// Makes the link anew at its place with the same text, then removes it.
// An existing entry there other than a directory is replaced with
// overwrite, in one rename.
void MoveLink(int folder, const tree_entry& link, const stringEx& place, bool overwrite) {
  const stringEx text = ReadLinkText(folder, link, "CDir::TransferDir", 11);
  struct stat status;
  const IMPL::sys_path place_text(place);
  const bool taken = place_text.get() && ::lstat(place_text.get(), &status) == 0 && !S_ISDIR(status.st_mode);
  if (!taken) {
    IMPL::PosixSymlink(text, place, text, place);
  } else {
    if (!overwrite) RaiseNotMoved(link.path, place);
    const stringEx fresh = IMPL::FreshNameBeside(place);
    IMPL::PosixSymlink(text, fresh, text, place);
    if (IMPL::TwoPathCall(fresh, place, ::rename) != 0) {
      const IMPL::sys_path fresh_text(fresh);
      if (fresh_text.get()) IMPL::Uninterrupted([&] { return ::unlink(fresh_text.get()); });
      RaiseNotMoved(link.path, place);
    }
  }
  if (const int error = UnlinkIn(folder, link)) RaiseUnlink(link, error);
}

// The trees below take exact paths (io/dir_steps.h): the public forms
// normalise the caller's, and every entry listed on the way is acted on
// byte for byte, through the folder held open that listed it. Messages
// name the paths as the caller passed them: the `shown` ones at the top,
// the listed ones below.

// The identities a nesting test compares: the source's top folder and
// the target's, once made.
struct walk_roots {
  IMPL::DIR_IDENTITY source{};
  IMPL::DIR_IDENTITY target{};
  bool target_known = false;
};

// The target lies within the source: the target's folder, or one of the
// folders above it, is the source folder or the walk's top source folder
// (by device and inode: however the paths are written, links included).
// The look up stops at the top target, which was looked at first.
bool Nested(int source_folder, const CDir& to, walk_roots& roots, const char* operation) {
  const IMPL::DIR_IDENTITY source = HeldIdentity(source_folder);
  held_folder folder;
  folder.Reset(OpenNamedFolder(to.GetPath(), operation));
  if (folder.Get() < 0) return false;
  IMPL::DIR_IDENTITY at = HeldIdentity(folder.Get());
  const bool top = !roots.target_known;
  if (top) {
    roots.target = at;
    roots.target_known = true;
  }
  for (;;) {
    if (at == source || at == roots.source) return true;
    if (!top && at == roots.target) return false;
    held_folder up;
    up.Reset(IMPL::OpenFolderIn(folder.Get(), "..", false));
    if (up.Get() < 0) return false;
    const IMPL::DIR_IDENTITY above = HeldIdentity(up.Get());
    if (above == at) return false;  // the root
    folder = std::move(up);
    at = above;
  }
}

// The mode a copy of the status takes: the source's bits less the
// creation mask.
mode_t CopiedMode(const struct stat& status, mode_t mask) noexcept {
  return static_cast<mode_t>(status.st_mode & 0777 & ~mask);
}

// A source entry that is no regular file nor folder: a FIFO is made anew
// at its place (never read: a writer that stays silent would hold the copy
// for as long as it lives), a device or a socket passed over (a device
// read as a file may never end), each said in a Warning record.
void CopySpecial(const tree_entry& entry, const stringEx& place, mode_t mask) {
  if (S_ISFIFO(entry.status.st_mode)) {
    const IMPL::sys_path text(place);
    if (text.get() && ::mkfifo(text.get(), CopiedMode(entry.status, mask)) == 0) return;
    const int error = text.get() ? errno : ENOENT;
    if (error == EEXIST) return;  // the place is taken: left as it is
    IMPL::SeamLogF(LogLevelWarning, "util.dir.copy", "FIFO not made in the copy\n  source = %.*s\n  target = %.*s\n@ %s",
                   static_cast<int>(entry.path.length()), entry.path.data(), static_cast<int>(place.length()),
                   place.data(), CErrorMessage::ErrorText(error).c_str());
    return;
  }
  IMPL::SeamLogF(LogLevelWarning, "util.dir.copy", "%s passed over in the copy\n  source = %.*s",
                 S_ISSOCK(entry.status.st_mode) ? "socket" : "device", static_cast<int>(entry.path.length()),
                 entry.path.data());
}

// A link to a folder copied already, made anew at its place with the
// same text; a place taken is left as it is.
void CopyLink(int folder, const tree_entry& link, const stringEx& place) {
  IMPL::DIR_IDENTITY unused;
  if (IMPL::GetEntryIdentity(place, unused)) return;
  const stringEx text = ReadLinkText(folder, link, "CDir::DuplicateDir", 10);
  IMPL::PosixSymlink(text, place, text, place);
}

// Sets the mode of a folder the copy made; a failure is the copy's.
void SetCopiedFolderMode(const stringEx& place, mode_t mode) { IMPL::SetModeExact(place, static_cast<int>(mode), place); }

bool DuplicateTree(int source_folder, const stringEx& source, const stringEx& target, const stringEx& shown_source,
                   const stringEx& shown_target, bool overwrite, bool recursive, bool copy_files, bool flush,
                   IMPL::dir_walk_guard& guard, walk_roots& roots, mode_t mask) {
  CDir from, to;
  IMPL::OpenDirExact(from, source);
  const bool made = !IMPL::IsDirExact(target);
  IMPL::OpenDirExact(to, target, true);
  struct stat source_status {};
  ::fstat(source_folder, &source_status);
  // What the copy made stays the owner's alone until it is filled.
  if (made) SetCopiedFolderMode(to.GetPath(), 0700);
  if (recursive && Nested(source_folder, to, roots, "CDir::DuplicateDir")) {
    const int error = GetErrno();  // no call failed: whatever was left
    CErrorMessage("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
        .Detail("dir to copy", shown_source)
        .Detail("dir to copy to", shown_target)
        .Detail("current working dir", CDir::GetPwd())
        .Detail("overwrite exist", overwrite ? "true" : "false")
        .Detail("copy sub files", copy_files ? "true" : "false")
        .Detail("system error no", error)
        .Detail("system error desc", GetErrnoText(error))
        .Throw<dirExp>(10);
  }
  if (recursive || copy_files) {
    const std::vector<tree_entry> entries = ReadEntries(source_folder, from.GetPath(), true, "CDir::DuplicateDir");
    // The tree's own folders first, then the links to folders: a folder
    // met both ways in one folder is copied as itself.
    std::vector<const tree_entry*> folders;
    for (const bool links : {false, true})
      for (const tree_entry& entry : entries)
        if (entry.kind == tree_kind::directory && entry.link == links) folders.push_back(&entry);
    if (recursive) {
      for (const tree_entry* listed : folders) {
        const tree_entry& entry = *listed;
        const stringEx place = Place(to, entry);
        if (!copy_files) {
          const bool missing = !IMPL::IsDirExact(place);
          IMPL::MakeDirExact(place, false);
          if (missing) SetCopiedFolderMode(place, CopiedMode(entry.status, mask));
          continue;
        }
        held_folder sub;
        sub.Reset(OpenListedFolder(source_folder, entry, true, "CDir::DuplicateDir"));
        // Gone, or swapped for a link, since it was listed: not entered. A
        // second way to a folder copied already is not copied again: a link
        // is made anew, with its text.
        if (sub.Get() < 0) continue;
        if (!guard.Enter(HeldIdentity(sub.Get()))) {
          if (entry.link) CopyLink(source_folder, entry, place);
          continue;
        }
        DuplicateTree(sub.Get(), entry.path, place, entry.path, place, overwrite, true, true, flush, guard, roots,
                      mask);
      }
    }
    if (copy_files) {
      for (const tree_entry& entry : entries) {
        if (entry.kind == tree_kind::directory) continue;
        const stringEx place = Place(to, entry);
        if (!S_ISREG(entry.status.st_mode))
          CopySpecial(entry, place, mask);
        else
          IMPL::DuplicateFileExact(IMPL::HeldPath(source_folder, entry.name.c_str(), from.GetPath()), place,
                                   entry.path, place, overwrite, flush);
      }
    }
  }
  if (made) SetCopiedFolderMode(to.GetPath(), CopiedMode(source_status, mask));
  return true;
}

// The common move of a file to a free place: a hard link there, then the
// listed name unlinked, both relative to the folder held. False, leaving
// everything as it was, when either step fails (the place is taken,
// another file system, a folder that refuses): TransferFile then moves it
// with every rule of its own.
bool LinkAcross(int folder, const tree_entry& entry, const stringEx& place) {
  const IMPL::sys_path text(place);
  if (!text.get() ||
      IMPL::Uninterrupted([&] { return ::linkat(folder, entry.name.c_str(), AT_FDCWD, text.get(), 0); }) != 0)
    return false;
  if (UnlinkIn(folder, entry) == 0) return true;
  IMPL::Uninterrupted([&] { return ::unlink(text.get()); });  // the link just made
  return false;
}

void RemoveTree(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs);
void RemoveFolder(int parent, const tree_entry& folder, bool remove_sub_files, bool remove_sub_dirs, dev_t device);

bool MoveTree(int parent, const tree_entry* listed, const stringEx& source, const stringEx& target,
              const stringEx& shown_source, const stringEx& shown_target, bool overwrite, bool allow_copy,
              walk_roots& roots);

// Moves the tree whose folder is held open as `source_folder`; `parent`
// and `listed` name it in its parent folder held open (null at the top,
// which goes by its path).
bool TransferTree(int source_folder, int parent, const tree_entry* listed, const stringEx& source,
                  const stringEx& target, const stringEx& shown_source, const stringEx& shown_target, bool overwrite,
                  bool allow_copy, walk_roots& roots) {
  if (IMPL::IsDirExact(target) && !(overwrite && allow_copy)) return false;
  CDir from, to;
  IMPL::OpenDirExact(from, source);
  IMPL::OpenDirExact(to, target, true);
  if (Nested(source_folder, to, roots, "CDir::TransferDir")) {
    CErrorMessage("CDir::TransferDir", "dir nesting found in recursive copy mode")
        .Detail("dir to copy", shown_source)
        .Detail("dir to copy to", shown_target)
        .Detail("current working dir", CDir::GetPwd())
        .Throw<dirExp>(11);
  }
  const std::vector<tree_entry> entries = ReadEntries(source_folder, from.GetPath(), false, "CDir::TransferDir");
  for (const tree_entry& entry : entries) {
    if (entry.kind != tree_kind::directory) continue;
    const stringEx place = Place(to, entry);
    if (!MoveTree(source_folder, &entry, entry.path, place, entry.path, place, overwrite, allow_copy, roots))
      RaiseNotMoved(entry.path, place);
  }
  for (const tree_entry& entry : entries) {
    const stringEx place = Place(to, entry);
    if (entry.kind == tree_kind::link)
      MoveLink(source_folder, entry, place, overwrite);
    else if (entry.kind == tree_kind::other && !LinkAcross(source_folder, entry, place) &&
             !IMPL::TransferFileExact(IMPL::HeldPath(source_folder, entry.name.c_str(), from.GetPath()), place,
                                      entry.path, place, overwrite, allow_copy))
      RaiseNotMoved(entry.path, place);
  }
  // Everything has moved: only the empty directory is left to remove, and
  // an entry that came meanwhile fails the removal instead of being lost.
  if (listed)
    RemoveFolder(parent, *listed, false, false, 0);
  else
    RemoveTree(from.GetPath(), false, false);
  return true;
}

// TransferTree of the folder a listed entry of `parent` names (or, at the
// top, of the source path), with every failure but its own (code 11)
// wrapped once. A listed folder that is a link now (swapped since it was
// listed) is moved as the link it is.
bool MoveTree(int parent, const tree_entry* listed, const stringEx& source, const stringEx& target,
              const stringEx& shown_source, const stringEx& shown_target, bool overwrite, bool allow_copy,
              walk_roots& roots) {
  try {
    held_folder folder;
    if (listed) {
      folder.Reset(OpenListedFolder(parent, *listed, false, "CDir::TransferDir"));
      if (folder.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return true;  // gone meanwhile
        tree_entry now = *listed;
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(parent, now.name.c_str(), &now.status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(now.status.st_mode)) {
          MoveLink(parent, now, target, overwrite);
          return true;
        }
        RaiseMissingSource("CDir::TransferDir", shown_source, 11);
      }
    } else {
      if (!IMPL::IsDirExact(source)) RaiseMissingSource("CDir::TransferDir", shown_source, 11);
      folder.Reset(OpenNamedFolder(source, "CDir::TransferDir"));
      if (folder.Get() < 0) RaiseMissingSource("CDir::TransferDir", shown_source, 11);
      roots.source = HeldIdentity(folder.Get());
    }
    return TransferTree(folder.Get(), parent, listed, source, target, shown_source, shown_target, overwrite,
                        allow_copy, roots);
  } catch (const dirExp& e) {
    if (e.code == 11) throw;
    CErrorMessage("CDir::TransferDir", "failed transfer dir").Cause(e).Throw<dirExp>(11);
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

// Empties the folder held open: its files and links, then its
// sub-folders, each through the folder that listed it. A sub-folder on
// another device (a file system mounted there) is not entered.
void RemoveContents(int folder, const stringEx& dir, bool remove_sub_files, bool remove_sub_dirs, dev_t device) {
  const std::vector<tree_entry> entries = ReadEntries(folder, dir, false, "CDir::RemoveDir");
  if (remove_sub_files)
    for (const tree_entry& entry : entries)
      if (entry.kind != tree_kind::directory) RemoveEntryIn(folder, entry);
  if (remove_sub_dirs)
    for (const tree_entry& entry : entries)
      if (entry.kind == tree_kind::directory) RemoveFolder(folder, entry, remove_sub_files, true, device);
}

// Removes the folder a listed entry of `parent` names: emptied first as
// asked (unless it is a mount point: the removal then fails there), then
// removed. One swapped for a link or a file since it was listed is removed
// as what it is now, with remove_sub_files; one gone meanwhile is done. A
// folder that cannot be listed is removed when empty, else its failure
// names why it could not be listed.
void RemoveFolder(int parent, const tree_entry& folder, bool remove_sub_files, bool remove_sub_dirs, dev_t device) {
  const bool emptied = remove_sub_files || remove_sub_dirs;
  if (emptied && (device == 0 || folder.status.st_dev == device)) {
    held_folder sub;
    sub.Reset(OpenListedFolder(parent, folder, false, "CDir::RemoveDir"));
    if (sub.Get() < 0) {
      const int error = errno;
      if (error == ENOENT) return;
      if (error == ELOOP || error == ENOTDIR) {
        if (remove_sub_files) RemoveEntryIn(parent, folder);
        return;
      }
      if (!UnlinkIn(parent, folder, AT_REMOVEDIR)) return;
      RaiseRemoveDir(folder.path, remove_sub_files, remove_sub_dirs, error);
    }
    struct stat status {};
    if (::fstat(sub.Get(), &status) == 0 && status.st_dev == folder.status.st_dev) {
      stringEx listed = folder.path;
      listed.push_back('/');
      RemoveContents(sub.Get(), listed, remove_sub_files, remove_sub_dirs, status.st_dev);
    }
  }
  if (const int error = UnlinkIn(parent, folder, AT_REMOVEDIR))
    RaiseRemoveDir(folder.path, remove_sub_files, remove_sub_dirs, error);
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
      struct stat held {};
      ::fstat(folder.Get(), &held);
      RemoveContents(folder.Get(), listed, remove_sub_files, remove_sub_dirs, held.st_dev);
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
  walk_roots roots;
  roots.source = HeldIdentity(folder.Get());
  guard.Enter(roots.source);
  return DuplicateTree(folder.Get(), from, to, source, target, overwrite, recursive, copy_files, flush, guard, roots,
                       IMPL::CreationMask());
}

bool CDir::TransferDir(const stringEx& source, const stringEx& target, bool overwrite, bool allow_copy) {
  walk_roots roots;
  return MoveTree(AT_FDCWD, nullptr, NormaliseSeparators(source), NormaliseSeparators(target), source, target,
                  overwrite, allow_copy, roots);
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

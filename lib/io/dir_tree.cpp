// CDir: removing, copying and moving directory trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/dir_walk.h"
#include "io/sys_path.h"
#include "io/uninterrupted.h"
#include "os/process_context.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

enum class tree_kind : unsigned char { directory, link, other };

// One entry of a directory: its name, its full path, what it is and, for a
// directory, its identity.
struct tree_entry {
  stringEx name;
  stringEx path;
  tree_kind kind;
  IMPL::DIR_IDENTITY identity;
};

// The entries of the directory `dir` (its path ending with "/"), hidden
// ones included, "." and ".." not. With follow, links are classified by
// what they lead to and one whose status cannot be read is left out;
// without, a link is a link. Memory running out as a status is read fails
// the `operation` (code 25): it says nothing of the entry. The directory
// is read whole first: the callers remove and add entries afterwards. A
// directory that cannot be opened has no entries; a read failure is
// PosixReadDir's code 18.
std::vector<tree_entry> ReadEntries(const stringEx& dir, bool follow, const char* operation) {
  std::vector<tree_entry> entries;
  CDirCookie cookie;
  while (const struct dirent* entry = CDir::_ReadEntry(dir, cookie)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
    stringEx text = ToMbcs(stringEx::view(name));
    text.make_owned();  // the entry's own bytes go with the next read
    stringEx path;
    path.reserve_exact(dir.length() + text.length() + 1);
    path.append(dir).append(text);
    struct stat status {};
    int failed;
    do failed = ::fstatat(::dirfd(cookie.GetStream()), name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    while (failed == EINTR);
    if (failed == ENOMEM) throw IMPL::StatusOutOfMemory(operation, path);
    if (failed && follow) continue;
    const tree_kind kind = failed                      ? tree_kind::other
                           : S_ISDIR(status.st_mode) ? tree_kind::directory
                           : S_ISLNK(status.st_mode) ? tree_kind::link
                                                     : tree_kind::other;
    entries.push_back({std::move(text), std::move(path), kind, {status.st_dev, status.st_ino}});
  }
  return entries;
}

// The place of an entry under the target directory (a path ending with "/").
stringEx Place(const CDir& target, const tree_entry& entry) {
  stringEx place = target.GetPath();
  place.append(entry.name);
  return place;
}

[[noreturn]] void RaiseMissingSource(const char* operation, const stringEx& source, int code) {
  CErrorMessage(operation, "source dir doesn't exist").Detail("source dir", source).FinalLineFeed().Throw<dirExp>(code);
}

// The link's own text.
stringEx ReadLinkText(const stringEx& path) {
  const IMPL::sys_path text(path);
  stringEx target;
  for (std::size_t size = 256;; size *= 2) {
    target.reserve_exact(size);
    const ssize_t n = text.get() ? ::readlink(text.get(), target.data(), size) : -1;
    if (n < 0) {
      CErrorMessage("CDir::TransferDir", "failed read symbolic link")
          .Detail("link", path)
          .SysError(text.get() ? errno : ENOENT)
          .Throw<dirExp>(11);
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

// Makes the link anew at its place with the same text, then removes it.
// An existing entry there other than a directory is replaced with
// overwrite, in one rename.
void MoveLink(const tree_entry& link, const stringEx& place, bool overwrite) {
  const stringEx text = ReadLinkText(link.path);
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
  IMPL::UnlinkEntry(link.path, link.path);
}

// The trees below take exact paths (io/dir_steps.h): the public forms
// normalise the caller's, and every entry listed on the way is acted on
// byte for byte. Messages name the paths as the caller passed them: the
// `shown` ones at the top, the listed ones below.

// The target lies within the source: the source exists and the target's
// full path starts with the source's (both end with "/").
bool Nested(const CDir& from, const CDir& to) {
  const stringEx& source = from.GetPath();
  const stringEx& target = to.GetPath();
  return IMPL::IsDirExact(source) && target.length() >= source.length() &&
         std::string_view(target.data(), source.length()) == std::string_view(source.data(), source.length());
}

bool DuplicateTree(const stringEx& source, const stringEx& target, const stringEx& shown_source,
                   const stringEx& shown_target, bool overwrite, bool recursive, bool copy_files, bool flush,
                   IMPL::dir_walk_guard& guard) {
  if (!IMPL::IsDirExact(source)) RaiseMissingSource("CDir::DuplicateDir", shown_source, 10);
  if (!overwrite && !copy_files && IMPL::IsDirExact(target)) return false;
  CDir from, to;
  IMPL::OpenDirExact(from, source);
  IMPL::OpenDirExact(to, target, true);
  if (!recursive && !copy_files) return true;
  if (recursive && Nested(from, to)) {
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
  const std::vector<tree_entry> entries = ReadEntries(from.GetPath(), true, "CDir::DuplicateDir");
  if (recursive) {
    for (const tree_entry& entry : entries) {
      if (entry.kind != tree_kind::directory) continue;
      const stringEx place = Place(to, entry);
      if (!copy_files) {
        IMPL::MakeDirExact(place, false);
      } else if (guard.Enter(entry.identity)) {  // a link back up the walk is not copied again
        DuplicateTree(entry.path, place, entry.path, place, overwrite, true, true, flush, guard);
        guard.Leave();
      }
    }
  }
  if (copy_files) {
    for (const tree_entry& entry : entries) {
      if (entry.kind == tree_kind::directory) continue;
      const stringEx place = Place(to, entry);
      IMPL::DuplicateFileExact(entry.path, place, entry.path, place, overwrite, flush);
    }
  }
  return true;
}

void RemoveTree(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs);

bool MoveTree(const stringEx& source, const stringEx& target, const stringEx& shown_source,
              const stringEx& shown_target, bool overwrite, bool allow_copy);

bool TransferTree(const stringEx& source, const stringEx& target, const stringEx& shown_source,
                  const stringEx& shown_target, bool overwrite, bool allow_copy) {
  if (!IMPL::IsDirExact(source)) RaiseMissingSource("CDir::TransferDir", shown_source, 11);
  if (IMPL::IsDirExact(target) && !(overwrite && allow_copy)) return false;
  CDir from, to;
  IMPL::OpenDirExact(from, source);
  IMPL::OpenDirExact(to, target, true);
  if (Nested(from, to)) {
    CErrorMessage("CDir::TransferDir", "dir nesting found in recursive copy mode")
        .Detail("dir to copy", shown_source)
        .Detail("dir to copy to", shown_target)
        .Detail("current working dir", CDir::GetPwd())
        .Throw<dirExp>(11);
  }
  const std::vector<tree_entry> entries = ReadEntries(from.GetPath(), false, "CDir::TransferDir");
  for (const tree_entry& entry : entries) {
    if (entry.kind != tree_kind::directory) continue;
    const stringEx place = Place(to, entry);
    if (!MoveTree(entry.path, place, entry.path, place, overwrite, allow_copy)) RaiseNotMoved(entry.path, place);
  }
  for (const tree_entry& entry : entries) {
    const stringEx place = Place(to, entry);
    if (entry.kind == tree_kind::link)
      MoveLink(entry, place, overwrite);
    else if (entry.kind == tree_kind::other &&
             !IMPL::TransferFileExact(entry.path, place, entry.path, place, overwrite, allow_copy))
      RaiseNotMoved(entry.path, place);
  }
  // Everything has moved: only the empty directory is left to remove, and
  // an entry that came meanwhile fails the removal instead of being lost.
  RemoveTree(from.GetPath(), false, false);
  return true;
}

// TransferTree with every failure but its own (code 11) wrapped once.
bool MoveTree(const stringEx& source, const stringEx& target, const stringEx& shown_source,
              const stringEx& shown_target, bool overwrite, bool allow_copy) {
  try {
    return TransferTree(source, target, shown_source, shown_target, overwrite, allow_copy);
  } catch (const dirExp& e) {
    if (e.code == 11) throw;
    CErrorMessage("CDir::TransferDir", "failed transfer dir").Cause(e).Throw<dirExp>(11);
  }
}

void RemoveTree(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs) {
  if (!IMPL::IsDirExact(path)) return;
  stringEx dir = path;
  if (!dir.empty() && dir.back() == '/') dir.set_length_terminated(dir.length() - 1);
  if (remove_sub_files || remove_sub_dirs) {
    stringEx listed = dir;
    listed.push_back('/');
    const std::vector<tree_entry> entries = ReadEntries(listed, false, "CDir::RemoveDir");
    if (remove_sub_files) {
      for (const tree_entry& entry : entries) {
        if (entry.kind == tree_kind::other) {
          IMPL::DeleteFileExact(entry.path);
        } else if (entry.kind == tree_kind::link) {
          // The link itself goes, never what it leads to.
          try {
            IMPL::UnlinkEntry(entry.path, entry.path);
          } catch (...) {
            if (IMPL::IsDirExact(listed))
              IMPL::RetryWithOwnerAccess(listed, [&entry] { IMPL::UnlinkEntry(entry.path, entry.path); });
          }
        }
      }
    }
    if (remove_sub_dirs)
      for (const tree_entry& entry : entries)
        if (entry.kind == tree_kind::directory) RemoveTree(entry.path, remove_sub_files, true);
  }
  const IMPL::sys_path text(dir);
  const int error =
      !text.get() ? ENOENT : IMPL::Uninterrupted([&] { return ::rmdir(text.get()); }) == 0 ? 0 : errno;
  if (!error || error == ENOENT) return;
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

}  // namespace

void CDir::RemoveDir(const stringEx& path, bool remove_sub_files, bool remove_sub_dirs) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::RemoveDir - nothing to remove");
  RemoveTree(NormaliseSeparators(path), remove_sub_files, remove_sub_dirs);
}

bool CDir::DuplicateDir(const stringEx& source, const stringEx& target, bool overwrite, bool recursive,
                        bool copy_files, bool flush) {
  const stringEx from = NormaliseSeparators(source);
  IMPL::dir_walk_guard guard;
  IMPL::DIR_IDENTITY root;
  if (IMPL::GetDirIdentity(from, root)) guard.Enter(root);
  return DuplicateTree(from, NormaliseSeparators(target), source, target, overwrite, recursive, copy_files, flush,
                       guard);
}

bool CDir::TransferDir(const stringEx& source, const stringEx& target, bool overwrite, bool allow_copy) {
  return MoveTree(NormaliseSeparators(source), NormaliseSeparators(target), source, target, overwrite, allow_copy);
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

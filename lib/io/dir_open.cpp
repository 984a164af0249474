// Opening CDir objects and making directories.
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace IMPL {

constinit const SysErrorText make_dir_text_rows[] = {
    {ENOENT, "a component of the dir prefix specified by path does not name an existing directory"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENOSPC, "the file system does not contain enough space to hold the new directory"},
    {EROFS, "the parent directory resides on a read-only file system"},
    {EMLINK, "The link count of the parent directory would exceed"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
    {ELOOP, "a loop exists in symbolic links, or links level too deep"},
};
constinit const std::span<const SysErrorText> make_dir_texts = make_dir_text_rows;

}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

[[noreturn]] void RaiseNotExist(const stringEx& dir) {
  CErrorMessage("CDir::Open", "error open dir, not exist")
      .Detail("dir to open", dir)
      .Detail("current working dir", CDir::GetPwd())
      .FinalLineFeed()
      .Throw<dirExp>(3);
}

// A directory that may be there but cannot be reached: its status could
// not be read for another reason than its absence.
[[noreturn]] void RaiseOutOfReach(const stringEx& dir, int error) {
  CErrorMessage("CDir::Open", "error open dir, cannot read its status")
      .Detail("dir to open", dir)
      .SysError(error, IMPL::stat_texts)
      .FinalLineFeed()
      .Throw<dirExp>(21);
}

// Whether a full path in directory form names a directory: 0 when it
// does; ENOENT when nothing is there, or something that is no directory;
// else the errno that keeps it out of reach. Tested without its trailing
// "/", with which a file there would give ENOTDIR.
int DirStatus(const stringEx& dir) {
  struct stat status;
  const std::size_t length = dir.length() > 1 ? dir.length() - 1 : dir.length();
  if (const int error = IMPL::StatPath(stringEx::view(dir.data(), length), status)) return error;
  return S_ISDIR(status.st_mode) ? 0 : ENOENT;
}

// A full path made the path of a CDir: in directory form, tested (with
// create, made first) unless no_check.
stringEx Checked(stringEx full, bool create, bool no_check) {
  if (full.back() != '/') full.push_back('/');
  if (!no_check) {
    int error = DirStatus(full);
    if (error != 0 && create) {
      IMPL::MakeDirExact(full, true);
      // MakeDir counts a file of that name as done: still no directory.
      error = DirStatus(full);
    }
    if (error == ENOENT) RaiseNotExist(full);
    if (error != 0) RaiseOutOfReach(full, error);
  }
  return full;
}

}  // namespace

void IMPL::RaiseMakeDir(std::string_view dir, bool recursive, int error) {
  CErrorMessage("CDir::MakeDir", "failed making directory")
      .Detail("dir to create", dir)
      .Detail("is recursive", recursive ? "true" : "false")
      .SysError(error, IMPL::make_dir_texts)
      .FinalLineFeed()
      .Throw<dirExp>(8);
}

CDir::CDir(const stringEx& base, const stringEx& sub, bool create) {
  Open(base, false, false);
  OpenSubDir(sub, create);
}

CDir::CDir(const stringEx& a, const stringEx& b) { Open(GetCommonPath(a, b), false, false); }

void CDir::Open(const stringEx& path, bool create, bool no_check) {
  stringEx full = path;  // the path may be this object's own
  path_ = stringEx();
  if (full.empty()) ThrowFixed<dirExp>(2, "CDir::Open - nothing to open");
  ConvToFullPath(full);
  path_ = Checked(std::move(full), create, no_check);
}

void IMPL::OpenDirExact(CDir& dir, const stringEx& path, bool create) {
  stringEx full = path;
  stringEx& held = dir_access::Path(dir);
  held = stringEx();
  if (full.empty()) ThrowFixed<dirExp>(2, "CDir::Open - nothing to open");
  FullPathExact(full);
  held = Checked(std::move(full), create, false);
}

void CDir::OpenSubDir(const stringEx& name, bool create) {
  stringEx joined = path_;
  const stringEx sub = NormaliseSeparators(name);
  joined.append(sub);
  if (!sub.empty() && sub.back() != '/') joined.push_back('/');
  Open(joined, create, false);
}

void CDir::OpenPathDir(const stringEx& path, bool create, bool no_check) {
  stringEx dir = path;
  GetPathDir(dir);
  Open(dir, create, no_check);
}

void CDir::MakeSubDir(const stringEx& path, bool recursive) const {
  stringEx joined = path;
  JoinPath(joined);
  MakeDir(joined, recursive);
}

void CDir::MakeDir(const stringEx& path, bool recursive) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::MakeDir - nothing to make");
  IMPL::MakeDirExact(NormaliseSeparators(path), recursive);
}

void IMPL::MakeDirExact(const stringEx& path, bool recursive) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::MakeDir - nothing to make");
  if (IsDirExact(path)) return;
  stringEx dir = path;
  // One trailing "/" goes (a run of them is one for a typed path).
  if (!dir.empty() && dir.back() == '/') dir.set_length_terminated(dir.length() - 1);
  const std::string_view text(dir.data(), dir.length());
  // A path holding a 0 byte would reach the system cut short.
  if (text.find('\0') != std::string_view::npos) IMPL::RaiseMakeDir(text, recursive, ENOENT);

  // Every level to make is a prefix of the path: the path itself, then
  // each missing parent (without its one trailing "/"), deepest first.
  std::vector<std::size_t> levels{text.size()};
  if (recursive) {
    for (std::string_view level = text;;) {
      const std::size_t slash = level.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      std::string_view parent = level.substr(0, slash);
      if (IsDirExact(stringEx::view(parent.data(), parent.size()))) break;
      if (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
      levels.push_back(parent.size());
      level = parent;
    }
  }

  // Made top down in one writable copy, each level ended by a 0 in turn.
  stringEx work = dir;
  char* bytes = work.begin();
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    const char saved = bytes[*level];
    bytes[*level] = '\0';
    const int failed = IMPL::Uninterrupted([&] { return ::mkdir(bytes, 0777); }) != 0 ? errno : 0;
    bytes[*level] = saved;
    if (failed && failed != EEXIST) IMPL::RaiseMakeDir(text.substr(0, *level), recursive, failed);
  }
}

}  // namespace Velk

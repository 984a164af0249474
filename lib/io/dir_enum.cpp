// CDir: the directory cookie, enumeration steps and the wildcard
// collectors with their tree walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "io/dir.h"
#include "io/dir_calls.h"
#include "io/dir_steps.h"
#include "io/dir_walk.h"
#include "io/sys_path.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

constexpr IMPL::DIR_CALLS c_library_calls = {&::opendir, &::readdir, &::closedir};

}  // namespace

namespace IMPL {

constinit const DIR_CALLS system_dir_calls = c_library_calls;
constinit DIR_CALLS dir_calls = c_library_calls;

void dir_stream_traits::Release(DIR* stream) noexcept { dir_calls.closedir(stream); }

int ReadDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links) {
  const sys_path text(path);
  if (!text.get()) return ENOENT;  // a path holding a 0 byte names nothing
  struct stat status;
  if ((follow_links ? ::stat(text.get(), &status) : ::lstat(text.get(), &status)) != 0) return errno;
  identity = {status.st_dev, status.st_ino};
  return 0;
}

bool GetDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links) {
  return ReadDirIdentity(path, identity, follow_links) == 0;
}

}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

enum class entry_kind : unsigned char { unreadable, directory, regular, other };

bool IsDots(const char* name) noexcept { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }
bool IsHidden(const char* name) noexcept { return name[0] == '.'; }

// What an entry is, symbolic links followed. The entry's own type is
// trusted only when asked (it is not a link and says something) and the
// directory is searchable: a status read in an unsearchable directory
// fails, and such entries are skipped. An unreadable one leaves the errno
// in `error` when asked.
entry_kind Kind(DIR* stream, const struct dirent& entry, bool trust_type, int* error = nullptr) {
  if (trust_type) {
    switch (entry.d_type) {
      case DT_DIR: return entry_kind::directory;
      case DT_REG: return entry_kind::regular;
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK: return entry_kind::other;
      default: break;
    }
  }
  struct stat status;
  for (;;) {
    if (::fstatat(::dirfd(stream), entry.d_name, &status, 0) == 0) break;
    if (errno != EINTR) {
      if (error) *error = errno;
      return entry_kind::unreadable;
    }
  }
  return S_ISDIR(status.st_mode) ? entry_kind::directory
         : S_ISREG(status.st_mode) ? entry_kind::regular
                                   : entry_kind::other;
}

// A status read that failed for an entry that names nothing: gone since it
// was listed, a dangling link (ENOENT), a link through a file (ENOTDIR) or
// a loop of links (ELOOP; a chain of links too long to follow gives the
// same, and is taken for a loop).
bool NamesNothing(int error) noexcept { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

bool Searchable(DIR* stream) noexcept { return ::faccessat(::dirfd(stream), ".", X_OK, AT_EACCESS) == 0; }

// The directory's path followed by the entry's name.
stringEx Joined(const stringEx& dir, const char* name) {
  const stringEx text = ToMbcs(stringEx::view(name));
  stringEx path;
  path.reserve_exact(dir.length() + text.length() + 1);
  path.append(dir).append(text);
  return path;
}

// Kind for the one-step enumeration, which trusts no entry's type.
entry_kind StepKind(const char* operation, const stringEx& dir, DIR* stream, const struct dirent& entry) {
  int error = 0;
  const entry_kind kind = Kind(stream, entry, false, &error);
  if (kind == entry_kind::unreadable && error == ENOMEM)
    throw IMPL::StatusOutOfMemory(operation, Joined(dir, entry.d_name));
  return kind;
}

bool Matches(const char* name, const stringEx& wildcard) noexcept {
  return stringEx::view(name).wildcard_match(wildcard, std::size_t{0}, '?', '*', false);
}

// Closes a cookie's stream while a failure is already on its way.
void ReleaseQuietly(CDirCookie& cookie) noexcept {
  try {
    cookie.Release();
  } catch (...) {  // the failure under way is the one to report
  }
}

// The first step of both collectors: a pattern with a directory part runs
// in that directory (a relative one below this directory), the rest is the
// wildcard ("*" when empty). The directory, full and ending with "/", or
// empty when the pattern stays here.
stringEx SplitPattern(const CDir& here, const stringEx& pattern, stringEx& wildcard) {
  wildcard = stringEx::view("*", 1);
  if (pattern.empty()) return {};
  stringEx dir = pattern, name = pattern;
  CDir::GetPathDir(dir);
  CDir::GetPathFilename(name);
  if (!name.empty()) wildcard = std::move(name);
  if (dir.length() == 2 && dir[0] == '.' && dir[1] == '/') return {};
  here.JoinPath(dir);  // GetPathDir's result ends with "/", and keeps it
  CDir::ConvToFullPath(dir);
  return dir;
}

// A directory that counts as empty, unread, named by its full path without
// the trailing "/" (but for the root).
void AddUnread(std::vector<DIR_UNREADABLE>& unreadable, const stringEx& dir, int error) {
  stringEx path = dir;
  if (path.length() > 1 && path[path.length() - 1] == '/') path.set_length_terminated(path.length() - 1);
  unreadable.push_back({std::move(path), error});
}

// --- The tree walk of the collectors ------------------------------------------------

struct walk_options {
  bool files;  // files (else sub-directories) are collected
  bool recursive;
  bool include_hidden;
  bool include_dots;
  bool ignore_errors;
  bool regular_only;
  // Where the directories that count as empty, unread, are named; null
  // when the caller does not ask.
  std::vector<DIR_UNREADABLE>* unreadable = nullptr;
};

// A sub-directory found while its directory was read.
struct found_dir {
  stringEx path;
  bool listed;  // it matches: a sub-directory collection lists it
  bool walked;  // the walk goes into it
};

// A directory of the walk: read whole when entered, its sub-directories
// walked after it in the order the system listed them. Only one directory
// stream is open at a time, so the depth of the tree costs no descriptors
// and no stack.
struct walk_level {
  stringEx path;
  std::vector<found_dir> found;
  std::size_t next = 0;
  IMPL::DIR_IDENTITY identity{};  // for the guard, of a sub-directory
};

class tree_walk {
 public:
  tree_walk(const stringEx& wildcard, const walk_options& options, std::vector<stringEx>& list)
      : wildcard_(wildcard), options_(options), list_(list) {}

  void Run(const stringEx& root) {
    IMPL::DIR_IDENTITY identity;
    const int error = IMPL::ReadDirIdentity(root, identity);
    levels_.push_back({root, {}, 0});
    // Memory running out says nothing of the folder: the walk fails.
    if (error == ENOMEM) OutOfMemory(root);
    if (error == 0) guard_.Enter(identity);
    Read();
    while (!levels_.empty()) {
      walk_level& top = levels_.back();
      if (top.next == top.found.size()) {
        levels_.pop_back();
        continue;
      }
      found_dir& sub = top.found[top.next++];
      if (sub.listed) list_.push_back(sub.path);
      if (!sub.walked) continue;
      // One the system cannot name (its path is too long) or gone since it
      // was listed is named; one walked already is not walked again. Memory
      // running out fails the walk, the folder named last.
      if (const int error = IMPL::ReadDirIdentity(sub.path, identity)) {
        if (error == ENOMEM) OutOfMemory(sub.path);
        Unread(sub.path, error);
        continue;
      }
      if (!guard_.Enter(identity)) continue;
      stringEx path = std::move(sub.path);
      path.push_back('/');
      levels_.push_back({std::move(path), {}, 0, identity});
      Read();
    }
  }

 private:
  // Reads the top level whole; a failure becomes the collector's. What
  // memory or descriptors running out kept from being read (a directory
  // left unopened, an entry whose status was not read) is named last, for
  // a caller that names what it could not read.
  void Read() {
    try {
      ReadTop();
    } catch (const dirExp& e) {
      const bool resources = e.code == IMPL::dir_resources_code;
      if (resources && options_.unreadable)
        AddUnread(*options_.unreadable, exhausted_entry_.empty() ? levels_.back().path : exhausted_entry_,
                  CErrorMessage::ErrnoIn(std::string_view(e.message.data(), e.message.length())));
      Failed(e.message, resources);
    }
  }

  const char* Operation() const noexcept { return options_.files ? "CDir::GetAllFiles" : "CDir::GetAllSubDirs"; }

  // A folder whose status read ran out of memory: named last, the walk
  // fails (a failure of resources is never ignored, so Failed throws).
  void OutOfMemory(const stringEx& path) {
    Unread(path, ENOMEM);
    Failed(IMPL::StatusOutOfMemory(Operation(), path).message, true);
  }

  void ReadTop() {
    walk_level& level = levels_.back();
    CDirCookie cookie;
    bool trust_type = false;
    for (bool first = true;; first = false) {
      const struct dirent* entry;
      if (first && options_.files) {
        // A directory whose first read fails counts as empty.
        try {
          entry = CDir::_ReadEntry(level.path, cookie);
        } catch (const dirExp& e) {
          if (e.code == IMPL::dir_resources_code) throw;
          const int error = errno != 0 ? errno : EIO;
          ReleaseQuietly(cookie);
          Unread(level.path, error);
          return;
        }
        if (!entry) {
          Unread(level.path, errno);
          return;
        }
      } else if (options_.files && options_.unreadable) {
        // A folder whose reading fails after its first entries is named,
        // what was read of it kept, for a caller that names such folders.
        try {
          entry = CDir::_ReadEntry(level.path, cookie);
        } catch (const dirExp& e) {
          const int error = CErrorMessage::ErrnoIn(std::string_view(e.message.data(), e.message.length()));
          if (e.code == IMPL::dir_resources_code || error == ENOMEM) throw;
          ReleaseQuietly(cookie);
          Unread(level.path, error != 0 ? error : EIO);
          return;
        }
      } else {
        entry = CDir::_ReadEntry(level.path, cookie);
      }
      if (!entry) return;
      if (first) {
        errno = 0;
        trust_type = Searchable(cookie.GetStream());
        // Its names can be read, not their types: its files stay unknown.
        if (!trust_type && options_.files) Unread(level.path, errno != 0 ? errno : EACCES);
      }
      Take(level, cookie.GetStream(), *entry, trust_type);
    }
  }

  // A directory counted as empty, named for a caller that asked; a first
  // read that found nothing at all (errno 0) read what there was.
  void Unread(const stringEx& dir, int error) {
    if (options_.unreadable && error != 0) AddUnread(*options_.unreadable, dir, error);
  }

  void Take(walk_level& level, DIR* stream, const struct dirent& entry, bool trust_type) {
    const char* name = entry.d_name;
    const bool dots = IsDots(name);
    if (dots ? !(options_.include_dots && !options_.files) : IsHidden(name) && !options_.include_hidden) return;
    const bool matches = Matches(name, wildcard_);
    if (!matches && !options_.recursive) return;  // no status needed
    int error = 0;
    const entry_kind kind = Kind(stream, entry, trust_type, &error);
    if (kind == entry_kind::unreadable && error == ENOMEM) {
      exhausted_entry_ = Joined(level.path, name);
      throw IMPL::StatusOutOfMemory(Operation(), exhausted_entry_);
    }
    if (kind == entry_kind::unreadable) {
      // It may be a folder to walk or a file that matches: named, unless
      // its folder was named already as one that cannot be searched.
      if (trust_type && !NamesNothing(error)) Unread(Joined(level.path, name), error);
      return;
    }
    if (kind == entry_kind::directory) {
      const bool walked = options_.recursive && !dots;
      if (walked || (matches && !options_.files))
        level.found.push_back({Joined(level.path, name), matches && !options_.files, walked});
      return;
    }
    if (options_.files && matches && (!options_.regular_only || kind == entry_kind::regular))
      list_.push_back(Joined(level.path, name));
  }

  // The failure of the top level: for files, code 19 around it (a
  // sub-directory's is skipped with ignore_errors); for sub-directories,
  // a code-20 wrapper for each level it leaves, the parent of the failing
  // level swallowing it with ignore_errors. Memory or descriptors running
  // out (`resources`) are never skipped.
  void Failed(const stringEx& cause, bool resources) {
    const bool ignore = options_.ignore_errors && !resources;
    if (options_.files) {
      if (ignore && levels_.size() > 1) {
        // Passed over: another way to it may walk it.
        guard_.Forget(levels_.back().identity);
        levels_.pop_back();
        return;
      }
      CErrorMessage("CDir::GetAllFiles", "failed find files")
          .Detail("base dir", levels_.front().path)
          .Cause(cause)
          .Throw<dirExp>(19);
    }
    stringEx message = cause;
    for (;;) {
      message = CErrorMessage("CDir::GetAllSubDirs", "failed find subdirs")
                    .Detail("base dir", levels_.back().path)
                    .Cause(message)
                    .Text();
      const IMPL::DIR_IDENTITY left = levels_.back().identity;
      levels_.pop_back();
      if (levels_.empty()) throw dirExp(20, message);
      guard_.Forget(left);
      if (ignore) return;
    }
  }

  const stringEx& wildcard_;
  walk_options options_;
  std::vector<stringEx>& list_;
  std::vector<walk_level> levels_;
  IMPL::dir_walk_guard guard_;
  // The entry whose status read ran out of memory, for Read to name.
  stringEx exhausted_entry_;
};

}  // namespace

// --- The cookie ----------------------------------------------------------------------

CDirCookie& CDirCookie::operator=(CDirCookie other) {
  stream_.swap(other.stream_);
  return *this;  // `other` lets go of the old stream
}

CDirCookie::~CDirCookie() noexcept(false) {
  DIR* last = stream_.drop_share();
  if (!last) return;
  if (std::uncaught_exceptions() > 0) {
    try {
      CDir::__ReleaseCookie(last);
    } catch (...) {  // the exception under way is the one to report
    }
    return;
  }
  CDir::__ReleaseCookie(last);
}

void CDirCookie::Release() {
  if (DIR* last = stream_.drop_share()) CDir::__ReleaseCookie(last);
}

void CDirCookie::Take(DIR* stream) { stream_ = CSharedHandle<IMPL::dir_stream_traits>(stream); }

void CDir::__ReleaseCookie(DIR* stream) {
  if (IMPL::dir_calls.closedir(stream) == 0) return;
  const int error = errno;
  // The C library frees the stream before it reports the close: a second
  // closedir would free it twice.
  if (error == EINTR) return;
  CErrorMessage("CDir::__ReleaseCookie", "error release cookie")
      .SysError(error, {{EBADF, "invalid dir descriptor"}})
      .Throw<dirExp>(18);
}

// --- Steps ---------------------------------------------------------------------------

const struct dirent* PosixReadDir(DIR* stream) {
  errno = 0;
  if (const struct dirent* entry = IMPL::dir_calls.readdir(stream)) return entry;
  const int error = errno;
  if (error == 0) return nullptr;
  CErrorMessage("PosixReadDir", "error enum entries in the directory")
      .SysError(error, {{EBADF, "the argument does not refer to an open directory stream"},
                        {EOVERFLOW, "one of the values in the structure to be returned cannot be represented correctly"},
                        {ENOENT, "the current position of the directory stream is invalid"}})
      .Throw<dirExp>(18);
}

const struct dirent* CDir::_ReadEntry(const stringEx& dir, CDirCookie& cookie) {
  if (!cookie.IsOpen()) {
    DIR* stream = nullptr;
    int error = ENOENT;  // a path holding a 0 byte names nothing
    {
      const IMPL::sys_path text(dir);
      if (text.get()) {
        stream = IMPL::dir_calls.opendir(text.get());
        error = errno;
      }
    }
    if (!stream) {
      // Memory or descriptors running out say nothing of the directory.
      if (error == ENOMEM || error == EMFILE || error == ENFILE) {
        CErrorMessage("CDir::_ReadEntry", "failed open the directory")
            .Detail("dir to open", dir)
            .SysError(error, {{ENOMEM, "insufficient memory"},
                              {EMFILE, "the maximum file descriptors are currently open in the calling process"},
                              {ENFILE, "the maximum allowable number of files is currently open in the system"}})
            .Throw<dirExp>(IMPL::dir_resources_code);
      }
      errno = error;
      return nullptr;
    }
    cookie.Take(stream);
  }
  if (const struct dirent* entry = PosixReadDir(cookie.GetStream())) return entry;
  cookie.Release();
  errno = 0;
  return nullptr;
}

bool CDir::FindNextFile(CDirCookie& cookie, stringEx& name, bool include_hidden, bool regular_only) const {
  name.clear();
  while (const struct dirent* entry = _ReadEntry(path_, cookie)) {
    if (IsDots(entry->d_name) || (IsHidden(entry->d_name) && !include_hidden)) continue;
    const entry_kind kind = StepKind("CDir::FindNextFile", path_, cookie.GetStream(), *entry);
    if (kind == entry_kind::unreadable || kind == entry_kind::directory) continue;
    if (regular_only && kind != entry_kind::regular) continue;
    name = Joined(path_, entry->d_name);
    return true;
  }
  return false;
}

bool CDir::FindNextSubDir(CDirCookie& cookie, stringEx& name, bool include_hidden, bool include_dots) const {
  name.clear();
  while (const struct dirent* entry = _ReadEntry(path_, cookie)) {
    if (IsDots(entry->d_name) ? !include_dots : IsHidden(entry->d_name) && !include_hidden) continue;
    if (StepKind("CDir::FindNextSubDir", path_, cookie.GetStream(), *entry) != entry_kind::directory) continue;
    name = Joined(path_, entry->d_name);
    return true;
  }
  return false;
}

// --- Collectors ------------------------------------------------------------------------

// Fails the call as a directory left unopened for want of memory does.
dirExp IMPL::StatusOutOfMemory(const char* operation, const stringEx& entry) {
  return dirExp(dir_resources_code, CErrorMessage(operation, "failed read the status of an entry")
                                        .Detail("entry", entry)
                                        .SysError(ENOMEM, {{ENOMEM, "insufficient memory"}})
                                        .Text());
}

namespace {

// GetAllFiles, naming the directories it could not read in `unreadable`
// when given.
std::size_t CollectFiles(const CDir& here, std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                         bool include_hidden, bool ignore_errors, bool regular_only,
                         std::vector<DIR_UNREADABLE>* unreadable) {
  stringEx wildcard;
  const stringEx dir = SplitPattern(here, pattern, wildcard);
  const stringEx& base = dir.empty() ? here.GetPath() : dir;
  // The pattern's directory fails as CDir::Open does (code 3 when it is
  // missing); this one must still be there (a never opened object has
  // none). One that is there but out of reach is named, where a list of
  // them is kept; memory running out as its status is read says nothing of
  // it, and fails the call.
  CDir root;
  try {
    // This directory's path is full already: taken as it is.
    if (dir.empty())
      IMPL::OpenDirExact(root, base);
    else
      root.Open(base, false, false);
  } catch (const dirExp& e) {
    const int error = CErrorMessage::ErrnoIn(std::string_view(e.message.data(), e.message.length()));
    if (e.code == 21 && unreadable && error != ENOMEM) {
      AddUnread(*unreadable, base, error);
      return list.size();
    }
    if (!dir.empty()) throw;
    CErrorMessage("CDir::GetAllFiles", "failed find files").Detail("base dir", base).Cause(e).Throw<dirExp>(19);
  }
  tree_walk(wildcard, {true, recursive, include_hidden, false, ignore_errors, regular_only, unreadable}, list)
      .Run(root.GetPath());
  return list.size();
}

}  // namespace

std::size_t CDir::GetAllFiles(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                              bool include_hidden, bool ignore_errors, bool regular_only) const {
  return CollectFiles(*this, list, pattern, recursive, include_hidden, ignore_errors, regular_only, nullptr);
}

std::size_t CDir::GetAllFiles(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                              bool include_hidden, bool ignore_errors, bool regular_only,
                              std::vector<DIR_UNREADABLE>& unreadable) const {
  return CollectFiles(*this, list, pattern, recursive, include_hidden, ignore_errors, regular_only, &unreadable);
}

std::size_t CDir::GetAllSubDirs(std::vector<stringEx>& list, const stringEx& pattern, bool recursive,
                                bool include_hidden, bool include_dots, bool ignore_errors) const {
  stringEx wildcard;
  const stringEx dir = SplitPattern(*this, pattern, wildcard);
  CDir there;
  if (!dir.empty()) there.Open(dir, false, false);
  tree_walk(wildcard, {false, recursive, include_hidden, include_dots, ignore_errors, false}, list)
      .Run(dir.empty() ? path_ : there.GetPath());
  return list.size();
}

}  // namespace Velk

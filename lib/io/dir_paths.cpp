// CDir paths, existence tests, path relations and the status calls.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "env/environment.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/sys_path.h"
#include "os/process_context.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace IMPL {

// Pairs each errno of stat with the text shown for it. The rows have static storage because
// stat_texts below keeps only a pointer to them and their count.
constinit const SysErrorText stat_text_rows[] = {
    {ENOENT, "path does not exists"},
    {EIO, "an error occurred while reading from the file system"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENAMETOOLONG, "path name is too long"},
    {ELOOP, "a loop exists in symbolic links, or too many links levels"},
    {EOVERFLOW, "file size out-of-range"},
};
// The span carries the row count, so other units can use the table through the extern declaration
// in dir_steps.h. That declaration also gives this const object external linkage. constinit rules
// out start-up order problems between units.
constinit const std::span<const SysErrorText> stat_texts = stat_text_rows;

// Reports failure as a returned errno, not an exception, so the noexcept existence tests can use
// it. On a nonzero result `status` must not be read.
int StatPath(const stringEx& path, struct stat& status) {
  const sys_path text(path);
  // A path holding a 0 byte gives no system text. Passed on as a C string it would end at that
  // byte and name another entry.
  if (!text.get()) return ENOENT;
  while (::stat(text.get(), &status) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

using std::string_view;

// The longest working directory GetPwd asks for.
constexpr std::size_t max_pwd_length = 65536;

// Borrows the string's characters without a copy, so the view must not be used after the string is
// changed or destroyed.
string_view View(const stringEx& text) noexcept { return {text.data(), text.length()}; }

// Backslashes become "/" and a trailing run of separators one "/"; a path
// that needs neither is not touched (nor copied).
void Normalise(stringEx& path) {
  if (path.empty()) return;
  // The read-only search comes first, so the writing loop, which may cost a copy, runs just for
  // paths that hold a backslash.
  if (std::memchr(path.data(), '\\', path.length()))
    for (char& c : path)
      if (c == '\\') c = '/';
  const char* text = path.data();
  // Drops one "/" per round while two stand at the end: "a//" goes from 3 to 2, "///" from 3 to 1.
  // The bound of 1 keeps the root. Doubled separators inside the path stay.
  std::size_t end = path.length();
  while (end > 1 && text[end - 1] == '/' && text[end - 2] == '/') --end;
  if (end != path.length()) path.set_length_terminated(end);
}

// Looks for "/" alone, so a path that may still end with a backslash has to go through Normalise
// first.
bool EndsWithSeparator(const stringEx& path) noexcept { return !path.empty() && path.back() == '/'; }

// Already in the full form: absolute, no empty, "." or ".." component (a
// trailing "/" is allowed); unless exact, no backslash either, which
// would become a separator.
bool IsFull(string_view path, bool exact) noexcept {
  if (path.empty() || path.front() != '/' || (!exact && path.find('\\') != string_view::npos)) return false;
  // Starts behind the leading "/", so "/" itself passes without a round. In "/a/" the next start
  // equals the size and the loop ends, while "/a//b" meets an empty component and fails.
  for (std::size_t from = 1; from < path.size();) {
    std::size_t end = path.find('/', from);
    if (end == string_view::npos) end = path.size();
    const string_view component = path.substr(from, end - from);
    if (component.empty() || component == "." || component == "..") return false;
    from = end + 1;
  }
  return true;
}

// Adds the components of `part` to a full path under construction: empty
// ones and "." are dropped, ".." takes the last one back (never above "/").
void AddComponents(string_view part, stringEx& out) {
  for (std::size_t from = 0; from <= part.size();) {
    std::size_t end = part.find('/', from);
    if (end == string_view::npos) end = part.size();
    const string_view component = part.substr(from, end - from);
    if (component == "..") {
      // `out` has no trailing "/" here and is empty for the root. ".." turns "/a/b" into "/a" and
      // "/a" into the empty string, where a further ".." finds nothing to cut.
      const std::size_t cut = View(out).rfind('/');
      if (cut != string_view::npos) out.set_length_terminated(cut);
    } else if (!component.empty() && component != ".") {
      out.push_back('/');
      out.append(component.data(), component.size());
    }
    from = end + 1;
  }
}

// HOME, normalised, with a trailing "/"; "/" when it is unset or empty.
stringEx HomePrefix() {
  stringEx home = GetEnv(stringEx::view("HOME"));
  if (home.empty()) return stringEx::view("/", 1);
  Normalise(home);
  if (!EndsWithSeparator(home)) home.push_back('/');
  return home;
}

// An existence test: the mode of the path (exact, or with its separators
// normalised), symbolic links followed; false for an empty path and on
// any failure.
template <class ModeTest>
bool TestMode(const stringEx& path, bool exact, ModeTest test) noexcept {
  try {
    if (path.empty()) return false;
    struct stat status;
    // The test runs only after StatPath gave 0, since `status` is not filled in otherwise. The
    // catch turns even a failed allocation into false, which noexcept requires.
    return IMPL::StatPath(exact ? path : CDir::NormaliseSeparators(path), status) == 0 && test(status.st_mode);
  } catch (...) {
    return false;
  }
}

bool IsDirMode(mode_t mode) noexcept { return S_ISDIR(mode); }
// Whatever is not a directory counts as a file, including devices, sockets and pipes.
bool IsFileMode(mode_t mode) noexcept { return !S_ISDIR(mode); }

// The full form of a path whose separators are final (exact), or
// normalised now: the working directory, or HOME for "~/", in front of a
// relative one, and its empty, "." and ".." components resolved.
void MakeFull(stringEx& path, bool exact) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::ConvToFullPath - nothing to convert");
  // A path already in full form returns unchanged, without asking for the working directory.
  if (IsFull(View(path), exact)) return;
  if (!exact) Normalise(path);
  // This view and its remove_prefix calls leave `path` itself alone. `path` must stay unmodified
  // until the result is moved in at the end. If GetPwd throws, the caller's path has at most been
  // normalised.
  string_view text = View(path);
  stringEx prefix;
  if (text.starts_with("./")) {
    text.remove_prefix(2);
    prefix = CDir::GetPwd();
  } else if (text.starts_with("~/")) {
    text.remove_prefix(2);
    prefix = HomePrefix();
  } else if (text.front() != '/') {
    // Also reached by "." , ".." and "~" without a separator. The first two are resolved as
    // components, but a lone "~" is an ordinary name in the working directory.
    prefix = CDir::GetPwd();
  }
  // Every prefix ends with "/", so an input that was only "./" or "~/" ends
  // with one too.
  const bool trailing = text.empty() || text.back() == '/';
  stringEx full;
  // The result is at most both texts plus a leading and a trailing separator, hence the 2.
  full.reserve_exact(prefix.length() + text.size() + 2);
  // With the prefix "/w/x/" and the text "../a//./b/", `full` grows to "/w/x", shrinks to "/w",
  // then becomes "/w/a/b" and gets its final "/" below. ".." is resolved on the text alone;
  // symbolic links are not consulted.
  AddComponents(View(prefix), full);
  AddComponents(text, full);
  // An empty `full` stands for the root, as after "/..", and needs its "/" even when the input did
  // not end with one.
  if (trailing || full.empty()) full.push_back('/');
  path = std::move(full);
}

constexpr SysErrorText statvfs_texts[] = {
    {ENOENT, "path does not exists"},
    {EIO, "an error occurred while reading from the file system"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENAMETOOLONG, "path name is too long"},
    {ELOOP, "a loop exists in symbolic links encountered during resolution of the path"},
    {EOVERFLOW, "one of the value is out-of-range"},
};

// The one message of both status calls.
[[noreturn]] void RaiseStat(string_view path, int error, std::span<const SysErrorText> texts) {
  // The error arrives by value, so calls made while the message is built cannot change the code
  // reported.
  CErrorMessage("PosixStat", "failed retrive the status of giving path")
      .Detail("path", ToMbcs(stringEx::view(path.data(), path.size())))
      .SysError(error, texts)
      .Throw<dirExp>(21);
}

// Compares bytes, not components: "/ab" starts with "/a" but not with "/a/". A prefix has to end
// with "/" to mean "below this directory". An empty prefix fits every text.
bool StartsWith(const stringEx& text, const stringEx& prefix) noexcept {
  return text.length() >= prefix.length() && View(text).starts_with(View(prefix));
}

}  // namespace

// --- Paths ------------------------------------------------------------------------

stringEx CDir::NormaliseSeparators(const stringEx& path) {
  stringEx result = path;
  Normalise(result);
  return result;
}

void CDir::ConvToFullPath(stringEx& path) { MakeFull(path, false); }

void IMPL::FullPathExact(stringEx& path) { MakeFull(path, true); }

void CDir::JoinPath(stringEx& path) const {
  // Empty and absolute paths come back untouched, not even normalised.
  if (path.empty() || IsAbsolutePath(path)) return;
  stringEx joined;
  joined.reserve_exact(path_.length() + path.length() + 1);
  joined.append(path_).append(path);
  // Resolves what the joining left: "/a/b/" with "../c" becomes "/a/c". The caller's path is
  // replaced only after this succeeded.
  ConvToFullPath(joined);
  path = std::move(joined);
}

void CDir::GetPathDir(stringEx& path) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::GetPathDir - nothing to match");
  Normalise(path);
  if (EndsWithSeparator(path)) return;
  // The answer depends on the disk: "/tmp/x" gives "/tmp/x/" if x is a directory, and "/tmp/" if
  // it is a file or missing.
  if (IsDirExist(path)) {
    path.push_back('/');
    return;
  }
  const std::size_t last = View(path).rfind('/');
  if (last == string_view::npos)
    path = stringEx::view("./", 2);
  else
    path.set_length_terminated(last + 1);
}

void CDir::GetPathFilename(stringEx& path) {
  if (path.empty()) ThrowFixed<dirExp>(2, "CDir::GetPathFilename - nothing to match");
  Normalise(path);
  // The counterpart of GetPathDir: where that keeps the whole path as a directory, the name here
  // is empty.
  if (EndsWithSeparator(path) || IsDirExist(path)) {
    path = stringEx();
    return;
  }
  const std::size_t last = View(path).rfind('/');
  if (last != string_view::npos) path.erase(0, last + 1);
}

bool CDir::IsAbsolutePath(const stringEx& path) {
  // Normalising changes no first character but a backslash.
  return !path.empty() && (path.front() == '/' || path.front() == '\\');
}

// An empty path is neither relative nor absolute. "~/a" counts as relative, although
// ConvToFullPath puts HOME in front of it.
bool CDir::IsRelativePath(const stringEx& path) { return !path.empty() && !IsAbsolutePath(path); }

stringEx CDir::GetPwd() {
  // pathconf returns -1 both for "no limit" and for a failure. Only errno tells them apart, so it
  // is cleared before and saved right after the call.
  errno = 0;
  const long limit = ::pathconf(".", _PC_PATH_MAX);
  const int pathconf_error = errno;
  if (limit < 0 && pathconf_error != 0) {
    CErrorMessage("CDir::GetPwd", "error get the path length of current working dir")
        .Detail("system error no", static_cast<unsigned>(pathconf_error))
        .Detail("system error desc", GetErrnoText(pathconf_error))
        .Throw<dirExp>(12);
  }
  // No limit at all counts as the largest we ask for. A directory deeper
  // than the system's answer gets a larger buffer, up to that largest.
  std::size_t size = limit < 0 ? max_pwd_length : std::min<std::size_t>(static_cast<std::size_t>(limit), max_pwd_length);
  stringEx pwd;
  for (;;) {
    pwd.reserve_exact(size + 1);
    if (::getcwd(pwd.data(), size)) break;
    const int error = errno;
    // Doubling from 4096 reaches 65536 in four rounds. At that size ERANGE is no longer retried,
    // so the loop ends.
    if (error == ERANGE && size < max_pwd_length) {
      size = std::min(size * 2, max_pwd_length);
      continue;
    }
    CErrorMessage("CDir::GetPwd", "failed getting current working dir")
        .SysError(error, {{ENOMEM, "insufficient memory"},
                          {EACCES, "permission denied"},
                          {EINVAL, "invalid argument"},
                          {ERANGE, "size of buffer is too short"}})
        .Throw<dirExp>(12);
  }
  // getcwd wrote straight into the buffer, so the string's length has to be set from the
  // terminator before anything reads it as a string.
  pwd.set_length_terminated(std::strlen(pwd.data()));
  pwd = ToMbcs(pwd);
  Normalise(pwd);
  // MakeFull relies on this trailing "/" when it uses the result as a prefix.
  if (!EndsWithSeparator(pwd)) pwd.push_back('/');
  return pwd;
}

stringEx CDir::GetHomeDir() {
  stringEx home = GetEnv(stringEx::view("HOME"));
  if (!home.empty()) {
    Normalise(home);
    if (!EndsWithSeparator(home)) home.push_back('/');
    return home;
  }
  // Without HOME the working directory serves, unlike HomePrefix, which falls back to "/". Only a
  // vkExp leads to "./"; other exceptions, such as std::bad_alloc, reach the caller.
  try {
    return GetPwd();
  } catch (const vkExp&) {
    return stringEx::view("./", 2);
  }
}

stringEx CDir::GetSysConfigDir() {
  const stringEx etc = stringEx::view("/etc/", 5);
  if (IsDirExist(etc)) return etc;
  try {
    return GetPwd();
  } catch (const vkExp&) {
    return stringEx::view("./", 2);
  }
}

void CDir::RemoveTrailingSeparator(stringEx& path) {
  Normalise(path);
  // Normalise left at most one trailing "/", so removing one character is enough: "a//" becomes
  // "a". A lone "/" becomes empty.
  if (EndsWithSeparator(path)) path.set_length_terminated(path.length() - 1);
}

bool CDir::HasFileExtension(const stringEx& path) {
  // Works on a copy because GetPathFilename cuts its argument. An empty path throws its code 2.
  // "a.b" and ".rc" have an extension, "a." and an existing directory do not.
  stringEx name = path;
  GetPathFilename(name);
  return !name.empty() && name.back() != '.' && View(name).find('.') != string_view::npos;
}

void CDir::RemoveFileExtension(stringEx& path) {
  if (path.empty()) return;
  Normalise(path);
  if (EndsWithSeparator(path)) return;
  if (IsDirExist(path)) {
    path.push_back('/');
    return;
  }
  const string_view text = View(path);
  const std::size_t dot = text.rfind('.');
  const std::size_t slash = text.rfind('/');
  // A dot before the last "/" belongs to a folder: "x.d/file" stays as it is, while "a.tar.gz"
  // loses only ".gz".
  if (dot == string_view::npos || (slash != string_view::npos && slash > dot)) return;
  path.set_length_terminated(dot);
}

stringEx CDir::GetCommonPath(const stringEx& dir, const stringEx& path) {
  stringEx full = path;
  ConvToFullPath(full);
  const string_view a = View(dir), b = View(full);
  // Both split at "/" with their empty components; compared pairwise.
  for (std::size_t from_a = 0, from_b = 0;;) {
    std::size_t end_a = a.find('/', from_a), end_b = b.find('/', from_b);
    if (end_a == string_view::npos) end_a = a.size();
    if (end_b == string_view::npos) end_b = b.size();
    // For "/a/b/" and "/a/c/f" the components "" and "a" agree, then "b" differs from "c" at
    // offset 3, giving "/a/". Equal components keep both offsets equal, so from_a fits either
    // text.
    if (a.substr(from_a, end_a - from_a) != b.substr(from_b, end_b - from_b)) return stringEx(dir.data(), from_a);
    const bool more_a = end_a < a.size(), more_b = end_b < b.size();
    // One text ran out with all components equal, so the shorter is the common part: `full` if
    // `dir` goes on, else `dir`.
    if (!more_a || !more_b) return more_a ? full : dir;
    from_a = end_a + 1;
    from_b = end_b + 1;
  }
}

void CDir::ConvToRelativePath(stringEx& path) const {
  if (!IsAbsolutePath(path)) return;
  ConvToFullPath(path);
  // A path below path_ just loses that prefix; path_ itself becomes the empty string.
  if (StartsWith(path, path_)) {
    path.erase(0, path_.length());
    return;
  }
  const stringEx common = GetCommonPath(path_, path);
  // What path_ has beyond the common part, one "../" per component. From "/a/b/c/" to "/a/x/f" the
  // common part is "/a/", "b/c/" gives "../../", and the result is "../../x/f".
  const string_view above = View(path_).substr(std::min(common.length(), path_.length()));
  stringEx relative;
  for (std::size_t from = 0; from < above.size();) {
    std::size_t end = above.find('/', from);
    if (end == string_view::npos) end = above.size();
    if (end > from) relative.append("../", 3);
    from = end + 1;
  }
  relative.append(path, std::min(common.length(), path.length()));
  path = std::move(relative);
}

bool CDir::ContainsPath(const stringEx& path) const noexcept {
  try {
    // The directory must exist at this moment, but `path` need not: it is only compared as text.
    if (path_.empty() || !IsDirExist(path_)) return false;
    stringEx full = NormaliseSeparators(path);
    // A relative path is completed from the working directory, not from path_. An empty one throws
    // here and so yields false.
    ConvToFullPath(full);
    return StartsWith(full, path_);
  } catch (...) {
    return false;
  }
}

bool CDir::IsSubDirExist(const stringEx& name) const noexcept {
  try {
    if (name.empty()) return false;
    stringEx sub = NormaliseSeparators(name);
    if (!EndsWithSeparator(sub)) sub.push_back('/');
    // "." and ".." are answered without looking at the disk, even if path_ itself is missing.
    if (View(sub) == "./" || View(sub) == "../") return true;
    stringEx joined = path_;
    // A name starting with "/" is still looked up below path_, since it is appended and not joined
    // by JoinPath.
    joined.append(sub);
    return IsDirExist(joined);
  } catch (...) {
    return false;
  }
}

// --- Existence tests -------------------------------------------------------------

bool CDir::IsDirExist(const stringEx& path) noexcept { return TestMode(path, false, IsDirMode); }

bool CDir::IsFileExist(const stringEx& path) noexcept { return TestMode(path, false, IsFileMode); }

bool IMPL::IsDirExact(const stringEx& path) noexcept { return TestMode(path, true, IsDirMode); }

bool IMPL::IsFileExact(const stringEx& path) noexcept { return TestMode(path, true, IsFileMode); }

bool CDir::IsExecutable(const stringEx& path) noexcept {
  // True if the owner, group or other execute bit is set. It does not tell whether this process
  // may run the file, and a directory with a search bit passes too.
  return TestMode(path, false, [](mode_t mode) { return (mode & 0111) != 0; });
}

// --- Path relations ----------------------------------------------------------------

bool CDir::PathAny(const stringEx&, const stringEx&) noexcept { return true; }
// The relations compare the texts as given, so "/a" and "/a/" are unequal. Callers wanting
// equivalent spellings to match must bring both to full form first.
bool CDir::PathEqual(const stringEx& a, const stringEx& b) noexcept { return a == b; }
bool CDir::PathNotEqual(const stringEx& a, const stringEx& b) noexcept { return !(a == b); }
bool CDir::PathIsPrefix(const stringEx& a, const stringEx& b) noexcept { return StartsWith(b, a); }
bool CDir::PathHasPrefix(const stringEx& a, const stringEx& b) noexcept { return StartsWith(a, b); }
bool CDir::PathIsProperPrefix(const stringEx& a, const stringEx& b) noexcept {
  // Different lengths rule out equality, the one case in which a prefix is not proper.
  return a.length() != b.length() && StartsWith(b, a);
}
bool CDir::PathHasProperPrefix(const stringEx& a, const stringEx& b) noexcept {
  return a.length() != b.length() && StartsWith(a, b);
}

// --- Status -------------------------------------------------------------------------

void PosixStat(const char* path, struct stat& out) {
  while (::stat(path, &out) != 0)
    if (errno != EINTR) RaiseStat(path, errno, IMPL::stat_texts);
}

void PosixStat(const char* path, struct statvfs& out) {
  // Only an interrupted call is repeated; any other error leaves as dirExp code 21, so a normal
  // return means `out` is filled.
  while (::statvfs(path, &out) != 0)
    if (errno != EINTR) RaiseStat(path, errno, statvfs_texts);
}

void PosixStat(const stringEx& path, struct stat& out) {
  const IMPL::sys_path text(path);
  // Raised here with the whole text, since there is no system string to hand to the other
  // overload, which does the call and its retries.
  if (!text.get()) RaiseStat(View(path), ENOENT, IMPL::stat_texts);
  PosixStat(text.get(), out);
}

void PosixStat(const stringEx& path, struct statvfs& out) {
  const IMPL::sys_path text(path);
  if (!text.get()) RaiseStat(View(path), ENOENT, statvfs_texts);
  PosixStat(text.get(), out);
}

}  // namespace Velk

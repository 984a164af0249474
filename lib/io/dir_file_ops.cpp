// CDir: removing, copying and moving single files, and the forgiving
// retry that the removal, the move and the backups share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "io/atomic_file.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/file_data.h"
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The chunk of a copy: one buffer of this size per call.
constexpr std::size_t copy_chunk = 262144;

constexpr SysErrorText remove_texts[] = {
    {EBUSY, "file is in use"},
    {ETXTBSY, "file is in use"},
    {ENAMETOOLONG, "pathname is too long"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ELOOP, "a loop exists in symbolic links "},
};

constexpr SysErrorText link_texts[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {ENOENT, "source file does not exist"},
    {EEXIST, "the target has been exist"},
    {EXDEV, "the source and destination are on different file systems"},
    {ENOSPC, "the directory to contain the link cannot be extended"},
    {EROFS, "the requested link requires writing in a directory on a read-only file system"},
    {EMLINK, "the number of links to the source file would exceed"},
    {ENAMETOOLONG, "pathname is too long"},
};

// The kernel copies from the source's position to the target's without a
// trip through this process (sharing the blocks where the file system
// can). It stops at the end it sees or at any refusal or failure (another
// file system, a file kind it cannot copy, a full disk...): the read and
// write loop then goes on from where it stopped, and meets a real fault
// itself, reporting it as it always has.
void KernelCopy(const CSysFile& in, const CSysFile& out) noexcept {
  constexpr std::size_t most = std::size_t{1} << 30;
  const int source = static_cast<int>(in.GetHandle()), target = static_cast<int>(out.GetHandle());
  while (::copy_file_range(source, nullptr, target, nullptr, most, 0) > 0) {
  }
}

// The full form of an exact path: the path the file is opened by.
stringEx FullExact(const stringEx& path) {
  stringEx full = path;
  IMPL::FullPathExact(full);
  return full;
}

// An entry holds the full path: the file, link or other thing an exclusive
// create found there. A folder is no such target: its open's failure is
// the copy's.
bool Taken(const stringEx& full) noexcept {
  const IMPL::sys_path text(full);
  struct stat status;
  return text.get() && ::lstat(text.get(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// What an entry that is no regular file is, for the messages.
const char* KindName(mode_t mode) noexcept {
  return S_ISFIFO(mode)  ? "FIFO"
         : S_ISSOCK(mode) ? "socket"
         : S_ISCHR(mode)  ? "character device"
         : S_ISBLK(mode)  ? "block device"
         : S_ISDIR(mode)  ? "folder"
                          : "special file";
}

// A copy's target that is no regular file: a FIFO would hold the copy
// until a reader comes and then hand that reader the bytes, a device
// takes them somewhere else, a socket takes none. Never opened.
[[noreturn]] void RaiseNotRegular(mode_t mode) {
  CErrorMessage("CDir::DuplicateFile", "the target is no regular file").Detail("kind", KindName(mode)).Throw<dirExp>(15);
}

// Refuses the target found there, when it is something a copy may not
// open: anything but a regular file and a folder (whose open fails as it
// always has).
void RefuseUnlessRegular(const struct stat& status) {
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) RaiseNotRegular(status.st_mode);
}

// Opens the full target path of a copy that may overwrite, never waiting
// and never opening what is no regular file. With `links` followed, a link
// at its name is followed as the shared walk follows one (only by the rule
// on sticky folders others may write); replaced, the link itself goes and
// the copy is made as a new file in its place.
void OpenOverwriting(CSysFile& out, const stringEx& target, mode_t mode, IMPL::TARGET_LINKS links) {
  const IMPL::sys_path text(target);
  struct stat status;
  if (links == IMPL::TARGET_LINKS::replaced) {
    if (text.get() && ::lstat(text.get(), &status) == 0) {
      if (S_ISLNK(status.st_mode)) {
        IMPL::UnlinkEntry(target, target);
        out.OpenPath(target, O_WRONLY, O_CREAT | O_EXCL, 2, static_cast<int>(mode), 0);
        return;
      }
      RefuseUnlessRegular(status);
    }
    // A link put there since is not followed (ELOOP), and a FIFO's open
    // does not wait.
    out.OpenPath(target, O_WRONLY, O_CREAT | O_NOFOLLOW, 2, static_cast<int>(mode), 16);
  } else {
    if (text.get() && ::stat(text.get(), &status) == 0) RefuseUnlessRegular(status);
    IMPL::OpenWalked(out, target, true, O_WRONLY, O_CREAT, 2, static_cast<int>(mode), 16);
  }
  // What came there meanwhile: let go unwritten.
  if (::fstat(static_cast<int>(out.GetHandle()), &status) == 0 && !S_ISREG(status.st_mode)) {
    out.Close();
    RaiseNotRegular(status.st_mode);
  }
}

// The permission bits of the open source: a copy is made with them (less
// the creation mask), never wider.
mode_t SourceMode(const CSysFile& in) noexcept {
  struct stat status {};
  return ::fstat(static_cast<int>(in.GetHandle()), &status) == 0 ? status.st_mode & 0777 : 0600;
}

// An existing target wider than the source's bits is narrowed to them,
// less the creation mask, before a byte of the source reaches it; one no
// wider keeps its mode.
void NarrowTo(const CSysFile& out, mode_t mode) {
  const int descriptor = static_cast<int>(out.GetHandle());
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !(status.st_mode & 0777 & ~mode)) return;
  if (::fchmod(descriptor, status.st_mode & mode & ~IMPL::CreationMask()) == 0) return;
  const int error = errno;
  CErrorMessage("CDir::DuplicateFile", "failed narrow the target's mode to the source's")
      .Detail("target", out.GetPath())
      .SysError(error)
      .Throw<dirExp>(15);
}

// The source's bytes into the target, which ends with exactly them; both
// paths exact. An exclusive copy never follows a link at the target's
// name: false, with nothing written, when an entry holds it. One that may
// overwrite treats a link there as `links` says.
bool CopyBytes(const stringEx& from, const stringEx& to, bool exclusive, bool flush,
               IMPL::TARGET_LINKS links = IMPL::TARGET_LINKS::followed) {
  byteEx buffer;
  buffer.reserve_exact(copy_chunk);
  CSysFile in, out;
  // The source's open never waits (a FIFO without a writer gives nothing).
  in.OpenPath(FullExact(from), O_RDONLY, 0, 1, 0666, 16);
  const mode_t mode = SourceMode(in);
  const stringEx target = FullExact(to);
  if (!exclusive) {
    OpenOverwriting(out, target, mode, links);
  } else {
    try {
      out.OpenPath(target, O_WRONLY, O_CREAT | O_EXCL, 2, static_cast<int>(mode), 0);
    } catch (const vkExp&) {
      if (Taken(target)) return false;
      throw;
    }
  }
  NarrowTo(out, mode);
  KernelCopy(in, out);
  while (const auto count = static_cast<std::size_t>(in.Read(buffer.data(), copy_chunk)))
    IMPL::WriteComplete(out, buffer.data(), count, "CDir::DuplicateFile");
  out.ResizeToCurrentPos();
  if (flush) out.Flush();
  in.Close();
  out.Close();
  return true;
}

[[noreturn]] void RaiseCopy(const vkExp& cause, const stringEx& source, const stringEx& target) {
  CErrorMessage("CDir::DuplicateFile", "error copy file")
      .Detail("source file", source)
      .Detail("destination file", target)
      .LabelWidth(17)
      .Cause(cause)
      .Throw<dirExp>(15);
}

[[noreturn]] void RaiseLink(const stringEx& source, const stringEx& target, int error, bool allow_copy) {
  CErrorMessage("CDir::TransferFile", "error link file to the target path")
      .Detail("from", source)
      .Detail("to", target)
      .Detail("error code", error)
      .Detail("allow copy & delete", allow_copy ? "true" : "false")
      .Detail("error description", CErrorMessage::DescribeError(error, link_texts))
      .Throw<dirExp>(16);
}

[[noreturn]] void RaiseCopyInTransfer(const dirExp& cause) {
  CErrorMessage("CDir::TransferFile", "error copy file to the target").Cause(cause).Throw<dirExp>(16);
}

// The two paths reach one file: one entry, or the source a link to the
// target. Moving would only lose it.
bool OneFile(const stringEx& from, const stringEx& to) {
  IMPL::DIR_IDENTITY source, source_link, target;
  if (!IMPL::GetEntryIdentity(to, target) || !IMPL::GetEntryIdentity(from, source_link)) return false;
  return source_link == target || (IMPL::GetDirIdentity(from, source) && source == target);
}

void UnlinkQuietly(const stringEx& path) noexcept {
  const IMPL::sys_path text(path);
  if (text.get()) IMPL::Uninterrupted([&] { return ::unlink(text.get()); });
}

[[noreturn]] void RaiseSocketNotMoved(const stringEx& source, const stringEx& target) {
  CErrorMessage("CDir::TransferFile", "socket not moved to another file system")
      .Detail("from", source)
      .Detail("to", target)
      .Throw<dirExp>(16);
}

// The copy step of a move to another file system, at the place `to`: a
// regular file's bytes, as an unflushed copy makes them (exclusive: false
// when an entry took the place meanwhile; else a link there is replaced,
// never followed); a FIFO or a device made anew there with its kind,
// numbers and permission bits (less the creation mask), never read (false
// when the place is taken). A socket cannot be moved: its failure, the
// source kept. What the source is, links followed, is what a copy would
// read. A failed copy of bytes leaves nothing at the place when asked
// (`fresh`: a name of the move's own).
bool CopyAcross(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                bool exclusive, bool fresh) {
  const IMPL::sys_path text(from);
  struct stat status;
  const mode_t kind = text.get() && ::stat(text.get(), &status) == 0 ? status.st_mode & S_IFMT : S_IFREG;
  if (kind == S_IFSOCK) RaiseSocketNotMoved(source, target);
  if (kind == S_IFIFO || kind == S_IFCHR || kind == S_IFBLK) {
    const IMPL::sys_path place(to);
    const int error = !place.get() ? ENOENT
                      : IMPL::Uninterrupted([&] {
                          return ::mknod(place.get(), kind | (status.st_mode & 0777), status.st_rdev);
                        }) == 0
                          ? 0
                          : errno;
    if (!error) return true;
    if (error == EEXIST) return false;
    CErrorMessage("CDir::TransferFile", "failed make the special file anew at the target")
        .Detail("from", source)
        .Detail("to", target)
        .Detail("kind", KindName(status.st_mode))
        .SysError(error, {{EPERM, "the caller may not make such a file there"}, {EACCES, "permission denied"}})
        .Throw<dirExp>(16);
  }
  try {
    try {
      return CopyBytes(from, to, exclusive, false, IMPL::TARGET_LINKS::replaced);
    } catch (const vkExp& e) {
      if (fresh) UnlinkQuietly(to);
      RaiseCopy(e, source, target);
    }
  } catch (const dirExp& e) {
    RaiseCopyInTransfer(e);
  }
}

// Replaces the existing target file with the source: the source is linked
// (or copied) beside it and renamed over it, so a failure on the way
// leaves the target as it was.
void ReplaceTarget(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                   bool allow_copy) {
  stringEx fresh;
  for (int error = EEXIST; error == EEXIST;) {
    fresh = IMPL::FreshNameBeside(to);
    error = IMPL::TwoPathCall(from, fresh, ::link);
    if (error == EEXIST || !error) continue;
    if ((error != EXDEV && error != EMLINK) || !allow_copy) RaiseLink(source, target, error, allow_copy);
    // A name taken meanwhile: another is drawn.
    error = CopyAcross(from, fresh, source, target, true, true) ? 0 : EEXIST;
  }
  if (const int error = IMPL::TwoPathCall(fresh, to, ::rename)) {
    UnlinkQuietly(fresh);
    RaiseLink(source, target, error, allow_copy);
  }
}

// Puts the source at the free target path: a link, else (across file
// systems or at the link limit, when allowed) a copy. False when a file
// took the target meanwhile and overwrite is false: nothing was copied.
bool PlaceAtTarget(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                   bool overwrite, bool allow_copy) {
  const int error = IMPL::TwoPathCall(from, to, ::link);
  if (!error) return true;
  if ((error != EXDEV && error != EMLINK) || !allow_copy) RaiseLink(source, target, error, allow_copy);
  if (!overwrite && IMPL::IsFileExact(to)) return false;
  return CopyAcross(from, to, source, target, !overwrite, false);
}

}  // namespace

// --- Shared steps ------------------------------------------------------------------------

namespace IMPL {

stringEx FreshNameBeside(const stringEx& path) {
  static constinit std::atomic<unsigned long> serial{0};
  const std::string_view text(path.data(), path.length());
  const std::size_t slash = text.rfind('/');
  const std::string tag = ".vk-move-" + std::to_string(::getpid()) + "-";
  for (;;) {
    stringEx name(path.data(), slash == std::string_view::npos ? 0 : slash + 1);
    name.append(tag.data(), tag.size());
    const std::string number = std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    name.append(number.data(), number.size());
    DIR_IDENTITY unused;
    if (!GetEntryIdentity(name, unused)) return name;
  }
}

void UnlinkEntry(const stringEx& path, const stringEx& shown) {
  const sys_path text(path);
  if (!text.get() || Uninterrupted([&] { return ::unlink(text.get()); }) == 0) return;
  const int error = errno;
  if (error == ENOENT) return;  // gone meanwhile
  CErrorMessage("CDir::RemoveFile", "failed remove file")
      .Detail("file", shown)
      .SysError(error, remove_texts)
      .Throw<dirExp>(14);
}

void RestoreModeQuietly(const stringEx& dir, int mode) noexcept {
  try {
    SetModeExact(dir, mode, dir);
  } catch (...) {  // the attempt's failure is the one to report
  }
}

void RestoreMode(const stringEx& dir, int mode) {
  try {
    SetModeExact(dir, mode, dir);
  } catch (...) {
    RestoreModeQuietly(dir, mode);
    throw;
  }
}

void RemoveFileExact(const stringEx& path, const stringEx& shown) {
  if (IsFileExact(path)) UnlinkEntry(path, shown);
}

void DeleteFileExact(const stringEx& path) {
  try {
    RemoveFileExact(path, path);
  } catch (...) {
    // Tried again in the file's folder, when there is one.
    const std::string_view text(path.data(), path.length());
    const std::size_t slash = text.rfind('/');
    const stringEx dir = slash == std::string_view::npos ? stringEx::view("./", 2) : stringEx(path.data(), slash + 1);
    if (IsDirExact(dir)) RetryWithOwnerAccess(dir, [&path] { RemoveFileExact(path, path); });
  }
}

bool DuplicateFileExact(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                        bool overwrite, bool flush, TARGET_LINKS links) {
  if (!overwrite && IsFileExact(to)) return false;
  try {
    return CopyBytes(from, to, !overwrite, flush, links);
  } catch (const vkExp& e) {
    RaiseCopy(e, source, target);
  }
}

bool TransferFileExact(const stringEx& from, const stringEx& to, const stringEx& source, const stringEx& target,
                       bool overwrite, bool allow_copy) {
  const bool replacing = IsFileExact(to);
  if (replacing && !overwrite) return false;
  if (OneFile(from, to)) return true;
  // Nothing is touched unless there is a file to move.
  if (!IsFileExact(from)) RaiseLink(source, target, IsDirExact(from) ? EPERM : ENOENT, allow_copy);
  if (replacing)
    ReplaceTarget(from, to, source, target, allow_copy);
  else if (!PlaceAtTarget(from, to, source, target, overwrite, allow_copy))
    return false;  // the source stays: it was not copied
  try {
    RemoveFileExact(from, source);
  } catch (const dirExp& e) {
    CErrorMessage("CDir::TransferFile", "error remove (unlink) the source").Cause(e).Throw<dirExp>(16);
  }
  return true;
}

}  // namespace IMPL

// --- Removing -----------------------------------------------------------------------------

void CDir::RemoveFile(const stringEx& path) { IMPL::RemoveFileExact(NormaliseSeparators(path), path); }

void CDir::DeleteFile(const stringEx& path, bool ignore_errors) {
  try {
    stringEx full = path;
    ConvToFullPath(full);
    IMPL::DeleteFileExact(full);
  } catch (...) {
    if (!ignore_errors) throw;
  }
}

void CDir::DeleteFile(CSysFile& file, bool ignore_errors) {
  try {
    if (!file.IsOpen()) return;
    const stringEx path = file.GetPath();
    file.Close();
    DeleteFile(path, false);
  } catch (...) {
    if (!ignore_errors) throw;
  }
}

// --- Copying and moving ---------------------------------------------------------------------

bool CDir::DuplicateFile(const stringEx& source, const stringEx& target, bool overwrite, bool flush) {
  return IMPL::DuplicateFileExact(NormaliseSeparators(source), NormaliseSeparators(target), source, target, overwrite,
                                  flush);
}

bool CDir::TransferFile(const stringEx& source, const stringEx& target, bool overwrite, bool, bool allow_copy) {
  return IMPL::TransferFileExact(NormaliseSeparators(source), NormaliseSeparators(target), source, target, overwrite,
                                 allow_copy);
}

bool CDir::MoveFile(const stringEx& source, const stringEx& target, bool ignore_errors, bool overwrite,
                    bool reserved, bool allow_copy) {
  try {
    stringEx from = source, to = target;
    ConvToFullPath(from);
    ConvToFullPath(to);
    if (!IsFileExist(from)) return false;
    IMPL::DIR_IDENTITY before{};
    const bool existed = IMPL::GetEntryIdentity(to, before);
    const auto transfer = [&] { return TransferFile(from, to, overwrite, reserved, allow_copy); };
    try {
      return transfer();
    } catch (...) {
      // Only what the failed move itself left at the target goes: never a
      // target it did not replace.
      IMPL::DIR_IDENTITY after;
      if (IMPL::GetEntryIdentity(to, after) && (!existed || !(after == before))) DeleteFile(to, false);
      stringEx dir = from;
      GetPathDir(dir);
      if (!IsDirExist(dir)) return false;
      return IMPL::RetryWithOwnerAccess(dir, transfer);
    }
  } catch (...) {
    if (!ignore_errors) throw;
    return false;
  }
}

stringEx CDir::GetSeparator() { return stringEx::view("/", 1); }

// --- Member forms ------------------------------------------------------------------------------

namespace {

// The joined path; with ignore_errors a failing join leaves it as given.
stringEx JoinedOrGiven(const CDir& dir, const stringEx& path, bool ignore_errors) {
  try {
    return IMPL::JoinedPath(dir, path);
  } catch (...) {
    if (!ignore_errors) throw;
    return path;
  }
}

}  // namespace

bool CDir::IsSubFileExist(const stringEx& name) const noexcept {
  if (name.empty()) return false;
  try {
    stringEx path = path_;
    path.append(NormaliseSeparators(name));
    return IsFileExist(path);
  } catch (...) {
    return false;
  }
}

void CDir::RemoveSubFile(const stringEx& path) const { RemoveFile(IMPL::JoinedPath(*this, path)); }

void CDir::DeleteSubFile(const stringEx& path, bool ignore_errors) const {
  DeleteFile(JoinedOrGiven(*this, path, ignore_errors), ignore_errors);
}

bool CDir::DuplicateSubFile(const stringEx& source, const stringEx& target, bool overwrite, bool flush) const {
  return DuplicateFile(IMPL::JoinedPath(*this, source), IMPL::JoinedPath(*this, target), overwrite, flush);
}

bool CDir::TransferSubFile(const stringEx& source, const stringEx& target, bool overwrite, bool reserved,
                           bool allow_copy) const {
  return TransferFile(IMPL::JoinedPath(*this, source), IMPL::JoinedPath(*this, target), overwrite, reserved,
                      allow_copy);
}

bool CDir::MoveSubFile(const stringEx& source, const stringEx& target, bool ignore_errors, bool overwrite,
                       bool reserved, bool allow_copy) const {
  return MoveFile(JoinedOrGiven(*this, source, ignore_errors), JoinedOrGiven(*this, target, ignore_errors),
                  ignore_errors, overwrite, reserved, allow_copy);
}

}  // namespace Velk

// CDir: hard and symbolic links, forwarding scripts, modes and the working
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/line_break.h"
#include "io/sys_path.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

// Creates hard links, symbolic links and forwarding shell scripts, reads and sets file modes, and
// changes the process's working directory. Apart from SetPwd, the CDir methods normalise the
// separators of the caller's paths before a system call sees them, and keep the caller's own
// spelling for error texts. Failures travel as errno values, 0 meaning success, until a
// CErrorMessage turns them into a dirExp with the text found in the matching table.
// MakeSymbolicLink has two outcomes: a real link, or, when arguments or a work folder must be
// carried along, a script that is written first and then given its execute bits.
const IMPL::lock_unit_modules modules;

// Each row pairs an errno value with the text that SysError is given to explain it; the tables are
// separate because the same errno means something different for each call.
constexpr SysErrorText hard_link_texts[] = {
    {EPERM, "permission denied, or the old path is a directory"},
    {ENOENT, "invalid path name"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "the new path already exists"},
    {EXDEV, "the new path would reside on a different file system"},
    {ENOTDIR, "a component of the prefix of the path is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new path would reside on a read-only file system"},
    {EMLINK, "the max number of links to the old path would exceed"},
    {ENAMETOOLONG, "new path is too long, or nested symbolic link"},
    {ELOOP, "a loop exists during symbolic resolution, or too many levels of target"},
};

constexpr SysErrorText symlink_texts[] = {
    {ENOENT, "invalid shortcut path"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "shortcut file already exists"},
    {ENOTDIR, "a component of the prefix of the shortcut is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new symbolic link would reside on a read-only file system"},
    {ENAMETOOLONG, "shortcut path is too long, or nested symbolic link"},
    {ELOOP, "a loop exists in symbolic links, or too many levels of target"},
};

constexpr SysErrorText set_mode_texts[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {ENOENT, "path does not exists"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {EINVAL, "the value of the attribute argument is invalid"},
    {EROFS, "the named file resides on a read-only file system"},
    {ENAMETOOLONG, "path is too long"},
    {ELOOP, "a loop exists in symbolic links "},
};

constexpr SysErrorText set_pwd_texts[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ENAMETOOLONG, "path is too long"},
    {ELOOP, "a loop exists in symbolic links "},
};

// Appends text for the inside of a double-quoted shell word: a backslash
// before each '"', '$', '`' and '\', the characters the shell still
// interprets there, so that the word is taken literally.
void AppendQuoted(stringEx& script, const stringEx& text) {
  // The surrounding quotes keep blanks from splitting the word: the path a $b is written as "a
  // \$b" and reaches the command as one argument.
  script.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') script.push_back('\\');
    script.push_back(c);
  }
  script.push_back('"');
}

// The forwarding script's text.
stringEx ScriptText(const stringEx& target, const stringEx& arguments, const stringEx& description,
                    const stringEx& work_folder) {
  // The same line break splits the description and ends the script's lines.
  const stringEx line_break = GetLineBreak();
  stringEx script;
  // An estimate only: the backslashes added by quoting and the "# " before each further
  // description line are not counted.
  script.reserve(target.length() + arguments.length() + description.length() + work_folder.length() + 64);
  script.append("#!/bin/sh", 9).append(line_break);
  range_vector pieces;
  description.split(pieces, line_break);
  // With no pieces, one empty range still yields a single bare comment line.
  if (pieces.empty()) pieces.push_back({0, 0});
  // Every description line needs its own "# ", or the shell would run the second and later ones as
  // commands.
  for (const range_pair& piece : pieces)
    script.append("# ", 2).append(description.data() + piece.first, piece.second).append(line_break);
  // The cd stands before the target's line, so a relative target path is resolved from the work
  // folder.
  if (!work_folder.empty()) {
    stringEx folder = CDir::NormaliseSeparators(work_folder);
    // cd takes a leading '-' for an option ("-" alone for the previous
    // folder): such a relative folder is written from "./".
    if (folder.front() == '-') folder.insert(0, "./", 2);
    script.append("cd ", 3);
    AppendQuoted(script, folder);
    script.append(line_break);
  }
  AppendQuoted(script, target);
  script.push_back(' ');
  // The arguments go in unquoted, so the shell splits and expands them as typed, while "$@" hands
  // on the script's own arguments one by one. Target /bin/ls with arguments -l gives: "/bin/ls" -l
  // "$@". As this is the last command, its exit status becomes the script's.
  script.append(arguments).append(" \"$@\"", 5).append(line_break);
  return script;
}

// The view is built with an explicit length; one built from the pointer alone would end at the
// very byte searched for.
bool HoldsZero(const stringEx& text) noexcept {
  return std::string_view(text.data(), text.length()).find('\0') != std::string_view::npos;
}

[[noreturn]] void RaiseSymlink(int error, const stringEx& shown_text, const stringEx& shown_link) {
  CErrorMessage("CDir::MakeSymbolicLink", "failed create symbolic link")
      .Detail("old path", shown_text)
      .Detail("new path", shown_link)
      .SysError("error number", error, symlink_texts)
      .Throw<dirExp>(23);
}

}  // namespace

// The process's file-creation mask, read without changing it: setting and
// resetting it would race with other threads creating files. 022 when the
// system does not tell it.
mode_t IMPL::CreationMask() {
  constexpr mode_t fallback = 022;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  char text[4096];
  std::size_t size = 0;
  // Reads until end of file or a full buffer; the size test comes first, so read is not asked for
  // 0 bytes. An interrupted read is repeated, and any other error leaves what has arrived so far
  // to be parsed.
  for (ssize_t n; size < sizeof text && (n = ::read(fd, text + size, sizeof text - size)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view status(text, size);
  // The leading line feed ties the match to the start of a line.
  const std::size_t line = status.find("\nUmask:");
  if (line == std::string_view::npos) return fallback;
  // 7 is the length of "\nUmask:", line feed included.
  std::size_t at = line + 7;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  // The digits are octal: "0022" runs through 0, 0, 2 and 18, which is 022. The flag tells a real
  // mask of 0 from a line without a number, which gets the fallback.
  mode_t mask = 0;
  bool digits = false;
  for (; at < status.size() && status[at] >= '0' && status[at] <= '7'; ++at, digits = true)
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[at] - '0'));
  return digits ? (mask & 0777) : fallback;
}

namespace IMPL {

// The text is what the link will contain, and symlink does not require it to name an existing
// file.
void PosixSymlink(const stringEx& text, const stringEx& link, const stringEx& shown_text,
                  const stringEx& shown_link) {
  if (const int error = IMPL::TwoPathCall(text, link, ::symlink)) RaiseSymlink(error, shown_text, shown_link);
}

}  // namespace IMPL

// The new path comes first here but second in link(), hence the swapped order in the call.
void CDir::MakeHardLink(const stringEx& link_path, const stringEx& existing_path) {
  if (link_path.empty()) ThrowFixed<dirExp>(24, "CDir::MakeHardLink - nothing to make");
  const int error = IMPL::TwoPathCall(NormaliseSeparators(existing_path), NormaliseSeparators(link_path), ::link);
  if (!error) return;
  CErrorMessage("CDir::MakeHardLink", "failed create hard link")
      .Detail("old path", existing_path)
      .Detail("new path", link_path)
      .SysError("error number", error, hard_link_texts)
      .Throw<dirExp>(24);
}

void CDir::MakeSymbolicLink(const stringEx& link_path, const stringEx& target_path, const stringEx& arguments,
                            const stringEx& description, const stringEx& work_folder) {
  if (link_path.empty()) ThrowFixed<dirExp>(23, "CDir::MakeSymbolicLink - nothing to make");
  const stringEx link = NormaliseSeparators(link_path);
  const stringEx target = NormaliseSeparators(target_path);
  // A symbolic link has no room for arguments or a work folder, so either one calls for a script;
  // a description alone does not, and is then dropped.
  if (arguments.empty() && work_folder.empty()) {
    IMPL::PosixSymlink(target, link, target_path, link_path);
    return;
  }
  // A 0 byte in a quoted path would be dropped or cut by the shell, which
  // would then run another file: such a path is missing, as for symlink.
  if (HoldsZero(target) || HoldsZero(work_folder)) RaiseSymlink(ENOENT, target_path, link_path);
  try {
    WriteFile(link, ScriptText(target, arguments, description, work_folder), false, false);
    // chmod does not apply the creation mask by itself, so it is taken off here: a mask of 022
    // gives 0755. The file must already exist at this point.
    SetAttributes(link, static_cast<int>(0777 & ~IMPL::CreationMask()));
  } catch (const dirExp& e) {
    CErrorMessage("CDir::MakeSymbolicLink", "failed create shell script")
        .Detail("old path", target_path)
        .Detail("new path", link_path)
        .Detail("arguments", arguments)
        .Detail("work folder", work_folder)
        .LabelWidth(12)
        .Cause(e)
        .Throw<dirExp>(23);
  }
}

// Returns the whole st_mode, file type bits included: a regular file with mode 0644 gives 0100644.
// A failed stat is rethrown as code 4 with the first error as its cause.
std::uint32_t IMPL::ModeExact(const stringEx& path) {
  struct stat status;
  try {
    PosixStat(path, status);
  } catch (const dirExp& e) {
    CErrorMessage("CDir::GetAttributes", "failed getting path attributes").Cause(e).Throw<dirExp>(4);
  }
  return status.st_mode;
}

void IMPL::SetModeExact(const stringEx& path, int mode, const stringEx& shown) {
  const IMPL::sys_path text(path);
  // This value stands when sys_path yields no usable text, so such a path is reported as missing
  // without a system call.
  int error = ENOENT;
  if (text.get()) {
    error = IMPL::Uninterrupted([&] { return ::chmod(text.get(), static_cast<mode_t>(mode)); }) == 0 ? 0 : errno;
  }
  if (!error) return;
  CErrorMessage("CDir::SetAttributes", "failed set path attributes")
      .Detail("path", shown)
      .SysError(error, set_mode_texts)
      .Throw<dirExp>(5);
}

std::uint32_t CDir::GetAttributes(const stringEx& path) { return IMPL::ModeExact(NormaliseSeparators(path)); }

void CDir::SetAttributes(const stringEx& path, int mode) { IMPL::SetModeExact(NormaliseSeparators(path), mode, path); }

std::uint32_t CDir::GetSubAttributes(const stringEx& path) const { return GetAttributes(IMPL::JoinedPath(*this, path)); }

// The joined path is what SetAttributes receives, so an error names that and not the relative path
// given here.
void CDir::SetSubAttributes(const stringEx& path, int mode) const { SetAttributes(IMPL::JoinedPath(*this, path), mode); }

// The working directory belongs to the process: a change alters how relative paths resolve in all
// its threads.
void CDir::SetPwd(const stringEx& path) {
  const IMPL::sys_path text(path);
  int error = ENOENT;
  if (text.get()) error = ::chdir(text.get()) == 0 ? 0 : errno;
  if (!error) return;
  CErrorMessage("CDir::SetPwd", "failed set current working dir")
      .Detail("dir to set", path)
      .SysError(error, set_pwd_texts)
      .Throw<dirExp>(13);
}

}  // namespace Velk

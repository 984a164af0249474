// CDir: backups of files, their pruning and their restoring.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/sys_path.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/time.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The stamp: "YYYYMMDD_hhmmss".
constexpr std::size_t stamp_length = 15;

std::string_view View(const stringEx& text) noexcept { return {text.data(), text.length()}; }

// A length for "%.*s": c_str() of a borrowed view need not be terminated.
int Length(const stringEx& text) noexcept { return static_cast<int>(text.length()); }

// Digits as a number; -1 when any is no digit.
int Number(std::string_view digits) noexcept {
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "YYYYMMDD_hhmmss" that names a time of the calendar: month 13 or
// February 30 is no time, and no backup.
bool IsStamp(std::string_view stamp) {
  if (stamp.size() != stamp_length || stamp[8] != '_') return false;
  const int year = Number(stamp.substr(0, 4)), month = Number(stamp.substr(4, 2)), day = Number(stamp.substr(6, 2));
  const int hour = Number(stamp.substr(9, 2)), minute = Number(stamp.substr(11, 2));
  const int second = Number(stamp.substr(13, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return false;
  return day <= CTime::GetNumOfDays(month, year);
}

// The name is exactly base + "@" + stamp + "." + extension.
bool IsBackupName(std::string_view name, std::string_view base, std::string_view extension) {
  if (name.size() != base.size() + 1 + stamp_length + 1 + extension.size()) return false;
  if (!name.starts_with(base) || !name.ends_with(extension)) return false;
  const std::string_view middle = name.substr(base.size(), stamp_length + 2);
  return middle.front() == '@' && middle.back() == '.' && IsStamp(middle.substr(1, stamp_length));
}

// The base name and extension of a file, and who may own its backups:
// the caller, and the file's owner (whose content a backup holds anyway)
// while the file is there. An entry another user put in a shared backup
// folder is none of the file's.
struct backup_names {
  explicit backup_names(const stringEx& file) : base(file), extension(file) {
    CDir::GetPathBaseName(base);
    CDir::GetPathExtension(extension);
    file_owner = ::geteuid();
    try {
      stringEx full = file;
      CDir::ConvToFullPath(full);
      const IMPL::sys_path text(full);
      struct stat status;
      if (text.get() && ::stat(text.get(), &status) == 0) file_owner = status.st_uid;
    } catch (const dirExp&) {  // no path: the caller's alone
    }
  }
  bool MayOwn(uid_t owner) const noexcept { return owner == ::geteuid() || owner == file_owner; }
  stringEx base, extension;
  uid_t file_owner;
};

// What an entry is, for a failure that names it: "a link of uid 65534".
std::string EntryKind(const struct stat& status) {
  const char* kind = S_ISLNK(status.st_mode)   ? "a link"
                     : S_ISDIR(status.st_mode) ? "a folder"
                     : S_ISREG(status.st_mode) ? "a file"
                                               : "a special file";
  std::string text = std::string(kind) + " of uid " + std::to_string(status.st_uid);
  if (S_ISREG(status.st_mode) && status.st_nlink != 1) text += " with " + std::to_string(status.st_nlink) + " names";
  return text;
}

// The copy found the backup's name taken. A backup of the file made in
// the same second (a plain file of an owner it may have, one name) is that
// second's backup, and nothing is copied; anything else there (another
// user's link or file, a folder, a hard link to some other file) leaves
// the file without a backup: that fails, the entry named.
void KeepThisSecondsBackup(const stringEx& file, const stringEx& made, const backup_names& names) {
  struct stat status;
  const IMPL::sys_path entry(made);
  const bool seen = entry.get() && ::lstat(entry.get(), &status) == 0;
  if (seen && S_ISREG(status.st_mode) && status.st_nlink == 1 && names.MayOwn(status.st_uid)) return;
  CErrorMessage("CDir::BackupFile", "failed make the backup: its name is taken")
      .Detail("file", file)
      .Detail("backup", made)
      .Detail("entry", seen ? EntryKind(status) : std::string("gone since"))
      .Throw<dirExp>(15);
}

// A backup as listed, and the stamp in its name.
struct backup {
  stringEx path;
  std::string stamp;
};

// The backups of the file directly in the directory, newest first by the
// time their names give. A link is none (it would put a file of its
// maker's choosing in the file's place), nor is anything but a plain file
// of an owner named above.
std::vector<backup> Backups(const CDir& dir, const backup_names& names) {
  std::vector<stringEx> files;
  dir.GetAllFiles(files, stringEx(), false, true, false);
  std::vector<backup> found;
  for (const stringEx& path : files) {
    const std::string_view text = View(path);
    const std::string_view name = text.substr(text.rfind('/') + 1);
    if (!IsBackupName(name, View(names.base), View(names.extension))) continue;
    struct stat status;
    const IMPL::sys_path entry(path);
    if (!entry.get() || ::lstat(entry.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !names.MayOwn(status.st_uid))
      continue;
    found.push_back({path, std::string(name.substr(names.base.length() + 1, stamp_length))});
  }
  std::sort(found.begin(), found.end(), [](const backup& a, const backup& b) { return b.stamp < a.stamp; });
  return found;
}

}  // namespace

void CDir::GetPathBaseName(stringEx& path) {
  GetPathFilename(path);
  const std::size_t dot = View(path).rfind('.');
  if (dot != std::string_view::npos) path.set_length_terminated(dot);
}

void CDir::GetPathExtension(stringEx& path) {
  GetPathFilename(path);
  const std::size_t dot = View(path).rfind('.');
  if (dot == std::string_view::npos)
    path = stringEx();
  else
    path.erase(0, dot + 1);
}

void CDir::BackupFile(const stringEx& file, std::uint32_t keep, int mode) const {
  const backup_names names(file);
  stringEx made;
  if (keep != 0) {
    made = names.base;
    made.push_back('@');
    GetSysTime().Format(made, stringEx::view("%Y%M%d_%H%T%S"), LocalZoneMark);
    made.push_back('.');
    made.append(names.extension);
    JoinPath(made);
    if (mode < 2) {
      // Made only where the name is free, by an exclusive create: a link
      // planted there is never followed.
      if (!DuplicateFile(file, made, false, mode == 1)) KeepThisSecondsBackup(file, made, names);
    } else {
      MoveFile(file, made, false, true, false, mode == 3);
    }
  }
  std::vector<backup> backups = Backups(*this, names);
  // The one just made counts first, whatever another name's time: a
  // clock set back, or a name from another zone, never has it removed.
  const auto fresh = std::find_if(backups.begin(), backups.end(),
                                  [&made](const backup& entry) { return View(entry.path) == View(made); });
  if (fresh != backups.end()) std::rotate(backups.begin(), fresh, fresh + 1);
  // The oldest first, down to the newest `keep`.
  for (std::size_t i = backups.size(); i > keep; --i) {
    try {
      IMPL::DeleteFileExact(backups[i - 1].path);
    } catch (const dirExp& e) {
      IMPL::SeamLogF(LogLevelDebug, "util.dir.backup", "failed remove backup file\n@ %.*s", Length(e.message),
                     e.message.c_str());
    }
  }
}

bool CDir::RestoreBackup(const stringEx& file) const {
  const stringEx target = NormaliseSeparators(file);
  for (const backup& found : Backups(*this, backup_names(file))) {
    const stringEx& backup = found.path;
    try {
      // The file is replaced only once the backup is in place.
      if (IMPL::TransferFileExact(backup, target, backup, file, true, true)) return true;
    } catch (const dirExp& e) {
      IMPL::SeamLogF(LogLevelDebug, "util.dir.restore",
                     "failed restore the backup file\n  from = %.*s\n  to   = %.*s\n@ %.*s", Length(backup),
                     backup.c_str(), Length(file), file.c_str(), Length(e.message), e.message.c_str());
    }
  }
  return false;
}

}  // namespace Velk

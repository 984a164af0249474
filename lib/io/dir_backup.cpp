// CDir: backups of files, their pruning and their restoring.
#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The stamp: "YYYYMMDD_hhmmss".
constexpr std::size_t stamp_length = 15;

std::string_view View(const stringEx& text) noexcept { return {text.data(), text.length()}; }

// A length for "%.*s": c_str() of a borrowed view need not be terminated.
int Length(const stringEx& text) noexcept { return static_cast<int>(text.length()); }

bool Digits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name is exactly base + "@" + stamp + "." + extension.
bool IsBackupName(std::string_view name, std::string_view base, std::string_view extension) noexcept {
  if (name.size() != base.size() + 1 + stamp_length + 1 + extension.size()) return false;
  if (!name.starts_with(base) || !name.ends_with(extension)) return false;
  const std::string_view middle = name.substr(base.size(), stamp_length + 2);
  return middle.front() == '@' && middle[9] == '_' && middle.back() == '.' && Digits(middle.substr(1, 8)) &&
         Digits(middle.substr(10, 6));
}

// The base name and extension of a file.
struct backup_names {
  explicit backup_names(const stringEx& file) : base(file), extension(file) {
    CDir::GetPathBaseName(base);
    CDir::GetPathExtension(extension);
  }
  stringEx base, extension;
};

// The backups of the file directly in the directory, newest first, as the
// listing names them.
std::vector<stringEx> Backups(const CDir& dir, const backup_names& names) {
  std::vector<stringEx> files;
  dir.GetAllFiles(files, stringEx(), false, true, false);
  std::erase_if(files, [&names](const stringEx& path) {
    const std::string_view text = View(path);
    return !IsBackupName(text.substr(text.rfind('/') + 1), View(names.base), View(names.extension));
  });
  std::sort(files.begin(), files.end(), [](const stringEx& a, const stringEx& b) { return View(b) < View(a); });
  return files;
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
  if (keep != 0) {
    stringEx backup = names.base;
    backup.push_back('@');
    GetSysTime().Format(backup, stringEx::view("%Y%M%d_%H%T%S"), LocalZoneMark);
    backup.push_back('.');
    backup.append(names.extension);
    JoinPath(backup);
    if (mode < 2) {
      if (!IsFileExist(backup)) DuplicateFile(file, backup, true, mode == 1);
    } else {
      MoveFile(file, backup, false, true, false, mode == 3);
    }
  }
  const std::vector<stringEx> backups = Backups(*this, names);
  // The oldest first, down to the newest `keep`.
  for (std::size_t i = backups.size(); i > keep; --i) {
    try {
      IMPL::DeleteFileExact(backups[i - 1]);
    } catch (const dirExp& e) {
      IMPL::SeamLogF(LogLevelDebug, "util.dir.backup", "failed remove backup file\n@ %.*s", Length(e.message),
                     e.message.c_str());
    }
  }
}

bool CDir::RestoreBackup(const stringEx& file) const {
  const stringEx target = NormaliseSeparators(file);
  for (const stringEx& backup : Backups(*this, backup_names(file))) {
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

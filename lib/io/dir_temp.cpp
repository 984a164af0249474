// CDir: temporary files and directories.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "env/environment.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/dir_temp_sources.h"
#include "io/env_path.h"
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "string/error_message.h"
#include "string/int_text.h"
#include "string/unit_modules.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Bits another user cannot foresee, so that nobody can take the names
// first. Where the kernel's pool is not ready yet (early at boot) the
// clocks stand in: the exclusive creation keeps the names safe anyway.
std::uint64_t RandomBits() noexcept {
  std::uint64_t bits;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  return static_cast<std::uint64_t>(GetSysTime()) ^ (static_cast<std::uint64_t>(GetCoarseTickMs()) << 32);
}

constexpr IMPL::TEMP_NAME_SOURCES system_sources = {&RandomBits, {"/tmp/", "/var/tmp/", "/usr/tmp/", "./tmp/"}};

// The first mask of the hex digits: the low 24 bits drawn.
constexpr std::uint64_t first_mask = 0xFFFFFF;

// Draws names in `base` (ending with "/") until one is created, 0600 as
// mkstemp makes it: in a shared folder no other user reads it. Failures
// name the operation and show the base under `label`.
stringEx MakeTempFile(const stringEx& base, int attempts, const char* operation, const char* label) {
  const auto raise = [&](const vkExp* cause) {
    CErrorMessage message(operation, "error generate unique temp file name");
    message.Detail(label, base);
    if (cause)
      message.Cause(*cause);
    else
      message.Detail("error", "too many retry time");
    message.Throw<dirExp>(6);
  };
  std::uint64_t mask = first_mask;
  for (int attempt = 0;;) {
    const std::int64_t digits =
        static_cast<std::int64_t>(IMPL::temp_name_sources.random() & mask);
    stringEx name;
    name.reserve(base.length() + 24);
    name.append(base).append("vk", 2).append(IntToStr(digits, 16)).append(".tmp", 4);
    CSysFile file;
    try {
      file.Open(name, O_RDWR, O_CREAT | O_EXCL, 2, 0600, 0);
    } catch (const vkExp& e) {
      // Only a name that is taken is drawn again, whatever takes it (a
      // file, a folder, a link that leads nowhere); anything else is the
      // cause.
      IMPL::DIR_IDENTITY taken;
      if (!IMPL::GetEntryIdentity(name, taken)) raise(&e);
      if (++attempt >= attempts) raise(nullptr);
      mask <<= 1;
      if (!mask) mask = first_mask;
      continue;
    }
    file.Close();
    return name;
  }
}

}  // namespace

namespace IMPL {
constinit const TEMP_NAME_SOURCES system_temp_name_sources = system_sources;
constinit TEMP_NAME_SOURCES temp_name_sources = system_sources;
}  // namespace IMPL

stringEx CDir::GetSysTempDir() {
  stringEx dir = GetEnv(stringEx::view("TMPDIR"));
  if (!dir.empty()) return dir;
  const auto& candidates = IMPL::temp_name_sources.candidates;
  for (std::size_t i = 0; i + 1 < std::size(candidates); ++i) {
    const stringEx candidate = stringEx::view(candidates[i]);
    if (IsDirExist(candidate)) return candidate;
  }
  return stringEx::view(candidates[std::size(candidates) - 1]);
}

stringEx CDir::GenTempFileName() const {
  if (path_.empty() || !IsDirExist(path_)) {
    CErrorMessage("CDir::GenTempFileName", "invalid obj, or the base dir has been removed")
        .Detail("base dir", path_)
        .Throw<dirExp>(1);
  }
  return MakeTempFile(path_, 1000, "CDir::GenTempFileName", "base dir");
}

stringEx CDir::GenTempFileNameInSysTempDir() {
  stringEx dir = GetSysTempDir();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return MakeTempFile(dir, 10000, "CDir::GenTempFileNameInSysTempDir", "temp dir");
}

// The folder is 0700, as mkdtemp makes it: private in a shared folder.
CDir CDir::GenTempSubDir() const {
  const auto t = static_cast<std::uint32_t>(IMPL::temp_name_sources.random());
  for (std::uint32_t n = ((t << 16) | 0xDEADu) ^ t;; ++n) {
    stringEx name = path_;
    name.append_uint(n, 36);
    const IMPL::sys_path text(name);
    const int error =
        !text.get() ? ENOENT : IMPL::Uninterrupted([&] { return ::mkdir(text.get(), 0700); }) == 0 ? 0 : errno;
    if (error == EEXIST) continue;
    if (error) {
      CErrorMessage("CDir::GenTempSubDir", "failed making directory")
          .Detail("dir to create", name)
          .SysError(error, IMPL::make_dir_texts)
          .Throw<dirExp>(8);
    }
    CDir made;
    made.Open(name);
    return made;
  }
}

namespace {

// A folder that lets nobody but its owner add, remove or rename names in it.
constexpr mode_t others_write = S_IWGRP | S_IWOTH;

// The refusal of a level of a temporary sub-folder: logged (the callers
// that make temporary names answer only "none") and thrown, naming the
// folder, why, and its owner and mode where it was seen.
[[noreturn]] void RaiseNotOwn(const stringEx& level, const char* why, const struct stat* status, int error = 0) {
  CErrorMessage message("CDir::OpenSubDir", "refused a temporary sub-folder");
  message.Detail("folder", level).Detail("reason", why);
  if (status) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status->st_mode & 07777));
    message.Detail("owner", static_cast<std::uint64_t>(status->st_uid)).Detail("mode", mode);
  }
  message.Detail("caller", static_cast<std::uint64_t>(::geteuid()));
  if (error) message.SysError(error);
  const stringEx text = message.Text();
  IMPL::SeamLogF(LogLevelWarning, "util.dir.temp", "%.*s", static_cast<int>(text.length()), text.data());
  message.Throw<dirExp>(IMPL::temp_sub_dir_code);
}

}  // namespace

void IMPL::OpenOwnTempSubDir(CDir& temp, const stringEx& subdir) {
  const stringEx names = CDir::NormaliseSeparators(subdir);
  const std::string_view rest(names.data(), names.length());
  // Each level is opened from the one before without following a link,
  // and held while it is looked at: what is looked at is what is used.
  stringEx level = temp.GetPath();
  const IMPL::sys_path top(level);
  int folder = top.get() ? IMPL::Uninterrupted([&] { return ::open(top.get(), O_PATH | O_DIRECTORY | O_CLOEXEC); })
                         : (errno = ENOENT, -1);
  if (folder < 0) RaiseNotOwn(level, "cannot be opened", nullptr, errno);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = std::min(rest.find('/', at), rest.size());
    const std::string name(rest.substr(at, end - at));
    at = end + 1;
    if (name.empty() || name == ".") continue;
    level.append(name.data(), name.size()).push_back('/');
    // Missing: made for the caller alone to write in.
    const int made = IMPL::Uninterrupted([&] { return ::mkdirat(folder, name.c_str(), 0755); }) == 0 ? 0 : errno;
    const int next = IMPL::Uninterrupted(
        [&] { return ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    // Where nothing is there, the making's failure is the cause.
    const int error = next < 0 && errno == ENOENT && made != 0 && made != EEXIST ? made : errno;
    struct stat status;
    const bool seen = ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    IMPL::CloseQuietly(folder);
    folder = next;
    if (next < 0) {
      if (seen && S_ISLNK(status.st_mode)) RaiseNotOwn(level, "a link", &status);
      if (seen && !S_ISDIR(status.st_mode)) RaiseNotOwn(level, "not a folder", &status);
      RaiseNotOwn(level, "cannot be opened", nullptr, error);
    }
    if (::fstat(next, &status) != 0) {
      const int failed = errno;
      IMPL::CloseQuietly(next);
      RaiseNotOwn(level, "cannot be looked at", nullptr, failed);
    }
    const char* refusal = status.st_uid != ::geteuid()      ? "another user's"
                          : (status.st_mode & others_write) ? "others may write in it"
                                                            : nullptr;
    if (refusal) {
      IMPL::CloseQuietly(next);
      RaiseNotOwn(level, refusal, &status);
    }
  }
  IMPL::CloseQuietly(folder);
  temp.OpenSubDir(subdir, false);
}

CDir CDir::GenTempSubDirInSysTempDir() {
  CDir temp;
  temp.Open(GetSysTempDir(), true);
  return temp.GenTempSubDir();
}

}  // namespace Velk

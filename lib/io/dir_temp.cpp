// CDir: temporary files and directories.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "env/environment.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/dir_temp_sources.h"
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/int_text.h"
#include "string/unit_modules.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

std::int64_t SysTimeNow() noexcept { return GetSysTime(); }
std::int64_t CoarseTickNow() noexcept { return GetCoarseTickMs(); }

constexpr IMPL::TEMP_NAME_SOURCES system_sources = {&SysTimeNow, &CoarseTickNow,
                                                    {"/tmp/", "/var/tmp/", "/usr/tmp/", "./tmp/"}};

// The first mask of the hex digits: the low 24 bits of the time.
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
        static_cast<std::int64_t>(static_cast<std::uint64_t>(IMPL::temp_name_sources.sys_time()) & mask);
    stringEx name;
    name.reserve(base.length() + 24);
    name.append(base).append("vk", 2).append(IntToStr(digits, 16)).append(".tmp", 4);
    CSysFile file;
    try {
      file.Open(name, O_RDWR, O_CREAT | O_EXCL, 2, 0600, 0);
    } catch (const vkExp& e) {
      // Only a name that is taken is drawn again; anything else is the cause.
      if (!CDir::IsFileExist(name)) raise(&e);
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
  const auto t = static_cast<std::uint32_t>(IMPL::temp_name_sources.coarse_tick_ms());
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

CDir CDir::GenTempSubDirInSysTempDir() {
  CDir temp;
  temp.Open(GetSysTempDir(), true);
  return temp.GenTempSubDir();
}

}  // namespace Velk

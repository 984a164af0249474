// The OS-information record, its name tables and the width queries (see
// os_info.h).
#include "os/os_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "os/cpu_count.h"
#include "os/system_file.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr const char* unknown = "<Unknown>";

// /proc/uptime is one line of two numbers; what follows its first 512
// bytes is not looked at.
constexpr std::size_t uptime_size_limit = 512;

constexpr std::uint32_t unix_like = 4;
constexpr std::uint32_t unknown_product = 1;

// How the kernel's system name names the product, first match wins; all
// tests ignore ASCII case.
enum class name_test : unsigned char { starts_with, contains, ends_with };

struct product_row {
  name_test test;
  const char* text;
  std::uint32_t code;
};

constexpr product_row product_rows[] = {
    {name_test::starts_with, "Linux", 0x20000001},     {name_test::starts_with, "FreeBSD", 0x20000002},
    {name_test::starts_with, "NetBSD", 0x20000008},    {name_test::starts_with, "OpenBSD", 0x20000004},
    {name_test::starts_with, "DragonFly", 0x20020000}, {name_test::starts_with, "Darwin", 0x20000010},
    {name_test::starts_with, "KYLIN", 0x20000020},     {name_test::starts_with, "SunOS", 0x20000040},
    {name_test::contains, "Solaris", 0x20000040},      {name_test::starts_with, "HP-UX", 0x20000200},
    {name_test::ends_with, "VMS", 0x20001000},         {name_test::starts_with, "AIX", 0x20000800},
    {name_test::starts_with, "IRIX", 0x20000400},      {name_test::starts_with, "SCO", 0x20000080},
    {name_test::starts_with, "UnixWare", 0x20000080},  {name_test::starts_with, "BeOS", 0x20000100},
    {name_test::starts_with, "MINIX", 0x20008000},     {name_test::starts_with, "QNX", 0x20004000},
    {name_test::starts_with, "INTEGRITY", 0x20040000}, {name_test::starts_with, "Lynx", 0x20080000},
    {name_test::starts_with, "eCos", 0x20010000},      {name_test::ends_with, "Hurd", 0x20002000},
    {name_test::starts_with, "CYGWIN", 0x20100000},    {name_test::starts_with, "Interix", 0x20200000},
};

std::uint32_t ProductOf(const stringEx& name) noexcept {
  for (const product_row& row : product_rows) {
    const stringEx text = stringEx::view(row.text);
    const bool match = row.test == name_test::starts_with ? name.starts_with_no_case(text)
                       : row.test == name_test::contains  ? name.find_no_case(text) != npos
                                                          : name.ends_with_no_case(text);
    if (match) return row.code;
  }
  return unknown_product;
}

// Field n of the text cut at '.', read as an unsigned decimal from its
// start (after whitespace): 0 when it is missing or does not start with a
// digit; a sign is no digit either.
std::uint32_t NumberField(const stringEx& text, int n) noexcept {
  const stringEx field = text.field_view(stringEx::view("."), n);
  const stringEx digits = field.trim_left_view();
  if (digits.empty() || !stringEx::is_digit(digits[0])) return 0;
  return static_cast<std::uint32_t>(digits.to_uint());
}

// The record's storage: no compiler-registered destructor; the exit
// routine releases the one thing it owns, the version text.
constinit IMPL::unit_global<OS_INFO> os_info;

void ReleaseServicePackText() noexcept { stringEx().swap(os_info.get().service_pack_text); }

}  // namespace

void IMPL::FillOsInfoFromUname(OS_INFO& info, const char* system_name, const char* release,
                               const char* version) noexcept {
  info.os_type = unix_like;
  const stringEx name = stringEx::view(system_name);
  const stringEx trimmed_right = name.trim_right_view();
  info.os_product = ProductOf(trimmed_right.trim_left_view());
  info.product_type = 0;
  const stringEx release_text = stringEx::view(release);
  info.release_major = NumberField(release_text, 0);
  info.release_minor = NumberField(release_text, 1);
  info.release_build = NumberField(release_text, 2);
  const stringEx version_text = stringEx::view(version);
  info.service_pack_major = NumberField(version_text, 0);
  info.service_pack_minor = NumberField(version_text, 1);
  try {
    info.service_pack_text.assign(version_text.data(), version_text.length());
  } catch (...) {  // out of memory: the record goes on without the text
    stringEx().swap(info.service_pack_text);
  }
}

void FillOsInfo(OS_INFO& info) noexcept {
  stringEx().swap(info.service_pack_text);
  utsname system;
  std::memset(&system, 0, sizeof system);
  uname(&system);  // a failure leaves the zeroed texts: product 1, zero numbers
  IMPL::FillOsInfoFromUname(info, system.sysname, system.release, system.version);
  const long page_size = sysconf(_SC_PAGESIZE);
  info.page_size = page_size == -1 ? 4096 : static_cast<std::uint64_t>(page_size);
  info.multi_processor = GetCpuCount() > 1;
}

const OS_INFO& GetOsInfo() noexcept {
  static const OS_INFO& record = []() noexcept -> const OS_INFO& {
    const int saved_errno = errno;  // start-up callers see no trace of the filling
    OS_INFO& built = os_info.build();
    FillOsInfo(built);
    errno = saved_errno;
    IMPL::RegisterExitRelease<'O', &ReleaseServicePackText>();
    return built;
  }();
  return record;
}

// --- Up-time ------------------------------------------------------------------------

CTimeSpan IMPL::ReadSysUptime(const char* path) noexcept {
  try {
    // Seconds since boot with a fraction, before the first blank.
    stringEx text;
    if (IMPL::ReadSystemFile(text, path, uptime_size_limit, IMPL::past_limit::keep_first)) {
      const double milliseconds = text.to_double(0, text.find(' ')) * 1000.0;
      // Beyond the 64-bit range (or no number at all) is no up-time either.
      if (std::fabs(milliseconds) < 9.2e15) return static_cast<std::int64_t>(milliseconds) * 1000;
    }
  } catch (...) {
  }
  return GetCoarseTickMs() * 1000;
}

CTimeSpan GetSysUptime() noexcept { return IMPL::ReadSysUptime("/proc/uptime"); }

// --- Names --------------------------------------------------------------------------

const char* GetOsTypeName(std::uint32_t code) noexcept {
  // Indexed by code - 1; the codes are single bits.
  static constexpr const char* names[32] = {
      "MS DOS", "MS Windows", unknown, "UNIX like (POSIX)", unknown, unknown, unknown, "IBM OS/2",
      unknown,  unknown,      unknown, unknown,             unknown, unknown, unknown, "Apple Mac OS 9 or earlier",
      unknown,  unknown,      unknown, unknown,             unknown, unknown, unknown, unknown,
      unknown,  unknown,      unknown, unknown,             unknown, unknown, unknown, "Plan 9 from Bell Labs",
  };
  return code >= 1 && code <= 32 ? names[code - 1] : unknown;
}

const char* GetOsProductName(std::uint32_t code) noexcept {
  struct named {
    std::uint32_t code;
    const char* name;
  };
  static constexpr named names[] = {
      {2, "<NONE>"},
      {0x10000001, "Windows 3.x"},
      {0x10000002, "Win32s on Win3.1"},
      {0x10000004, "Windows 9x/ME"},
      {0x10000008, "Windows NT"},
      {0x10000010, "Windows Emu on un*x/linux"},
      {0x10000020, "Windows CE / Windows Mobile"},
      {0x20000001, "Linux"},
      {0x20000002, "FreeBSD"},
      {0x20000004, "OpenBSD"},
      {0x20000008, "NetBSD"},
      {0x20000010, "Darwin / Mac OS X"},
      {0x20000020, "KYLIN"},
      {0x20000040, "Sun Solaris / OpenSolaris"},
      {0x20000080, "SCO UNIX (SCO OpenServer / UnixWare)"},
      {0x20000100, "BeOS"},
      {0x20000200, "HP-UX"},
      {0x20000400, "SGI IRIX"},
      {0x20000800, "IBM AIX"},
      {0x20001000, "HP OpenVMS"},
      {0x20002000, "GNU/Hurd"},
      {0x20004000, "QNX"},
      {0x20008000, "MINIX"},
      {0x20010000, "eCos"},
      {0x20020000, "DragonFly BSD"},
      {0x20040000, "INTEGRITY"},
      {0x20080000, "LynxOS"},
      {0x20100000, "Cygwin"},
      {0x20200000, "Interix (Microsoft SFU)"},
      {0x20400000, "Google Native Client"},
  };
  for (const named& entry : names)
    if (entry.code == code) return entry.name;
  return unknown;
}

const char* GetOsProductTypeName(int code) noexcept {
  return code == 1 ? "Server" : code == 2 ? "Station" : unknown;
}

const char* GetProcessorName(std::uint32_t code) noexcept {
  static constexpr const char* names[] = {"x86", "ia64", "ppc", "alpha", "arm", "mips", "sparc", "llvm-ir"};
  return code >= 1 && code <= std::size(names) ? names[code - 1] : unknown;
}

std::uint32_t GetTargetWidth() noexcept { return sizeof(void*) * 8; }

std::uint32_t GetSystemWidth() noexcept { return GetTargetWidth(); }

}  // namespace Velk

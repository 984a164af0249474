// The build and platform texts (see platform_report.h).
#include "os/platform_report.h"

#include <features.h>

#include "os/os_info.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

// Assembles three texts from two kinds of facts: those fixed when the library is built (compiler,
// C library, option tags) and those read while it runs (the OS record, the up-time). The report
// takes codes and numbers from the shared record that GetOsInfo fills once, turns the codes into
// names through the tables of os_info, and embeds the other two texts near its end. Nothing built
// here is kept, so each call returns a new string.
const IMPL::time_unit_modules modules;

constexpr const char* separator = "  ----------------------------------------";

#if defined(__clang__)
// Clang defines __GNUC__ as well, for compatibility, so its own macros have to be tested first to
// get its real version numbers.
constexpr unsigned compiler_version[] = {__clang_major__, __clang_minor__, __clang_patchlevel__};
#else
constexpr unsigned compiler_version[] = {__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#endif

// Newest level first, each test strictly above the previous standard's value, so an interim
// __cplusplus such as 202100L already counts as C++23, while 201703L falls through to C++17.
constexpr const char* LanguageLevel() {
  if constexpr (__cplusplus > 202002L) return "C++23";
  if constexpr (__cplusplus > 201703L) return "C++20";
  return "C++17";
}

}  // namespace

stringEx GetCompilerInfo() {
  stringEx text;
  text.reserve_text(129);
  text.append_format("GCC[%u.%u.%u]; ", compiler_version[0], compiler_version[1], compiler_version[2]);
  // These macros come from the headers of the build, so they tell the glibc compiled against, not
  // the one loaded at run time.
  text.append_format("GLIBC[%d.%d]; ", __GLIBC__, __GLIBC_MINOR__);
  text.append("GCCSTL; ");
  text.append("TR1; ");
  text.append(LanguageLevel()).append("(FULL); ");
  text.append("HASHTBL(RH); ");
  return text;
}

stringEx GetBuildOptions() {
  // A plain literal, not derived from macros: a changed build option has to be edited in here by
  // hand.
  stringEx text(
      "REL; MBCS; REGEX; LPKIDX; BYTESZ=8; WCHAR; WCHARSZ=32; TRD; DECL-TLS; PROC; AIO; LE; TIT; TPS; TEI; VRD; "
      "NLL; ATM-ASM; ATM32-GCC; ATM64-GCC; ");
  return text;
}

stringEx GetPlatformReport() {
  const OS_INFO& info = GetOsInfo();
  stringEx report;
  report.append("Platform information:\n");
  report.append(separator).append("\n");
  report.append("  Type of OS = ").append(GetOsTypeName(info.os_type)).append("\n");
  report.append("  OS product = ").append(GetOsProductName(info.os_product));
  // 0 means the type is not told, which is what filling from uname leaves, so the parenthesis is
  // then dropped.
  if (info.product_type != 0)
    report.append(" (").append(GetOsProductTypeName(static_cast<int>(info.product_type))).append(")");
  report.append("\n");
  report.append_format("  OS version = %u.%u.%u\n", info.release_major, info.release_minor, info.release_build);
  // A version text such as "#1 SMP Debian 6.1.55-1" gives 0.1: its first field starts with '#',
  // its second is "1". The whole text therefore follows in parentheses.
  report.append_format("  SP version = %u.%u", info.service_pack_major, info.service_pack_minor);
  if (!info.service_pack_text.empty()) report.append(" (").append(info.service_pack_text).append(")");
  report.append("\n");
  report.append("  Page size  = ");
  report.append_uint(info.page_size);
  report.append("bytes\n");
  report.append("  Uptime     = ");
  // Read anew on each call, unlike the record above.
  GetSysUptime().Format(report, stringEx::view("%TD Days %PH:%PM:%PS.%Pms"));
  report.append("\n");
  report.append(separator).append("\n");
  report.append("  Processor type    = ").append(GetProcessorName(1)).append("\n");
  report.append_format("  System width      = %ubits\n", GetSystemWidth());
  report.append_format("  Target width      = %ubits\n", GetTargetWidth());
  report.append("  Actual byte-order = LE\n");
  report.append("  Multi-processor   = ").append(info.multi_processor ? "Yes" : "No").append("\n");
  report.append(separator).append("\n");
  report.append("  Compiler info = ").append(GetCompilerInfo()).append("\n");
  report.append("  Build options = ").append(GetBuildOptions()).append("\n");
  report.append(separator);
  return report;
}

}  // namespace Velk

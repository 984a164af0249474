// The build and platform texts: the report's layout against the live
// OS-information record and sysconf, and the exact tag lists.
#include <features.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "io/io_test_util.h"
#include "os/os_info.h"
#include "os/platform_report.h"

using namespace Velk;
using io_test::Str;

namespace {

// Holds the two leading blanks but no line feed; the checks add line feeds themselves, because the
// last separator of the report has none after it.
const std::string separator = "  ----------------------------------------";

// The search resumes one character after each hit, so overlapping matches would count too. The
// separator cannot overlap itself, as it begins with blanks and ends in dashes.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(PlatformReport, Layout) {
  const std::string report = Str(GetPlatformReport());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(report.rfind("Platform information:\n" + separator + "\n", 0), 0u) << report;
  // One follows the title, one stands on each side of the processor block, and one closes the
  // report.
  EXPECT_EQ(Count(report, separator), 4u);
  ASSERT_GE(report.size(), separator.size());
  EXPECT_EQ(report.substr(report.size() - separator.size() - 1), "\n" + separator);

  const OS_INFO& info = GetOsInfo();
  // The line feeds on both sides make the search match a whole line, so extra text after the name
  // would fail it.
  EXPECT_NE(report.find("\n  Type of OS = " + std::string(GetOsTypeName(info.os_type)) + "\n"), std::string::npos);
  // Linux tells no product type: no parenthesis.
  EXPECT_NE(report.find("\n  OS product = Linux\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  OS version = " + std::to_string(info.release_major) + "." +
                        std::to_string(info.release_minor) + "." + std::to_string(info.release_build) + "\n"),
            std::string::npos);
  EXPECT_NE(report.find("\n  SP version = " + std::to_string(info.service_pack_major) + "." +
                        std::to_string(info.service_pack_minor) + " (" + Str(info.service_pack_text) + ")\n"),
            std::string::npos);
  EXPECT_NE(report.find("\n  Page size  = " + std::to_string(sysconf(_SC_PAGESIZE)) + "bytes\n"), std::string::npos);
  // The uptime advances between calls, so only its shape is checked: any number of day digits,
  // then two-digit hours, minutes and seconds, and a fraction.
  EXPECT_TRUE(std::regex_search(report, std::regex("\n  Uptime     = [0-9]+ Days [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+\n")))
      << report;
  EXPECT_NE(report.find("\n" + separator + "\n  Processor type    = x86\n  System width      = 64bits\n"
                        "  Target width      = 64bits\n  Actual byte-order = LE\n  Multi-processor   = " +
                        (sysconf(_SC_NPROCESSORS_CONF) > 1 ? "Yes" : "No") + "\n" + separator + "\n"),
            std::string::npos)
      << report;
  // Compares against the same functions the report draws on, so this checks the placement; the
  // exact wording is pinned by the two tests below.
  EXPECT_NE(report.find("\n  Compiler info = " + Str(GetCompilerInfo()) + "\n  Build options = " +
                        Str(GetBuildOptions()) + "\n" + separator),
            std::string::npos);
}

TEST(PlatformReport, BuildOptions) {
  // Every tag ends with a semicolon and a blank, the last one included.
  EXPECT_EQ(Str(GetBuildOptions()),
            "REL; MBCS; REGEX; LPKIDX; BYTESZ=8; WCHAR; WCHARSZ=32; TRD; DECL-TLS; PROC; AIO; LE; TIT; TPS; TEI; VRD; "
            "NLL; ATM-ASM; ATM32-GCC; ATM64-GCC; ");
}

TEST(PlatformReport, CompilerInfo) {
#if defined(__clang__)
  // Clang also defines the GNU version macros, so it has to be tested for first.
  const std::string version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                              std::to_string(__clang_patchlevel__);
#else
  const std::string version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                              std::to_string(__GNUC_PATCHLEVEL__);
#endif
  // These macros give the C library version compiled against, not the one loaded at run time.
  const std::string glibc = std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
  EXPECT_EQ(Str(GetCompilerInfo()),
            "GCC[" + version + "]; GLIBC[" + glibc + "]; GCCSTL; TR1; C++20(FULL); HASHTBL(RH); ");
}

}  // namespace

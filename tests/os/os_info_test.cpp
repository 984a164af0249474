// The OS-information record: live against uname and sysconf, and from
// given uname texts; the name tables and the widths.
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "os/os_info.h"
#include "time/time_base.h"

using namespace Velk;

namespace {

// The record starts zeroed, so a field the fill leaves alone reads 0 rather than garbage. Leaving
// out the version gives an empty service pack text.
OS_INFO FromUname(const char* system_name, const char* release, const char* version = "") {
  OS_INFO info{};
  IMPL::FillOsInfoFromUname(info, system_name, release, version);
  return info;
}

TEST(OsInfo, LiveRecordAgreesWithTheSystem) {
  const OS_INFO& info = GetOsInfo();
  // Both calls must return the same object, not equal copies, so a caller may keep the reference.
  EXPECT_EQ(&GetOsInfo(), &info);
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(info.os_type, 4u);
  EXPECT_EQ(info.os_product, 0x20000001u);
  EXPECT_STREQ(GetOsProductName(info.os_product), "Linux");
  EXPECT_EQ(info.product_type, 0u);
  EXPECT_EQ(std::string(info.service_pack_text.c_str()), system.version);
  // std::stoul stops at the first character that is no digit, so a release such as "5.15.0" yields
  // 5 here.
  EXPECT_EQ(info.release_major, std::stoul(system.release));
  EXPECT_EQ(info.page_size, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  // Counts the configured processors, not those online, so a processor taken offline does not
  // change the expected answer.
  EXPECT_EQ(info.multi_processor, sysconf(_SC_NPROCESSORS_CONF) > 1);
}

TEST(OsInfo, ProductFromTheSystemName) {
  const struct {
    const char* name;
    std::uint32_t product;
  } cases[] = {
      {" linux ", 0x20000001},       {"Linux", 0x20000001},        {"SunOS", 0x20000040},
      {"my SOLARIS box", 0x20000040}, {"OpenVMS", 0x20001000},      {"GNU hurd", 0x20002000},
      {"\tFreeBSD\n", 0x20000002},    {"dragonfly", 0x20020000},    {"cygwin_nt-10.0", 0x20100000},
      {"Plan9", 1},                   {"", 1},                      {"xLinux", 1},
  };
  // Letter case and surrounding whitespace do not matter, but the place of the match does: "my
  // SOLARIS box" matches inside the text and "OpenVMS" at its end, while "xLinux" falls through to
  // 1, the code for no match.
  for (const auto& c : cases) EXPECT_EQ(FromUname(c.name, "1").os_product, c.product) << '"' << c.name << '"';
  EXPECT_STREQ(GetOsProductName(FromUname("Plan9", "1").os_product), "<Unknown>");
}

TEST(OsInfo, NumbersFromTheReleaseAndVersionTexts) {
  // Each number ends at the first character that is no digit, so "5.15.0-91-generic" gives 5, 15
  // and 0, and the 91 after the dash is not taken up.
  const OS_INFO full = FromUname("Linux", "5.15.0-91-generic", "#101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023");
  EXPECT_EQ(full.release_major, 5u);
  EXPECT_EQ(full.release_minor, 15u);
  EXPECT_EQ(full.release_build, 0u);
  EXPECT_EQ(full.service_pack_major, 0u);  // the version text starts with '#'
  EXPECT_EQ(full.service_pack_minor, 0u);
  EXPECT_STREQ(full.service_pack_text.c_str(), "#101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023");

  // Parts absent from the text read as 0: "6" has neither minor nor build. The version text is
  // parsed the same way when it starts with a digit, so "2.7" gives 2 and 7.
  const OS_INFO bare = FromUname("Linux", "6", "2.7");
  EXPECT_EQ(bare.release_major, 6u);
  EXPECT_EQ(bare.release_minor, 0u);
  EXPECT_EQ(bare.release_build, 0u);
  EXPECT_EQ(bare.service_pack_major, 2u);
  EXPECT_EQ(bare.service_pack_minor, 7u);

  const OS_INFO odd = FromUname("Linux", " 4.-2.x9", "");
  EXPECT_EQ(odd.release_major, 4u);  // whitespace skipped
  EXPECT_EQ(odd.release_minor, 0u);  // a sign is no digit
  EXPECT_EQ(odd.release_build, 0u);
  EXPECT_TRUE(odd.service_pack_text.empty());
}

// Every fixture file a test makes is removed after it.
class UptimeTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so no fixture file is left in /tmp.
  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }
  // Writes the content to a new temporary file and returns its path. The pointer belongs to paths_
  // and stays valid until the fixture object is destroyed.
  const char* Fixture(const std::string& content) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/velk-uptime-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return paths_.emplace_back(pattern).c_str();
  }
  std::list<std::string> paths_;  // a list: the texts handed out stay where they are
};

TEST_F(UptimeTest, MillisecondsTruncatedTimesAThousand) {
  // 100.5 seconds are 100500 milliseconds, hence 100500000 microseconds; the second number in the
  // file plays no part.
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("100.5 200.25\n")), 100500000);
  // The cut to whole milliseconds comes before the scaling to microseconds: 0.0049 seconds are 4.9
  // milliseconds, cut to 4, so 4000 and not 4900.
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("0.0049 0.00")), 4000);
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("7")), 7000000);
}

TEST_F(UptimeTest, UnreadableGivesTheCoarseClock) {
  // Missing; a directory, which fails the read; a number no 64-bit count holds.
  for (const char* path : {"/nonexistent/uptime", "/tmp", Fixture("1e300 0")}) {
    // The clock moves on during the test, so the fallback value is bracketed by a reading before
    // and one after instead of compared for equality. The factor of 1000 turns milliseconds into
    // the microseconds that ReadSysUptime returns.
    const std::int64_t before = GetCoarseTickMs() * 1000;
    const std::int64_t uptime = IMPL::ReadSysUptime(path);
    EXPECT_GE(uptime, before) << path;
    EXPECT_LE(uptime, GetCoarseTickMs() * 1000) << path;
  }
}

// The system's own count in microseconds, read the same way; -1 when
// unreadable.
std::int64_t ProcUptime() {
  FILE* file = std::fopen("/proc/uptime", "r");
  if (file == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(file, "%lf", &seconds) != 1) seconds = -1;
  std::fclose(file);
  // Truncates to milliseconds before scaling, as the tested function does; rounding any other way
  // could put a bound on the wrong side of the value it brackets.
  return seconds < 0 ? -1 : static_cast<std::int64_t>(seconds * 1000) * 1000;
}

// Between the system's counts read before and after, however long the
// calls wait for the processor.
TEST(OsInfo, LiveUptime) {
  const std::int64_t before = ProcUptime();
  const std::int64_t uptime = GetSysUptime();
  const std::int64_t after = ProcUptime();
  // A failed first read gives -1, which any uptime would exceed, so the lower bound would prove
  // nothing. A failed second read needs no such check, since the upper bound then fails by itself.
  ASSERT_GE(before, 0);
  EXPECT_GE(uptime, before);
  EXPECT_LE(uptime, after);
}

TEST(OsInfo, Names) {
  EXPECT_STREQ(GetOsTypeName(4), "UNIX like (POSIX)");
  EXPECT_STREQ(GetOsTypeName(1), "MS DOS");
  EXPECT_STREQ(GetOsTypeName(32), "Plan 9 from Bell Labs");
  // 0 has no bit set, 3 combines two named bits, and 33 lies just past the last named code; a
  // combination gets no name of its own.
  for (std::uint32_t code : {0u, 3u, 33u, 0xFFFFFFFFu}) EXPECT_STREQ(GetOsTypeName(code), "<Unknown>") << code;
  EXPECT_STREQ(GetOsProductName(2), "<NONE>");
  EXPECT_STREQ(GetOsProductName(0x20400000), "Google Native Client");
  EXPECT_STREQ(GetOsProductName(0x10000010), "Windows Emu on un*x/linux");
  EXPECT_STREQ(GetOsProductName(1), "<Unknown>");
  EXPECT_STREQ(GetOsProductTypeName(0), "<Unknown>");
  EXPECT_STREQ(GetOsProductTypeName(1), "Server");
  EXPECT_STREQ(GetOsProductTypeName(2), "Station");
  EXPECT_STREQ(GetProcessorName(1), "x86");
  EXPECT_STREQ(GetProcessorName(8), "llvm-ir");
  EXPECT_STREQ(GetProcessorName(0), "<Unknown>");
  // 8 is the last processor code, so 0 and 9 check both edges of the table.
  EXPECT_STREQ(GetProcessorName(9), "<Unknown>");
  // The widths are fixed at 64, so this test holds only for a 64-bit build on a 64-bit system.
  EXPECT_EQ(GetTargetWidth(), 64u);
  EXPECT_EQ(GetSystemWidth(), 64u);
}

// Every entry of the name tables and of the system-name rows, each row
// matched in its own way (and in other letter cases), and the codes
// around them that have no name.
TEST(OsInfo, EveryTableEntry) {
  const struct {
    std::uint32_t code;
    const char* name;
  } products[] = {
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
  for (const auto& p : products) {
    EXPECT_STREQ(GetOsProductName(p.code), p.name) << std::hex << p.code;
    // The codes beside a named one have no name of their own unless listed.
    for (const std::uint32_t near : {p.code - 1, p.code + 1, p.code | 0x40000000u}) {
      // A neighbour can itself be a named code: 0x20000001 plus 1 is 0x20000002, FreeBSD. The scan
      // over the table leaves such neighbours out, so only codes without an entry are expected to
      // be unknown.
      bool listed = false;
      for (const auto& q : products) listed |= q.code == near;
      if (!listed) {
        EXPECT_STREQ(GetOsProductName(near), "<Unknown>") << std::hex << near;
      }
    }
  }
  // 0x10000000 and 0x20000000 are the high bits shared by the named families, without a product
  // bit; 0x20800000 is one bit beyond the last named product.
  for (const std::uint32_t code : {0u, 1u, 0x10000000u, 0x20000000u, 0x20800000u, 0xFFFFFFFFu})
    EXPECT_STREQ(GetOsProductName(code), "<Unknown>") << std::hex << code;

  // The system-name rows in order: starts with (s), contains (c), ends with (e).
  const struct {
    // This letter selects how the text is padded below, so that each row is tested with extra
    // characters only where its kind of match allows them.
    char test;
    const char* text;
    std::uint32_t code;
  } rows[] = {
      {'s', "Linux", 0x20000001},   {'s', "FreeBSD", 0x20000002},   {'s', "NetBSD", 0x20000008},
      {'s', "OpenBSD", 0x20000004}, {'s', "DragonFly", 0x20020000}, {'s', "Darwin", 0x20000010},
      {'s', "KYLIN", 0x20000020},   {'s', "SunOS", 0x20000040},     {'c', "Solaris", 0x20000040},
      {'s', "HP-UX", 0x20000200},   {'e', "VMS", 0x20001000},       {'s', "AIX", 0x20000800},
      {'s', "IRIX", 0x20000400},    {'s', "SCO", 0x20000080},       {'s', "UnixWare", 0x20000080},
      {'s', "BeOS", 0x20000100},    {'s', "MINIX", 0x20008000},     {'s', "QNX", 0x20004000},
      {'s', "INTEGRITY", 0x20040000}, {'s', "Lynx", 0x20080000},    {'s', "eCos", 0x20010000},
      {'e', "Hurd", 0x20002000},    {'s', "CYGWIN", 0x20100000},    {'s', "Interix", 0x20200000},
  };
  // Takes the text by value and swaps the case of every letter, so "Linux-9 x" becomes "lINUX-9 X"
  // and a case-sensitive match would miss it.
  const auto flipped = [](std::string text) {
    for (char& c : text) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                        : static_cast<char>(std::toupper(c));
    return text;
  };
  for (const auto& r : rows) {
    const std::string text = r.text;
    // Row 's' gives "Linux-9 x", row 'c' gives "q Solaris q" and row 'e' gives "q-VMS".
    const std::string named = r.test == 's' ? text + "-9 x" : r.test == 'c' ? "q " + text + " q" : "q-" + text;
    // The last variant needs trimming at both ends: without it the leading blanks would defeat the
    // rows matched at the start, and the trailing tab those matched at the end.
    for (const std::string& name : {text, named, flipped(named), "  " + named + "\t"})
      EXPECT_EQ(FromUname(name.c_str(), "1").os_product, r.code) << '"' << name << '"';
  }
  // Not at the place the row asks for: no product (the letters "q" and
  // "z" begin and end no row).
  for (const char* name : {"qLinux", "zFreeBSD", "qAIX", "VMSq", "Hurdz", "zCYGWIN", "qInterix", "zeCos"})
    EXPECT_EQ(FromUname(name, "1").os_product, 1u) << name;

  // Type names: 32 entries, single bits named.
  for (std::uint32_t code = 0; code <= 40; ++code) {
    // Only the exact powers of two up to 32 have names; every other code from 0 to 40, including
    // combinations such as 5 and those past the table, must give the unknown text.
    const char* expected = code == 1    ? "MS DOS"
                           : code == 2  ? "MS Windows"
                           : code == 4  ? "UNIX like (POSIX)"
                           : code == 8  ? "IBM OS/2"
                           : code == 16 ? "Apple Mac OS 9 or earlier"
                           : code == 32 ? "Plan 9 from Bell Labs"
                                        : "<Unknown>";
    EXPECT_STREQ(GetOsTypeName(code), expected) << code;
  }
  const char* processors[] = {"x86", "ia64", "ppc", "alpha", "arm", "mips", "sparc", "llvm-ir"};
  // Processor codes start at 1 while the array starts at 0, hence the index one lower.
  for (std::uint32_t code = 1; code <= 8; ++code) EXPECT_STREQ(GetProcessorName(code), processors[code - 1]) << code;
  for (const int code : {-1, 3, 0x7FFFFFFF}) EXPECT_STREQ(GetOsProductTypeName(code), "<Unknown>") << code;
}

}  // namespace

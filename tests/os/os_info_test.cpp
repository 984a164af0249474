// The OS-information record: live against uname and sysconf, and from
// given uname texts; the name tables and the widths.
#include <sys/utsname.h>
#include <unistd.h>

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

OS_INFO FromUname(const char* system_name, const char* release, const char* version = "") {
  OS_INFO info{};
  IMPL::FillOsInfoFromUname(info, system_name, release, version);
  return info;
}

TEST(OsInfo, LiveRecordAgreesWithTheSystem) {
  const OS_INFO& info = GetOsInfo();
  EXPECT_EQ(&GetOsInfo(), &info);
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(info.os_type, 4u);
  EXPECT_EQ(info.os_product, 0x20000001u);
  EXPECT_STREQ(GetOsProductName(info.os_product), "Linux");
  EXPECT_EQ(info.product_type, 0u);
  EXPECT_EQ(std::string(info.service_pack_text.c_str()), system.version);
  EXPECT_EQ(info.release_major, std::stoul(system.release));
  EXPECT_EQ(info.page_size, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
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
  for (const auto& c : cases) EXPECT_EQ(FromUname(c.name, "1").os_product, c.product) << '"' << c.name << '"';
  EXPECT_STREQ(GetOsProductName(FromUname("Plan9", "1").os_product), "<Unknown>");
}

TEST(OsInfo, NumbersFromTheReleaseAndVersionTexts) {
  const OS_INFO full = FromUname("Linux", "5.15.0-91-generic", "#101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023");
  EXPECT_EQ(full.release_major, 5u);
  EXPECT_EQ(full.release_minor, 15u);
  EXPECT_EQ(full.release_build, 0u);
  EXPECT_EQ(full.service_pack_major, 0u);  // the version text starts with '#'
  EXPECT_EQ(full.service_pack_minor, 0u);
  EXPECT_STREQ(full.service_pack_text.c_str(), "#101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023");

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
  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }
  const char* Fixture(const std::string& content) {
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
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("100.5 200.25\n")), 100500000);
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("0.0049 0.00")), 4000);
  EXPECT_EQ(IMPL::ReadSysUptime(Fixture("7")), 7000000);
}

TEST_F(UptimeTest, UnreadableGivesTheCoarseClock) {
  // Missing; a directory, which fails the read; a number no 64-bit count holds.
  for (const char* path : {"/nonexistent/uptime", "/tmp", Fixture("1e300 0")}) {
    const std::int64_t before = GetCoarseTickMs() * 1000;
    const std::int64_t uptime = IMPL::ReadSysUptime(path);
    EXPECT_GE(uptime, before) << path;
    EXPECT_LE(uptime, GetCoarseTickMs() * 1000) << path;
  }
}

TEST(OsInfo, LiveUptime) {
  // The system's own count, read the same way.
  FILE* file = std::fopen("/proc/uptime", "r");
  ASSERT_NE(file, nullptr);
  double seconds = 0;
  ASSERT_EQ(std::fscanf(file, "%lf", &seconds), 1);
  std::fclose(file);
  const std::int64_t uptime = GetSysUptime();
  EXPECT_GE(uptime, static_cast<std::int64_t>(seconds * 1000) * 1000);
  EXPECT_LE(uptime, static_cast<std::int64_t>(seconds * 1000 + 5000) * 1000);
}

TEST(OsInfo, Names) {
  EXPECT_STREQ(GetOsTypeName(4), "UNIX like (POSIX)");
  EXPECT_STREQ(GetOsTypeName(1), "MS DOS");
  EXPECT_STREQ(GetOsTypeName(32), "Plan 9 from Bell Labs");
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
  EXPECT_STREQ(GetProcessorName(9), "<Unknown>");
  EXPECT_EQ(GetTargetWidth(), 64u);
  EXPECT_EQ(GetSystemWidth(), 64u);
}

}  // namespace

// Processor counts: against getconf, and the fallback that counts the
// processor entries of the kernel's list when sysconf does not tell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "os/cpu_count.h"
#include "regex/rx_thread_cache.h"

namespace {

using namespace Velk;

long Getconf(const char* name) {
  FILE* pipe = popen((std::string("getconf ") + name).c_str(), "r");
  if (!pipe) return -1;
  long value = -1;
  if (std::fscanf(pipe, "%ld", &value) != 1) value = -1;
  pclose(pipe);
  return value;
}

TEST(CpuCount, AgreesWithGetconf) {
  EXPECT_EQ(GetCpuCount(), Getconf("_NPROCESSORS_CONF"));
  EXPECT_EQ(GetOnlineCpuCount(), Getconf("_NPROCESSORS_ONLN"));
}

// sysconf as a test wants it, per name; -1 for a name it does not know.
long online_answer = -1, configured_answer = -1;
long FakeSysconf(int name) {
  return name == _SC_NPROCESSORS_ONLN ? online_answer : name == _SC_NPROCESSORS_CONF ? configured_answer : -1;
}

class CpuCountFallback : public testing::Test {
 protected:
  void SetUp() override {
    online_answer = configured_answer = -1;
    previous_hook_ = IMPL::SetCpuSysconfHook(&FakeSysconf);
  }
  void TearDown() override {
    IMPL::SetCpuSysconfHook(previous_hook_);
    IMPL::SetCpuInfoPath(nullptr);
    stringEx::regex_release_thread_cache();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // A processor list with the given content.
  const char* Fixture(const std::string& content) {
    // One name per process: ctest runs the cases as processes side by side.
    path_ = testing::TempDir() + "cpuinfo_fixture." + std::to_string(::getpid());
    std::ofstream(path_, std::ios::binary) << content;
    return path_.c_str();
  }

 private:
  IMPL::sysconf_call previous_hook_ = nullptr;
  std::string path_;
};

TEST_F(CpuCountFallback, CountsProcessorLines) {
  std::string four;
  for (int i = 0; i < 4; ++i)
    four += "processor\t: " + std::to_string(i) + "\nvendor_id\t: x\nmodel name\t: processor : y\n\n";
  IMPL::SetCpuInfoPath(Fixture(four));
  const std::uint64_t compiles = IMPL::RxCacheCompiles();
  EXPECT_EQ(GetCpuCount(), 4);
  EXPECT_EQ(GetOnlineCpuCount(), 4);
  // One compilation for all the searches; the thread's cache entry is left
  // holding the processor pattern as written.
  EXPECT_EQ(IMPL::RxCacheCompiles(), compiles + 1);
  ASSERT_NE(IMPL::RxCachedEntry<char>(), nullptr);
  EXPECT_STREQ(IMPL::RxCachedEntry<char>()->pattern.c_str(), "^processor\\s+:");
  // Of the lines that look alike, only the one with blanks before the
  // colon at the start of a line counts.
  IMPL::SetCpuInfoPath(Fixture("processors : 1\n processor : 2\nprocessor: 3\nprocessor  :\nxprocessor :\n"));
  EXPECT_EQ(GetCpuCount(), 1);
  IMPL::SetCpuInfoPath(Fixture("processor :\nprocessor \t :\n"));
  EXPECT_EQ(GetCpuCount(), 2);
}

TEST_F(CpuCountFallback, NothingToCountGivesOne) {
  IMPL::SetCpuInfoPath(Fixture("vendor_id : x\n"));
  EXPECT_EQ(GetCpuCount(), 1);
  IMPL::SetCpuInfoPath(Fixture(""));
  EXPECT_EQ(GetCpuCount(), 1);
  const std::string missing = testing::TempDir() + "no_such_cpuinfo";  // the setter keeps the pointer
  IMPL::SetCpuInfoPath(missing.c_str());
  EXPECT_EQ(GetCpuCount(), 1);
  const std::string directory = testing::TempDir();
  IMPL::SetCpuInfoPath(directory.c_str());  // a directory: open works, read fails
  EXPECT_EQ(GetCpuCount(), 1);
  EXPECT_EQ(GetOnlineCpuCount(), 1);
}

TEST_F(CpuCountFallback, OnlineFallsBackToConfigured) {
  configured_answer = 3;
  EXPECT_EQ(GetOnlineCpuCount(), 3);
  online_answer = 2;
  EXPECT_EQ(GetOnlineCpuCount(), 2);
  EXPECT_EQ(GetCpuCount(), 3);
  configured_answer = 0;  // not a count: the list decides
  IMPL::SetCpuInfoPath(Fixture("processor : 0\n"));
  EXPECT_EQ(GetCpuCount(), 1);
}

// The real list, read whole past its first 4096 bytes, against a plain
// count of its lines.
TEST_F(CpuCountFallback, RealProcessorList) {
  std::ifstream list("/proc/cpuinfo");
  if (!list) GTEST_SKIP() << "no /proc/cpuinfo";
  long expected = 0;
  for (std::string line; std::getline(list, line);) {
    if (line.rfind("processor", 0) != 0) continue;
    const std::size_t colon = line.find_first_not_of(" \t", 9);
    expected += colon != 9 && colon != std::string::npos && line[colon] == ':';
  }
  EXPECT_EQ(GetCpuCount(), expected == 0 ? 1 : expected);
}

// A file that never ends is refused past 128 MiB.
TEST_F(CpuCountFallback, EndlessFileGivesOne) {
  IMPL::SetCpuInfoPath("/dev/zero");
  EXPECT_EQ(GetCpuCount(), 1);
}

}  // namespace

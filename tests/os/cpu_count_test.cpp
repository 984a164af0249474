// Processor counts: against getconf, and the fallback that counts the
// processor entries of the kernel's list when sysconf does not tell.
#include <gtest/gtest.h>
#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// The entries of a processor list by the C library's regexec: "^processor",
// whitespace (a line feed too) and a colon, each search starting after the
// colon of the last, as the count is specified.
long RegexecCount(const std::string& list) {
  regex_t entry;
  if (regcomp(&entry, "^processor[[:space:]]+:", REG_EXTENDED | REG_NEWLINE) != 0) return -1;
  long count = 0;
  for (std::size_t start = 0; start <= list.size(); ++count) {
    regmatch_t match;
    if (regexec(&entry, list.c_str() + start, 1, &match, start == 0 ? 0 : REG_NOTBOL) != 0) break;
    start += static_cast<std::size_t>(match.rm_eo);
  }
  regfree(&entry);
  return count;
}

// Lists made of the pieces that matter: the word, blanks, line feeds,
// colons, and words around them.
std::string RandomList(std::mt19937& random) {
  static const char* const pieces[] = {"processor", " ", "\t", "\n", ":", "x", "processors", " :", "\n\n", "\v"};
  std::string list;
  const int count = static_cast<int>(random() % 40);
  for (int i = 0; i < count; ++i) list += pieces[random() % std::size(pieces)];
  return list;
}

// The seam reset: the os layer's own count of the list, which serves until
// the regex layer installs its cached search (and once the seam is put
// back). On fixtures, random lists of the pieces that matter, and the real
// list, it and the installed count both give what regexec finds; through
// GetCpuCount with the seam reset on a fixture and the real list.
TEST_F(CpuCountFallback, TheLayersOwnCountWithTheSeamReset) {
  std::mt19937 random(6271);
  std::vector<std::string> lists = {"processor\t: 0\nvendor_id\t: x\nprocessor\t: 1\n",
                                    "processors : 1\n processor : 2\nprocessor: 3\nprocessor  :\nxprocessor :\n",
                                    "processor\n: 1\nprocessor :processor :\n", "processor", "processor ", ""};
  for (int i = 0; i < 300; ++i) lists.push_back(RandomList(random));
  {
    std::ifstream real("/proc/cpuinfo");
    std::stringstream whole;
    whole << real.rdbuf();
    lists.push_back(whole.str());
  }
  const IMPL::cpu_list_counter installed = IMPL::SetCpuListCounter(nullptr);
  const IMPL::cpu_list_counter own = IMPL::SetCpuListCounter(installed);
  ASSERT_NE(installed, own);
  int failures = 0;
  for (const std::string& list : lists) {
    const long expected = RegexecCount(list);
    const stringEx text(list.data(), list.size());
    EXPECT_EQ(own(text), expected) << "the os layer's count of \"" << list << "\"";
    EXPECT_EQ(installed(text), expected) << "the installed count of \"" << list << "\"";
    if ((own(text) != expected || installed(text) != expected) && ++failures == 5) break;
  }
  IMPL::SetCpuListCounter(nullptr);
  IMPL::SetCpuInfoPath(Fixture(lists[0]));
  EXPECT_EQ(GetCpuCount(), 2);
  IMPL::SetCpuInfoPath(nullptr);
  EXPECT_EQ(GetCpuCount(), std::max(RegexecCount(lists.back()), 1L));
  EXPECT_EQ(IMPL::SetCpuListCounter(installed), own);
}

// A file that never ends is refused past 128 MiB.
TEST_F(CpuCountFallback, EndlessFileGivesOne) {
  IMPL::SetCpuInfoPath("/dev/zero");
  EXPECT_EQ(GetCpuCount(), 1);
}

}  // namespace

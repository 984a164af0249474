// A process's executable and mapped files, and the machine's process list,
// on the test process's own maps with a library loaded at run time.
#include <dlfcn.h>
#include <signal.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "io/procfs.h"
#include "process/process.h"
#include "process/process_test_util.h"
#include "stopped_search.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

// An empty stringEx may have a null data(), which is replaced by "" before std::string sees it.
std::string Str(const stringEx& text) { return std::string(text.data() ? text.data() : "", text.length()); }

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// read gives an empty string.
std::string ReadLink(const char* path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path, buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

// A library mapped in several regions, loaded for the whole suite.
struct LoadedLibrary {
  // Members are initialized before the constructor body runs, so the library is already mapped
  // when the body reads the maps. Nothing closes the handle, which keeps the recorded addresses
  // valid.
  void* handle = dlopen("libicuio.so.72", RTLD_NOW);
  std::string path;
  std::uint64_t first_start = 0;
  std::uint64_t first_end = 0;
  int regions = 0;
  LoadedLibrary() {
    std::vector<MAPPED_REGION> maps;
    ReadProcMaps(maps, getpid());
    for (const auto& region : maps)
      if (Str(region.path).find("libicuio.so.72") != std::string::npos) {
        // Each matching region is counted, but only the first one supplies the path and the
        // bounds, because the count is still 0 when it is tested.
        if (regions++ == 0) {
          path = Str(region.path);
          first_start = region.start;
          first_end = region.end;
        }
      }
  }
};

// The library is loaded on the first call. Both callers run inside InChild, so that happens in the
// child and the test process itself stays without the library.
const LoadedLibrary& Library() {
  static const LoadedLibrary library;
  return library;
}

// Its address lies in the test executable's own mapping, which makes it a known input for the
// lookup by address.
void TestFunction() {}

// Reading /proc files sets up the calling thread's text converters, which
// tests that fork converter scenarios need absent from the test process:
// such tests run in a child of their own.
void InChild(void (*body)()) {
  // A failed check in the body marks only the child's copy of the test result, so it is turned
  // into exit code 1 for the parent to see. A body that skips has marked no failure and exits with
  // 0. std::_Exit leaves without running exit handlers or static destructors inherited from the
  // test process.
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessModules, BinFilePathOfTheCallingProcess) {
  CProcess self = CProcess::GetCurrentProcess();
  EXPECT_EQ(Str(self.GetBinFilePath()), ReadLink("/proc/self/exe"));
}

// Every query of a reaped child's files fails in its own words, with the
// failure of the /proc read below it.
void QueriesOfAReapedChildBody() {
  // The handle is made from the bare pid while the child still exists, and Collect then reaps the
  // child. After that its /proc directory is gone, so the reads below fail although the handle
  // still holds a pid.
  const pid_t pid = ForkExit(0);
  CProcess handle;
  handle.FromSysHandle(pid);
  Collect(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  // The same /proc read is made directly to capture its message, so the rows can look for that
  // text inside the handle's failure without spelling it out here.
  const std::string exe_lower = [&] {
    stringEx target;
    try {
      PosixReadLink(target, stringEx((proc + "/exe").c_str()));
    } catch (const vkExp& e) {
      return Str(e.message);
    }
    return std::string();
  }();
  const std::string maps_lower = [&] {
    stringEx text;
    try {
      ReadProcFile(text, stringEx((proc + "/maps").c_str()), 24576);
    } catch (const vkExp& e) {
      return Str(e.message);
    }
    return std::string();
  }();
  // An empty string is found in any message, so the search for the lower text below would prove
  // nothing if either read had succeeded.
  ASSERT_FALSE(exe_lower.empty());
  ASSERT_FALSE(maps_lower.empty());
  const void* address = reinterpret_cast<const void*>(&QueriesOfAReapedChildBody);
  std::vector<stringEx> modules;
  const struct {
    std::function<void()> query;
    int code;
    std::string head;
    const std::string& lower;
  } rows[] = {
      {[&] { handle.GetBinFilePath(); }, 17, "CProcess::GetBinFilePath - failed retrive the process' image path",
       exe_lower},
      {[&] { handle.GetModuleFilePathByAny(address); }, 17,
       "CProcess::GetModuleFilePathByAny - failed retrive the module's image path", maps_lower},
      {[&] { handle.GetModuleFilePathByBase(address); }, 17,
       "CProcess::GetModuleFilePathByBase - failed retrive the module's image path", maps_lower},
      {[&] { handle.EnumAllModules(modules); }, 24,
       "CProcess::EnumAllModules - failed retrive the process' module list", maps_lower},
  };
  for (const auto& r : rows) {
    const auto failure = Thrown<procExp>(r.query);
    EXPECT_EQ(failure.code, r.code) << r.head;
    // rfind with position 0 matches only at the start, so this checks that the message opens with
    // the query's own words, followed by a line starting with "@ " for the failure beneath.
    EXPECT_EQ(failure.message.rfind(r.head + "\n@ ", 0), 0u) << failure.message;
    EXPECT_NE(failure.message.find(r.lower), std::string::npos) << failure.message;
  }
  // A listing that fails leaves the caller's vector as it was.
  EXPECT_TRUE(modules.empty());
}

TEST(ProcessModules, QueriesOfAReapedChild) { InChild(&QueriesOfAReapedChildBody); }

void ModuleByAnyAddressBody();
TEST(ProcessModules, ModuleByAnyAddress) { InChild(&ModuleByAnyAddressBody); }
void ModuleByAnyAddressBody() {
  CProcess self = CProcess::GetCurrentProcess();
  EXPECT_EQ(Str(self.GetModuleFilePathByAny(reinterpret_cast<const void*>(&TestFunction))),
            ReadLink("/proc/self/exe"));
  // Heap memory belongs to no mapped file, so the maps are read without trouble but the address
  // has no module. The message then ends in "module not found" and not in the text of a lower
  // failure.
  const auto heap = std::make_unique<char[]>(64);
  const auto failure = Thrown<procExp>([&] { self.GetModuleFilePathByAny(heap.get()); });
  EXPECT_EQ(failure.code, 17);
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(heap.get()));
  EXPECT_EQ(failure.message, std::string("CProcess::GetModuleFilePathByAny - failed retrive the module's image "
                                         "path\n  given address = ") +
                                 text + "\n  error desc    = module not found");
  // How %p prints a null pointer is up to the C library, so the expected text is formatted the
  // same way and not written out.
  const auto null = Thrown<procExp>([&] { self.GetModuleFilePathByAny(nullptr); });
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(nullptr));
  EXPECT_NE(null.message.find(std::string("\n  given address = ") + text + "\n"), std::string::npos)
      << null.message;
}

void ModuleByBaseAddressBody();
TEST(ProcessModules, ModuleByBaseAddress) { InChild(&ModuleByBaseAddressBody); }
void ModuleByBaseAddressBody() {
  const LoadedLibrary& library = Library();
  if (!library.handle || library.path.empty()) GTEST_SKIP() << "library not loaded";
  CProcess self = CProcess::GetCurrentProcess();
  // The two lookups differ in what they accept. The start of the first region satisfies the lookup
  // by base, while one byte further on only the lookup by any address still finds the library.
  EXPECT_EQ(Str(self.GetModuleFilePathByBase(reinterpret_cast<const void*>(library.first_start))), library.path);
  EXPECT_EQ(Str(self.GetModuleFilePathByAny(reinterpret_cast<const void*>(library.first_start + 1))),
            library.path);
  const void* inside = reinterpret_cast<const void*>(library.first_start + 1);
  const auto failure = Thrown<procExp>([&] { self.GetModuleFilePathByBase(inside); });
  EXPECT_EQ(failure.code, 17);
  char text[32];
  std::snprintf(text, sizeof text, "%p", inside);
  EXPECT_EQ(failure.message, std::string("CProcess::GetModuleFilePathByBase - failed retrive the module's image "
                                         "path\n  base address = ") +
                                 text + "\n  error desc   = module not found");
}

void EnumAllModulesListsEachPathOnceInByteOrderBody();
TEST(ProcessModules, EnumAllModulesListsEachPathOnceInByteOrder) { InChild(&EnumAllModulesListsEachPathOnceInByteOrderBody); }
void EnumAllModulesListsEachPathOnceInByteOrderBody() {
  const LoadedLibrary& library = Library();
  if (!library.handle || library.path.empty()) GTEST_SKIP() << "library not loaded";
  // The check for a single listing below means something only if the library fills more than one
  // region, since each region repeats the path in the maps.
  EXPECT_GT(library.regions, 1);
  CProcess self = CProcess::GetCurrentProcess();
  std::vector<stringEx> modules;
  const std::uint32_t count = self.EnumAllModules(modules);
  ASSERT_EQ(modules.size(), count);
  std::vector<std::string> paths;
  for (const auto& m : modules) paths.push_back(Str(m));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), library.path), 1);
  // Sorted order puts equal paths side by side, so finding no equal neighbours proves that each
  // path is listed once.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
  // The maps also hold areas that are not files, such as [heap] and [stack]; a leading slash shows
  // that they were left out.
  for (const auto& p : paths) EXPECT_EQ(p[0], '/') << p;
  // A second call appends to the vector and does not drop what is already there: with 5 modules
  // the vector grows to 10, and entries 5 to 9 repeat entries 0 to 4.
  EXPECT_EQ(self.EnumAllModules(modules), count);
  ASSERT_EQ(modules.size(), 2u * count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(Str(modules[count + i]), paths[i]);
}

void FindModulesByWildcardAndRegexBody();
TEST(ProcessModules, FindModulesByWildcardAndRegex) { InChild(&FindModulesByWildcardAndRegexBody); }
void FindModulesByWildcardAndRegexBody() {
  CProcess self = CProcess::GetCurrentProcess();
  std::vector<stringEx> found;
  EXPECT_GE(self.FindModules(found, stringEx("*libc*"), false), 1u);
  bool libc = false;
  // The wildcard can match other libraries whose names contain libc, so the C library is looked
  // for by its exact name.
  for (const auto& m : found) libc |= Str(m).find("/libc.so") != std::string::npos;
  EXPECT_TRUE(libc);
  std::vector<stringEx> upper;
  EXPECT_EQ(self.FindModules(upper, stringEx("*LIBC*"), false), 0u);
  EXPECT_TRUE(upper.empty());
  // The last argument makes the search ignore case, so the upper-case pattern has to find as many
  // modules as the lower-case one did.
  EXPECT_EQ(self.FindModules(upper, stringEx("*LIBC*"), true), found.size());
  std::vector<stringEx> matched;
  stringEx pattern("/LIBC[.]so");
  EXPECT_EQ(self.FindModulesRegEx(matched, pattern, false, false), 0u);
  EXPECT_GE(self.FindModulesRegEx(matched, pattern, false, true), 1u);
  // Ignoring case must not alter the pattern object that the caller passed in.
  EXPECT_EQ(Str(pattern), "/LIBC[.]so");
}

void EnumAllProcAppendsBody();
TEST(ProcessModules, EnumAllProcAppends) { InChild(&EnumAllProcAppendsBody); }
void EnumAllProcAppendsBody() {
  const pid_t child = ForkPause();
  // Three values that cannot be pids stand in front, so the size shows that the listing appends,
  // and the searches below begin behind them.
  std::vector<std::int32_t> pids{-5, -6, -7};
  const std::uint32_t count = CProcess::EnumAllProc(pids);
  EXPECT_EQ(pids.size(), 3u + count);
  EXPECT_NE(std::find(pids.begin() + 3, pids.end(), getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin() + 3, pids.end(), child), pids.end());
  for (std::size_t i = 3; i < pids.size(); ++i) EXPECT_GE(pids[i], 1);
  KillAndCollect(child);
}

void FindProcFindsTheTestExecutableBody();
TEST(ProcessModules, FindProcFindsTheTestExecutable) { InChild(&FindProcFindsTheTestExecutableBody); }
void FindProcFindsTheTestExecutableBody() {
  const std::string self = ReadLink("/proc/self/exe");
  std::vector<CProcess::PROC_RECORD> found(1);
  const std::uint32_t count = CProcess::FindProc(found, stringEx(self.c_str()), false);
  EXPECT_EQ(found.size(), 1u + count);
  bool own = false;
  // Entry 0 is the empty record put in beforehand. Other processes may run the same executable,
  // the parent of this child among them, so the loop looks for its own pid and does not expect a
  // single match.
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_EQ(Str(found[i].second), self);
    own |= found[i].first == getpid();
  }
  EXPECT_TRUE(own);
  std::vector<CProcess::PROC_RECORD> by_regex;
  EXPECT_GE(CProcess::FindProcRegEx(by_regex, stringEx("velk_process_tests$"), false, false), 1u);
}

// A process whose path's search stops at the bound is never left out as
// a process that does not match: the listing fails and says why.
TEST(ProcessModules, FindProcRegExFailsWhereASearchStops) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/velk-findproc-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // An even run of a's, which the pattern matches when its search ends.
  const std::string program = std::string(folder) + "/" + stopped_search::Text(stopped_search::name_length - 1);
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Listed once its image is the copy.
  while (ReadLink(("/proc/" + std::to_string(child) + "/exe").c_str()) != program) sched_yield();
  std::vector<CProcess::PROC_RECORD> found;
  // The back-reference makes the group match a run of a's followed by the same run again, as aaaa
  // splits into aa and aa. That fits a file name made of an even number of a's.
  const std::string pattern = "***:/((a+)\\2)+$";
  // Without the forced stop the same search finds the child, which shows that the failure below
  // comes from the stop and not from a pattern that does not match. A failed EXPECT carries on, so
  // the child is still killed and the folder removed.
  EXPECT_EQ(CProcess::FindProcRegEx(found, stringEx(pattern.c_str()), false, false), 1u);
  bool thrown = false;
  {
    const stopped_search::forced_stop stop;
    try {
      found.clear();
      CProcess::FindProcRegEx(found, stringEx(pattern.c_str()), false, false);
    } catch (const rxExp& e) {
      thrown = e.code == RX_ERR_STOPPED;
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(thrown) << "found " << found.size();
}

TEST(ProcessModules, FindProcSkipsProcessesItMayNotRead) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop a child";
  // A child dropped to an unprivileged user lists "*" and must find its own
  // process but none of root's (this test process among them).
  const pid_t parent = getpid();
  // The parent's pid is taken before the fork and captured by value, because getpid in the child
  // returns the child's own.
  const pid_t pid = Fork([parent] {
    // The group has to go first: once setuid has given up root, the process may no longer change
    // its group. Exit codes 90, 91 and 92 tell a failed drop, a failed listing and a wrong result
    // apart.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    std::vector<CProcess::PROC_RECORD> found;
    try {
      CProcess::FindProc(found, stringEx("*"), false);
    } catch (...) {
      _exit(91);
    }
    bool own = false, parents = false;
    for (const auto& record : found) {
      own |= record.first == getpid();
      parents |= record.first == parent;
    }
    _exit(own && !parents ? 0 : 92);
  });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The object check comes before anything else, so the null addresses and the patterns do not
// matter. Both FindModules forms fail under the name of EnumAllModules, since the error comes from
// the listing they are built on.
TEST(ProcessModules, EmptyHandles) {
  CProcess empty;
  std::vector<stringEx> modules;
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"CProcess::GetBinFilePath", [&] { empty.GetBinFilePath(); }},
      {"CProcess::GetModuleFilePathByBase", [&] { empty.GetModuleFilePathByBase(nullptr); }},
      {"CProcess::GetModuleFilePathByAny", [&] { empty.GetModuleFilePathByAny(nullptr); }},
      {"CProcess::EnumAllModules", [&] { empty.EnumAllModules(modules); }},
      {"CProcess::EnumAllModules", [&] { empty.FindModules(modules, stringEx("*"), false); }},
      {"CProcess::EnumAllModules", [&] { empty.FindModulesRegEx(modules, stringEx("."), false, false); }},
  };
  for (const auto& c : calls) {
    const auto failure = Thrown<procExp>(c.call);
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, std::string(c.name) + " - invalid object");
  }
}

void CurrentModulePathIsTheCallersModuleBody();
TEST(ProcessModules, CurrentModulePathIsTheCallersModule) { InChild(&CurrentModulePathIsTheCallersModuleBody); }
void CurrentModulePathIsTheCallersModuleBody() {
  // The calling code is linked into the test executable, so the caller's module is the executable
  // itself.
  EXPECT_EQ(Str(CProcess::GetCurrentModulePath()), ReadLink("/proc/self/exe"));
}

}  // namespace
}  // namespace Velk

// A process's priority levels, policy and processor set, on paused
// children so the test process keeps its own.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "os/cpu_count.h"
#include "process/process.h"
#include "process/process_test_util.h"
#include "thread/thread.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

// A paused child opened as a handle; killed and collected at the end.
struct PausedChild {
  // Declared before the handle and set by its own initialiser, so the child already exists when
  // the constructor body opens the handle on its pid.
  pid_t pid = ForkPause();
  CProcess handle;
  PausedChild() { handle.Open(pid); }
  // Runs on every way out of a test, an early GTEST_SKIP or a failed ASSERT included, so no paused
  // child outlives its test.
  ~PausedChild() { KillAndCollect(pid); }
};

// The nice value is the 19th field of a process's stat line, so 18 counts from 0. The cast to a
// signed 64-bit type comes before the narrowing to int, so a negative value such as -10 comes out
// as -10.
int NiceOf(pid_t pid) { return static_cast<int>(static_cast<long long>(StatField(pid, 18))); }

// Gives the kernel's own list of the processors the process may use, in its range form ("0-3"),
// read without the class under test. The label is 18 characters long, so the search for the value
// starts right behind it and skips the tab. The result is empty when the process has no status
// file.
std::string AllowedCpus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  return "";
}

// Sets a real-time priority on the child; false when not permitted.
bool SetFifo(pid_t pid, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(pid, SCHED_FIFO, &param) == 0;
}

// The rows sit at the edges between levels: -1 and 4 still count as 3 while 5 begins level 2 and
// -5 level 4, and -19 stays at 5 because only -20 is 6.
TEST(ProcessSched, LevelsOfNiceValues) {
  const struct {
    int nice;
    std::int32_t level;
  } cases[] = {{0, 3}, {19, 0}, {-20, 6}, {-1, 3}, {4, 3}, {5, 2}, {9, 2}, {10, 1}, {-5, 4}, {-10, 5}, {-19, 5}};
  for (const auto& c : cases) EXPECT_EQ(IMPL::LevelOfNice(c.nice), c.level) << c.nice;
  PausedChild child;
  // Without privilege a nice value can usually be raised but not lowered again, so the step from
  // 19 to -20 is where such a run skips, with the earlier values already checked.
  for (int nice : {0, 19, -20, -1}) {
    if (setpriority(PRIO_PROCESS, child.pid, nice) != 0) GTEST_SKIP() << "nice not permitted";
    EXPECT_EQ(child.handle.GetPriority(), IMPL::LevelOfNice(nice)) << nice;
  }
}

// A level the caller may not take (a nice value below the child's, not as
// root) is refused in silence: the value stays.
TEST(ProcessSched, SetPriorityChangesTheNiceValueOnly) {
  PausedChild child;
  const int started = NiceOf(child.pid);
  child.handle.SetPriority(1);
  // Level 1 asks for nice 10. The child inherits its starting value from the test process, and
  // from a start above 10 the request may be refused, so the expected value depends on both.
  EXPECT_EQ(NiceOf(child.pid), process_test::NiceGranted(10, started));
  const int one = NiceOf(child.pid);
  // Compared with the level of the nice value really in force, not with 1, since a refused request
  // leaves another value there.
  EXPECT_EQ(child.handle.GetPriority(), IMPL::LevelOfNice(one));
  EXPECT_EQ(sched_getscheduler(child.pid), SCHED_OTHER);
  child.handle.SetPriority(0);
  EXPECT_EQ(NiceOf(child.pid), 19);  // 20 is clamped
  EXPECT_EQ(child.handle.GetPriority(), 0);
  child.handle.SetPriority(9);  // above 6: nice 0
  // The step before left the child at 19, so this is a request to go down from 19 to 0.
  EXPECT_EQ(NiceOf(child.pid), process_test::NiceGranted(0, 19));
}

// For a child under a real-time policy the level is derived from its real-time priority, not from
// its nice value: 99 reads as 6, 50 as 3 and 1 as 0.
TEST(ProcessSched, RealTimeLevelsRoundTrip) {
  PausedChild child;
  if (!SetFifo(child.pid, 99)) GTEST_SKIP() << "real-time policy not permitted";
  EXPECT_EQ(child.handle.GetPriority(), 6);
  ASSERT_TRUE(SetFifo(child.pid, 50));
  EXPECT_EQ(child.handle.GetPriority(), 3);
  ASSERT_TRUE(SetFifo(child.pid, 1));
  EXPECT_EQ(child.handle.GetPriority(), 0);
  // On a real-time child one call moves both values: the nice value goes to -10 and the real-time
  // priority to 1 + 5 * 16 = 81.
  child.handle.SetPriority(5);
  EXPECT_EQ(NiceOf(child.pid), -10);
  sched_param param{};
  ASSERT_EQ(sched_getparam(child.pid, &param), 0);
  EXPECT_EQ(param.sched_priority, 81);
  // The step is (99 - 1) / 6, truncated to 16, so level 3 gives 1 + 3 * 16 = 49. Level 6 would
  // give 97 by that rule but takes the maximum, 99.
  const int expected[] = {1, 17, 33, 49, 65, 81, 99};
  for (std::int32_t level = 0; level <= 6; ++level) {
    EXPECT_EQ(IMPL::SetSchedParam(child.pid, SCHED_FIFO, level, true), 1);
    ASSERT_EQ(sched_getparam(child.pid, &param), 0);
    EXPECT_EQ(param.sched_priority, expected[level]);
    std::int32_t policy = -1, read = -1;
    // Reading returns 2 on success where setting returns 1; both return 0 when they fail without
    // throwing.
    EXPECT_EQ(IMPL::GetSchedParam(child.pid, policy, read, true), 2);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(read, level);
  }
  EXPECT_EQ(child.handle.GetSchedPolicy(), SCHED_FIFO);
  // Back to time-sharing: a one-value range, so the priority is its 0.
  ASSERT_TRUE(SetFifo(child.pid, 65));
  EXPECT_EQ(child.handle.SetSchedPolicy(SCHED_OTHER), 1);
  EXPECT_EQ(sched_getscheduler(child.pid), SCHED_OTHER);
  // And to FIFO again: no level was derived, so level 3 gives 49.
  EXPECT_EQ(child.handle.SetSchedPolicy(SCHED_FIFO), 1);
  ASSERT_EQ(sched_getparam(child.pid, &param), 0);
  // The child had 65, level 4, before it went to time-sharing; that level is not remembered across
  // the two changes.
  EXPECT_EQ(param.sched_priority, 49);
}

TEST(ProcessSched, PriorityOfLevelTable) {
  const int expected[] = {1, 17, 33, 49, 65, 81, 99};
  for (std::uint32_t level = 0; level <= 6; ++level) {
    EXPECT_EQ(IMPL::SchedPriorityOfLevel(level, 1, 99), expected[level]);
    EXPECT_EQ(IMPL::LevelOfSchedPriority(expected[level], 1, 99), static_cast<std::int32_t>(level));
  }
  // A minimum of -1 is what sched_get_priority_min returns on failure; the priority is then 0,
  // whatever the level.
  EXPECT_EQ(IMPL::SchedPriorityOfLevel(3, -1, 99), 0);
  EXPECT_EQ(IMPL::SchedPriorityOfLevel(0xffffffffu, 1, 99), INT_MAX);  // -1 counts as above 6
  // 2^28 * 16 is 2^32, which wraps to 0 in 32 bits and would give the valid priority 1; the result
  // has to saturate instead.
  EXPECT_EQ(IMPL::SchedPriorityOfLevel(1u << 28, 1, 99), INT_MAX);
  // 1 + 7 * 16 = 113: a level above 6 is not cut back to the maximum, so the kernel gets a
  // priority it refuses.
  EXPECT_EQ(IMPL::SchedPriorityOfLevel(7, 1, 99), 113);
}

TEST(ProcessSched, GetSchedParamOfAnUnusedPid) {
  const int pid = UnusedPid();
  std::int32_t policy = 7, level = 7;
  const auto failure = Thrown<procExp>([&] { IMPL::GetSchedParam(pid, policy, level, true); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, "CProcess/GetSchedParam - failed retrive process' sched type\n  process id = " +
                                 std::to_string(pid) +
                                 "\n  error code = 3\n  error desc = the value specified by pid does not refer to an "
                                 "existing process");
  // Set to 7 again so that the values checked below, policy 0 and level 3, can only come from the
  // call that does not throw.
  policy = 7;
  level = 7;
  EXPECT_EQ(IMPL::GetSchedParam(pid, policy, level, false), 0);
  EXPECT_EQ(policy, 0);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(IMPL::SetSchedParam(pid, SCHED_OTHER, 3, false), 0);
}

TEST(ProcessSched, HugeLevelIsRefusedNotWrapped) {
  // The level is 2^28, whose priority would wrap round to a valid 1. Saturated, it is out of
  // range, and the kernel answers EINVAL (22).
  const auto failure =
      Thrown<procExp>([] { IMPL::SetSchedParam(getpid(), SCHED_FIFO, std::int32_t{1} << 28, true); });
  EXPECT_EQ(failure.code, 10);
  EXPECT_EQ(failure.message, "CProcess/SetSchedParam - failed set process' sched param\n  process id = " +
                                 std::to_string(getpid()) + "\n  sched type = " + std::to_string(SCHED_FIFO) +
                                 "\n  error code = 22\n  error desc = invalid scheduling policy");
  // The call above was aimed at the test process itself, so its own policy must still be the
  // ordinary one.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(ProcessSched, SetSchedPolicyWithoutPrivilegeIsDenied) {
  // A child dropped to an unprivileged user asks for a real-time policy for
  // itself and reports the outcome as its exit status.
  const pid_t pid = Fork([] {
    // The child leaves by _exit, so it never runs the exit handlers it inherited from the test
    // program. Status 90 means the user could not be changed, 91 the wrong failure, and 92 that
    // the policy was granted.
    if (getuid() == 0 && setuid(65534) != 0) _exit(90);
    CProcess self = CProcess::GetCurrentProcess();
    try {
      self.SetSchedPolicy(SCHED_FIFO);
    } catch (const procExp& e) {
      const std::string message(e.message.data(), e.message.length());
      const bool ok = e.code == 10 && message.find("\n  sched type = 1\n  error code = 1\n"
                                                   "  error desc = permission denied") != std::string::npos;
      _exit(ok ? 0 : 91);
    }
    _exit(92);
  });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Leading blanks and tabs are skipped, case is ignored and the start of the text decides, so
// "Idle-class" is 0. A word cut short ("real"), like an empty text, falls back to 3.
TEST(ProcessSched, StrToPriority) {
  const struct {
    const char* text;
    std::int32_t level;
  } cases[] = {{"  REALTIME", 6}, {"below normal", 2}, {"Idle-class", 0}, {"lowest", 1}, {"normal", 3},
               {"", 3},           {"\tHigh", 5},       {"above", 4},      {"real", 3}};
  for (const auto& c : cases) EXPECT_EQ(StrToPriority(stringEx(c.text)), c.level) << c.text;
}

TEST(ProcessSched, DynamicBoostAndEmptyHandles) {
  PausedChild child;
  EXPECT_TRUE(child.handle.GetDynamicBoost());
  child.handle.SetDynamicBoost(false);
  // Still true after being set to false: on a valid handle the setter changes nothing that the
  // getter reports.
  EXPECT_TRUE(child.handle.GetDynamicBoost());
  CProcess empty;
  cpu_set_t a, b;
  // Each name is also the start of the message its call must throw, so a method that reported
  // another's name would fail here.
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"CProcess::GetDynamicBoost", [&] { empty.GetDynamicBoost(); }},
      {"CProcess::SetDynamicBoost", [&] { empty.SetDynamicBoost(true); }},
      {"CProcess::GetCpuAffinity", [&] { empty.GetCpuAffinity(a, b); }},
      {"CProcess::SetCpuAffinity", [&] { empty.SetCpuAffinity(a, true); }},
      {"CProcess::GetPriority", [&] { empty.GetPriority(); }},
      {"CProcess::SetSchedPolicy", [&] { empty.SetSchedPolicy(0); }},
  };
  for (const auto& c : calls) {
    const auto failure = Thrown<procExp>(c.call);
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, std::string(c.name) + " - invalid object");
  }
}

// Names each processor singly, "0,1,2,3" where the kernel writes "0-3"; compare it with Listed,
// and AllowedCpus with Range.
std::string CpuList(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      if (!text.empty()) text += ',';
      text += std::to_string(cpu);
    }
  return text;
}

std::string Range(long n) { return n == 1 ? std::string("0") : std::string("0-").append(std::to_string(n - 1)); }

std::string Listed(long n) {
  std::string text;
  for (long cpu = 0; cpu < n; ++cpu) {
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  }
  return text;
}

TEST(ProcessSched, CpuAffinity) {
  const long n = GetCpuCount();
  if (n < 2) GTEST_SKIP() << "one processor";
  PausedChild child;
  cpu_set_t pin;
  CPU_ZERO(&pin);
  CPU_SET(1, &pin);
  // Pinned by the system call itself, so the getter is checked against a set that the class did
  // not make.
  if (sched_setaffinity(child.pid, sizeof pin, &pin) != 0) GTEST_SKIP() << "processor 1 not allowed";
  cpu_set_t process_set, system_set;
  child.handle.GetCpuAffinity(process_set, system_set);
  EXPECT_EQ(CpuList(process_set), "1");
  EXPECT_EQ(CpuList(system_set), Listed(n));

  cpu_set_t set;
  CPU_ZERO(&set);
  // With true, an empty set stands for all processors, and the caller's set is filled in with
  // those applied.
  child.handle.SetCpuAffinity(set, true);
  EXPECT_EQ(CpuList(set), Listed(n));
  EXPECT_EQ(AllowedCpus(child.pid), Range(n));

  CPU_ZERO(&set);
  CPU_SET(1, &set);
  // 1000 fits in a cpu_set_t, which holds 1024, but lies past the machine's processors; with true
  // it is dropped from the caller's set too.
  CPU_SET(1000, &set);
  child.handle.SetCpuAffinity(set, true);
  EXPECT_EQ(CpuList(set), "1");
  EXPECT_EQ(AllowedCpus(child.pid), "1");

  CPU_ZERO(&set);
  // With false the empty set goes to the kernel as it is, which refuses it with EINVAL (22).
  const auto failure = Thrown<procExp>([&] { child.handle.SetCpuAffinity(set, false); });
  EXPECT_EQ(failure.code, 33);
  EXPECT_EQ(failure.message,
            "CProcess::SetCpuAffinity - failed set process' cpu affinity mask\n  error code = 22\n"
            "  error desc = invalid mask");
}

TEST(ProcessSched, CpuAffinityOfAReapedChild) {
  const pid_t pid = ForkPause();
  CProcess handle;
  handle.FromSysHandle(pid);
  // Collected as well as killed, because a zombie still holds its pid. PausedChild does not fit
  // here: its destructor would signal a pid that is already released.
  KillAndCollect(pid);
  cpu_set_t a, b;
  const auto failure = Thrown<procExp>([&] { handle.GetCpuAffinity(a, b); });
  EXPECT_EQ(failure.code, 32);
  EXPECT_EQ(failure.message,
            "CProcess::GetCpuAffinity - failed get process' cpu affinity mask\n  error code = 3\n"
            "  error desc = invalid process id");
}

TEST(ProcessSched, ParseCpuListForwards) {
  cpu_set_t set;
  EXPECT_TRUE(CProcess::ParseCpuList(set, stringEx("0,2-3")));
  EXPECT_EQ(CpuList(set), "0,2,3");
}

TEST(ProcessSched, NewChildPriorityLevel) {
  PausedChild child;
  // No change: the child keeps the nice value it inherited from this
  // process (not 0 when the tests run under nice).
  IMPL::ApplyPriorityLevel(child.pid, -1);
  EXPECT_EQ(NiceOf(child.pid), NiceOf(getpid()));
  IMPL::ApplyPriorityLevel(child.pid, 2);
  EXPECT_EQ(NiceOf(child.pid), process_test::NiceGranted(5, NiceOf(getpid())));
  EXPECT_EQ(sched_getscheduler(child.pid), SCHED_OTHER);
  // The nice value checks above need no privilege, so they count even where the rest is skipped.
  if (!SetFifo(child.pid, 1)) GTEST_SKIP() << "real-time policy not permitted";
  IMPL::ApplyPriorityLevel(child.pid, 5);
  sched_param param{};
  ASSERT_EQ(sched_getparam(child.pid, &param), 0);
  EXPECT_EQ(param.sched_priority, 81);
  EXPECT_EQ(NiceOf(child.pid), -10);
}

TEST(ProcessSched, ThreadLayerReadsTheProcessSetsHere) {
  // Each call returns the function that was in place before it. The second one puts the installed
  // function back and yields what nullptr had left there, so the two must stay paired or later
  // tests would run with the wrong function.
  const IMPL::process_affinity_call installed = IMPL::SetProcessAffinityCall(nullptr);
  const IMPL::process_affinity_call fallback = IMPL::SetProcessAffinityCall(installed);
  EXPECT_NE(installed, fallback);
  cpu_set_t process_set, system_set, expected_process, expected_system;
  installed(process_set, system_set);
  CProcess::GetCurrentProcess().GetCpuAffinity(expected_process, expected_system);
  EXPECT_EQ(CpuList(process_set), CpuList(expected_process));
  EXPECT_EQ(CpuList(system_set), CpuList(expected_system));
}

}  // namespace
}  // namespace Velk

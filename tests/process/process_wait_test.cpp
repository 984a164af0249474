// Opening processes, waiting for them and their exit codes.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "process/process_test_util.h"
#include "time/time_module.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

// Reads the monotonic clock, so that a step of the wall clock cannot upset the bounds the tests
// put on a wait. The result is in whole microseconds: 2 s and 500,700 ns give 2,000,500.
std::int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(ProcessOpen, OwnPidSucceedsAndRegisters) {
  CProcess self;
  self.Open(getpid());
  EXPECT_EQ(self.GetPID(), getpid());
  EXPECT_EQ(CExitTbl::Instance().HandleCount(getpid()), 1);
  // The count was 1, so replacing the handle takes away the last one, and the table entry has to
  // go with it.
  self = CProcess();
  EXPECT_FALSE(CExitTbl::Instance().Contains(getpid()));
}

TEST(ProcessOpen, UnusedPidFailsAndLeavesNoEntry) {
  const int pid = UnusedPid();
  // The handle starts out holding this process, so that the IsValid() check below shows that a
  // failed Open drops the former process instead of keeping it.
  CProcess handle = CProcess::GetCurrentProcess();
  const auto failure = Thrown<procExp>([&] { handle.Open(pid); });
  EXPECT_EQ(failure.code, 3);
  EXPECT_EQ(failure.message, "CProcess::Open - failed opening process\n  process id   = " + std::to_string(pid) +
                                 "\n  system error = 3\n  error desc   = the specified process dose not exist");
  EXPECT_FALSE(handle.IsValid());
  EXPECT_FALSE(CExitTbl::Instance().Contains(pid));
}

TEST(ProcessOpen, RegisteredChildOpensAfterItsEnd) {
  const pid_t child = ForkExit(2);
  CProcess first;
  first.Open(child);
  // This wait collects the child, so the system no longer knows the pid when the second handle
  // opens it; what is left is the table entry that the first handle keeps.
  ASSERT_TRUE(first.Wait());
  CProcess second;
  second.Open(child);  // found in the table, no signal test
  EXPECT_EQ(second.GetExitCode(), 2);
  EXPECT_EQ(CExitTbl::Instance().HandleCount(child), 2);
}

TEST(ProcessWait, ExitCodesWithoutAWaitBefore) {
  struct row {
    const char* name;
    int how;  // >= 0 exit status, < 0 signal
    std::int32_t code;
  };
  // A death by signal n is expected as 256 + n, above the exit statuses 0 to 255: SIGKILL (9)
  // gives 265, SIGTERM (15) gives 271.
  const row rows[] = {{"exit 3", 3, 3}, {"exit 0", 0, 0}, {"SIGKILL", -SIGKILL, 265}, {"SIGTERM", -SIGTERM, 271}};
  for (const row& r : rows) {
    const pid_t child = Fork([how = r.how] {
      if (how >= 0) _exit(how);
      // An ignored SIGTERM would be inherited through the fork and let raise() return; the 100
      // below would then show up as the wrong code.
      signal(-how, SIG_DFL);
      raise(-how);
      _exit(100);
    });
    CProcess handle;
    handle.Open(child);
    // Waits for the end but leaves the status uncollected, so that GetExitCode() has to fetch it
    // without a Wait() before it.
    AwaitEnd(child);
    EXPECT_EQ(handle.GetExitCode(), r.code) << r.name;
  }
}

TEST(ProcessWait, RunningChildHasNoExitCode) {
  const pid_t child = ForkPause();
  CProcess handle;
  handle.Open(child);
  const auto failure = Thrown<procExp>([&] { handle.GetExitCode(); });
  EXPECT_EQ(failure.code, 15);
  EXPECT_EQ(failure.message, "CProcess::GetExitCode - failed getting process' exit code\n  pid = " +
                                 std::to_string(child) +
                                 "\n  error desc = the specified process' dose not exists in the exit code table");
  EXPECT_FALSE(handle.TryWait());
  EXPECT_FALSE(handle.Wait(0u));
  // The code expected below is 265, that is 256 + SIGKILL: the child ends by that signal, and the
  // 0 passed here does not become its exit code.
  handle.Terminate(0);
  EXPECT_TRUE(handle.Wait(0xffffffffu));
  EXPECT_EQ(handle.GetExitCode(), 265);
}

TEST(ProcessWait, ANonChildCountsAsEnded) {
  CProcess parent;
  // The system lets a process wait only for its own children. The parent is none, so Wait() gives
  // true although it still runs, and -2 stands in for the exit code.
  parent.Open(getppid());
  EXPECT_TRUE(parent.Wait());
  EXPECT_EQ(parent.GetExitCode(), -2);
}

TEST(ProcessWait, UnregisteredFamilyHasNoExitCode) {
  const pid_t child = ForkExit(1);
  CProcess handle;
  // Unlike Open, this makes no entry in the exit table, so the status that Wait() collects is not
  // kept and GetExitCode() fails with 15, as for a running child.
  handle.FromSysHandle(child);
  EXPECT_TRUE(handle.Wait());
  EXPECT_EQ(Thrown<procExp>([&] { handle.GetExitCode(); }).code, 15);
}

TEST(ProcessWait, TryWaitRecordsAndTheSecondCallAsksNobody) {
  const pid_t child = ForkExit(3);
  CProcess handle;
  handle.Open(child);
  AwaitEnd(child);
  EXPECT_TRUE(handle.TryWait());
  EXPECT_EQ(CExitTbl::Instance().GetCode(child), 3);
  errno = 12345;  // a system wait would leave ECHILD here
  EXPECT_TRUE(handle.TryWait());
  EXPECT_EQ(errno, 12345);
  EXPECT_EQ(handle.GetExitCode(), 3);
}

TEST(ProcessWait, TimedWaitOnARunningChild) {
  const pid_t child = ForkPause();
  CProcess handle;
  handle.Open(child);
  const std::int64_t start = NowUs();
  // A plain number is in milliseconds, so 1000u must last at least the 1,000,000 microseconds
  // checked next.
  EXPECT_FALSE(handle.Wait(1000u));
  EXPECT_GE(NowUs() - start, 1000000);
  EXPECT_EQ(IMPL::last_wait_poll_interval, 10000);
  EXPECT_FALSE(handle.Wait(CTimeSpan(40000)));
  EXPECT_EQ(IMPL::last_wait_poll_interval, 5000);
  EXPECT_FALSE(handle.Wait(CTimeSpan(5)));
  EXPECT_EQ(IMPL::last_wait_poll_interval, 0);
  handle.Terminate(0);
  EXPECT_TRUE(handle.Wait(CTimeSpan(600000000)));  // a time-out the end always beats
  // The wait above has already seen the end, so even a zero time-out gives true.
  EXPECT_TRUE(handle.Wait(TimeSpanZero));
  EXPECT_TRUE(handle.Wait(TimeSpanInfinite));
}

TEST(ProcessWait, TimedWaitNoticesTheEnd) {
  const pid_t child = Fork([] {
    usleep(50000);
    _exit(8);
  });
  CProcess handle;
  handle.Open(child);
  // The end always comes first; a wait that did not notice it would sleep
  // through the whole time-out.
  const std::int64_t start = NowUs();
  EXPECT_TRUE(handle.Wait(600000u));
  EXPECT_LT(NowUs() - start, 600000000);
  EXPECT_EQ(handle.GetExitCode(), 8);
}

TEST(ProcessWait, PollIntervals) {
  // The three results fit an eighth of the time-out, capped at 10000: 1000000 / 8 is over the cap,
  // 40000 / 8 is 5000, and 5 / 8 rounds down to 0.
  EXPECT_EQ(static_cast<std::int64_t>(IMPL::WaitPollInterval(CTimeSpan(1000000))), 10000);
  EXPECT_EQ(static_cast<std::int64_t>(IMPL::WaitPollInterval(CTimeSpan(40000))), 5000);
  EXPECT_EQ(static_cast<std::int64_t>(IMPL::WaitPollInterval(CTimeSpan(5))), 0);
}

TEST(ProcessWait, WaitForReadyOnlyTestsTheHandle) {
  CProcess self = CProcess::GetCurrentProcess();
  EXPECT_TRUE(self.WaitForReady());
  EXPECT_TRUE(self.WaitForReady(5u));
  EXPECT_TRUE(self.WaitForReady(CTimeSpan(5)));
  EXPECT_TRUE(self.WaitForReady(5u, true));
}

TEST(ProcessWait, GroupPidsAreNeverWaitedFor) {
  int status = 0;
  // To waitpid, 0 means any child of the caller's process group and -1 any child at all. Passed
  // on, they would take the status of a child that belongs to another handle.
  EXPECT_EQ(IMPL::PosixWait(0, status, true), -1);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(IMPL::PosixWait(-1, status, false), -1);
  const pid_t child = ForkExit(0);
  CProcess handle;
  handle.FromSysHandle(-1);
  EXPECT_TRUE(handle.Wait());  // collects nobody
  // A child still in state Z has not been collected; had the wait above taken it, its stat file
  // would be gone and AwaitState would give false.
  EXPECT_EQ(State(child) == 'Z' || AwaitState(child, 'Z'), true);
  Collect(child);
}

}  // namespace
}  // namespace Velk

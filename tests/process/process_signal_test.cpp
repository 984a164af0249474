// Signals to processes.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/process.h"
#include "process/process_test_util.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

TEST(ProcessSignal, TerminateEndsTheChildWith265) {
  const pid_t child = ForkPause();
  CProcess handle;
  handle.Open(child);
  handle.Terminate(0xffffffffu);
  EXPECT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 265);
}

TEST(ProcessSignal, TerminateOnACollectedChildFailsWithSearchText) {
  const pid_t child = ForkExit(0);
  CProcess handle;
  handle.Open(child);
  ASSERT_TRUE(handle.Wait());
  const auto failure = Thrown<procExp>([&] { handle.Terminate(1); });
  EXPECT_EQ(failure.code, 8);
  EXPECT_EQ(failure.message, "CProcess/PosixKill - failed send signal\n  process id = " + std::to_string(child) +
                                 "\n  signal no  = 9\n  error code = 3\n"
                                 "  error desc = no process or process group can be found corresponding to the "
                                 "specified pid");
}

TEST(ProcessSignal, SignalZeroOnAVanishedProcessIsQuiet) {
  const pid_t child = ForkExit(0);
  CProcess handle;
  handle.FromSysHandle(child);
  Collect(child);
  handle.SendSignal(0);
  EXPECT_FALSE(IMPL::PosixKill(child, 0, 0));
  EXPECT_TRUE(IMPL::PosixKill(getpid(), 0, 0));
}

TEST(ProcessSignal, InvalidSignalNumbers) {
  CProcess self = CProcess::GetCurrentProcess();
  const auto sent = Thrown<procExp>([&] { self.SendSignal(12345); });
  EXPECT_EQ(sent.code, 31);
  EXPECT_NE(sent.message.find("\n  signal no  = 12345\n  error code = 22\n  error desc = unsupported signal number"),
            std::string::npos)
      << sent.message;
  const auto queued = Thrown<procExp>([&] { self.QueueSignal(12345, sigval{}); });
  EXPECT_EQ(queued.code, 31);
  EXPECT_EQ(queued.message, "CProcess::QueueSignal - failed queue signal to process\n  target pid = " +
                                std::to_string(getpid()) + "\n  error code = 22\n  error desc = invalid signal");
}

TEST(ProcessSignal, QueueSignalDeliversTheValue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = Fork([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const char ready = 'r';
    (void)!write(fds[1], &ready, 1);
    siginfo_t info{};
    sigwaitinfo(&set, &info);
    _exit(info.si_value.sival_int);
  });
  char ready = 0;
  ASSERT_EQ(read(fds[0], &ready, 1), 1);
  close(fds[0]);
  close(fds[1]);
  CProcess handle;
  handle.Open(child);
  sigval value{};
  value.sival_int = 42;
  handle.QueueSignal(SIGUSR1, value);
  EXPECT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 42);
}

TEST(ProcessSignal, SuspendAndResumeAChild) {
  const pid_t child = ForkPause();
  // SIGTSTP is discarded in an orphaned process group (a test run from a
  // detached job is in one): a group of the child's own, whose parent sits
  // in another group of the session, is never orphaned.
  ASSERT_EQ(::setpgid(child, child), 0);
  CProcess handle;
  handle.Open(child);
  handle.SuspendMainThread();
  EXPECT_TRUE(AwaitState(child, 'T'));
  handle.ResumeMainThread();
  EXPECT_TRUE(AwaitState(child, 'S'));
  handle.Terminate(0);
  EXPECT_TRUE(handle.Wait());
}

// A pid of 0 or below names a group or every process: it never reaches
// the system, so Open fails and nothing is signalled.
TEST(ProcessSignal, GroupPidsNeverReachTheSystem) {
  for (const std::int32_t pid : {0, -1, -getpgrp()}) {
    EXPECT_FALSE(IMPL::PosixKill(pid, 0, 0)) << pid;
    const auto failure = Thrown<procExp>([&] { IMPL::PosixKill(pid, SIGKILL, 8); });
    EXPECT_EQ(failure.code, 8);
    EXPECT_NE(failure.message.find("\n  error code = 3\n"), std::string::npos);
    CProcess handle;
    const auto opened = Thrown<procExp>([&] { handle.Open(pid); });
    EXPECT_EQ(opened.code, 3) << pid;
    EXPECT_FALSE(handle.IsValid());
  }
}

// A child that drops to an unprivileged user probes its root-owned parent.
TEST(ProcessSignal, PermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged prober";
  const pid_t parent = getpid();
  const pid_t child = Fork([parent] {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int result = 0;
    try {
      CProcess target;
      target.FromSysHandle(parent);
      target.SendSignal(0);
      result = 11;
    } catch (const procExp& e) {
      const std::string text(e.message.data(), e.message.length());
      if (e.code != 31 || text.find("\n  error code = 1\n  error desc = permission denied") == std::string::npos)
        result = 12;
    }
    try {
      CProcess opened;
      opened.Open(parent);
      result = 13;
    } catch (const procExp& e) {
      if (e.code != 3) result = 14;
    }
    _exit(result);
  });
  CProcess handle;
  handle.Open(child);
  ASSERT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 0);
}

}  // namespace
}  // namespace Velk

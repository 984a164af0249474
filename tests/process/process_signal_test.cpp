// Signals to processes.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/exit_table.h"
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

// Once the exit-code table holds a handle's collected status, its pid may
// be another process's: every signal member answers as for a vanished
// process and sends nothing. Here the pid is a live child whose status the
// table holds, as after the pid's reuse; the child reports each signal it
// gets, up to the test's own marker (SIGWINCH), through a pipe. It takes
// them blocked, by sigwaitinfo: a handler's signal can wait under
// ThreadSanitizer until the next intercepted call, which a child in pause
// may never make.
TEST(ProcessSignal, NoSignalReachesAPidWhoseChildWasCollected) {
  const std::string kill_head = "CProcess/PosixKill - failed send signal\n  process id = ";
  const std::string gone = "\n  error code = 3\n  error desc = ";
  const std::string kill_gone = gone + "no process or process group can be found corresponding to the specified pid";
  const struct {
    const char* name;
    void (*send)(const CProcess& handle);
    int code;  // -1: quiet
    std::string head;  // before the pid
    std::string tail;  // after it
  } rows[] = {
      {"Terminate", [](const CProcess& h) { h.Terminate(0); }, 8, kill_head, "\n  signal no  = 9" + kill_gone},
      {"SendSignal", [](const CProcess& h) { h.SendSignal(SIGUSR1); }, 31, kill_head, "\n  signal no  = 10" + kill_gone},
      {"SendSignal 0", [](const CProcess& h) { h.SendSignal(0); }, -1, "", ""},
      {"SuspendMainThread", [](const CProcess& h) { h.SuspendMainThread(); }, 6, kill_head,
       "\n  signal no  = 20" + kill_gone},
      {"ResumeMainThread", [](const CProcess& h) { h.ResumeMainThread(); }, 7, kill_head,
       "\n  signal no  = 18" + kill_gone},
      {"QueueSignal", [](const CProcess& h) { h.QueueSignal(SIGUSR1, sigval{}); }, 31,
       "CProcess::QueueSignal - failed queue signal to process\n  target pid = ", gone + "invalid process id"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = Fork([&] {
      sigset_t watched;
      sigemptyset(&watched);
      for (const int signal_number : {SIGUSR1, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&watched, signal_number);
      sigprocmask(SIG_BLOCK, &watched, nullptr);
      (void)!write(report[1], "r", 1);
      for (;;) {
        const int signal_number = sigwaitinfo(&watched, nullptr);
        const char byte = static_cast<char>(signal_number);
        if (signal_number > 0) (void)!write(report[1], &byte, 1);
      }
    });
    close(report[1]);
    // A byte from the child, -1 when none comes within ten seconds.
    const auto next = [fd = report[0]](char& byte) -> ssize_t {
      pollfd ready{fd, POLLIN, 0};
      return poll(&ready, 1, 10000) == 1 ? read(fd, &byte, 1) : -1;
    };
    char byte = 0;
    ASSERT_EQ(next(byte), 1);
    CProcess handle;
    handle.Open(child);
    CExitTbl::Instance().StoreStatus(child, 0);  // collected: exit 0
    if (r.code == -1) {
      r.send(handle);
    } else {
      const auto failure = Thrown<procExp>([&] { r.send(handle); });
      EXPECT_EQ(failure.code, r.code);
      EXPECT_EQ(failure.message, r.head + std::to_string(child) + r.tail);
    }
    // What reached the child before the marker: nothing (a SIGKILL would
    // have ended it, and its pipe with it).
    ::kill(child, SIGWINCH);
    std::string reached;
    ssize_t got = 0;
    while ((got = next(byte)) == 1 && byte != SIGWINCH) reached += std::to_string(byte) + " ";
    if (got == 0) reached += "ended";
    if (got < 0) reached += "no marker";
    EXPECT_EQ(reached, "");
    close(report[0]);
    KillAndCollect(child);
  }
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

// Pid 1 is a process like any other: the system is asked, and answers
// that it exists (or, to another user, that it may not be signalled).
TEST(ProcessSignal, PidOneReachesTheSystem) {
  const auto refused = [](const procExp& e) {
    return std::string(e.message.data(), e.message.length()).ends_with("error desc = permission denied");
  };
  try {
    EXPECT_TRUE(IMPL::PosixKill(1, 0, 0));
  } catch (const procExp& e) {
    EXPECT_TRUE(refused(e)) << e.message.c_str();
  }
  CProcess init;
  init.FromSysHandle(1);
  try {
    init.ResumeMainThread();  // SIGCONT: no harm to a running init
  } catch (const procExp& e) {
    EXPECT_TRUE(refused(e)) << e.message.c_str();
  }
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

// A queued signal tells its receiver who queued it, as sigqueue does: the
// sender's pid and real user id. The record goes along with the pidfd's
// signal, which the kernel passes on as it is, so it is sent by a child
// that became nobody, to a child of its own that reports what it got.
// Fault: the record said user 0 (root) for every sender.
TEST(ProcessSignal, QueueSignalTellsWhoQueuedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to queue as another user";
  constexpr uid_t nobody = 65534;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t sender = Fork([&] {
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(10);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // the receiver's too, before it exists
    const pid_t receiver = fork();
    if (receiver == 0) {
      siginfo_t info{};
      if (sigwaitinfo(&set, &info) != SIGUSR1) _exit(1);
      const long got[] = {info.si_code, info.si_pid, static_cast<long>(info.si_uid), info.si_value.sival_int};
      _exit(write(fds[1], got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 2);
    }
    int result = 0;
    try {
      CProcess handle;
      handle.Open(receiver);
      sigval value{};
      value.sival_int = 42;
      handle.QueueSignal(SIGUSR1, value);
      result = handle.Wait() && handle.GetExitCode() == 0 ? 0 : 12;
    } catch (...) {
      result = 11;
    }
    _exit(result);
  });
  close(fds[1]);
  long got[4] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(fds[0]);
  CProcess handle;
  handle.Open(sender);
  ASSERT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 0);
  EXPECT_EQ(got[0], SI_QUEUE);
  EXPECT_EQ(got[1], sender);
  EXPECT_EQ(got[2], static_cast<long>(nobody));
  EXPECT_EQ(got[3], 42);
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
// the system, so Open fails and nothing is signalled; nor has it a pidfd
// (descriptor 0 is standard input, which a release would close).
TEST(ProcessSignal, GroupPidsNeverReachTheSystem) {
  for (const std::int32_t pid : {0, -1, -5, -getpgrp()}) {
    EXPECT_EQ(IMPL::OpenPidfd(pid), -1) << pid;
    EXPECT_FALSE(IMPL::PosixKill(pid, 0, 0)) << pid;
    const auto failure = Thrown<procExp>([&] { IMPL::PosixKill(pid, SIGKILL, 8); });
    EXPECT_EQ(failure.code, 8);
    EXPECT_NE(failure.message.find("\n  error code = 3\n"), std::string::npos);
    CProcess handle;
    const auto opened = Thrown<procExp>([&] { handle.Open(pid); });
    EXPECT_EQ(opened.code, 3) << pid;
    EXPECT_FALSE(handle.IsValid());
  }
  // Nor through a handle's members: SIGCONT, harmless to this process's
  // own group, would have reached it.
  for (const std::int32_t pid : {0, -getpgrp()}) {
    CProcess handle;
    handle.FromSysHandle(pid);
    const auto resumed = Thrown<procExp>([&] { handle.ResumeMainThread(); });
    EXPECT_EQ(resumed.code, 7) << pid;
    EXPECT_NE(resumed.message.find("\n  signal no  = 18\n  error code = 3\n"), std::string::npos) << pid;
    const auto queued = Thrown<procExp>([&] { handle.QueueSignal(SIGCONT, sigval{}); });
    EXPECT_EQ(queued.code, 31) << pid;
    EXPECT_NE(queued.message.find("\n  error code = 3\n  error desc = invalid process id"), std::string::npos) << pid;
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

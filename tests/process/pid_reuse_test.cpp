// A pid handed out again while a handle of its collected child is still
// held: the new child and the old handle each read their own status, and
// the signal members reach the new child. The test runs as pid 1 of a pid
// namespace of its own, where the kernel can be told to give the next
// child pid 2 again (pid_namespace.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "pid_namespace.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "string/unit_startup.h"

namespace Velk {
namespace {

using failure_test::Thrown;

const std::vector<stringEx> reuse_no_env;

// Starts the command on pid 2, which the child before had; -1 when the
// namespace will not give it.
std::int32_t StartOnPidTwo(CProcess& child, const char* command) {
  if (!pid_namespace::NextPidIsTwo()) return -1;
  return child.Create(stringEx(command), stringEx(), reuse_no_env, -1, false, false);
}

// The message of what the call threw, empty when it threw nothing.
template <class Call>
std::string FailureOf(Call&& call) {
  try {
    call();
  } catch (const procExp& e) {
    return std::string(e.message.data() ? e.message.data() : "", e.message.length());
  }
  return {};
}

// Waits for pid 2 to report the state (CLD_STOPPED, CLD_CONTINUED), leaving
// it reported.
int AwaitReport(int options) {
  siginfo_t info{};
  while (waitid(P_PID, 2, &info, options | WNOWAIT) == -1 && errno == EINTR) {
  }
  return info.si_code;
}

// Ends and collects whatever has pid 2 still, so that the next child can
// have it.
void EndPidTwo() {
  ::kill(2, SIGKILL);
  int status = 0;
  while (waitpid(2, &status, 0) == -1 && errno == EINTR) {
  }
}

const std::string kill_gone =
    "\n  error code = 3\n  error desc = no process or process group can be found corresponding to the specified pid";

TEST(ProcessPidReuse, ANewChildOnACollectedChildsPidHasItsOwnStatus) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  CExitTbl& table = CExitTbl::Instance();
  const std::size_t entries = table.Size();
  CProcess old;
  ASSERT_EQ(StartOnPidTwo(old, "sh -c 'exit 7'"), 2);
  ASSERT_TRUE(old.Wait());
  ASSERT_EQ(old.GetExitCode(), 7);
  // The old handle, held throughout, keeps its child's status, and its
  // signals reach nobody.
  const auto old_kept = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(old.TryWait());
    EXPECT_TRUE(old.Wait());
    EXPECT_EQ(old.GetExitCode(), 7);
  };

  {
    SCOPED_TRACE("the waits");
    CProcess fresh;
    ASSERT_EQ(StartOnPidTwo(fresh, "sleep 60"), 2);
    EXPECT_FALSE(fresh.TryWait());
    EXPECT_FALSE(fresh.Wait(0u));
    EXPECT_FALSE(fresh.Wait(CTimeSpan(20000)));
    EXPECT_EQ(Thrown<procExp>([&] { fresh.GetExitCode(); }).code, 15);
    old_kept("a running child on the pid");
    const auto refused = Thrown<procExp>([&] { old.Terminate(0); });
    EXPECT_EQ(refused.code, 8);
    EXPECT_EQ(refused.message,
              "CProcess/PosixKill - failed send signal\n  process id = 2\n  signal no  = 9" + kill_gone);
    EXPECT_FALSE(fresh.TryWait()) << "the old handle's signal reached the new child";
    EXPECT_EQ(FailureOf([&] { fresh.Terminate(0); }), "");
    EXPECT_TRUE(fresh.Wait());
    EXPECT_EQ(fresh.GetExitCode(), 265);
    EndPidTwo();
    old_kept("the new child's end");
  }

  // Each signal member ends the new child with its own signal.
  const struct {
    const char* name;
    void (*send)(const CProcess& child);
    int code;
  } ends[] = {
      {"Terminate", [](const CProcess& c) { c.Terminate(0); }, 256 + SIGKILL},
      {"SendSignal", [](const CProcess& c) { c.SendSignal(SIGTERM); }, 256 + SIGTERM},
      {"QueueSignal", [](const CProcess& c) { c.QueueSignal(SIGUSR1, sigval{42}); }, 256 + SIGUSR1},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    CProcess fresh;
    ASSERT_EQ(StartOnPidTwo(fresh, "sleep 60"), 2);
    EXPECT_EQ(FailureOf([&] { e.send(fresh); }), "");
    EXPECT_TRUE(fresh.Wait());
    EXPECT_EQ(fresh.GetExitCode(), e.code);
    EndPidTwo();
    old_kept(e.name);
  }

  {
    SCOPED_TRACE("SuspendMainThread and ResumeMainThread");
    CProcess fresh;
    ASSERT_EQ(StartOnPidTwo(fresh, "sleep 60"), 2);
    const std::string suspended = FailureOf([&] { fresh.SuspendMainThread(); });
    EXPECT_EQ(suspended, "");
    if (suspended.empty()) {
      EXPECT_EQ(AwaitReport(WSTOPPED), CLD_STOPPED);
    }
    const std::string resumed = FailureOf([&] { fresh.ResumeMainThread(); });
    EXPECT_EQ(resumed, "");
    if (resumed.empty()) {
      EXPECT_EQ(AwaitReport(WCONTINUED), CLD_CONTINUED);
    }
    ::kill(2, SIGKILL);
    EXPECT_TRUE(fresh.Wait());
    EXPECT_EQ(fresh.GetExitCode(), 265);
    EndPidTwo();
    old_kept("the stop and the continuation");
  }

  {
    SCOPED_TRACE("a status the sweep collects");
    CProcess fresh;
    ASSERT_EQ(StartOnPidTwo(fresh, "sh -c 'exit 9'"), 2);
    AwaitReport(WEXITED);
    CProcess::ReapChildren();
    EXPECT_EQ(fresh.GetExitCode(), 9);
    old_kept("the sweep");
  }

  {
    SCOPED_TRACE("a child the library did not start, collected by the sweep");
    ASSERT_TRUE(pid_namespace::NextPidIsTwo());
    const pid_t raw = fork();
    if (raw == 0) _exit(3);
    ASSERT_EQ(raw, 2);
    AwaitReport(WEXITED);
    CProcess::ReapChildren();
    old_kept("the sweep");
  }

  // The runner's child on the pid runs until its time-out, in both forms.
  for (const int form : {3, 4}) {
    SCOPED_TRACE("RunSysCmd form " + std::to_string(form));
    ASSERT_TRUE(pid_namespace::NextPidIsTwo());
    stringEx out;
    const stringEx command("sleep infinity");
    int code = -1;
    const std::string failure = FailureOf([&] {
      code = form == 3 ? CProcess::RunSysCmd(command, out, 100, 200u, false, stringEx(), -1, reuse_no_env)
                       : CProcess::RunSysCmd(command, out, 100, CTimeSpan(200000), false, stringEx(), -1,
                                             reuse_no_env);
    });
    EXPECT_EQ(failure, std::string("CProcess::RunSysCmd - command timed out (waiting output)\n") +
                           "  command = sleep infinity\n  timeout = " + (form == 3 ? "200" : "200000us"))
        << "returned " << code;
    EndPidTwo();
    old_kept("the runner");
  }

  EXPECT_EQ(table.Size(), entries + 1);
  old = CProcess();
  EXPECT_EQ(table.Size(), entries);
}

// A child opened by pid and collected by the program's own waitpid: once
// its pid is a new child's, the old handle reads the status as lost, never
// waits for the new child nor signals it.
TEST(ProcessPidReuse, AChildCollectedElsewhereLeavesTheNewChildAlone) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  ASSERT_TRUE(pid_namespace::NextPidIsTwo());
  const pid_t raw = fork();
  if (raw == 0) _exit(5);
  ASSERT_EQ(raw, 2);
  CProcess old;
  old.Open(raw);
  int status = 0;
  ASSERT_EQ(waitpid(raw, &status, 0), raw);  // the library never sees it

  CProcess fresh;
  ASSERT_EQ(StartOnPidTwo(fresh, "sleep 60"), 2);
  EXPECT_TRUE(old.TryWait());
  EXPECT_FALSE(fresh.TryWait()) << "the old handle's wait collected the new child";
  EXPECT_EQ(old.GetExitCode(), -2);
  const auto refused = Thrown<procExp>([&] { old.SendSignal(SIGTERM); });
  EXPECT_EQ(refused.code, 31);
  EXPECT_EQ(refused.message,
            "CProcess/PosixKill - failed send signal\n  process id = 2\n  signal no  = 15" + kill_gone);
  EXPECT_FALSE(fresh.TryWait()) << "the old handle's signal reached the new child";
  EXPECT_EQ(FailureOf([&] { fresh.Terminate(0); }), "");
  EXPECT_TRUE(fresh.Wait());
  EXPECT_EQ(fresh.GetExitCode(), 265);
  EndPidTwo();
  EXPECT_EQ(old.GetExitCode(), -2);
}

// The process's open pidfds.
int OpenPidfds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    const ssize_t length = readlink(entry.path().c_str(), target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:[pidfd]") ++count;
  }
  return count;
}

// At exit, after the exit-code table's release: no pidfd of its entries
// is left open. (A test process goes on after its table's release only
// where the library is unloaded; here its exit stands in.)
void NoPidfdAfterTheTable() {
  const char* failure = nullptr;
  if (!std::strchr(IMPL::exit_releases.text(), 'X'))
    failure = "the exit-code table was not released before the check\n";
  else if (OpenPidfds() != 0)
    failure = "a pidfd stayed open after the exit-code table's release\n";
  if (!failure) return;
  (void)!write(2, failure, std::strlen(failure));
  _exit(1);
}

// A handle whose destructor never runs, in storage the leak check sees.
union kept_to_the_end {
  kept_to_the_end() : process() {}
  ~kept_to_the_end() {}
  CProcess process;
};

// The table's release closes the pidfds of its entries; the entry kept
// for the handles of an earlier child on the same pid has closed its own
// when the pid went to the new child.
TEST(ProcessPidReuse, TheTablesReleaseClosesEveryEntrysPidfd) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  // Registered before the table's own release, so it runs after it.
  ASSERT_EQ(std::strchr(IMPL::exit_registrations.text(), 'X'), nullptr) << "the table is in use already";
  ASSERT_EQ(std::atexit(&NoPidfdAfterTheTable), 0);
  ASSERT_TRUE(pid_namespace::NextPidIsTwo());
  const pid_t raw = fork();
  if (raw == 0) _exit(5);
  ASSERT_EQ(raw, 2);
  // Both handles are held to the end, never destroyed: their entries go
  // with the table.
  static kept_to_the_end old_kept, fresh_kept;
  CProcess* old = &old_kept.process;
  old->Open(raw);
  int status = 0;
  ASSERT_EQ(waitpid(raw, &status, 0), raw);  // the library never sees it
  if (OpenPidfds() == 0) GTEST_SKIP() << "the kernel gives no pidfd (Linux 5.3 and later)";
  EXPECT_EQ(OpenPidfds(), 1);
  CProcess* fresh = &fresh_kept.process;
  ASSERT_EQ(StartOnPidTwo(*fresh, "sleep 60"), 2);
  EXPECT_EQ(OpenPidfds(), 1);
}

// The child is collected elsewhere, and its pid given to another process,
// between the signal member's look at the exit-code table and its signal
// (the hook there does both): the signal goes to the handle's own process,
// which is gone, and never to the other one.
pid_t other_on_pid_two = -1;

// The signal members' rows, each child started on pid 2 and, with
// `pidfd_on_zero`, descriptor 0 closed for the start, so that the entry's
// pidfd is descriptor 0 (a valid one all the same).
void SignalReachesItsOwnProcessOrNone(bool pidfd_on_zero) {
  const int own = IMPL::OpenPidfd(getpid());
  if (own < 0) GTEST_SKIP() << "the kernel gives no pidfd (Linux 5.3 and later): signals go by pid";
  close(own);
  const struct {
    const char* name;
    void (*send)(const CProcess& child);
    std::string message;
  } rows[] = {
      {"SendSignal", [](const CProcess& c) { c.SendSignal(SIGTERM); },
       "CProcess/PosixKill - failed send signal\n  process id = 2\n  signal no  = 15" + kill_gone},
      {"QueueSignal", [](const CProcess& c) { c.QueueSignal(SIGTERM, sigval{7}); },
       "CProcess::QueueSignal - failed queue signal to process\n  target pid = 2\n  error code = 3\n"
       "  error desc = invalid process id"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The standard input comes back once the handle has let its entry, and
    // so the pidfd, go (declared first, it goes last).
    struct input_aside {
      int saved;
      ~input_aside() {
        if (saved < 0) return;
        dup2(saved, 0);
        close(saved);
      }
    } aside{pidfd_on_zero ? dup(0) : -1};
    if (pidfd_on_zero) close(0);
    CProcess child;
    const std::int32_t pid = StartOnPidTwo(child, "sleep 60");
    const std::string zero = pidfd_on_zero ? std::filesystem::read_symlink("/proc/self/fd/0").string() : "";
    ASSERT_EQ(pid, 2);
    if (pidfd_on_zero) {
      ASSERT_EQ(zero, "anon_inode:[pidfd]");
    }
    other_on_pid_two = -1;
    IMPL::signal_send_hook = [] {
      EndPidTwo();
      if (!pid_namespace::NextPidIsTwo()) return;
      other_on_pid_two = fork();
      if (other_on_pid_two == 0) {
        for (;;) pause();
      }
    };
    const std::string failure = FailureOf([&] { r.send(child); });
    IMPL::signal_send_hook = [] {};
    // The entry's pidfd goes with the handle's last count, 0 or not.
    child = CProcess();
    if (pidfd_on_zero) {
      EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the pidfd on descriptor 0 was left open";
    }
    ASSERT_EQ(other_on_pid_two, 2);
    // A fatal signal decides the end when it is sent: a SIGTERM that
    // reached the other process shows in its status.
    ::kill(2, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(2, &status, 0), 2);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the signal reached the other process";
    EXPECT_EQ(failure, r.message);
  }
}

TEST(ProcessPidReuse, ASignalReachesItsOwnProcessOrNone) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  SignalReachesItsOwnProcessOrNone(false);
}

// Descriptor 0 is a pidfd like any other: the signal goes through it.
TEST(ProcessPidReuse, APidfdOnDescriptorZeroCarriesTheSignal) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  SignalReachesItsOwnProcessOrNone(true);
}

// A child whose signal goes by pid (the pidfd budget used up) and a wait on
// another thread: the wait does not collect it between the signal's look
// at the table and its kill, so that the kill never reaches another
// process on the freed pid. The hook there ends the child and starts the
// wait, then goes on once the wait has either collected the child (its
// thread ended) or waits in the kernel for the signal's guard.
struct wait_race {
  const CProcess* child = nullptr;
  std::thread waiter;
  std::string waiter_task;  // the waiter's folder in /proc, from outside the namespace
  std::atomic<bool> waiter_known{false};
  std::atomic<bool> waited{false};
  pid_t other = -1;
};
wait_race wait_race_state;

// Whether the thread sleeps in a futex (a lock's wait).
bool InFutex(const std::string& task) {
  std::ifstream file("/proc/" + task + "/syscall");
  long number = -1;
  return file >> number && number == SYS_futex;
}

TEST(ProcessPidReuse, ASignalByPidNeverFollowsAWaitsCollection) {
  std::string skip;
  if (!pid_namespace::Inside(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  CExitTbl& table = CExitTbl::Instance();
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Fillers on pids above 2 take the budget's pidfds.
  {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "9", 1), 1);
    close(fd);
  }
  std::vector<CProcess> fillers(CExitTbl::PidfdBudget());
  for (CProcess& filler : fillers) filler.Create(stringEx("sleep 600"), stringEx(), reuse_no_env, -1, false, false);
  CProcess child;
  const std::int32_t pid = StartOnPidTwo(child, "sleep 600");
  const std::size_t held = table.Pidfds();
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(pid, 2);
  ASSERT_LE(held, fillers.size()) << "the child on pid 2 holds a pidfd";
  wait_race_state.child = &child;
  IMPL::signal_send_hook = [] {
    wait_race& race = wait_race_state;
    ::kill(2, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, 2, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    race.waiter = std::thread([] {
      wait_race& race = wait_race_state;
      // /proc is the outer namespace's: its thread ids, not ours.
      race.waiter_task = std::filesystem::read_symlink("/proc/thread-self").string();
      race.waiter_known = true;
      race.child->Wait();
      race.waited = true;
    });
    while (!race.waiter_known) std::this_thread::yield();
    while (!race.waited && !InFutex(race.waiter_task)) std::this_thread::yield();
    if (!race.waited || !pid_namespace::NextPidIsTwo()) return;
    race.other = fork();
    if (race.other == 0) {
      for (;;) pause();
    }
  };
  const std::string failure = FailureOf([&] { child.SendSignal(SIGTERM); });
  IMPL::signal_send_hook = [] {};
  wait_race_state.waiter.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(child.GetExitCode(), 256 + SIGKILL);
  if (wait_race_state.other > 0) {
    ::kill(wait_race_state.other, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(wait_race_state.other, &status, 0), wait_race_state.other);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the signal reached another process on pid 2";
  }
  for (CProcess& filler : fillers) {
    filler.Terminate(0);
    EXPECT_TRUE(filler.Wait());
    EXPECT_EQ(filler.GetExitCode(), 256 + SIGKILL);
  }
}

}  // namespace
}  // namespace Velk

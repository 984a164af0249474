// The failure paths of pipes, spawns, the runner and processor sets that
// only a failing system call reaches, through the fault seam (preloaded):
// each reports its cause in its own words and leaves no descriptor and no
// child behind; the caller's objects stay usable and the next spawn works.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/program_context.h"
#include "thread/fast_lock.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using fault_walk::Descriptors;
using fault_walk::NoChildLeft;
using fault_walk::Planned;

const std::vector<stringEx> no_env;

// The description of an errno that a message's table does not list.
std::string Unlisted(int error) { return std::string("unexpect system error: ") + std::strerror(error); }

// Once a child has ended, however slowly, `sweep` runs; true when no child
// is left after at most `ends` ends (the children end by themselves).
template <class Sweep>
bool SweptAsTheyEnd(Sweep sweep, int ends = 100) {
  for (int i = 0; i < ends && !NoChildLeft(); ++i) {
    siginfo_t ended{};
    while (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    sweep();
  }
  return NoChildLeft();
}

std::string ErrorLines(int error, const std::string& description) {
  return "\n  error code = " + std::to_string(error) + "\n  error desc = " + description;
}

// A byte written to one end comes out of the other.
bool Connected(CPipe& receiving, CPipe& sending) {
  char byte = 0;
  return sending.Write("z", 1) == 1 && receiving.Read(&byte, 1, CTimeSpan(1000000), true) == 1 && byte == 'z';
}

// --- Pipes ------------------------------------------------------------------------------

TEST(Pipe, ACreationFailureReportsItsCauseAndLeavesBothEndsAsTheyWere) {
  if (!fault_walk::Preloaded()) return;
  const std::string head = "CPipe::CreatePair - failed create pipe pair";
  struct row {
    const char* plan;
    bool inheritable;
    int error;
    std::string description;
  };
  const row rows[] = {
      {"pipe2@1:EMFILE", false, EMFILE, "the maximum file descriptors are currently open in the calling process"},
      {"pipe2@1:ENFILE", false, ENFILE, "the maximum allowable number of files is currently open in the system"},
      {"pipe2@1:EINVAL", false, EINVAL, Unlisted(EINVAL)},
      {"pipe@1:EMFILE", true, EMFILE, "the maximum file descriptors are currently open in the calling process"},
      {"pipe@1:ENFILE", true, ENFILE, "the maximum allowable number of files is currently open in the system"},
  };
  CPipe receiving, sending;
  CPipe::CreatePair(receiving, sending, 0, false);
  const std::int64_t old_receiving = receiving.GetHandle(), old_sending = sending.GetHandle();
  const int before = Descriptors();
  for (const row& r : rows) {
    failure_test::failure f;
    EXPECT_TRUE(Planned(r.plan, [&] {
      f = Thrown<pipeExp>([&] { CPipe::CreatePair(receiving, sending, 0, r.inheritable); });
    })) << r.plan;
    EXPECT_EQ(f.code, 3) << r.plan;
    EXPECT_EQ(f.message, head + ErrorLines(r.error, r.description)) << r.plan;
    EXPECT_EQ(receiving.GetHandle(), old_receiving) << r.plan;
    EXPECT_EQ(sending.GetHandle(), old_sending) << r.plan;
    EXPECT_EQ(Descriptors(), before) << r.plan;
    EXPECT_TRUE(Connected(receiving, sending)) << r.plan;
  }
}

// Without pipe2 the ends get close-on-exec afterwards: a failure there
// closes both new descriptors.
TEST(Pipe, AFailedCloseOnExecClosesBothNewEnds) {
  if (!fault_walk::Preloaded()) return;
  void* const saved = IMPL::pipe2_entry.exchange(reinterpret_cast<void*>(std::intptr_t{-1}));
  const std::string head = "CPipe::CreatePair/DisableInheritence - failed set the fd options";
  const struct {
    const char* plan;
    std::string message;
  } rows[] = {
      {"pipe@1:EMFILE", "CPipe::CreatePair - failed create pipe pair" +
                            ErrorLines(EMFILE, "the maximum file descriptors are currently open in the calling process")},
      {"fcntl@1:EINVAL", head + ErrorLines(EINVAL, "invalid arguments")},
      {"fcntl@2:EBADF", head + ErrorLines(EBADF, "invalid file descriptor or wrong access mode")},
      {"fcntl@2:EOVERFLOW", head + ErrorLines(EOVERFLOW, "one of the values is out-of-range")},
      {"fcntl@1:EIO", head + ErrorLines(EIO, Unlisted(EIO))},
  };
  CPipe receiving, sending;
  const int before = Descriptors();
  for (const auto& r : rows) {
    failure_test::failure f;
    EXPECT_TRUE(Planned(r.plan, [&] {
      f = Thrown<pipeExp>([&] { CPipe::CreatePair(receiving, sending, 0, false); });
    })) << r.plan;
    EXPECT_EQ(f.code, 3) << r.plan;
    EXPECT_EQ(f.message, r.message) << r.plan;
    EXPECT_EQ(receiving.GetHandle(), -1) << r.plan;
    EXPECT_EQ(sending.GetHandle(), -1) << r.plan;
    EXPECT_EQ(Descriptors(), before) << r.plan;
  }
  CPipe::CreatePair(receiving, sending, 0, false);
  IMPL::pipe2_entry = saved;
  EXPECT_TRUE(Connected(receiving, sending));
}

TEST(Pipe, AFailedDuplicateReportsItsCauseAndAnInterruptedOneIsRepeated) {
  if (!fault_walk::Preloaded()) return;
  CPipe receiving, sending;
  CPipe::CreatePair(receiving, sending, 0, false);
  const int before = Descriptors();
  const std::string head = "CSysFile::Dup - failed duplicate the file descriptor";
  // Inheritable duplicates are made by dup, the others by fcntl.
  for (const bool inheritable : {true, false}) {
    const char* plans[] = {inheritable ? "dup@1:EMFILE" : "fcntl@1:EMFILE", inheritable ? "dup@1:EBADF" : "fcntl@1:EBADF",
                           inheritable ? "dup@1:ENOMEM" : "fcntl@1:ENOMEM"};
    const std::string descriptions[] = {"the number of file descriptors in use by this process would exceed",
                                        "invalid file descriptor", Unlisted(ENOMEM)};
    const int errors[] = {EMFILE, EBADF, ENOMEM};
    for (int i = 0; i < 3; ++i) {
      failure_test::failure f;
      EXPECT_TRUE(Planned(plans[i], [&] { f = Thrown<sysfileExp>([&] { (void)sending.Duplicate(inheritable); }); }));
      EXPECT_EQ(f.code, 36) << plans[i];
      EXPECT_EQ(f.message, head + ErrorLines(errors[i], descriptions[i])) << plans[i];
      EXPECT_EQ(Descriptors(), before) << plans[i];
    }
    CPipe copy;
    EXPECT_TRUE(Planned(inheritable ? "dup@1:EINTR" : "fcntl@1:EINTR", [&] { copy = sending.Duplicate(inheritable); }));
    EXPECT_NE(copy.GetHandle(), -1);
    EXPECT_TRUE(Connected(receiving, copy));
  }
}

TEST(Pipe, AFailedWaitForInputReportsItsCauseAndTheEndStaysUsable) {
  if (!fault_walk::Preloaded()) return;
  CPipe receiving, sending;
  CPipe::CreatePair(receiving, sending, 0, false);
  ASSERT_EQ(sending.Write("ab", 2), 2);
  const std::string head = "CPipe/SystemPoll - failed polling on specified pipe\n  error number = ";
  struct row {
    const char* plan;
    int error;
    std::string description;
  };
  const row rows[] = {
      {"ppoll@1:EAGAIN", EAGAIN, "the allocation of internal data structures failed"},
      {"ppoll@1:EINVAL", EINVAL, "nfds is greater than OPEN_MAX, or at least one fd is not qualified"},
      {"ppoll@1:ENOMEM", ENOMEM, Unlisted(ENOMEM)},
  };
  char byte = 0;
  for (const row& r : rows) {
    failure_test::failure f;
    EXPECT_TRUE(Planned(r.plan, [&] {
      f = Thrown<pipeExp>([&] { receiving.Read(&byte, 1, CTimeSpan(1000000), false); });
    }));
    EXPECT_EQ(f.code, 35) << r.plan;
    EXPECT_EQ(f.message, head + std::to_string(r.error) + "\n  system desc  = " + r.description) << r.plan;
  }
  // An interrupted wait is made again, and the bytes are all still there.
  std::int64_t got = 0;
  EXPECT_TRUE(Planned("ppoll@1:EINTR", [&] { got = receiving.Read(&byte, 1, CTimeSpan(1000000), false); }));
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(receiving.Read(&byte, 1, CTimeSpan(0), false), 1);
  EXPECT_EQ(byte, 'b');
}

// --- Spawns -----------------------------------------------------------------------------

// One failing spawn: the path it takes, with or without pipes.
struct spawn_case {
  const char* plan;
  bool fork_path;  // a working directory sends it through the fork path (a vfork)
  bool pipes;
  int code;
  std::string message;
  int caller_ends_opened;  // of the caller's pipes, opened before the failure
  bool suspended = false;  // a suspended child comes from a true fork
};

std::vector<spawn_case> SpawnCases() {
  const std::string fork_head = "CProcess/PosixFork - failed create new process";
  const std::string spawn_head = "CProcess/PosixSpawn - failed spawn child process";
  const std::string init_head = "CProcess/PosixSpawn - failed init spawn attr";
  const std::string dup2_head = "CProcess/_PosixSpawnActDup2 - failed adding the dup2 action";
  const std::string pipe_head = "CPipe::CreatePair - failed create pipe pair";
  const std::string no_resources =
      "the system lack the necessary resources to create another process or max child limit is exceeded";
  const std::string too_many = "the maximum file descriptors are currently open in the calling process";
  std::vector<spawn_case> cases;
  for (const bool pipes : {false, true}) {
    const int all = pipes ? 3 : 0;
    cases.push_back({"fork@1:EAGAIN", true, pipes, 2, fork_head + ErrorLines(EAGAIN, no_resources), all});
    cases.push_back(
        {"fork@1:ENOMEM", true, pipes, 2, fork_head + ErrorLines(ENOMEM, "insufficient storage space is available"), all});
    cases.push_back({"fork@1:EPERM", true, pipes, 2, fork_head + ErrorLines(EPERM, Unlisted(EPERM)), all});
    cases.push_back({"fork@1:EAGAIN", false, pipes, 2, fork_head + ErrorLines(EAGAIN, no_resources), all, true});
    cases.push_back({"posix_spawnp@1:EAGAIN", false, pipes, 2, spawn_head + ErrorLines(EAGAIN, Unlisted(EAGAIN)), all});
    cases.push_back(
        {"posix_spawnp@1:EINVAL", false, pipes, 2, spawn_head + ErrorLines(EINVAL, "invalid file actions or attributes"),
         all});
    cases.push_back({"posix_spawn_file_actions_init@1:ENOMEM", false, pipes, 2,
                     init_head + ErrorLines(ENOMEM, "insufficient memory"), all});
    cases.push_back({"posix_spawn_file_actions_init@1:EINVAL", false, pipes, 2,
                     init_head + ErrorLines(EINVAL, Unlisted(EINVAL)), all});
  }
  // The file actions exist with pipes only: each of the three dup2s.
  cases.push_back({"posix_spawn_file_actions_adddup2@1:ENOMEM", false, true, 2,
                   dup2_head + ErrorLines(ENOMEM, "insufficient memory"), 3});
  cases.push_back({"posix_spawn_file_actions_adddup2@2:EINVAL", false, true, 2,
                   dup2_head + ErrorLines(EINVAL, "invalid file actions object"), 3});
  cases.push_back({"posix_spawn_file_actions_adddup2@3:EBADF", false, true, 2,
                   dup2_head + ErrorLines(EBADF, "invalid file descriptor to close"), 3});
  // The pipes themselves, on both paths, fail the start with the pipe's
  // failure as the cause: the caller's ends made before the failure stay
  // open.
  const std::string pipes_head = "CProcess/SpawnChild - failed create the child's pipes\n@ ";
  for (const bool fork_path : {false, true}) {
    cases.push_back({"pipe2@1:EMFILE", fork_path, true, 2, pipes_head + pipe_head + ErrorLines(EMFILE, too_many), 0});
    cases.push_back({"pipe2@2:EMFILE", fork_path, true, 2, pipes_head + pipe_head + ErrorLines(EMFILE, too_many), 1});
    cases.push_back({"pipe2@3:ENFILE", fork_path, true, 2,
                     pipes_head + pipe_head +
                         ErrorLines(ENFILE, "the maximum allowable number of files is currently open in the system"),
                     2});
  }
  return cases;
}

// Spawns "cat" (or "true") the way the case says; the caller's pipes are
// given when the case has them.
void Spawn(CProcess& child, const spawn_case& c, CPipe& out, CPipe& err, CPipe& in) {
  const stringEx dir(c.fork_path ? "/" : "");
  if (c.pipes)
    child.Create(&out, &err, &in, stringEx("cat"), dir, no_env, -1, c.suspended, false);
  else
    child.Create(stringEx("true"), dir, no_env, -1, c.suspended, false);
}

TEST(ProcessFaults, AFailedSpawnReportsItsCauseAndLeavesNoChildAndNoDescriptor) {
  if (!fault_walk::Preloaded()) return;
  // A first spawn of each kind makes what every spawn shares (the exit
  // table, its handler), so that the counts below see the failing one only.
  for (const bool fork_path : {false, true}) {
    CProcess child;
    CPipe out, err, in;
    child.Create(&out, &err, &in, stringEx("cat"), stringEx(fork_path ? "/" : ""), no_env, -1, false, false);
    in.Close();
    ASSERT_TRUE(child.Wait());
  }
  ASSERT_TRUE(NoChildLeft());
  const int before = Descriptors();
  for (const spawn_case& c : SpawnCases()) {
    const std::string name = std::string(c.plan) +
                             (c.suspended ? " (suspended" : c.fork_path ? " (fork path" : " (posix_spawnp path") +
                             (c.pipes ? ", pipes)" : ")");
    CProcess child = CProcess::GetCurrentProcess();
    CPipe out, err, in;
    failure_test::failure f;
    const bool reached = Planned(c.plan, [&] {
      f = Thrown<procExp>([&] { Spawn(child, c, out, err, in); });
    });
    EXPECT_TRUE(reached) << name;
    EXPECT_EQ(f.code, c.code) << name;
    EXPECT_EQ(f.message, c.message) << name;
    EXPECT_FALSE(child.IsValid()) << name;
    EXPECT_TRUE(NoChildLeft()) << name;
    // The caller's ends opened before the failure, and nothing else.
    const int opened = (out.GetHandle() != -1) + (err.GetHandle() != -1) + (in.GetHandle() != -1);
    EXPECT_EQ(opened, c.caller_ends_opened) << name;
    EXPECT_EQ(Descriptors(), before + opened) << name;
    out.Close();
    err.Close();
    in.Close();
    EXPECT_EQ(Descriptors(), before) << name;
  }
  EXPECT_TRUE(NoChildLeft());
}

// --- The command runner ----------------------------------------------------------------

// Every form of the runner waits for output through ppoll: its failure is
// the pipe's, in the same words; the pipes are closed on the way out and
// the child, not killed, is collected by a later spawn's sweep.
TEST(ProcessFaults, ARunnersFailedWaitReportsItsCauseAndLeavesNothing) {
  if (!fault_walk::Preloaded()) return;
  stringEx warm;
  CProcess::RunSysCmd(stringEx("true"), warm, false, stringEx(), -1, no_env);
  ASSERT_TRUE(NoChildLeft());
  const int before = Descriptors();
  const std::string head = "CPipe/SystemPoll - failed polling on specified pipe\n  error number = ";
  const struct {
    const char* kind;
    int error;
    std::string description;
  } rows[] = {
      {"EAGAIN", EAGAIN, "the allocation of internal data structures failed"},
      {"EINVAL", EINVAL, "nfds is greater than OPEN_MAX, or at least one fd is not qualified"},
      {"ENOMEM", ENOMEM, Unlisted(ENOMEM)},
  };
  const stringEx command("sh -c 'sleep 1'");
  for (int form = 1; form <= 4; ++form) {
    for (const auto& r : rows) {
      const std::string plan = std::string("ppoll@1:") + r.kind;
      stringEx out, err;
      failure_test::failure f;
      EXPECT_TRUE(Planned(plan.c_str(), [&] {
        f = Thrown<pipeExp>([&] {
          if (form == 1) CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env);
          if (form == 2) CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env);
          if (form == 3) CProcess::RunSysCmd(command, out, 100, 600000u, false, stringEx(), -1, no_env);
          if (form == 4) CProcess::RunSysCmd(command, out, 100, CTimeSpan(600000000), false, stringEx(), -1, no_env);
        });
      })) << plan << ", form " << form;
      EXPECT_EQ(f.code, 35) << plan << ", form " << form;
      EXPECT_EQ(f.message, head + std::to_string(r.error) + "\n  system desc  = " + r.description)
          << plan << ", form " << form;
      EXPECT_EQ(Descriptors(), before) << plan << ", form " << form;
    }
  }
  // The children were left running; each later spawn sweeps the ended ones.
  EXPECT_TRUE(SweptAsTheyEnd([&] { CProcess::RunSysCmd(stringEx("true"), warm, false, stringEx(), -1, no_env); }));
}

// --- Waits ------------------------------------------------------------------------------

// Waits until the child has ended, without collecting it.
void AwaitEndUncollected(const CProcess& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.GetPID()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// A wait the system refuses, through the fault seam, in every form that
// asks the system: the cause in the message, and the exit-code table and
// the child as they were, so that the next wait collects its code. An
// interrupted wait is made again; a wait told that there is no such child
// counts the child as gone (-2), and the sweep of the next spawn, or the
// caller's own, collects it and keeps its code.
TEST(ProcessFaults, AFailedWaitReportsItsCauseAndLeavesTheChildToCollect) {
  if (!fault_walk::Preloaded()) return;
  ASSERT_TRUE(NoChildLeft());
  const std::string head = "CProcess/PosixWait - failed waiting the specified process\n  process id = ";
  const struct {
    const char* plan;
    int error;
    std::string description;
  } rows[] = {
      {"waitpid@1:EINVAL", EINVAL, "invalid option(s)"},
      {"waitpid@1:ENOMEM", ENOMEM, Unlisted(ENOMEM)},
  };
  const struct {
    const char* name;
    bool (*wait)(const CProcess& child);
  } forms[] = {
      {"Wait", [](const CProcess& child) { return child.Wait(); }},
      {"TryWait", [](const CProcess& child) { return child.TryWait(); }},
      {"Wait(span)", [](const CProcess& child) { return child.Wait(CTimeSpan(1000000)); }},
      {"GetExitCode", [](const CProcess& child) { return child.GetExitCode() == 7; }},
  };
  const stringEx exit7("sh -c 'exit 7'");
  for (const auto& form : forms) {
    for (const auto& r : rows) {
      CProcess child;
      child.Create(exit7, stringEx(), no_env, -1, false, false);
      AwaitEndUncollected(child);
      failure_test::failure f;
      EXPECT_TRUE(Planned(r.plan, [&] { f = Thrown<procExp>([&] { form.wait(child); }); })) << r.plan << ", " << form.name;
      EXPECT_EQ(f.code, 30) << r.plan << ", " << form.name;
      EXPECT_EQ(f.message, head + std::to_string(child.GetPID()) + ErrorLines(r.error, r.description))
          << r.plan << ", " << form.name;
      EXPECT_FALSE(NoChildLeft()) << r.plan << ", " << form.name;
      EXPECT_TRUE(child.Wait()) << r.plan << ", " << form.name;
      EXPECT_EQ(child.GetExitCode(), 7) << r.plan << ", " << form.name;
      EXPECT_TRUE(NoChildLeft()) << r.plan << ", " << form.name;
    }
  }
  {
    CProcess child;
    child.Create(exit7, stringEx(), no_env, -1, false, false);
    EXPECT_TRUE(Planned("waitpid@1:EINTR", [&] { EXPECT_TRUE(child.Wait()); }));
    EXPECT_EQ(child.GetExitCode(), 7);
    EXPECT_TRUE(NoChildLeft());
  }
  {
    CProcess child;
    child.Create(exit7, stringEx(), no_env, -1, false, false);
    AwaitEndUncollected(child);
    EXPECT_TRUE(Planned("waitpid@1:ECHILD", [&] { EXPECT_TRUE(child.Wait()); }));
    EXPECT_EQ(child.GetExitCode(), -2);
    EXPECT_FALSE(NoChildLeft());
    CProcess::ReapChildren();
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(child.GetExitCode(), 7);
  }
}

// The shell's wait refused: -1 with the cause in errno, as system gives a
// failed wait; the shell, once ended, is collected by a later sweep.
TEST(ProcessFaults, AShellsRefusedWaitGivesMinusOneAndItsCause) {
  if (!fault_walk::Preloaded()) return;
  EXPECT_EQ(RunShellCmd(stringEx("exit 3")), 3 << 8);
  ASSERT_TRUE(NoChildLeft());
  for (const int error : {EINVAL, ENOMEM}) {
    const std::string plan = std::string("waitpid@1:") + (error == EINVAL ? "EINVAL" : "ENOMEM");
    int status = 0, seen = 0;
    EXPECT_TRUE(Planned(plan.c_str(), [&] {
      errno = 0;
      status = RunShellCmd(stringEx("exit 3"));
      seen = errno;
    })) << plan;
    EXPECT_EQ(status, -1) << plan;
    EXPECT_EQ(seen, error) << plan;
    EXPECT_TRUE(SweptAsTheyEnd(&CProcess::ReapChildren)) << plan;
  }
}

// The last shell caller puts SIGINT and SIGQUIT back only under the
// callers' lock, also when the lock's semaphore cannot be made at first:
// another caller may hold the lock between counting itself in and saving
// the dispositions, and one put back meanwhile would leave it saving
// "ignore". Here the test holds the lock while the caller's shell ends and
// the first semaphore the caller asks for cannot be made.
TEST(ProcessFaults, AShellCallerWhoseLockHasNoSemaphorePutsTheSignalsBackOnlyUnderIt) {
  if (!fault_walk::Preloaded()) return;
  // The defaults, whatever the runner left (a background job ignores both).
  struct sigaction interrupt_runner {}, quit_runner {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(SIGINT, &defaults, &interrupt_runner);
  sigaction(SIGQUIT, &defaults, &quit_runner);
  struct sigaction interrupt_before {}, quit_before {};
  sigaction(SIGINT, nullptr, &interrupt_before);
  sigaction(SIGQUIT, nullptr, &quit_before);
  CFastLock& lock = IMPL::ShellWaitersLock();
  // A semaphore an earlier test's callers made in this process goes: the
  // next contention asks for a new one.
  lock.Destroy();
  ASSERT_EQ(IMPL::lock_inspector::Sem(lock), nullptr);
  int go[2], started[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(started), 0);
  std::atomic<bool> returned{false};
  int status = -1;
  bool ignored_while_held = false;
  // Armed before the caller starts: the seam's plan is not for a thread
  // that runs as it is armed. Nothing contends for a lock, and so asks for
  // a semaphore, before the test holds the callers' lock.
  EXPECT_TRUE(fault_walk::PlannedForEveryThread("sem_init@1:ENOMEM", [&] {
    std::thread caller([&] {
      status = RunShellCmd(
          stringEx(("echo >&" + std::to_string(started[1]) + "; read x <&" + std::to_string(go[0])).c_str()));
      returned = true;
    });
    char byte = 0;
    EXPECT_EQ(read(started[0], &byte, 1), 1);
    lock.Lock();
    (void)!write(go[1], "g\n", 2);
    // The caller counts itself in as the lock's waiter, and then asks for a
    // semaphore again until one is made.
    while (!returned.load() && IMPL::lock_inspector::Count(lock) < 1) std::this_thread::yield();
    while (!returned.load() && IMPL::lock_inspector::Sem(lock) == nullptr) std::this_thread::yield();
    EXPECT_FALSE(returned.load()) << "the caller went on without the lock";
    struct sigaction interrupt {};
    sigaction(SIGINT, nullptr, &interrupt);
    ignored_while_held = interrupt.sa_handler == SIG_IGN;
    lock.Unlock();
    caller.join();
  }));
  for (const int fd : {go[0], go[1], started[0], started[1]}) close(fd);
  EXPECT_TRUE(ignored_while_held) << "the signals were put back without the lock";
  EXPECT_EQ(status, 0);
  struct sigaction interrupt_after {}, quit_after {};
  sigaction(SIGINT, nullptr, &interrupt_after);
  sigaction(SIGQUIT, nullptr, &quit_after);
  EXPECT_EQ(interrupt_after.sa_handler, interrupt_before.sa_handler);
  EXPECT_EQ(quit_after.sa_handler, quit_before.sa_handler);
  EXPECT_EQ(RunShellCmd(stringEx("exit 2")), 2 << 8);  // the lock serves again
  sigaction(SIGINT, &interrupt_runner, nullptr);
  sigaction(SIGQUIT, &quit_runner, nullptr);
}

// The sweep that starts every spawn collects ended children with waitpid
// on any child: its refusal fails the spawn before anything is made, in
// the sweep's words, and a sweep asked for by the caller reports it too.
TEST(ProcessFaults, ARefusedSweepFailsTheSpawnBeforeItStarts) {
  if (!fault_walk::Preloaded()) return;
  ASSERT_TRUE(NoChildLeft());
  const int before = Descriptors();
  const std::string message = "CProcess/PosixWait - failed waiting the specified process\n  process id = -1" +
                              ErrorLines(EINVAL, "invalid option(s)");
  for (const bool pipes : {false, true}) {
    CProcess child;
    CPipe out, in;
    failure_test::failure f;
    EXPECT_TRUE(Planned("waitpid@1:EINVAL", [&] {
      f = Thrown<procExp>([&] {
        if (pipes)
          child.Create(&out, &in, stringEx("true"), stringEx(), no_env, -1, false, false);
        else
          child.Create(stringEx("true"), stringEx(), no_env, -1, false, false);
      });
    }));
    EXPECT_EQ(f.code, 30);
    EXPECT_EQ(f.message, message);
    EXPECT_FALSE(child.IsValid());
    EXPECT_EQ(out.GetHandle(), -1);
    EXPECT_EQ(in.GetHandle(), -1);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(Descriptors(), before);
  }
  failure_test::failure f;
  EXPECT_TRUE(Planned("waitpid@1:EINVAL", [&] { f = Thrown<procExp>([] { CProcess::ReapChildren(); }); }));
  EXPECT_EQ(f.message, message);
}

// The command runner's waits: a refused one fails the run with its cause;
// the pipes are closed on the way out, and the child is collected by a
// later sweep once it has ended.
TEST(ProcessFaults, ARunnersRefusedWaitReportsItsCauseAndLeavesNothing) {
  if (!fault_walk::Preloaded()) return;
  stringEx warm;
  CProcess::RunSysCmd(stringEx("true"), warm, false, stringEx(), -1, no_env);
  ASSERT_TRUE(NoChildLeft());
  const int before = Descriptors();
  for (int form = 1; form <= 4; ++form) {
    stringEx out, err;
    failure_test::failure f;
    // The first is the spawn's sweep, the second the runner's own.
    EXPECT_TRUE(Planned("waitpid@2:EINVAL", [&] {
      f = Thrown<procExp>([&] {
        if (form == 1) CProcess::RunSysCmd(stringEx("true"), out, false, stringEx(), -1, no_env);
        if (form == 2) CProcess::RunSysCmd(stringEx("true"), out, err, false, stringEx(), -1, no_env);
        if (form == 3) CProcess::RunSysCmd(stringEx("true"), out, 100, 600000u, false, stringEx(), -1, no_env);
        if (form == 4)
          CProcess::RunSysCmd(stringEx("true"), out, 100, CTimeSpan(600000000), false, stringEx(), -1, no_env);
      });
    })) << "form " << form;
    EXPECT_EQ(f.code, 30) << "form " << form;
    EXPECT_TRUE(f.message.starts_with("CProcess/PosixWait - failed waiting the specified process\n  process id = "))
        << f.message;
    EXPECT_TRUE(f.message.ends_with(ErrorLines(EINVAL, "invalid option(s)"))) << f.message;
    EXPECT_EQ(Descriptors(), before) << "form " << form;
    // The child may still be ending as the wait is refused.
    EXPECT_TRUE(SweptAsTheyEnd(&CProcess::ReapChildren)) << "form " << form;
  }
}

// --- Processor sets ---------------------------------------------------------------------

TEST(ProcessFaults, ARefusedAffinityReportsItsCauseAndChangesNothing) {
  if (!fault_walk::Preloaded()) return;
  const CProcess self = CProcess::GetCurrentProcess();
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const struct {
    const char* kind;
    int error;
    std::string description;
  } rows[] = {
      {"EPERM", EPERM, "permission denied"},
      {"ESRCH", ESRCH, "invalid process id"},
      {"EFAULT", EFAULT, "a supplied memory address was invalid"},
      {"EINVAL", EINVAL, "invalid mask"},
      {"EIO", EIO, Unlisted(EIO)},
  };
  const std::string get_head = "CProcess::GetCpuAffinity - failed get process' cpu affinity mask";
  const std::string set_head = "CProcess::SetCpuAffinity - failed set process' cpu affinity mask";
  for (const auto& r : rows) {
    const std::string get_plan = std::string("sched_getaffinity@1:") + r.kind;
    const std::string set_plan = std::string("sched_setaffinity@1:") + r.kind;
    cpu_set_t process_set, system_set;
    failure_test::failure f;
    EXPECT_TRUE(Planned(get_plan.c_str(), [&] {
      f = Thrown<procExp>([&] { self.GetCpuAffinity(process_set, system_set); });
    }));
    EXPECT_EQ(f.code, 32) << get_plan;
    EXPECT_EQ(f.message, get_head + ErrorLines(r.error, r.description)) << get_plan;
    for (const bool restrict : {false, true}) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      CPU_SET(CPU_SETSIZE - 1, &set);
      EXPECT_TRUE(Planned(set_plan.c_str(), [&] { f = Thrown<procExp>([&] { self.SetCpuAffinity(set, restrict); }); }));
      EXPECT_EQ(f.code, 33) << set_plan;
      EXPECT_EQ(f.message, set_head + ErrorLines(r.error, r.description)) << set_plan;
      // Restricted, a failed read of the sets comes first, and the
      // caller's set is left whole.
      if (!restrict) continue;
      CPU_ZERO(&set);
      CPU_SET(CPU_SETSIZE - 1, &set);
      EXPECT_TRUE(Planned(get_plan.c_str(), [&] { f = Thrown<procExp>([&] { self.SetCpuAffinity(set, true); }); }));
      EXPECT_EQ(f.code, 32) << get_plan;
      EXPECT_EQ(f.message, get_head + ErrorLines(r.error, r.description)) << get_plan;
      EXPECT_EQ(CPU_COUNT(&set), 1);
      EXPECT_TRUE(CPU_ISSET(CPU_SETSIZE - 1, &set));
    }
  }
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
  EXPECT_TRUE(CPU_EQUAL(&now, &mask));
}

}  // namespace
}  // namespace Velk

// RunShellCmd against the C library's system, its oracle: the same wait
// statuses, the same signal dispositions and mask in the caller while it
// waits and after, the same view of the process from the shell; and what
// system cannot give: the environment read under the environment lock, and
// the shell's status kept while other threads' spawns reap children.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env/environment.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "process/program_context.h"
#include "string/sanitizer_build.h"
#include "thread/fast_lock.h"

extern char** environ;

namespace Velk {
namespace {

namespace fs = std::filesystem;

// A folder of its own for a test's files, removed with everything in it.
class SCRATCH {
 public:
  SCRATCH() {
    std::string path = (fs::temp_directory_path() / "velk_shell_XXXXXX").string();
    if (::mkdtemp(path.data())) path_ = path;
  }
  ~SCRATCH() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunShell(const std::string& command) { return RunShellCmd(stringEx(command.c_str())); }

// Every status system gives back for a shell that ran: exits, a signal
// death, a command the shell cannot run, the shell's own usage error.
TEST(RunShellCmd, StatusesAsSystemGivesThem) {
  const struct {
    const char* command;
    int status;
  } cases[] = {
      {"exit 3", 3 << 8},
      {"", 0},  // the shell with the empty command, not system(NULL)'s test
      {"exit 255", 255 << 8},
      {"kill -TERM $$", SIGTERM},
      {"kill -KILL $$", SIGKILL},
      {"velk_no_such_command_7 2>/dev/null", 127 << 8},
      {"exit 4; exit 9", 4 << 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(std::system(c.command), c.status);
    EXPECT_EQ(RunShell(c.command), c.status);
  }
  EXPECT_EQ(RunShellCmd(stringEx()), 0);
  EXPECT_EQ(RunShellCmd(wstringEx(L"exit 5")), 5 << 8);
  // The shell is "sh -c" and the text.
  SCRATCH scratch;
  const std::string arguments = scratch / "arguments";
  const std::string command = "tr '\\0' '|' < /proc/$$/cmdline > " + arguments;
  EXPECT_EQ(RunShell(command), 0);
  EXPECT_EQ(ReadFile(arguments), "sh|-c|" + command + "|");
}

TEST(RunShellCmd, AViewWithoutTerminatorRunsOnlyItsOwnText) {
  // The shell would exit 49 if it saw the text behind the view.
  static const char text[] = "exit 49";
  const stringEx view = stringEx::view(text, 6);
  ASSERT_FALSE(view.is_c_string());
  EXPECT_EQ(RunShellCmd(view), 4 << 8);
}

// Runs `body` in a forked child and returns what it wrote to the pipe.
template <class Body>
std::string ChildReport(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    const std::string report = body();
    (void)!write(ends[1], report.data(), report.size());
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;)
    if (got > 0) report.append(buffer, got);
    else if (errno != EINTR) break;
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return report;
}

// The status and errno of both, as "<RunShellCmd> <errno> / <system> <errno>".
std::string BothWithErrno(const char* command) {
  errno = 0;
  const int ours = RunShell(command);
  const int our_error = errno;
  errno = 0;
  const int theirs = std::system(command);
  const int their_error = errno;
  return std::to_string(ours) + " " + std::to_string(our_error) + " / " + std::to_string(theirs) + " " +
         std::to_string(their_error);
}

// The two ends system gives that are no shell's status: -1 when the status
// cannot be collected (children collected by the system at once, SIGCHLD
// ignored), and the status of an exit with 127 when no shell could start
// (no process left under RLIMIT_NPROC); errno says why in both.
TEST(RunShellCmd, NoStatusAndNoShellAsSystem) {
  const std::string report = ChildReport([] {
    RunShell("exit 0");  // the exit-code table's SIGCHLD set-up is behind us
    signal(SIGCHLD, SIG_IGN);
    std::string report = BothWithErrno("exit 3");
    signal(SIGCHLD, SIG_DFL);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return report + " | no other user";
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NPROC, &none);
    return report + " | " + BothWithErrno("exit 3");
  });
  EXPECT_EQ(report, "-1 " + std::to_string(ECHILD) + " / -1 " + std::to_string(ECHILD) + " | 32512 " +
                        std::to_string(EAGAIN) + " / 32512 " + std::to_string(EAGAIN));
}

struct DISPOSITIONS {
  struct sigaction interrupt {};
  struct sigaction quit {};
  sigset_t mask{};
};

DISPOSITIONS Current() {
  DISPOSITIONS now;
  sigaction(SIGINT, nullptr, &now.interrupt);
  sigaction(SIGQUIT, nullptr, &now.quit);
  pthread_sigmask(SIG_BLOCK, nullptr, &now.mask);
  return now;
}

std::string Describe(const DISPOSITIONS& d) {
  const auto handler = [](const struct sigaction& a) {
    return a.sa_handler == SIG_IGN ? "ign" : a.sa_handler == SIG_DFL ? "dfl" : "handler";
  };
  std::string text = std::string("int=") + handler(d.interrupt) + " quit=" + handler(d.quit) + " blocked=";
  for (int signal_number = 1; signal_number < 65; ++signal_number)
    if (sigismember(&d.mask, signal_number) == 1) text += std::to_string(signal_number) + ",";
  return text;
}

std::atomic<int> interrupts_handled{0};
void CountInterrupt(int) { ++interrupts_handled; }

// The caller's and the shell's program's SigBlk and SigIgn lines as
// system's shell shows them, with the program's lines as the library's
// shell gives them: the signals the library ignores for itself at their
// defaults, its own SIGRTMIN not blocked.
std::string WithTheProgramsSignals(const std::string& lines) {
  std::istringstream in(lines);
  std::string out;
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    const std::size_t tab = line.find('\t');
    if (n >= 2 && tab != std::string::npos) {
      std::uint64_t bits = std::stoull(line.substr(tab + 1), nullptr, 16);
      const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
      if (line.starts_with("SigBlk:")) bits &= ~bit(SIGRTMIN);
      // system leaves the C library's own two (32 and 33) ignored in the
      // shell; the library's shell gets them at their defaults, as every
      // child of the library does.
      if (line.starts_with("SigIgn:"))
        for (const int signal : {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU, 32, 33}) bits &= ~bit(signal);
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
      line = line.substr(0, tab + 1) + hex;
    }
    out += line + '\n';
  }
  return out;
}

// What the caller's thread looks like while it waits (its ignored and
// blocked signals) and what the shell's program inherits; then the shell
// sends SIGINT and SIGQUIT to the caller, which lives on. system gives the same text and status (but for the
// library's own signals in the program's lines); afterwards the
// dispositions and the mask are those of before, whatever they were.
TEST(RunShellCmd, SignalsInTheCallerAsSystemSetsThem) {
  const struct {
    const char* name;
    void (*before)();
  } cases[] = {
      {"defaults, nothing blocked",
       [] {
         sigset_t none;
         sigemptyset(&none);
         pthread_sigmask(SIG_SETMASK, &none, nullptr);
       }},
      {"interrupt ignored, SIGUSR1 blocked",
       [] {
         signal(SIGINT, SIG_IGN);
         sigset_t usr1;
         sigemptyset(&usr1);
         sigaddset(&usr1, SIGUSR1);
         pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
       }},
      {"interrupt handled, quit ignored",
       [] {
         signal(SIGINT, &CountInterrupt);
         signal(SIGQUIT, SIG_IGN);
       }},
  };
  SCRATCH scratch;
  const std::string caller = "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(gettid()) + "/status";
  const std::string command = "grep -E '^Sig(Ign|Blk)' " + caller + "; grep -E '^Sig(Ign|Blk)' /proc/self/status; " +
                              "kill -INT $PPID; kill -QUIT $PPID; exit 4";
  const std::string output = scratch / "out";
  const std::string redirected = "{ " + command + "; } > " + output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DISPOSITIONS saved = Current();
    c.before();
    const DISPOSITIONS before = Current();
    interrupts_handled = 0;

    EXPECT_EQ(std::system(redirected.c_str()), 4 << 8);
    const std::string theirs = ReadFile(output);
    EXPECT_EQ(Describe(Current()), Describe(before));
    EXPECT_EQ(RunShell(redirected), 4 << 8);
    const std::string ours = ReadFile(output);
    EXPECT_EQ(Describe(Current()), Describe(before));
    EXPECT_EQ(ours, WithTheProgramsSignals(theirs));
    EXPECT_EQ(interrupts_handled.load(), 0);

    // The caller's own lines come first (SigBlk, then SigIgn): SIGCHLD
    // (bit 16) blocked, SIGINT (bit 1) and SIGQUIT (bit 2) ignored.
    std::istringstream lines(ours);
    std::string blocked_key, blocked, ignored_key, ignored;
    lines >> blocked_key >> blocked >> ignored_key >> ignored;
    ASSERT_EQ(blocked_key + ignored_key, "SigBlk:SigIgn:") << ours;
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x10000, 0x10000u) << ours;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x6, 0x6u) << ours;

    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
  }
}

// The library's environment as a child gets it: every entry, in order.
std::string EnvironmentBlock() {
  std::string block;
  for (char** entry = environ; entry && *entry; ++entry) block.append(*entry).push_back('\0');
  return block;
}

TEST(RunShellCmd, TheShellGetsTheLibrarysEnvironment) {
  ASSERT_TRUE(PutEnv(stringEx("VELK_SHELL_A=1")));
  ASSERT_TRUE(PutEnv(stringEx("VELK_SHELL_B=two = words")));
  ASSERT_TRUE(SetEnv(stringEx("VELK_SHELL_C"), stringEx(""), true));
  ASSERT_TRUE(PutEnv(stringEx("VELK_SHELL_A=")));  // removed again
  ASSERT_TRUE(PutEnv(stringEx("VELK_SHELL_B=changed")));
  SCRATCH scratch;
  const std::string seen = scratch / "environ";
  const std::string command = "cat /proc/$$/environ > " + seen;
  const std::string expected = EnvironmentBlock();
  EXPECT_NE(expected.find(std::string("VELK_SHELL_B=changed\0", 21)), std::string::npos);
  EXPECT_NE(expected.find(std::string("VELK_SHELL_C=\0", 14)), std::string::npos);
  EXPECT_EQ(expected.find("VELK_SHELL_A="), std::string::npos);
  EXPECT_EQ(RunShell(command), 0);
  EXPECT_EQ(ReadFile(seen), expected);
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(seen), expected);
  PutEnv(stringEx("VELK_SHELL_B="));
  PutEnv(stringEx("VELK_SHELL_C="));
}

// The shell starts only once the environment lock is free (a PutEnv on
// another thread may be halfway through the array), and the lock is free
// again while the shell runs.
TEST(ProcessShell, StartsUnderTheEnvironmentLockAndWaitsOutsideIt) {
  SCRATCH scratch;
  const std::string marker = scratch / "started";
  std::atomic<int> status{-5};
  std::thread shell;
  {
    CFastLockGuard guard(IMPL::EnvironmentLock());
    shell = std::thread([&] { status = RunShell("touch " + marker); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(fs::exists(marker)) << "the shell started while the environment lock was held";
  }
  shell.join();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(status.load(), 0);

  // A shell that runs until it is let go.
  const std::string go = scratch / "go";
  fs::remove(marker);
  shell = std::thread(
      [&] { status = RunShell("touch " + marker + "; while [ ! -e " + go + " ]; do sleep 0.01; done"); });
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(IMPL::EnvironmentLock().TimedLock(2000u)) << "the lock is held while the shell runs";
  IMPL::EnvironmentLock().Unlock();
  std::ofstream(go).put('\n');
  shell.join();
  EXPECT_EQ(status.load(), 0);
}

// The last caller puts SIGINT and SIGQUIT back under the callers' lock:
// while another thread holds it, a caller whose shell has ended waits for
// it (it counts itself in as the lock's waiter) with the signals still
// ignored, and puts them back once it has the lock.
TEST(ProcessShell, TheLastCallerPutsTheSignalsBackUnderItsLock) {
  SCRATCH scratch;
  const std::string started = scratch / "started", go = scratch / "go";
  const DISPOSITIONS before = Current();
  CFastLock& lock = IMPL::ShellWaitersLock();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(RunShell("touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.01; done"), 0);
    returned = true;
  });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.Lock();
  std::ofstream(go).put('\n');
  while (!returned.load() && IMPL::lock_inspector::Count(lock) < 1) std::this_thread::yield();
  EXPECT_FALSE(returned.load()) << "the caller put the signals back without the lock";
  struct sigaction interrupt {};
  sigaction(SIGINT, nullptr, &interrupt);
  EXPECT_EQ(interrupt.sa_handler, SIG_IGN);
  lock.Unlock();
  caller.join();
  EXPECT_EQ(Describe(Current()), Describe(before));
  EXPECT_EQ(RunShell("exit 2"), 2 << 8);  // the lock is free again
  EXPECT_EQ(Describe(Current()), Describe(before));
}

// Each race shows within a few runs (a third to two thirds of them when
// the shell ran on system).
#ifdef VELK_SANITIZED
constexpr int shell_rounds = 20;
#else
constexpr int shell_rounds = 40;
#endif

// The reap sweep of another thread's spawn takes every finished child; the
// shell's status must reach its caller all the same.
TEST(ProcessShell, KeepsItsStatusWhileOtherSpawnsReap) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      CProcess::ReapChildren();
      std::this_thread::yield();
    }
  });
  const std::size_t entries = CExitTbl::Instance().Size();
  int wrong = 0;
  std::string first_wrong;
  for (int round = 0; round < shell_rounds; ++round) {
    const int status = RunShell(round % 2 ? "exit 5" : "kill -TERM $$");
    if (status != (round % 2 ? 5 << 8 : SIGTERM) && wrong++ == 0) first_wrong = std::to_string(status);
  }
  stop = true;
  reaper.join();
  EXPECT_EQ(wrong, 0) << "of " << shell_rounds << " runs; the first gave " << first_wrong;
  EXPECT_EQ(CExitTbl::Instance().Size(), entries);
}

// Shells started in a loop while other threads put, set and remove
// variables, so that the C library's array grows, shrinks and moves: every
// shell sees the variable that never changes and ends as told.
TEST(ProcessShell, RunsBesideEnvironmentWriters) {
  ASSERT_TRUE(PutEnv(stringEx("VELK_SHELL_STABLE=yes")));
  std::atomic<bool> stop{false};
  const auto name = [](char writer, unsigned i) {
    return std::string("VELK_SHELL_RACE_") + writer + std::to_string(i % 16);
  };
  std::thread put_writer([&] {
    for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      PutEnv(stringEx((name('P', i) + '=' + std::to_string(i)).c_str()));
      if (i % 3 == 0) PutEnv(stringEx((name('P', i) + '=').c_str()));
    }
  });
  std::thread set_writer([&] {
    for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
      SetEnv(stringEx(name('S', i).c_str()), stringEx(std::to_string(i).c_str()), i % 5 != 0);
  });
  std::atomic<int> wrong{0};
  std::atomic<int> first_wrong{0};
  const auto runner = [&] {
    for (int round = 0; round < shell_rounds / 2; ++round) {
      const int status = RunShell("test \"$VELK_SHELL_STABLE\" = yes && exit 6");
      if (status != 6 << 8 && wrong++ == 0) first_wrong = status;
    }
  };
  std::thread second(runner);
  runner();
  second.join();
  stop = true;
  put_writer.join();
  set_writer.join();
  for (unsigned i = 0; i < 16; ++i) {
    PutEnv(stringEx((name('P', i) + '=').c_str()));
    PutEnv(stringEx((name('S', i) + '=').c_str()));
  }
  PutEnv(stringEx("VELK_SHELL_STABLE="));
  EXPECT_EQ(wrong.load(), 0) << "of " << shell_rounds << " runs; the first gave " << first_wrong.load();
}

}  // namespace
}  // namespace Velk

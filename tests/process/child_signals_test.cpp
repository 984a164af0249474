// What a child of the library starts its program with: the program's own
// signal dispositions and mask, not what the library changed for itself
// (the six signals it ignores, SIGINT and SIGQUIT while a shell is waited
// for, SIGRTMIN blocked), on every path of the spawn and the shell helper.
// Each test runs again alone in a child that starts as a program started
// from a shell would (every signal at its default, none blocked, except
// those a case has ignored before start-up), so that what a child should
// get is known exactly.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_test_util.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/program_context.h"
#include "test_again.h"

namespace Velk::child_signals_test {
namespace {

const std::vector<stringEx> no_env;
constexpr const char clean_run_variable[] = "VELK_SEEN_SIGNALS_RUN";

bool InCleanRun() { return std::getenv(clean_run_variable) != nullptr; }

// Runs the current test again in a child that starts with every signal at
// its default, but `ignored`, and none blocked; passes when that run does.
void RunCleanAgain(std::initializer_list<int> ignored = {}) {
  test_again::command again(test_again::ThisTest(), {}, {}, {std::string(clean_run_variable) + "=1"});
  std::vector<bool> ignore(NSIG, false);
  for (const int signal : ignored) ignore[signal] = true;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      action.sa_handler = ignore[signal] ? SIG_IGN : SIG_DFL;
      (void)sigaction(signal, &action, nullptr);  // refused for SIGKILL, SIGSTOP, the C library's own
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    execve(again.argv[0], again.argv.data(), again.envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(ends[1]);
  const std::string output = test_again::ReadAll(ends[0]);
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

std::uint64_t Bit(int signal) { return std::uint64_t{1} << (signal - 1); }

std::uint64_t Bits(std::initializer_list<int> signals) {
  std::uint64_t bits = 0;
  for (const int signal : signals) bits |= Bit(signal);
  return bits;
}

// A child's ignored and blocked signals, from the probe's report.
struct SEEN_SIGNALS {
  std::uint64_t ignored = ~std::uint64_t{0};
  std::uint64_t blocked = ~std::uint64_t{0};
  std::string report;
};

SEEN_SIGNALS ParseReport(const std::string& report) {
  SEEN_SIGNALS seen;
  seen.report = report;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("sigign=", 0) == 0) seen.ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("sigblk=", 0) == 0) seen.blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  return seen;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

stringEx Text(const std::string& text) { return stringEx(text.c_str()); }

std::string Probe(const std::string& options = "") {
  return std::string(VELK_CHILD_PROBE) + (options.empty() ? "" : " " + options);
}

std::string CurrentUserName() {
  const passwd* user = getpwuid(geteuid());
  return user ? user->pw_name : "";
}

// A way of starting the probe: it writes its report to the file, or
// returns it (the outputs of RunSysCmd). The probe's mask is the one it
// was started with, but under a shell that sets its own (dash empties it
// when it starts).
struct START {
  const char* name;
  std::function<std::string(const std::string& report_file)> run;
  bool mask_given = true;
};

std::string WaitAndRead(CProcess& child, const std::string& file) {
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
  return ReadFile(file);
}

const std::vector<START>& Starts() {
  static const std::vector<START> starts = {
      {"posix_spawnp",
       [](const std::string& file) {
         CProcess child;
         child.Create(Text(Probe("--out=" + file)), stringEx(), no_env, -1, false, false);
         EXPECT_EQ(IMPL::last_spawn_path, 's');
         return WaitAndRead(child, file);
       }},
      {"posix_spawnp with pipes",
       [](const std::string& file) {
         CProcess child;
         CPipe out, err, in;
         child.Create(&out, &err, &in, Text(Probe("--out=" + file)), stringEx(), no_env, -1, false, false);
         EXPECT_EQ(IMPL::last_spawn_path, 's');
         in.Close();
         return WaitAndRead(child, file);
       }},
      {"working directory (vfork)",
       [](const std::string& file) {
         CProcess child;
         child.Create(Text(Probe("--out=" + file)), stringEx("/"), no_env, -1, false, false);
         EXPECT_EQ(IMPL::last_spawn_path, 'f');
         return WaitAndRead(child, file);
       }},
      {"working directory with pipes (vfork)",
       [](const std::string& file) {
         CProcess child;
         CPipe out, in;
         child.Create(&out, &in, Text(Probe("--out=" + file)), stringEx("/"), no_env, -1, false, false);
         EXPECT_EQ(IMPL::last_spawn_path, 'f');
         in.Close();
         return WaitAndRead(child, file);
       }},
      {"suspended (fork)",
       [](const std::string& file) {
         CProcess child;
         child.Create(Text(Probe("--out=" + file)), stringEx(), no_env, -1, true, false);
         EXPECT_EQ(IMPL::last_spawn_path, 'f');
         child.ResumeMainThread();
         return WaitAndRead(child, file);
       }},
      {"user (fork)",
       [](const std::string& file) {
         CProcess child;
         child.Create(Text(CurrentUserName()), stringEx(), stringEx(), Text(Probe("--out=" + file)), stringEx(),
                      no_env, -1, false, false);
         EXPECT_EQ(IMPL::last_spawn_path, 'f');
         return WaitAndRead(child, file);
       }},
      {"detached",
       [](const std::string& file) {
         CProcess child;
         child.Create(Text(Probe("--out=" + file)), stringEx(), no_env, -1, false, true);
         EXPECT_EQ(IMPL::last_spawn_path, 'f');
         return WaitAndRead(child, file);
       }},
      {"RunSysCmd, output and error",
       [](const std::string&) {
         stringEx output, error;
         EXPECT_EQ(CProcess::RunSysCmd(Text(Probe()), output, error, false, stringEx(), -1, no_env), 0);
         return io_test::Str(output);
       }},
      {"RunSysCmd, one output",
       [](const std::string&) {
         stringEx output;
         EXPECT_EQ(CProcess::RunSysCmd(Text(Probe()), output, false, stringEx(), -1, no_env), 0);
         return io_test::Str(output);
       }},
      {"RunSysCmd, limit and milliseconds",
       [](const std::string&) {
         stringEx output;
         const std::size_t limit = 1 << 20;
         const unsigned int timeout_ms = 600'000;
         EXPECT_EQ(CProcess::RunSysCmd(Text(Probe()), output, limit, timeout_ms, false, stringEx(), -1, no_env), 0);
         return io_test::Str(output);
       }},
      {"RunSysCmd, limit and span, detached in a working directory",
       [](const std::string&) {
         stringEx output;
         const std::size_t limit = 1 << 20;
         EXPECT_EQ(CProcess::RunSysCmd(Text(Probe()), output, limit, CTimeSpan(600'000'000), true, stringEx("/"),
                                       -1, no_env),
                   0);
         return io_test::Str(output);
       }},
      {"RunShellCmd",
       [](const std::string& file) {
         EXPECT_EQ(RunShellCmd(Text(Probe("--out=" + file))), 0);
         return ReadFile(file);
       },
       false},
  };
  return starts;
}

// Every start's child, checked against the signals it should ignore and
// block.
void ExpectEveryStartGives(std::uint64_t ignored, std::uint64_t blocked) {
  io_test::temp_dir dir;
  int n = 0;
  for (const START& start : Starts()) {
    SCOPED_TRACE(start.name);
    const SEEN_SIGNALS seen = ParseReport(start.run(dir / ("report" + std::to_string(n++))));
    EXPECT_EQ(seen.ignored, ignored) << std::hex << (seen.ignored ^ ignored) << "\n" << seen.report;
    if (start.mask_given) {
      EXPECT_EQ(seen.blocked, blocked) << std::hex << (seen.blocked ^ blocked) << "\n" << seen.report;
    }
  }
}

const int library_ignored[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// The program itself keeps what the library set up.
void ExpectTheProgramKeepsTheLibrarysSignals() {
  for (const int signal : library_ignored) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
  }
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGRTMIN), 1);
}

// Blocks the signals in the calling thread for the object's life.
class BLOCKED {
 public:
  explicit BLOCKED(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~BLOCKED() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

TEST(ChildSignals, EveryStartGivesTheProgramItsOwnDispositionsAndMask) {
  if (!InCleanRun()) return RunCleanAgain();
  {
    const BLOCKED usr2({SIGUSR2});
    ExpectEveryStartGives(0, Bit(SIGUSR2));
  }
  ExpectEveryStartGives(0, 0);
  ExpectTheProgramKeepsTheLibrarysSignals();
}

// What the program ignored before the library started it keeps ignoring in
// its children: nohup's SIGHUP, a SIGPIPE its own parent ignored.
TEST(ChildSignals, WhatTheProgramIgnoredBeforeStartUpStaysIgnored) {
  if (!InCleanRun()) return RunCleanAgain({SIGPIPE, SIGXCPU, SIGHUP, SIGINT});
  ExpectEveryStartGives(Bits({SIGPIPE, SIGXCPU, SIGHUP, SIGINT}), 0);
  ExpectTheProgramKeepsTheLibrarysSignals();
}

// SIGINT and SIGQUIT as the program sets them: ignored stays ignored in
// its children (nohup's way), a handler becomes the default.
TEST(ChildSignals, InterruptAndQuitAsTheProgramSetsThem) {
  if (!InCleanRun()) return RunCleanAgain();
  struct sigaction ignore {}, handle {}, old_interrupt {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_interrupt), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &handle, &old_quit), 0);
  ExpectEveryStartGives(Bit(SIGINT), 0);
  sigaction(SIGINT, &old_interrupt, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
}

// A shell on another thread that runs until the test lets it go: started
// once it has said so through one FIFO, let go through another.
class WAITING_SHELL {
 public:
  explicit WAITING_SHELL(const io_test::temp_dir& dir) : started_(dir / "started"), go_(dir / "go") {
    EXPECT_EQ(mkfifo(started_.c_str(), 0600), 0);
    EXPECT_EQ(mkfifo(go_.c_str(), 0600), 0);
    thread_ = std::thread([this] {
      status_ = RunShellCmd(Text("echo started > " + started_ + "; read line < " + go_ + "; exit 7"));
    });
    // The caller's side is set up before the shell starts.
    const int said = open(started_.c_str(), O_RDONLY);
    EXPECT_GE(said, 0);
    EXPECT_EQ(test_again::ReadAll(said), "started\n");
    close(said);
  }
  WAITING_SHELL(const WAITING_SHELL&) = delete;
  WAITING_SHELL& operator=(const WAITING_SHELL&) = delete;
  ~WAITING_SHELL() { LetGo(); }

  // Ends the shell and returns its status.
  int LetGo() {
    if (thread_.joinable()) {
      const int go = open(go_.c_str(), O_WRONLY);
      EXPECT_GE(go, 0);
      EXPECT_EQ(write(go, "\n", 1), 1);
      close(go);
      thread_.join();
    }
    return status_;
  }

 private:
  std::string started_;
  std::string go_;
  std::thread thread_;
  int status_ = -1;
};

// While one thread waits for a shell (SIGINT and SIGQUIT ignored in the
// whole process), the children of the others get them as the program has
// them: at their defaults, or ignored when the program ignores them itself.
TEST(ChildSignals, WhileAnotherThreadWaitsForAShellInterruptAndQuitAreTheProgramsOwn) {
  if (!InCleanRun()) return RunCleanAgain();
  for (const bool program_ignores : {false, true}) {
    SCOPED_TRACE(program_ignores ? "the program ignores SIGINT" : "SIGINT at its default");
    struct sigaction ignore {}, old_interrupt {};
    ignore.sa_handler = program_ignores ? SIG_IGN : SIG_DFL;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &old_interrupt), 0);
    io_test::temp_dir dir;
    {
      WAITING_SHELL shell(dir);
      struct sigaction now {};
      sigaction(SIGQUIT, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_IGN);  // the waiting caller's
      ExpectEveryStartGives(program_ignores ? Bit(SIGINT) : 0, 0);
      EXPECT_EQ(shell.LetGo(), 7 << 8);
    }
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, program_ignores ? SIG_IGN : SIG_DFL);
    sigaction(SIGQUIT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigaction(SIGINT, &old_interrupt, nullptr);
  }
}

// Shells started and ended one after another on one thread, children
// started meanwhile on another: each child gets SIGINT and SIGQUIT as the
// program has them, whichever way the shells' change of them falls
// around its start.
TEST(ChildSignals, ChildrenStartedWhileShellsComeAndGoNeverInheritTheirIgnores) {
  if (!InCleanRun()) return RunCleanAgain();
  std::atomic<bool> done{false};
  std::atomic<int> shells{0};
  std::thread shell_thread([&] {
    while (!done.load()) {
      EXPECT_EQ(RunShellCmd(stringEx("exit 0")), 0);
      ++shells;
    }
  });
  while (shells.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 60; ++i) {
    const char* dir = i % 2 ? "/" : "";
    stringEx output;
    EXPECT_EQ(CProcess::RunSysCmd(Text(Probe()), output, false, stringEx(dir), -1, no_env), 0);
    const SEEN_SIGNALS seen = ParseReport(io_test::Str(output));
    EXPECT_EQ(seen.ignored, 0u) << i << " " << std::hex << seen.ignored;
  }
  done = true;
  shell_thread.join();
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// A pipeline whose reader ends first ends quietly: the writer dies of
// SIGPIPE instead of reporting a failed write.
TEST(ChildSignals, APipelineWhoseReaderEndsFirstEndsQuietly) {
  if (!InCleanRun()) return RunCleanAgain();
  for (const char* dir : {"", "/"}) {
    SCOPED_TRACE(*dir ? "fork path" : "posix_spawnp");
    stringEx output, error;
    EXPECT_EQ(CProcess::RunSysCmd(stringEx("sh -c \"yes | head -1\""), output, error, false, stringEx(dir), -1,
                                  no_env),
              0);
    EXPECT_EQ(io_test::Str(output), "y\n");
    EXPECT_EQ(io_test::Str(error), "");
  }
  io_test::temp_dir scratch;
  EXPECT_EQ(RunShellCmd(Text("yes | head -1 > " + (scratch / "out") + " 2> " + (scratch / "err"))), 0);
  EXPECT_EQ(ReadFile(scratch / "out"), "y\n");
  EXPECT_EQ(ReadFile(scratch / "err"), "");
}

// A child that writes past its file-size limit is ended by SIGXFSZ (the
// library's form: 256 + the signal), not told EFBIG.
TEST(ChildSignals, AChildPastItsFileSizeLimitEndsBySigxfsz) {
  if (!InCleanRun()) return RunCleanAgain();
  io_test::temp_dir scratch;
  const std::string file = scratch / "big";
  const std::string script = "ulimit -f 1; exec head -c 65536 /dev/zero > " + file;
  const struct {
    const char* name;
    const char* working_dir;
    bool suspended;
    char path;
  } cases[] = {
      {"posix_spawnp", "", false, 's'},
      {"vfork", "/", false, 'f'},
      {"fork", "", true, 'f'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CProcess child;
    CPipe out, err, in;
    child.Create(&out, &err, &in, Text("sh -c \"" + script + "\""), stringEx(c.working_dir), no_env, -1,
                 c.suspended, false);
    EXPECT_EQ(IMPL::last_spawn_path, c.path);
    if (c.suspended) child.ResumeMainThread();
    in.Close();
    EXPECT_TRUE(child.Wait());
    EXPECT_EQ(child.GetExitCode(), 256 + SIGXFSZ);
    out.Close();
    err.Close();
  }
  // Through the shell: the shell's command dies of it.
  EXPECT_EQ(RunShellCmd(Text("ulimit -f 1; head -c 65536 /dev/zero > " + file)), (128 + SIGXFSZ) << 8);
}

}  // namespace
}  // namespace Velk::child_signals_test

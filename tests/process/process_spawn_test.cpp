// Starting children: both paths, redirection, detaching, environment,
// priorities, users and the child's failure statuses.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "io/io_test_util.h"
#include "others_can_run.h"
#include "process/exit_table.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_test_util.h"
#include "scoped_env.h"
#include "string/sanitizer_build.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

const std::vector<stringEx> no_env;

// Runs a shell script with its output captured (stderr with it); returns
// the output and sets the exit code.
std::string RunScript(const std::string& script, const stringEx& dir, const std::vector<stringEx>& env,
                      std::int32_t priority, bool detached, std::int32_t& code, const stringEx& user = stringEx()) {
  CProcess child;
  CPipe out, in;
  const stringEx command(("sh -c '" + script + "'").c_str());
  child.Create(user, stringEx(), stringEx(), &out, &in, command, dir, env, priority, false, detached);
  in.Close();
  const std::string text = ReadAllText(out);
  EXPECT_TRUE(child.Wait());
  code = child.GetExitCode();
  return text;
}

// The probe's report: its "key=value" lines, the environment in order.
struct PROBE_REPORT {
  std::map<std::string, std::string> field;
  std::vector<std::string> env;
};

PROBE_REPORT ParseProbe(const std::string& text) {
  PROBE_REPORT report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    if (key == "env")
      report.env.push_back(line.substr(equals + 1));
    else
      report.field[key] = line.substr(equals + 1);
  }
  return report;
}

stringEx ProbeCommand(const std::string& options) {
  return stringEx((std::string(VELK_CHILD_PROBE) + (options.empty() ? "" : " ") + options).c_str());
}

// Starts the probe with --wait-input on the given pipes (three when `err`
// is given), ends its input once Create has returned, and parses what it
// wrote.
PROBE_REPORT RunProbe(const stringEx& dir, const std::vector<stringEx>& env, std::int32_t priority,
                      bool with_error_pipe = false, const stringEx& user = stringEx(), std::int32_t* code = nullptr) {
  CProcess child;
  CPipe out, err, in;
  // Another user's child starts the probe by a path that user can reach.
  const stringEx command = user.empty() ? ProbeCommand("--wait-input")
                                        : stringEx((test_paths::ForOthers(VELK_CHILD_PROBE).path + " --wait-input").c_str());
  if (with_error_pipe)
    child.Create(user, stringEx(), stringEx(), &out, &err, &in, command, dir, env, priority, false, false);
  else
    child.Create(user, stringEx(), stringEx(), &out, &in, command, dir, env, priority, false, false);
  in.Close();
  const std::string text = ReadAllText(out);
  if (with_error_pipe) {
    EXPECT_EQ(ReadAllText(err), "");
  }
  EXPECT_TRUE(child.Wait());
  const std::int32_t exit_code = child.GetExitCode();
  if (code)
    *code = exit_code;
  else
    EXPECT_EQ(exit_code, 0) << text;
  return ParseProbe(text);
}

// "pipe:[inode]" as /proc shows the descriptor's pipe.
std::string PipeTarget(const CPipe& end) {
  struct stat info {};
  EXPECT_EQ(fstat(static_cast<int>(end.GetHandle()), &info), 0);
  return std::string("pipe:[").append(std::to_string(info.st_ino)).append("]");
}

// The test process's descriptors above 2 that a program it starts would
// inherit (no close-on-exec), as the probe lists them after 0-2.
std::string ExpectedDescriptors() {
  std::string text = "0 1 2";
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      text += ' ';
      text += std::to_string(fd);
    }
  }
  return text;
}

TEST(ProcessSpawn, PlainRequestTakesPosixSpawnAndRegisters) {
  CProcess child;
  const std::int32_t pid = child.Create(stringEx("true"), stringEx(), no_env, -1, false, false);
  EXPECT_EQ(IMPL::last_spawn_path, 's');
  EXPECT_EQ(child.GetPID(), pid);
  EXPECT_EQ(CExitTbl::Instance().HandleCount(pid), 1);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
  child.Create(stringEx("false"), stringEx(), no_env, -1, false, false);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 1);
}

TEST(ProcessSpawn, NothingToExecute) {
  for (const char* line : {"", " \t  "}) {
    for (const char* dir : {"", "/"}) {
      CProcess child = CProcess::GetCurrentProcess();
      const auto failure = Thrown<procExp>([&] { child.Create(stringEx(line), stringEx(dir), no_env, -1, false, false); });
      EXPECT_EQ(failure.code, 2);
      EXPECT_EQ(failure.message, "CProcess/SpawnChild - nothing to execute");
      EXPECT_FALSE(child.IsValid());
    }
  }
}

TEST(ProcessSpawn, TwoPipeFormsMergeStderrIntoOutput) {
  for (const char* dir : {"", "/"}) {
    std::int32_t code = -1;
    const std::string text = RunScript("echo out; echo err >&2; exit 3", stringEx(dir), no_env, -1, false, code);
    EXPECT_EQ(text, "out\nerr\n") << dir;
    EXPECT_EQ(code, 3);
  }
}

TEST(ProcessSpawn, ThreePipesAndInput) {
  for (const char* dir : {"", "/"}) {
    CProcess child;
    CPipe out, err, in;
    child.Create(&out, &err, &in, stringEx("sh -c 'read x; echo got $x; echo oops >&2'"), stringEx(dir), no_env, -1,
                 false, false);
    EXPECT_TRUE((fcntl(static_cast<int>(out.GetHandle()), F_GETFD) & FD_CLOEXEC) != 0);
    in.Write("hello\n", 6);
    in.Close();
    EXPECT_EQ(ReadAllText(out), "got hello\n");
    EXPECT_EQ(ReadAllText(err), "oops\n");
    EXPECT_TRUE(child.Wait());
    EXPECT_EQ(child.GetExitCode(), 0);
  }
}

// A pipe given without its pair redirects nothing, on both paths: the
// child runs with the caller's standard handles and the pipe given is
// left unmade. Fault: the spawn made the redirection with the missing
// pipe, through a null pointer.
TEST(ProcessSpawn, APipeWithoutItsPairRedirectsNothing) {
  for (const char* dir : {"", "/"}) {
    for (const bool output_given : {true, false}) {
      CProcess child;
      CPipe out, in;
      child.Create(output_given ? &out : nullptr, output_given ? nullptr : &in, stringEx("true"), stringEx(dir), no_env,
                   -1, false, false);
      const std::string where = std::string("dir '") + dir + "', " + (output_given ? "output" : "input") + " given";
      EXPECT_EQ(IMPL::last_spawn_path, *dir ? 'f' : 's') << where;
      EXPECT_TRUE(child.Wait()) << where;
      EXPECT_EQ(child.GetExitCode(), 0) << where;
      EXPECT_FALSE(out.IsOpen() || in.IsOpen()) << where;
    }
  }
}

// The program sees 0-2 on its own pipes and nothing else of the spawn: the
// inheritable duplicates are closed on both paths.
TEST(ProcessSpawn, ChildKeepsOnlyItsStandardHandles) {
  for (const char* dir : {"", "/"}) {
    for (const bool three : {true, false}) {
      CProcess child;
      CPipe out, err, in;
      const stringEx command = ProbeCommand("--wait-input");
      if (three)
        child.Create(&out, &err, &in, command, stringEx(dir), no_env, -1, false, false);
      else
        child.Create(&out, &in, command, stringEx(dir), no_env, -1, false, false);
      EXPECT_EQ(IMPL::last_spawn_path, *dir ? 'f' : 's');
      const std::string expected_fds = ExpectedDescriptors();
      const std::string in_target = PipeTarget(in), out_target = PipeTarget(out);
      const std::string err_target = three ? PipeTarget(err) : out_target;
      in.Close();
      const PROBE_REPORT report = ParseProbe(ReadAllText(out));
      EXPECT_TRUE(child.Wait());
      EXPECT_EQ(child.GetExitCode(), 0);
      const std::string where = std::string("dir '") + dir + "' three " + (three ? "yes" : "no");
      EXPECT_EQ(report.field.at("fds"), expected_fds) << where;
      EXPECT_EQ(report.field.at("fd0"), in_target) << where;
      EXPECT_EQ(report.field.at("fd1"), out_target) << where;
      EXPECT_EQ(report.field.at("fd2"), err_target) << where;
      EXPECT_EQ(report.field.at("sid"), std::to_string(getsid(0))) << where;
      char here[4096];
      ASSERT_NE(getcwd(here, sizeof here), nullptr);
      EXPECT_EQ(report.field.at("cwd"), *dir ? std::string(dir) : std::string(here)) << where;
    }
  }
}

// The fork path's child blocks every signal until its program runs (it
// shares the caller's memory until then); the program gets the caller's
// mask (without the library's own SIGRTMIN) and ignored signals, as on the
// posix_spawnp path, and none of the caller's caught ones.
TEST(ProcessSpawn, TheProgramGetsTheCallersSignalMaskOnBothPaths) {
  sigset_t usr2, before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  struct sigaction caught {}, ignored {}, old_caught {}, old_ignored {};
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &old_caught), 0);
  ASSERT_EQ(sigaction(SIGWINCH, &ignored, &old_ignored), 0);
  // Each path's program reads its own masks: SigBlk, SigIgn, SigCgt.
  std::map<std::string, std::vector<std::uint64_t>> seen;
  for (const char* dir : {"", "/"}) {
    CProcess child;
    CPipe out, in;
    child.Create(&out, &in, stringEx("grep -e SigBlk -e SigIgn -e SigCgt /proc/self/status"), stringEx(dir), no_env,
                 -1, false, false);
    EXPECT_EQ(IMPL::last_spawn_path, *dir ? 'f' : 's');
    in.Close();
    std::istringstream lines(ReadAllText(out));
    EXPECT_TRUE(child.Wait());
    EXPECT_EQ(child.GetExitCode(), 0) << dir;
    for (std::string line; std::getline(lines, line);)
      seen[dir].push_back(std::stoull(line.substr(line.find('\t') + 1), nullptr, 16));
  }
  sigaction(SIGUSR1, &old_caught, nullptr);
  sigaction(SIGWINCH, &old_ignored, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
  // The C library's own two signals (32, 33), which its posix_spawnp
  // leaves ignored, are not the caller's.
  const std::uint64_t callers = ~(bit(32) | bit(33));
  ASSERT_EQ(seen["/"].size(), 3u);
  ASSERT_EQ(seen[""].size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(seen["/"][i] & callers, seen[""][i] & callers) << i;
  std::uint64_t blocked = bit(SIGUSR2);  // the caller's mask
  for (int signal = 1; signal <= 64; signal++)
    if (sigismember(&before, signal) == 1 && signal != SIGRTMIN) blocked |= bit(signal);
  EXPECT_EQ(seen["/"][0], blocked);
  EXPECT_EQ(seen["/"][1] & bit(SIGWINCH), bit(SIGWINCH));  // ignored
  EXPECT_EQ(seen["/"][2] & bit(SIGUSR1), 0u);  // caught: not by the program
}

TEST(ProcessSpawn, DetachedChildHasDevNullAndOwnSession) {
  const std::string path = std::string("/tmp/velk_probe_detached_").append(std::to_string(getpid()));
  CProcess child;
  const std::int32_t pid = child.Create(ProbeCommand("--out=" + path), stringEx(), no_env, -1, false, true);
  EXPECT_EQ(IMPL::last_spawn_path, 'f');
  const std::string expected_fds = ExpectedDescriptors();
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::remove(path.c_str());
  const PROBE_REPORT report = ParseProbe(text.str());
  ASSERT_EQ(report.field.count("pid"), 1u) << text.str();
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(report.field.at(fd), "/dev/null") << fd;
  EXPECT_EQ(report.field.at("fds"), expected_fds);
  EXPECT_EQ(report.field.at("pid"), std::to_string(pid));
  EXPECT_EQ(report.field.at("sid"), std::to_string(pid));
  EXPECT_EQ(report.field.at("pgid"), std::to_string(pid));
}

// Only a name searched through PATH is held to the length of a file name:
// a program named by a longer path runs on every path of the spawn, as
// execvp runs it.
TEST(ProcessSpawn, AProgramAtAPathLongerThanAFileNameRuns) {
  io_test::temp_dir base;
  std::string program = base.path() + "deep";
  ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
  for (int level = 0; level < 5; ++level) {
    program += '/' + std::string(60, 'd');
    ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
  }
  program += "/say";
  ASSERT_EQ(symlink("/bin/echo", program.c_str()), 0);
  ASSERT_GT(program.size(), std::size_t{NAME_MAX});
  struct start_case {
    const char* name;
    const char* working_dir;
    bool suspended;
    char path;
  };
  const start_case cases[] = {{"plain", "", false, 's'}, {"working directory", "/", false, 'f'},
                              {"suspended", "", true, 'f'}};
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    CProcess child;
    CPipe out, in;
    child.Create(&out, &in, stringEx((program + " ran").c_str()), stringEx(c.working_dir), no_env, -1, c.suspended,
                 false);
    EXPECT_EQ(IMPL::last_spawn_path, c.path);
    if (c.suspended) child.ResumeMainThread();
    in.Close();
    EXPECT_EQ(ReadAllText(out), "ran\n");
    EXPECT_TRUE(child.Wait());
    EXPECT_EQ(child.GetExitCode(), 0);
  }
}

TEST(ProcessSpawn, ChildFailureStatuses) {
  CProcess child;
  child.Create(stringEx("true"), stringEx("/no/such/dir"), no_env, -1, false, false);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 250);
  child.Create(stringEx("no-such-program-xyz"), stringEx("/"), no_env, -1, false, false);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 254);
  const std::size_t entries = CExitTbl::Instance().Size();
  // A folder of the search that the caller may not enter makes the failure
  // EACCES, as execvp's (root's PATH kept by su for another user).
  const test_env::scoped_env path("PATH", "/usr/bin:/bin");
  const auto failure =
      Thrown<procExp>([&] { child.Create(stringEx("no-such-program-xyz"), stringEx(), no_env, -1, false, false); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, "CProcess/PosixSpawn - failed spawn child process\n  error code = 2\n"
                             "  error desc = unexpect system error: No such file or directory");
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(CExitTbl::Instance().Size(), entries - 1);  // the old family's entry went, none came
}

TEST(ProcessSpawn, RedirectionFailureEndsTheChildWith249) {
  IMPL::spawn_child_dup2 = [](int, int) -> int {
    errno = EBADF;
    return -1;
  };
  CProcess child;
  CPipe out, in;
  child.Create(&out, &in, stringEx("true"), stringEx("/"), no_env, -1, false, false);
  IMPL::spawn_child_dup2 = &::dup2;
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 249);
}

TEST(ProcessSpawn, PriorityLevels) {
  const int own = getpriority(PRIO_PROCESS, 0);
  struct row {
    std::int32_t level;
    int nice;
  };
  const row rows[] = {{0, 19}, {1, 10}, {2, 5}, {3, 0}, {4, -5}, {5, -10}, {6, -20}, {7, 0}, {-2, 0}, {-1, own}};
  for (const char* dir : {"", "/"}) {
    for (const row& r : rows) {
      // A level is set before the program runs: such a start takes the
      // path whose child sets it itself. The probe reads it first thing.
      SCOPED_TRACE("level " + std::to_string(r.level) + " dir '" + dir + "'");
      stringEx output;
      EXPECT_EQ(CProcess::RunSysCmd(ProbeCommand(""), output, false, stringEx(dir), r.level, no_env), 0);
      EXPECT_EQ(IMPL::last_spawn_path, r.level == -1 && !*dir ? 's' : 'f');
      // A value below the caller's is the child's only where the caller
      // may lower one (root); else the child keeps the caller's.
      const std::string nice = std::to_string(process_test::NiceGranted(r.nice, own));
      EXPECT_EQ(ParseProbe(std::string(output.data(), output.length())).field["nice"], nice);
      const PROBE_REPORT report = RunProbe(stringEx(dir), no_env, r.level);
      EXPECT_EQ(report.field.at("nice"), nice);
    }
  }
}

// The caller's entries that have a name and a value, with the list's
// settings and removals, in byte order of the names (posix_spawnp path);
// every caller entry and every list entry as putenv takes it (fork path).
TEST(ProcessSpawn, EnvironmentOnBothPaths) {
  setenv("VELK_EMPTY_TEST_VAR", "", 1);
  setenv("VELK_KEPT_TEST_VAR", "kept", 1);
  setenv("C", "removed", 1);
  const std::vector<stringEx> env = {stringEx("A=1"), stringEx("B="), stringEx("C"), stringEx("=x"),
                                     stringEx("VELK_KEPT_TEST_VAR=changed")};
  std::map<std::string, std::string> expected;
  std::vector<std::string> caller;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    caller.push_back(text);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos && equals != 0 && equals + 1 != text.size()) expected[text.substr(0, equals)] = text;
  }
  expected["A"] = "A=1";
  expected.erase("C");
  expected["VELK_KEPT_TEST_VAR"] = "VELK_KEPT_TEST_VAR=changed";
  std::vector<std::string> expected_list;
  for (const auto& [name, text] : expected) expected_list.push_back(text);

  const PROBE_REPORT spawned = RunProbe(stringEx(), env, -1);
  EXPECT_EQ(spawned.env, expected_list);

  const PROBE_REPORT forked = RunProbe(stringEx("/"), env, -1);
  const auto has = [&](const std::string& entry) {
    return std::find(forked.env.begin(), forked.env.end(), entry) != forked.env.end();
  };
  for (const std::string& entry : caller)
    if (entry != "C=removed" && entry != "VELK_KEPT_TEST_VAR=kept") {
      EXPECT_TRUE(has(entry)) << entry;
    }
  EXPECT_TRUE(has("A=1"));
  EXPECT_TRUE(has("B="));
  EXPECT_TRUE(has("VELK_EMPTY_TEST_VAR="));
  EXPECT_TRUE(has("VELK_KEPT_TEST_VAR=changed"));
  EXPECT_FALSE(has("VELK_KEPT_TEST_VAR=kept"));
  for (const std::string& entry : forked.env) EXPECT_NE(entry.rfind("C=", 0), 0u) << entry;
  unsetenv("VELK_EMPTY_TEST_VAR");
  unsetenv("VELK_KEPT_TEST_VAR");
  unsetenv("C");
}

TEST(ProcessSpawn, SuspendedChildWaitsForContinue) {
  CProcess child;
  CPipe out, in;
  const std::int32_t pid =
      child.Create(&out, &in, stringEx("sh -c 'echo $A'"), stringEx(), {stringEx("A=later")}, -1, true, false);
  in.Close();
  EXPECT_TRUE(AwaitState(pid, 'T'));
  child.ResumeMainThread();
  EXPECT_EQ(ReadAllText(out), "later\n");
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
}

// A resume sent the moment Create returns is never lost: Create returns
// only once the child has stopped itself. Plain, with pipes and with a
// working directory, 200 rounds each (50 under a sanitizer, whose every
// fork copies its shadow maps); every child runs to its end.
TEST(ProcessSpawn, ASuspendedChildIsStoppedWhenCreateReturns) {
#ifdef VELK_SANITIZED
  constexpr int rounds = 50;
#else
  constexpr int rounds = 200;
#endif
  struct start_case {
    const char* name;
    bool pipes;
    const char* working_dir;
  };
  const start_case cases[] = {{"plain", false, ""}, {"pipes", true, ""}, {"working directory", false, "/"}};
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    int stopped = 0, ended = 0;
    for (int round = 0; round < rounds; ++round) {
      CProcess child;
      CPipe out, in;
      const std::int32_t pid =
          c.pipes ? child.Create(&out, &in, stringEx("echo ran"), stringEx(c.working_dir), no_env, -1, true, false)
                  : child.Create(stringEx("true"), stringEx(c.working_dir), no_env, -1, true, false);
      if (State(pid) == 'T') ++stopped;
      child.ResumeMainThread();
      if (c.pipes) {
        in.Close();
        EXPECT_EQ(ReadAllText(out), "ran\n") << round;
      }
      if (child.Wait(std::uint32_t{600000}) && child.GetExitCode() == 0) ++ended;
    }
    EXPECT_EQ(stopped, rounds);
    EXPECT_EQ(ended, rounds);
  }
}

// A suspended child that ends before it could stop is a failed start,
// with its exit code; nothing is left registered.
TEST(ProcessSpawn, ASuspendedChildEndingBeforeItStopsFailsTheStart) {
  CProcess child;
  const auto f = Thrown<procExp>(
      [&] { child.Create(stringEx("true"), stringEx("/no/such/velk/dir"), no_env, -1, true, false); });
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.message.rfind("CProcess/SpawnChild - the suspended child ended before it stopped\n  process id = ", 0),
            0u)
      << f.message;
  EXPECT_NE(f.message.find("\n  exit code  = 250"), std::string::npos) << f.message;
  EXPECT_THROW(child.GetPID(), procExp);
}

TEST(ProcessSpawn, CreateOnAHandleLeavesTheOldChildRunning) {
  CProcess child;
  const std::int32_t first = child.Create(stringEx("sleep 5"), stringEx(), no_env, -1, false, false);
  child.Create(stringEx("true"), stringEx(), no_env, -1, false, false);
  EXPECT_EQ(kill(first, 0), 0);
  EXPECT_FALSE(CExitTbl::Instance().Contains(first));
  kill(first, SIGKILL);
  Collect(first);
  child.Wait();
}

// Each wide form, in a child of its own (the conversion makes the
// process's converters, which other suites' forked scenarios must not
// inherit): the command line, the working directory and the user name
// reach the spawn, the pipes are those of the matching narrow form, and
// the environment argument is not read.
TEST(ProcessSpawn, WideForms) {
  char pattern[] = "/tmp/velk_wide_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t tester = Fork([&] {
    close(report[0]);
    unsetenv("VELK_WIDE_ONLY");
    const std::vector<stringEx> env{stringEx("VELK_WIDE_ONLY=set")};
    const wstringEx to_file(L"sh -c 'pwd > made; echo \"[$VELK_WIDE_ONLY]\" >> made; exit 3'");
    const wstringEx to_pipes(L"sh -c 'pwd; echo \"[$VELK_WIDE_ONLY]\"; echo e >&2; exit 4'");
    const wstringEx wide_dir(std::wstring(dir.begin(), dir.end()).c_str());
    const wstringEx nobody_here(L"no-such-user-xyz");
    enum class pipes { none, two, three };
    const struct {
      const char* name;
      pipes with;
      bool user_form;
    } forms[] = {
        {"plain", pipes::none, false},      {"three pipes", pipes::three, false}, {"two pipes", pipes::two, false},
        {"user", pipes::none, true},        {"user, three pipes", pipes::three, true},
        {"user, two pipes", pipes::two, true},
    };
    std::string text;
    for (const auto& f : forms) {
      for (const wstringEx& user : {wstringEx(), nobody_here}) {
        if (!f.user_form && !user.empty()) continue;
        text += std::string(f.name) + (user.empty() ? "" : ", unknown user") + ": ";
        unlink((dir + "/made").c_str());
        CProcess child;
        CPipe out, err, in;
        try {
          switch (f.with) {
            case pipes::none:
              if (f.user_form)
                child.Create(user, wstringEx(L"x"), wstringEx(L"y"), to_file, wide_dir, env, -1, false, false);
              else
                child.Create(to_file, wide_dir, env, -1, false, false);
              break;
            case pipes::three:
              if (f.user_form)
                child.Create(user, wstringEx(), wstringEx(), &out, &err, &in, to_pipes, wide_dir, env, -1, false,
                             false);
              else
                child.Create(&out, &err, &in, to_pipes, wide_dir, env, -1, false, false);
              break;
            case pipes::two:
              if (f.user_form)
                child.Create(user, wstringEx(), wstringEx(), &out, &in, to_pipes, wide_dir, env, -1, false, false);
              else
                child.Create(&out, &in, to_pipes, wide_dir, env, -1, false, false);
              break;
          }
        } catch (const procExp& e) {
          const std::string message(e.message.data(), e.message.length());
          text += message.substr(0, message.find("\n  error")) + "\n";
          continue;
        }
        if (f.with != pipes::none) {
          in.Close();
          text += "out {" + ReadAllText(out) + "}";
          if (f.with == pipes::three) text += " err {" + ReadAllText(err) + "}";
        }
        const bool ended = child.Wait();
        if (f.with == pipes::none) {
          std::ifstream made(dir + "/made");
          text += "made {" + std::string(std::istreambuf_iterator<char>(made), {}) + "}";
        }
        text += " code " + (ended ? std::to_string(child.GetExitCode()) : std::string("none")) + "\n";
      }
    }
    const bool written = write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  });
  close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  CProcess handle;
  handle.Open(tester);
  ASSERT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 0);
  const std::string ran = "{" + dir + "\n[]\n}";
  const std::string unknown = "CProcess/LookupUser - failed retrive user infomation\n  user name  = no-such-user-xyz\n";
  EXPECT_EQ(text, "plain: made " + ran + " code 3\n"
                  "three pipes: out " + ran + " err {e\n} code 4\n"
                  "two pipes: out {" + dir + "\n[]\ne\n} code 4\n"
                  "user: made " + ran + " code 3\n"
                  "user, unknown user: " + unknown +
                  "user, three pipes: out " + ran + " err {e\n} code 4\n"
                  "user, three pipes, unknown user: " + unknown +
                  "user, two pipes: out {" + dir + "\n[]\ne\n} code 4\n"
                  "user, two pipes, unknown user: " + unknown);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ProcessSpawn, UnknownUser) {
  CProcess child;
  const auto failure = Thrown<procExp>([&] {
    child.Create(stringEx("no-such-user-xyz"), stringEx(), stringEx(), stringEx("true"), stringEx(), no_env, -1, false,
                 false);
  });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message.rfind("CProcess/LookupUser - failed retrive user infomation\n"
                                  "  user name  = no-such-user-xyz\n",
                                  0),
            0u)
      << failure.message;
}

TEST(ProcessSpawn, RunAsNobodyWithItsOwnGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const test_paths::for_others& probe = test_paths::ForOthers(VELK_CHILD_PROBE);
  if (probe.path.empty()) GTEST_SKIP() << probe.why;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  gid_t groups[64];
  int count = 64;
  getgrouplist("nobody", nobody->pw_gid, groups, &count);
  // The kernel keeps a group list sorted.
  std::sort(groups, groups + count);
  std::string expected_groups;
  for (int i = 0; i < count; ++i) {
    if (i) expected_groups += ' ';
    expected_groups += std::to_string(groups[i]);
  }
  for (const bool three : {false, true}) {
    const PROBE_REPORT report = RunProbe(stringEx(), no_env, -1, three, stringEx("nobody"));
    EXPECT_EQ(IMPL::last_spawn_path, 'f');
    for (const char* id : {"uid", "euid"}) EXPECT_EQ(report.field.at(id), std::to_string(nobody->pw_uid)) << id;
    for (const char* id : {"gid", "egid"}) EXPECT_EQ(report.field.at(id), std::to_string(nobody->pw_gid)) << id;
    EXPECT_EQ(report.field.at("groups"), expected_groups);
  }
}

// Children that dropped privileges cannot take another account's group
// (253) or, holding its group already, its user id (252).
TEST(ProcessSpawn, IdentityFailures) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const passwd* daemon_user = getpwnam("daemon");
  ASSERT_NE(daemon_user, nullptr);
  const gid_t daemon_gid = daemon_user->pw_gid;
  for (const bool keep_group : {false, true}) {
    const pid_t tester = Fork([&] {
      if (setgroups(0, nullptr) != 0) _exit(10);
      if (setgid(keep_group ? daemon_gid : 65534) != 0 || setuid(65534) != 0) _exit(11);
      CProcess child;
      child.Create(stringEx("daemon"), stringEx(), stringEx(), stringEx("true"), stringEx(), no_env, -1, false,
                   false);
      child.Wait();
      _exit(child.GetExitCode());
    });
    CProcess handle;
    handle.Open(tester);
    ASSERT_TRUE(handle.Wait());
    EXPECT_EQ(handle.GetExitCode(), keep_group ? 252 : 253);
  }
}

// An account whose user or group id is -1 (no id a process can take) fails
// the start: the child never goes on as the caller. The account is put in
// a copy of the password file, bound over it in a mount namespace of the
// test's child. Fault: the child ran as root.
TEST(ProcessSpawn, AnAccountWithTheIdMinusOneFailsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  io_test::temp_dir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0777), 0);
  const std::string passwd = scratch / "passwd";
  {
    std::ifstream system_file("/etc/passwd");
    std::ofstream copy(passwd);
    copy << system_file.rdbuf() << "oddgroup:x:65534:4294967295::/:/bin/sh\n"
         << "odduser:x:4294967295:65534::/:/bin/sh\n";
  }
  const std::string result = io_test::InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      return "skip";
    std::string said;
    for (const char* user : {"oddgroup", "odduser"}) {
      const std::string out = scratch / user;
      try {
        CProcess child;
        child.Create(stringEx(user), stringEx(), stringEx(), stringEx(("sh -c 'id -u > " + out + "'").c_str()),
                     stringEx(), no_env, -1, false, false);
        child.Wait();
        std::ifstream written(out);
        std::string uid;
        written >> uid;
        said += std::string(user) + " ran as " + uid + "; ";
      } catch (const procExp& e) {
        said += std::to_string(e.code) + " " + e.message.c_str() + "; ";
      }
    }
    return said;
  });
  if (result == "skip") GTEST_SKIP() << "no mount namespace of its own for a child here";
  EXPECT_EQ(result,
            "2 CProcess/LookupUser - failed retrive user infomation\n  user name  = oddgroup\n  error desc = the "
            "account's user or group id is -1; 2 CProcess/LookupUser - failed retrive user infomation\n  user name  "
            "= odduser\n  error desc = the account's user or group id is -1; ");
}

// A child started as another user enters its working folder as that
// user: a folder only the caller may reach fails the start as a folder
// that cannot be entered does, and nothing runs or is written there.
TEST(ProcessSpawn, AnotherUsersChildEntersItsFolderAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  io_test::temp_dir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string private_dir = scratch / "private";
  const std::string reachable = private_dir + "/pub";
  ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(reachable.c_str(), 0777), 0);
  ASSERT_EQ(chmod(reachable.c_str(), 0777), 0);
  const std::string open_dir = scratch / "open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  const stringEx command("sh -c 'echo x > written'");
  struct row {
    std::string dir;
    bool suspended;
    int code;
  };
  const row rows[] = {{reachable, false, 250}, {reachable, true, 250}, {open_dir, false, 0}, {open_dir, true, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.dir + (r.suspended ? ", suspended" : ""));
    for (const bool pipes : {false, true}) {
      SCOPED_TRACE(pipes ? "with pipes" : "without pipes");
      unlink((r.dir + "/written").c_str());
      CProcess child;
      CPipe out, in;
      const stringEx dir(r.dir.c_str());
      // A suspended start reports a step that failed before it stopped as
      // a failed start.
      try {
        if (pipes)
          child.Create(stringEx("nobody"), stringEx(), stringEx(), &out, &in, command, dir, no_env, -1, r.suspended,
                       false);
        else
          child.Create(stringEx("nobody"), stringEx(), stringEx(), command, dir, no_env, -1, r.suspended, false);
        if (r.suspended) child.ResumeMainThread();
        in.Close();
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.GetExitCode(), r.code);
        EXPECT_FALSE(r.suspended && r.code != 0) << "started";
      } catch (const procExp& e) {
        const std::string message(e.message.data(), e.message.length());
        EXPECT_TRUE(r.suspended && r.code != 0) << message;
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(message.rfind("CProcess/SpawnChild - the suspended child ended before it stopped\n", 0), 0u)
            << message;
        EXPECT_NE(message.find("exit code"), std::string::npos) << message;
        EXPECT_EQ(message.substr(message.size() - 4), " " + std::to_string(r.code)) << message;
      }
      EXPECT_EQ(access((r.dir + "/written").c_str(), F_OK) == 0, r.code == 0);
    }
  }
}

}  // namespace
}  // namespace Velk

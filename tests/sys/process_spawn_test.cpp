// Starting children: both paths, redirection, detaching, environment,
// priorities, users and the child's failure statuses.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "sys/exit_table.h"
#include "sys/pipe.h"
#include "sys/process.h"
#include "sys/process_test_util.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

// Starts real children through CProcess::Create and judges them by output, exit code and their
// state in the system. An empty directory lets a plain request go through posix_spawnp, while a
// given directory or detaching needs a fork, so many tests loop over "" and "/" to cover both. The
// paths report failure differently: posix_spawnp makes Create throw in the parent, but after a
// fork the child ends with a status of its own. RunScript and ReadAllText do the common work of
// running a shell line and collecting its output.
const std::vector<stringEx> no_env;

std::string ReadAllText(CPipe& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // A result of 0 ends the loop. Bytes are added by count, so the NULs in an environment dump
    // survive.
    const std::uint64_t got = pipe.ReadAll(buffer, sizeof buffer, false);
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

// Runs a shell script with its output captured (stderr with it); returns
// the output and sets the exit code.
std::string RunScript(const std::string& script, const stringEx& dir, const std::vector<stringEx>& env,
                      std::int32_t priority, bool detached, std::int32_t& code, const stringEx& user = stringEx()) {
  CProcess child;
  CPipe out, in;
  // The script is placed between single quotes, so it must not contain one itself.
  const stringEx command(("sh -c '" + script + "'").c_str());
  child.Create(user, stringEx(), stringEx(), &out, &in, command, dir, env, priority, false, detached);
  in.Close();
  // The output is read to its end before the wait. A child that fills the pipe blocks until
  // someone reads, so waiting first could hang both sides.
  const std::string text = ReadAllText(out);
  EXPECT_TRUE(child.Wait());
  code = child.GetExitCode();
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
      // The handle starts out valid, on this very process, so the last check shows that a failed
      // Create also gives up what the handle held before.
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
    // Both echoes come from one shell in sequence and go to the same pipe, so their order in the
    // captured text is certain.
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
    // The parent's end is closed on exec, so children started later do not keep the pipe open.
    EXPECT_TRUE((fcntl(static_cast<int>(out.GetHandle()), F_GETFD) & FD_CLOEXEC) != 0);
    in.Write("hello\n", 6);
    // Closing the input after the line is written means the child cannot wait for more.
    in.Close();
    EXPECT_EQ(ReadAllText(out), "got hello\n");
    EXPECT_EQ(ReadAllText(err), "oops\n");
    EXPECT_TRUE(child.Wait());
    EXPECT_EQ(child.GetExitCode(), 0);
  }
}

// The program sees 0-2 and nothing else of the spawn: the inheritable
// duplicates are closed on both paths.
TEST(ProcessSpawn, ChildKeepsOnlyItsStandardHandles) {
  for (const char* dir : {"", "/"}) {
    std::int32_t code = -1;
    const std::string text = RunScript("ls /proc/self/fd", stringEx(dir), no_env, -1, false, code);
    std::vector<int> fds;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      fds.push_back(std::stoi(text.substr(at, end - at)));
      at = end + 1;
    }
    // ls's own directory handle is the one beyond 2; anything the test
    // process holds without close-on-exec would show too.
    std::vector<int> inherited;
    // Handles that this process holds without close-on-exec pass to children anyway, so they are
    // gathered here and not counted against the spawn.
    for (int fd = 3; fd < 256; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags != -1 && (flags & FD_CLOEXEC) == 0) inherited.push_back(fd);
    }
    int extra = 0;
    for (int fd : fds)
      if (fd > 2 && std::find(inherited.begin(), inherited.end(), fd) == inherited.end()) ++extra;
    EXPECT_LE(extra, 1) << dir << ": " << text;
  }
}

TEST(ProcessSpawn, DetachedChildHasDevNullAndOwnSession) {
  CProcess child;
  // The shell's handles are read through /proc/$$ because readlink runs inside a command
  // substitution, where its own output is a pipe. The sleep keeps the child alive while the parent
  // looks at its session.
  const std::int32_t pid = child.Create(stringEx("sh -c 'test \"$(readlink /proc/$$/fd/0)\" = /dev/null && "
                                                 "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
                                                 "test \"$(readlink /proc/$$/fd/2)\" = /dev/null && sleep 0.3'"),
                                        stringEx(), no_env, -1, false, true);
  EXPECT_EQ(IMPL::last_spawn_path, 'f');
  usleep(100000);
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
}

TEST(ProcessSpawn, ChildFailureStatuses) {
  CProcess child;
  // The fork has already succeeded when the directory cannot be entered, so Create returns
  // normally and the failure shows only as exit status 250.
  child.Create(stringEx("true"), stringEx("/no/such/dir"), no_env, -1, false, false);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 250);
  // The same missing program is tried on both paths: with a directory it is exit status 254, and
  // without one, below, it is an exception and a handle that is no longer valid.
  child.Create(stringEx("no-such-program-xyz"), stringEx("/"), no_env, -1, false, false);
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 254);
  const std::size_t entries = CExitTbl::Instance().Size();
  const auto failure =
      Thrown<procExp>([&] { child.Create(stringEx("no-such-program-xyz"), stringEx(), no_env, -1, false, false); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, "CProcess/PosixSpawn - failed spawn child process\n  error code = 2\n"
                             "  error desc = unexpect system error: No such file or directory");
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(CExitTbl::Instance().Size(), entries - 1);  // the old family's entry went, none came
}

TEST(ProcessSpawn, RedirectionFailureEndsTheChildWith249) {
  // The replacement is set before the fork, so the child inherits it and its redirection fails.
  // The directory "/" chooses the fork path. Restoring the pointer in the parent afterwards does
  // not touch the child's copy.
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
  // Levels 0 to 6 run from the lowest priority to the highest, numbers outside the range such as 7
  // and -2 give a nice value of 0, and -1 keeps the caller's own. The script reads field 19 of its
  // stat line, the nice value. The negative values need the right to raise priority.
  const row rows[] = {{0, 19}, {1, 10}, {2, 5}, {3, 0}, {4, -5}, {5, -10}, {6, -20}, {7, 0}, {-2, 0}, {-1, own}};
  for (const char* dir : {"", "/"}) {
    for (const row& r : rows) {
      std::int32_t code = -1;
      // The posix_spawnp path sets the nice value after the start.
      const std::string text =
          RunScript("sleep 0.05; cut -d\" \" -f19 /proc/self/stat", stringEx(dir), no_env, r.level, false, code);
      EXPECT_EQ(std::stoi(text), r.nice) << "level " << r.level << " dir '" << dir << "'";
    }
  }
}

TEST(ProcessSpawn, EnvironmentOnBothPaths) {
  setenv("VELK_EMPTY_TEST_VAR", "", 1);
  // Entries with an empty value separate the paths: "B=" and the caller's own empty variable are
  // missing after posix_spawnp, while the forked child does see "B=".
  const std::vector<stringEx> env = {stringEx("A=1"), stringEx("B="), stringEx("C"), stringEx("=x")};
  std::int32_t code = -1;
  const std::string spawned = RunScript("env", stringEx(), env, -1, false, code);
  // The leading newline ties the search to the start of a line, so a longer name that ends in A
  // cannot match.
  EXPECT_NE(spawned.find("\nA=1\n"), std::string::npos);
  EXPECT_EQ(spawned.find("\nB="), std::string::npos);
  EXPECT_EQ(spawned.find("VELK_EMPTY_TEST_VAR"), std::string::npos);
  const std::string forked = RunScript("env", stringEx("/"), env, -1, false, code);
  EXPECT_NE(forked.find("\nA=1\n"), std::string::npos);
  EXPECT_NE(forked.find("\nB=\n"), std::string::npos);
  unsetenv("VELK_EMPTY_TEST_VAR");
  // Byte order of the names on the posix_spawnp path (sh adds PWD and
  // such itself, so only the list's and the caller's entries are checked).
  CProcess child;
  CPipe out, in;
  // cat prints its own environment block directly, with no shell in between to add or reorder
  // entries.
  child.Create(&out, &in, stringEx("cat /proc/self/environ"), stringEx(), env, -1, false, false);
  in.Close();
  const std::string raw = ReadAllText(out);
  child.Wait();
  std::vector<std::string> names;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = raw.find('\0', at);
    names.push_back(raw.substr(at, raw.find('=', at) - at));
    at = end + 1;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ProcessSpawn, SuspendedChildWaitsForContinue) {
  CProcess child;
  CPipe out, in;
  const std::int32_t pid =
      child.Create(&out, &in, stringEx("sh -c 'echo $A'"), stringEx(), {stringEx("A=later")}, -1, true, false);
  in.Close();
  // The child must have reached the stopped state before it is resumed; otherwise the test would
  // not show that it had waited.
  EXPECT_TRUE(AwaitState(pid, 'T'));
  child.ResumeMainThread();
  EXPECT_EQ(ReadAllText(out), "later\n");
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(child.GetExitCode(), 0);
}

TEST(ProcessSpawn, CreateOnAHandleLeavesTheOldChildRunning) {
  CProcess child;
  const std::int32_t first = child.Create(stringEx("sleep 5"), stringEx(), no_env, -1, false, false);
  child.Create(stringEx("true"), stringEx(), no_env, -1, false, false);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(kill(first, 0), 0);
  EXPECT_FALSE(CExitTbl::Instance().Contains(first));
  // The handle now belongs to the second child, so the first has to be ended and collected by its
  // pid.
  kill(first, SIGKILL);
  Collect(first);
  child.Wait();
}

// In a child of its own: the conversion makes the process's converters,
// which other suites' forked scenarios must not inherit.
TEST(ProcessSpawn, WideForms) {
  const pid_t tester = Fork([] {
    CProcess child;
    CPipe out, in;
    child.Create(&out, &in, wstringEx(L"sh -c 'echo wide'"), wstringEx(L"/"), no_env, -1, false, false);
    in.Close();
    // A failed expectation inside the forked process would not be counted in the parent, so the
    // result travels back as the exit code.
    const bool ok = ReadAllText(out) == "wide\n" && child.Wait() && child.GetExitCode() == 0;
    _exit(ok ? 0 : 1);
  });
  CProcess handle;
  handle.Open(tester);
  ASSERT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 0);
}

TEST(ProcessSpawn, UnknownUser) {
  CProcess child;
  const auto failure = Thrown<procExp>([&] {
    child.Create(stringEx("no-such-user-xyz"), stringEx(), stringEx(), stringEx("true"), stringEx(), no_env, -1, false,
                 false);
  });
  EXPECT_EQ(failure.code, 2);
  // rfind with position 0 tests for a prefix only; what follows these two lines of the message is
  // left open.
  EXPECT_EQ(failure.message.rfind("CProcess/LookupUser - failed retrive user infomation\n"
                                  "  user name  = no-such-user-xyz\n",
                                  0),
            0u)
      << failure.message;
}

TEST(ProcessSpawn, RunAsNobodyWithItsOwnGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::int32_t code = -1;
  const std::string text = RunScript("id -u; id -g; id -G", stringEx(), no_env, -1, false, code, stringEx("nobody"));
  EXPECT_EQ(code, 0);
  gid_t groups[64];
  int count = 64;
  // count goes in as the room in the array and comes back as the number of groups found.
  getgrouplist("nobody", nobody->pw_gid, groups, &count);
  std::string expected_groups;
  for (int i = 0; i < count; ++i) {
    if (i) expected_groups += ' ';
    expected_groups += std::to_string(groups[i]);
  }
  EXPECT_EQ(text, std::to_string(nobody->pw_uid) + "\n" + std::to_string(nobody->pw_gid) + "\n" + expected_groups + "\n");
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
      // The groups are given up before the user id, because after setuid the process no longer has
      // the right to change them. Codes 10 and 11 set a failed preparation apart from the statuses
      // under test.
      if (setgroups(0, nullptr) != 0) _exit(10);
      if (setgid(keep_group ? daemon_gid : 65534) != 0 || setuid(65534) != 0) _exit(11);
      CProcess child;
      child.Create(stringEx("daemon"), stringEx(), stringEx(), stringEx("true"), stringEx(), no_env, -1, false,
                   false);
      child.Wait();
      // The tester passes its child's status on as its own, so the outer process can read it
      // through a handle opened on the tester.
      _exit(child.GetExitCode());
    });
    CProcess handle;
    handle.Open(tester);
    ASSERT_TRUE(handle.Wait());
    EXPECT_EQ(handle.GetExitCode(), keep_group ? 252 : 253);
  }
}

}  // namespace
}  // namespace Velk

// Children and descriptors: a program that holds many children keeps its
// descriptors for its own use, a start that finds none left for its pipes
// fails as a failed start, and a caller whose standard handles are closed
// still gives its children theirs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "process/exit_table.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_test_util.h"
#include "string/sanitizer_build.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using fault_walk::Descriptors;
using fault_walk::NoChildLeft;
using fault_walk::Planned;

const std::vector<stringEx> descriptors_no_env;

std::string Str(const stringEx& text) { return std::string(text.data() ? text.data() : "", text.length()); }

// The soft descriptor limit for a scope, put back after.
class soft_file_limit {
 public:
  explicit soft_file_limit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~soft_file_limit() { setrlimit(RLIMIT_NOFILE, &old_); }
  soft_file_limit(const soft_file_limit&) = delete;
  soft_file_limit& operator=(const soft_file_limit&) = delete;

 private:
  rlimit old_{};
};

// Runs `body` in a forked child and returns what it reported (empty: all
// held), or why the child gave no report.
template <class Body>
std::string InForkedChild(Body body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string report;
    try {
      report = body();
    } catch (const vkExp& e) {
      report = "threw " + std::to_string(e.code) + ": " + Str(e.message);
    }
    report.push_back('.');
    (void)!write(ends[1], report.data(), report.size());
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) report.append(buffer, static_cast<std::size_t>(got));
    else if (errno != EINTR) break;
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (report.empty() || report.back() != '.') return "the child gave no report: " + report;
  report.pop_back();
  return report;
}

// Whether the kernel gives pidfds (Linux 5.3 and later).
bool PidfdsGiven() {
  const int own = IMPL::OpenPidfd(getpid());
  if (own < 0) return false;
  close(own);
  return true;
}

// 300 children held under a limit of 64 descriptors: the table holds
// pidfds for a quarter of the limit, the others' signals go by pid, and
// the program's own next command gets its pipes. The budget follows the
// limit as it is at each start.
TEST(ProcessDescriptors, HeldChildrenLeaveTheProgramItsDescriptors) {
  constexpr int held = 300;
  CExitTbl& table = CExitTbl::Instance();
  const bool pidfds = PidfdsGiven();
  const std::size_t before = table.Pidfds();
  ASSERT_LE(before, 16u);
  std::vector<std::unique_ptr<CProcess>> children;
  {
    const soft_file_limit limit(64);
    EXPECT_EQ(CExitTbl::PidfdBudget(), 16u);
    for (int i = 0; i < held; ++i) {
      children.push_back(std::make_unique<CProcess>());
      children.back()->Create(stringEx("sleep 600"), stringEx(), descriptors_no_env, -1, false, false);
    }
    EXPECT_EQ(table.Pidfds(), pidfds ? 16u : 0u);
    stringEx output;
    EXPECT_EQ(CProcess::RunSysCmd(stringEx("echo hi"), output, false, stringEx(), -1, descriptors_no_env), 0);
    EXPECT_EQ(Str(output), "hi\n");
    // Ended through its handle, by pidfd or by pid alike.
    for (const auto& child : children) {
      child->Terminate(0);
      EXPECT_TRUE(child->Wait());
      EXPECT_EQ(child->GetExitCode(), 256 + SIGKILL);
    }
    EXPECT_EQ(table.Pidfds(), before);
  }
  children.clear();
  CProcess later;
  later.Create(stringEx("sleep 600"), stringEx(), descriptors_no_env, -1, false, false);
  EXPECT_EQ(table.Pidfds(), before + (pidfds ? 1 : 0));
  later.Terminate(0);
  EXPECT_TRUE(later.Wait());
  EXPECT_EQ(later.GetExitCode(), 256 + SIGKILL);
  EXPECT_EQ(table.Pidfds(), before);
}

// --- A start without descriptors for its pipes ------------------------------------------

const std::string pipes_head = "CProcess/SpawnChild - failed create the child's pipes\n@ ";
const std::string pipe_failure = "CPipe::CreatePair - failed create pipe pair\n  error code = 24\n  error desc = the "
                                 "maximum file descriptors are currently open in the calling process";
const std::string dup_failure = "CSysFile::Dup - failed duplicate the file descriptor\n  error code = 24\n  error "
                                "desc = the number of file descriptors in use by this process would exceed";

// Every redirecting start: Create with and without an error pipe on both
// paths, and each form of the runner.
struct start_form {
  const char* name;
  int pipes;  // the pipes the start makes
  void (*start)();
};

const start_form start_forms[] = {
    {"Create, three pipes", 3,
     [] {
       CProcess child;
       CPipe out, err, in;
       child.Create(&out, &err, &in, stringEx("cat"), stringEx(), descriptors_no_env, -1, false, false);
     }},
    {"Create, three pipes, fork path", 3,
     [] {
       CProcess child;
       CPipe out, err, in;
       child.Create(&out, &err, &in, stringEx("cat"), stringEx("/"), descriptors_no_env, -1, false, false);
     }},
    {"Create, two pipes", 2,
     [] {
       CProcess child;
       CPipe out, in;
       child.Create(&out, &in, stringEx("cat"), stringEx(), descriptors_no_env, -1, false, false);
     }},
    {"Create, two pipes, fork path", 2,
     [] {
       CProcess child;
       CPipe out, in;
       child.Create(&out, &in, stringEx("cat"), stringEx("/"), descriptors_no_env, -1, false, false);
     }},
    {"RunSysCmd", 2,
     [] {
       stringEx out;
       CProcess::RunSysCmd(stringEx("true"), out, false, stringEx(), -1, descriptors_no_env);
     }},
    {"RunSysCmd with error", 3,
     [] {
       stringEx out, err;
       CProcess::RunSysCmd(stringEx("true"), out, err, false, stringEx(), -1, descriptors_no_env);
     }},
    {"RunSysCmd, limit and milliseconds", 2,
     [] {
       stringEx out;
       CProcess::RunSysCmd(stringEx("true"), out, 100, 600000u, false, stringEx(), -1, descriptors_no_env);
     }},
    {"RunSysCmd, limit and time span", 2,
     [] {
       stringEx out;
       CProcess::RunSysCmd(stringEx("true"), out, 100, CTimeSpan(600000000), false, stringEx(), -1,
                           descriptors_no_env);
     }},
};

TEST(ProcessDescriptors, APipeThatCannotBeMadeFailsTheStart) {
  if (!fault_walk::Preloaded()) return;
  stringEx warm;
  CProcess::RunSysCmd(stringEx("true"), warm, false, stringEx(), -1, descriptors_no_env);
  const int before = Descriptors();
  for (const start_form& form : start_forms) {
    const struct {
      std::string plan;
      std::string cause;
    } rows[] = {
        {"pipe2@1:EMFILE", pipe_failure},
        {"pipe2@" + std::to_string(form.pipes) + ":EMFILE", pipe_failure},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(form.name) + ", " + r.plan);
      failure_test::failure f;
      EXPECT_TRUE(Planned(r.plan.c_str(), [&] { f = Thrown<procExp>(form.start); }));
      EXPECT_EQ(f.code, 2);
      EXPECT_EQ(f.message, pipes_head + r.cause);
      EXPECT_EQ(Descriptors(), before);
      EXPECT_TRUE(NoChildLeft());
    }
  }
}

// The same with the descriptors really used up, in a child of the test:
// every number below the limit taken but `free` of them, and the standard
// handles closed first when `standard_closed` (they count among the free).
std::string StartWithFreeDescriptors(const start_form& form, int free, bool standard_closed = false) {
  return InForkedChild([&]() -> std::string {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 128;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
    const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) return "no /dev/null";
    std::vector<int> taken;
    for (int fd; (fd = fcntl(source, F_DUPFD_CLOEXEC, 0)) != -1;) taken.push_back(fd);
    if (standard_closed) {
      for (int fd = 0; fd <= 2; ++fd) close(fd);
      free -= 3;
    }
    for (int i = 0; i < free && !taken.empty(); ++i) {
      close(taken.back());
      taken.pop_back();
    }
    try {
      form.start();
    } catch (const procExp& e) {
      return std::to_string(e.code) + " " + Str(e.message);
    }
    return "started";
  });
}

TEST(ProcessDescriptors, AStartOutOfDescriptorsFailsAsAStart) {
#ifdef VELK_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's runtime needs descriptors of its own (its reports, the symbolizer), "
                  "which a test that takes every one leaves it none of";
#endif
  for (const start_form& form : start_forms) {
    SCOPED_TRACE(form.name);
    // None free: the first pipe. Both ends of each pipe free: the start
    // needs no more. The same with 0-2 among them: the ends that took
    // those numbers find none above 2 to move to.
    EXPECT_EQ(StartWithFreeDescriptors(form, 0), "2 " + pipes_head + pipe_failure);
    EXPECT_EQ(StartWithFreeDescriptors(form, 2 * form.pipes), "started");
    EXPECT_EQ(StartWithFreeDescriptors(form, 2 * form.pipes, true), "2 " + pipes_head + dup_failure);
  }
}

// --- A caller without standard handles ----------------------------------------------------

// With standard handles closed the pipes' ends take those numbers, and a
// child's end may already sit where the child wants another: each lands
// on its own number in the child all the same.
TEST(ProcessDescriptors, AChildOfACallerWithoutStandardHandlesGetsItsOwn) {
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    for (const char* dir : {"/", ""}) {
      std::string which;
      for (const int fd : closed) which += std::to_string(fd) + " ";
      SCOPED_TRACE(which + "closed, " + (*dir ? "fork path" : "posix_spawnp path"));
      const std::string report = InForkedChild([&]() -> std::string {
        for (const int fd : closed) close(fd);
        stringEx out, err;
        const int code = CProcess::RunSysCmd(stringEx("sh -c 'echo out; echo err >&2; exit 3'"),
                                             out, err, false, stringEx(dir), -1, descriptors_no_env);
        stringEx both;
        const int both_code = CProcess::RunSysCmd(stringEx("sh -c 'echo out; echo err >&2; exit 4'"), both, false,
                                                  stringEx(dir), -1, descriptors_no_env);
        return std::to_string(code) + " [" + Str(out) + "] [" + Str(err) + "] " + std::to_string(both_code) + " [" +
               Str(both) + "]";
      });
      EXPECT_EQ(report, "3 [out\n] [err\n] 4 [out\nerr\n]");
    }
  }
}

// Where the kernel refuses F_DUPFD_CLOEXEC, an end moved above the
// standard handles gets its close-on-exec flag after the duplicate: the
// child still holds nothing of its pipes but its 0, 1 and 2.
TEST(ProcessDescriptors, AnEndMovedAboveTheStandardHandlesStaysOutOfTheChild) {
  if (!fault_walk::Preloaded()) return;
  for (const char* dir : {"/", ""}) {
    SCOPED_TRACE(*dir ? "fork path" : "posix_spawnp path");
    const std::string report = InForkedChild([&]() -> std::string {
      // The output pipe's ends take 0 and 1: the child's end must move.
      close(0);
      close(1);
      const std::string expected = "0 1 " + process_test::InheritableDescriptors();
      stringEx out;
      int code = -1;
      const bool reached = Planned("fcntl@1:EINVAL", [&] {
        code = CProcess::RunSysCmd(stringEx(VELK_CHILD_PROBE), out, false, stringEx(dir), -1, descriptors_no_env);
      });
      const std::string listed = process_test::ListedDescriptors(Str(out));
      return std::string(reached ? "" : "not reached ") + std::to_string(code) +
             (listed == expected ? "" : " listed " + listed + " for " + expected);
    });
    EXPECT_EQ(report, "0");
  }
}

}  // namespace
}  // namespace Velk

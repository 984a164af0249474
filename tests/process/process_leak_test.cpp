// Children started, fed, read, killed and waited for over and over, their
// output captured by the command runner, pipes made and duplicated: no
// descriptor stays open, no child stays unreaped, and the heap (the
// exit-code table with it) stays where it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_test_util.h"
#include "leak_check.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_test_util.h"

// A namespace of its own: the suite's files are compiled together.
namespace process_leak {

using namespace Velk;
using failure_test::Thrown;
using process_test::ReadAllText;

const std::vector<stringEx> no_env;

std::string Str(const stringEx& text) { return std::string(text.data() ? text.data() : "", text.length()); }

// Even rounds spawn directly, odd ones through fork (a working directory).
stringEx WorkingDir(int round) { return stringEx(round % 2 ? "/" : ""); }

// A round that starts a child costs milliseconds: 150 rounds, with 4 KiB
// of heap allowed, less than one block of 32 bytes a round.
const leak_check::allowance per_child = leak_check::allowance().Set(leak_check::heap, 4 * 1024);

TEST(ProcessLeak, ChildrenCreatedAndWaitedFor) {
  const leak_check::scope scope;
  leak_check::Run(
      scope, 10, leak_check::Rounds(150),
      [](int round) {
        CProcess child;
        child.Create(stringEx("true"), WorkingDir(round), no_env, -1, false, false);
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.GetExitCode(), 0);
      },
      per_child);
}

TEST(ProcessLeak, ChildrenOnThreePipes) {
  const leak_check::scope scope;
  leak_check::Run(
      scope, 10, leak_check::Rounds(150),
      [](int round) {
        CProcess child;
        CPipe out, err, in;
        child.Create(&out, &err, &in, stringEx("sh -c 'read x; echo got $x; echo oops >&2'"), WorkingDir(round), no_env,
                     -1, false, false);
        in.Write("hello\n", 6);
        in.Close();
        EXPECT_EQ(ReadAllText(out), "got hello\n");
        EXPECT_EQ(ReadAllText(err), "oops\n");
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.GetExitCode(), 0);
      },
      per_child);
}

TEST(ProcessLeak, ChildrenKilledAndWaitedFor) {
  const leak_check::scope scope;
  leak_check::Run(
      scope, 10, leak_check::Rounds(150),
      [](int round) {
        CProcess child;
        child.Create(stringEx("sleep 10"), WorkingDir(round), no_env, -1, false, false);
        child.Terminate(0);
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.GetExitCode(), 256 + SIGKILL);
      },
      per_child);
}

// Each form of the runner in turn, the last one killing a child whose
// output passed the limit.
TEST(ProcessLeak, CommandRunnerCaptures) {
  const leak_check::scope scope;
  leak_check::Run(
      scope, 8, leak_check::Rounds(150),
      [](int round) {
        stringEx out, err;
        switch (round % 4) {
          case 0:
            EXPECT_EQ(CProcess::RunSysCmd(stringEx("sh -c 'printf abc; printf def >&2; exit 3'"), out, err, false,
                                          stringEx(), -1, no_env),
                      3);
            EXPECT_EQ(Str(out) + "|" + Str(err), "abc|def");
            break;
          case 1:
            EXPECT_EQ(CProcess::RunSysCmd(stringEx("sh -c 'printf abc >&2'"), out, false, stringEx("/"), -1, no_env),
                      0);
            EXPECT_EQ(Str(out), "abc");
            break;
          case 2:
            EXPECT_EQ(CProcess::RunSysCmd(stringEx("printf abc"), out, 100, CTimeSpan(600000000), false, stringEx(), -1,
                                          no_env),
                      0);
            EXPECT_EQ(Str(out), "abc");
            break;
          default:
            EXPECT_EQ(Thrown<procExp>([&] {
                        CProcess::RunSysCmd(stringEx("yes"), out, 1000, 600000u, false, stringEx(), -1, no_env);
                      }).code,
                      35);
        }
      },
      per_child);
}

TEST(ProcessLeak, PipePairsAndDuplicates) {
  const leak_check::scope scope;
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [](int round) {
    CPipe receiving, sending;
    CPipe::CreatePair(receiving, sending, 0, round % 2 != 0);
    {
      CPipe copy = sending.Duplicate(false);
      ASSERT_EQ(copy.Write("abc", 3), 3);
    }
    sending.Close();
    EXPECT_EQ(ReadAllText(receiving), "abc");
  });
}

}  // namespace process_leak

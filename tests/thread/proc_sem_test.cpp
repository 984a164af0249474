// CProcSem on real named semaphores, with forked children as the other
// processes.
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "proc_test_util.h"
#include "thread/proc_sem.h"
#include "thread/semaphore.h"
#include "time/time_module.h"
#include "time/time_span.h"

using namespace Velk;
using failure_test::Thrown;
using proc_test::Child;
using proc_test::Line;

namespace {

// Checks CProcSem against real named semaphores: creating and opening by name, removal of the
// name, refusals, counts and timed waits. Each test begins with a set of names of its own,
// declared before the semaphores, so the set goes away after them and unlinks whatever a failed
// test left behind. Two tests fork children that act as other processes and report over pipes. The
// expected text of most create and open failures comes from one helper, which takes the name
// without its slash and adds it.
std::string NamedFailure(const char* operation, const std::string& name, int error, const char* description) {
  return std::string(operation) + " - failed create named semaphore\n"
         "  semaphore name = /" + name + "\n"
         "  error code     = " + std::to_string(error) + "\n"
         "  error desc     = " + description;
}

TEST(ProcSem, FirstCreatesSecondOpensAndOnlyTheFirstRemovesTheName) {
  proc_test::Names names;
  const std::string name = names.Make("pair");
  // Held by pointer, so that the test picks the order of destruction: the opener goes first and
  // must leave the name, then the creator takes it away.
  auto first = std::make_unique<CProcSem>(0, 1, name.c_str());
  auto second = std::make_unique<CProcSem>(0, 1, name.c_str());
  EXPECT_TRUE(first->IsCreator());
  EXPECT_FALSE(second->IsCreator());

  std::thread waiter([&] { EXPECT_TRUE(second->P()); });
  // Gives the waiter time to block in P. Should it come later, the post is kept in the count and
  // the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first->V(1);
  waiter.join();
  EXPECT_FALSE(second->TryP());

  second.reset();
  EXPECT_TRUE(proc_test::SemExists(name));
  first.reset();
  EXPECT_FALSE(proc_test::SemExists(name));
}

TEST(ProcSem, NamesWithAndWithoutTheSlashReachOneSemaphore) {
  proc_test::Names names;
  const std::string name = names.Make("slash");
  CProcSem bare(0, 1, name.c_str());
  CProcSem slashed(("/" + name).c_str());
  bare.V(1);
  EXPECT_TRUE(slashed.TryP());
  EXPECT_FALSE(bare.TryP());
}

TEST(ProcSem, WideNamesReachTheSameSemaphore) {
  proc_test::Names names;
  const std::string name = names.Make("wide");
  const std::wstring wide(name.begin(), name.end());
  CProcSem created(0, 1, wide.c_str());
  EXPECT_TRUE(created.IsCreator());
  CProcSem narrow(name.c_str());
  CProcSem opened(wide.c_str());
  // Two posts for two takers: the count goes from 2 to 1 through the narrow name and to 0 through
  // the wide one, so the creator finds nothing left.
  created.V(2);
  EXPECT_TRUE(narrow.TryP());
  EXPECT_TRUE(opened.TryP());
  EXPECT_FALSE(created.TryP());
}

TEST(ProcSem, OpeningAMissingNameIsCode2) {
  proc_test::Names names;
  const std::string name = names.Make("missing");
  const auto failure = Thrown<semExp>([&] { CProcSem absent(name.c_str()); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, NamedFailure("CProcSem/OpenNamedSemaphore", name, ENOENT,
                                          "the named semaphore does not exist"));
  EXPECT_FALSE(proc_test::SemExists(name));
}

// Names are caller input: the system's refusal, reported with the name.
TEST(ProcSem, BadNames) {
  proc_test::Names names;
  const std::string inner = names.Make("a/b");
  // The system file is "sem." and the name: 252 characters are one too many.
  std::string overlong = names.Make("long");
  // "sem." and 252 characters make 256, over the 255 bytes a file name may have. Padding at the
  // end keeps the unique start.
  overlong.resize(252, 'x');
  struct Row {
    std::string name;
    int error;
    const char* description;
  } rows[] = {
      {inner, EINVAL, "unsupport name or value is too big"},
      {overlong, ENAMETOOLONG, "semaphore name is too long"},
  };
  for (const Row& row : rows) {
    // A constructor with counts creates and fails with code 1; the one with a name alone opens and
    // fails with code 2. The system's error is the same for both.
    const auto create = Thrown<semExp>([&] { CProcSem bad(1, 1, row.name.c_str()); });
    EXPECT_EQ(create.code, 1);
    EXPECT_EQ(create.message, NamedFailure("CProcSem/CreateNamedSemaphore", row.name, row.error, row.description));
    const auto open = Thrown<semExp>([&] { CProcSem bad(row.name.c_str()); });
    EXPECT_EQ(open.code, 2);
    EXPECT_EQ(open.message, NamedFailure("CProcSem/OpenNamedSemaphore", row.name, row.error, row.description));
  }
}

// A semaphore nobody may open: the plain open is refused, and the one
// creating attempt, exclusive, finds the name taken; the refusal is the
// cause, with who owns the semaphore. As root, the child gives up its
// rights first.
TEST(ProcSem, AfterARefusedOpenTheCreatingAttemptDecidesWithCode1) {
  proc_test::Names names;
  const std::string name = names.Make("denied");
  // Mode 0 refuses every user but root, and O_EXCL makes sure that the semaphore is a new one.
  sem_t* locked = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0, 0);
  ASSERT_NE(locked, SEM_FAILED);
  sem_close(locked);
  Child child([&](const Line& line) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    try {
      CProcSem sem(1, 1, name.c_str());
      line.Say("created");
    } catch (const semExp& e) {
      line.Say(std::to_string(e.code) + ":" + std::string(e.message.data(), e.message.length()));
    }
    return 0;
  });
  // Looked up in the parent, whose user made the semaphore; the child may have changed its own.
  const passwd* owner = getpwuid(geteuid());
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(child.Hear(), "1:CProcSem/CreateNamedSemaphore - failed create named semaphore\n"
                          "  semaphore name = /" + name + "\n"
                          "  owner          = " + owner->pw_name + " (uid " + std::to_string(geteuid()) + ")\n"
                          "  error code     = 13\n"
                          "  error desc     = access denied");
  EXPECT_EQ(child.Wait(), 0);
  // The refused creator must not remove a name it did not make. SemExists also counts a refused
  // open as existing.
  EXPECT_TRUE(proc_test::SemExists(name));
}

// Two processes create one name behind a gate: exactly one is the creator,
// and the other opens its semaphore (were both creators, the first to go
// would remove the name under the other).
TEST(ProcSem, RacingCreatorsGiveOneCreator) {
  proc_test::Names names;
  for (int round = 0; round < 10; ++round) {
    const std::string name = names.Make("race");
    // Made before the forks, so that both children inherit the pipe. A child's read ends only when
    // the test and both children have closed their write ends, so neither goes ahead before the
    // other arrives, within Pass's 5 s limit.
    proc_test::Gate gate;
    auto racer = [&](const Line& line) {
      gate.Pass();
      CProcSem sem(0, 1, name.c_str());
      line.Say(sem.IsCreator() ? "creator" : "opener");
      // A creator that left early would remove the name, and the slower child could then create it
      // anew and say "creator" too.
      line.Hear();  // hold it until both have spoken
      return 0;
    };
    Child one(racer), two(racer);
    gate.Open();
    const std::string said = one.Hear() + "," + two.Hear();
    EXPECT_TRUE(said == "creator,opener" || said == "opener,creator") << said;
    one.Say("end");
    two.Say("end");
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(two.Wait(), 0);
    // Each child's semaphore is destroyed when the racer returns, before the child exits, so the
    // name is gone once both are collected.
    EXPECT_FALSE(proc_test::SemExists(name));
  }
}

TEST(ProcSem, CountsOfZeroOrLessPostNothing) {
  proc_test::Names names;
  const std::string name = names.Make("count");
  CProcSem sem(0, 1, name.c_str());
  sem.V(0);
  sem.V(-1);
  sem.V(INT_MIN);
  EXPECT_FALSE(sem.TryP());
  // Exactly two takes succeed, so the calls before neither added a permit nor left a debt to pay
  // off.
  sem.V(2);
  EXPECT_TRUE(sem.TryP());
  EXPECT_TRUE(sem.TryP());
  EXPECT_FALSE(sem.TryP());
}

TEST(ProcSem, TimedWaits) {
  proc_test::Names names;
  const std::string name = names.Make("timed");
  CProcSem sem(0, 1, name.c_str());
  EXPECT_FALSE(sem.TimedWait(0u));
  EXPECT_FALSE(sem.TimedWait(TimeSpanZero));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.TimedWait(30u));
  // Only the lower bound is checked, as a loaded machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  // One permit for each of the next three waits, which therefore return at once even with an
  // endless limit. The count is 0 again for the negative span, which must fail.
  sem.V(3);
  EXPECT_TRUE(sem.TimedWait(UINT_MAX));
  EXPECT_TRUE(sem.TimedWait(TimeSpanInfinite));
  EXPECT_TRUE(sem.TimedWait(CTimeSpan(20000)));
  EXPECT_FALSE(sem.TimedWait(CTimeSpan(-5)));
}

// Fails the way sem_post does, with -1 and the reason in errno.
int FailingPost(sem_t*) {
  errno = EOVERFLOW;
  return -1;
}

TEST(ProcSem, FailedPostNamesTheNamedSemaphore) {
  proc_test::Names names;
  const std::string name = names.Make("post");
  CProcSem sem(0, 1, name.c_str());
  IMPL::SetSemPostHook(&FailingPost);
  const auto failure = Thrown<semExp>([&] { sem.V(1); });
  // Taken out before the checks, so that later posts do not fail as well.
  IMPL::SetSemPostHook(nullptr);
  EXPECT_EQ(failure.code, 4);
  EXPECT_EQ(failure.message, "CProcSem::V - failed V a semaphore\n  error code = " + std::to_string(EOVERFLOW) +
                                 "\n  error desc = current object is not a valid semaphore");
}

}  // namespace

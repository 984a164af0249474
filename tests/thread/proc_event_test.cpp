// CProcEvent on real shared memory, with forked children as the other
// processes.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "proc_test_util.h"
#include "thread/event.h"
#include "thread/proc_event.h"
#include "thread/record_mark.h"
#include "time/time_module.h"
#include "time/time_span.h"

using namespace Velk;
using failure_test::Thrown;
using proc_test::Child;
using proc_test::Line;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// A shared-memory object made by hand, as a creator that stopped half-way
// leaves it: `size` bytes, and the set-up flag as given.
void MakeObject(const std::string& name, off_t size, unsigned char ready = 0) {
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (size > 49) {
    ASSERT_EQ(pwrite(fd, &ready, 1, 49), 1);
  }
  close(fd);
}

// Shortens the wait for a creator for one test.
class Patience {
 public:
  explicit Patience(std::int64_t microseconds) : previous_(IMPL::SetEventSetupPatience(microseconds)) {}
  ~Patience() { IMPL::SetEventSetupPatience(previous_); }
  Patience(const Patience&) = delete;
  Patience& operator=(const Patience&) = delete;

 private:
  std::int64_t previous_;
};

TEST(ProcEvent, ASecondCreatorOpensAndSeesTheFirstOnesState) {
  proc_test::Names names;
  const std::string name = names.Make("state");
  CProcEvent first(true, name.c_str());
  EXPECT_TRUE(first.IsCreator());
  Child child([&](const Line& line) {
    CProcEvent second(false, name.c_str());
    line.Say(second.IsCreator() ? "creator" : TryWaitEvent(second) ? "raised" : "not raised");
    ResetEvent(second);
    return 0;
  });
  EXPECT_EQ(child.Hear(), "raised");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(TryWaitEvent(first));
}

// The wide form names the companion in wide text, with the same result.
TEST(ProcEvent, WideNamesReachTheSameEvent) {
  proc_test::Names names;
  const std::string name = names.Make("wide");
  const std::wstring wide(name.begin(), name.end());
  CProcEvent created(false, wide.c_str());
  EXPECT_TRUE(created.IsCreator());
  EXPECT_TRUE(proc_test::ShmExists(name + ".lock"));
  CProcEvent narrow(name.c_str()), opened(wide.c_str()), second(true, wide.c_str());
  EXPECT_FALSE(second.IsCreator());
  RaiseEvent(narrow);
  EXPECT_TRUE(TryWaitEvent(opened));
  EXPECT_TRUE(TryWaitEvent(created));
}

TEST(ProcEvent, OpeningAMissingNameIsTheSharedMemoryFailure) {
  proc_test::Names names;
  const std::string name = names.Make("missing");
  const auto failure = Thrown<shmemExp>([&] { CProcEvent absent(name.c_str()); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_NE(failure.message.find("  smo name    = /" + name + "\n"), std::string::npos);
  EXPECT_NE(failure.message.find("  error desc  = the shared memory object does not exist"), std::string::npos);
}

TEST(ProcEvent, AMissingCompanionIsItsFailureAndLeavesNoMapping) {
  proc_test::Names names;
  const std::string name = names.Make("nocompanion");
  CProcEvent creator(false, name.c_str());
  ASSERT_EQ(shm_unlink(("/" + name + ".lock").c_str()), 0);
  const int mapped = proc_test::Mappings(name);
  const auto failure = Thrown<shmemExp>([&] { CProcEvent opener(name.c_str()); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_NE(failure.message.find("  smo name    = /" + name + ".lock\n"), std::string::npos);
  EXPECT_EQ(proc_test::Mappings(name), mapped);
}

// The companion's name is one character too long for the system: the
// event's object, made by the same call, goes again.
TEST(ProcEvent, AFailedCompanionTakesTheNewObjectWithIt) {
  proc_test::Names names;
  std::string name = names.Make("long");
  name.resize(251, 'x');
  const auto failure = Thrown<shmemExp>([&] { CProcEvent event(false, name.c_str()); });
  EXPECT_EQ(failure.code, 1);
  EXPECT_NE(failure.message.find("  smo name    = /" + name + ".lock\n"), std::string::npos);
  EXPECT_FALSE(proc_test::ShmExists(name));
  EXPECT_EQ(proc_test::Mappings(name), 0);
}

TEST(ProcEvent, ATimedWaitOf100msRunsOut) {
  proc_test::Names names;
  CProcEvent event(false, names.Make("timeout").c_str());
  const auto start = steady_clock::now();
  EXPECT_FALSE(TimedWaitEvent(event, 100u));
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  // Not the 100 s of a count taken for seconds, however late the waiter
  // gets the processor back.
  EXPECT_LT(waited, seconds(50));
  EXPECT_FALSE(TimedWaitEvent(event, TimeSpanZero));
}

// The waiter releases its caller's lock while it waits, so that the child
// can take it, and holds it again afterwards.
TEST(ProcEvent, ARaiseInAChildReleasesAWaiterInTheParent) {
  proc_test::Names names;
  const std::string name = names.Make("raise");
  const std::string lock_name = names.Make("caller");
  CProcEvent event(false, name.c_str());
  CProcMutex caller(false, lock_name.c_str());
  Child child([&](const Line& line) {
    CProcEvent opened(name.c_str());
    CProcMutex lock(lock_name.c_str());
    line.Hear();
    // The parent is waiting once the lock is free.
    while (!lock.TryLock()) std::this_thread::sleep_for(milliseconds(1));
    lock.Unlock();
    RaiseEvent(opened);
    return 0;
  });
  caller.Lock();
  child.Say("go");
  EXPECT_TRUE(TimedWaitEvent(event, caller, 5000u));
  EXPECT_EQ(child.Wait(), 0);
  std::thread([&] { EXPECT_FALSE(caller.TryLock()); }).join();
  caller.Unlock();
  EXPECT_TRUE(WaitEvent(event));
}

// Every wait form, alone and with a caller's CProcMutex. On a lowered event
// the trying and timed forms give false, the caller's lock held as before;
// a raise from another process ends each blocking form, and a form with
// the caller's lock lets go of it meanwhile and holds it again after.
TEST(ProcEvent, EveryWaitFormAloneAndWithTheCallersLock) {
  proc_test::Names names;
  const std::string name = names.Make("forms");
  const std::string lock_name = names.Make("formscaller");
  CProcEvent event(false, name.c_str());
  CProcMutex caller(false, lock_name.c_str());
  const auto free_for_others = [&] {
    bool got = false;
    std::thread([&] {
      got = caller.TryLock();
      if (got) caller.Unlock();
    }).join();
    return got;
  };
  const CTimeSpan thirty_ms(30000);
  const struct {
    const char* form;
    bool with_lock;
    std::function<bool()> wait;
    int at_least_ms;
  } running_out[] = {
      {"TryWaitEvent", false, [&] { return TryWaitEvent(event); }, 0},
      {"TryWaitEvent, lock", true, [&] { return TryWaitEvent(event, caller); }, 0},
      {"TimedWaitEvent 0 ms", false, [&] { return TimedWaitEvent(event, 0u); }, 0},
      {"TimedWaitEvent 0 ms, lock", true, [&] { return TimedWaitEvent(event, caller, 0u); }, 0},
      {"TimedWaitEvent 30 ms", false, [&] { return TimedWaitEvent(event, 30u); }, 30},
      {"TimedWaitEvent 30 ms, lock", true, [&] { return TimedWaitEvent(event, caller, 30u); }, 30},
      {"TimedWaitEvent span zero", false, [&] { return TimedWaitEvent(event, TimeSpanZero); }, 0},
      {"TimedWaitEvent span zero, lock", true, [&] { return TimedWaitEvent(event, caller, TimeSpanZero); }, 0},
      {"TimedWaitEvent span", false, [&] { return TimedWaitEvent(event, thirty_ms); }, 30},
      {"TimedWaitEvent span, lock", true, [&] { return TimedWaitEvent(event, caller, thirty_ms); }, 30},
  };
  for (const auto& c : running_out) {
    SCOPED_TRACE(c.form);
    // Held twice: one level released while waiting leaves it held.
    if (c.with_lock) {
      caller.Lock();
      caller.Lock();
    }
    const auto start = steady_clock::now();
    EXPECT_FALSE(c.wait());
    EXPECT_GE(steady_clock::now() - start, milliseconds(c.at_least_ms));
    if (c.with_lock) {
      EXPECT_FALSE(free_for_others());
      caller.Unlock();
      EXPECT_FALSE(free_for_others());
      caller.Unlock();
    }
    EXPECT_TRUE(free_for_others());
  }

  const struct {
    const char* form;
    bool with_lock;
    std::function<bool()> wait;
  } released[] = {
      {"WaitEvent", false, [&] { return WaitEvent(event); }},
      {"WaitEvent, lock", true, [&] { return WaitEvent(event, caller); }},
      {"TimedWaitEvent ms", false, [&] { return TimedWaitEvent(event, 10000u); }},
      {"TimedWaitEvent ms, lock", true, [&] { return TimedWaitEvent(event, caller, 10000u); }},
      {"TimedWaitEvent no limit, lock", true, [&] { return TimedWaitEvent(event, caller, 4294967295u); }},
      {"TimedWaitEvent span", false, [&] { return TimedWaitEvent(event, CTimeSpan(10000000)); }},
      {"TimedWaitEvent span, lock", true, [&] { return TimedWaitEvent(event, caller, CTimeSpan(10000000)); }},
      {"TimedWaitEvent infinite span", false, [&] { return TimedWaitEvent(event, TimeSpanInfinite); }},
      {"TimedWaitEvent infinite span, lock", true, [&] { return TimedWaitEvent(event, caller, TimeSpanInfinite); }},
  };
  for (const auto& c : released) {
    SCOPED_TRACE(c.form);
    ResetEvent(event);
    Child child([&](const Line& line) {
      CProcEvent opened(name.c_str());
      CProcMutex lock(lock_name.c_str());
      line.Hear();
      // With the caller's lock, the parent is waiting once the lock is free.
      if (c.with_lock)
        while (!lock.TryLock()) std::this_thread::sleep_for(milliseconds(1));
      else
        std::this_thread::sleep_for(milliseconds(20));
      if (c.with_lock) lock.Unlock();
      RaiseEvent(opened);
      return 0;
    });
    if (c.with_lock) caller.Lock();
    child.Say("go");
    EXPECT_TRUE(c.wait());
    EXPECT_EQ(child.Wait(), 0);
    if (c.with_lock) {
      EXPECT_FALSE(free_for_others());
      caller.Unlock();
    }
  }
  // Raised, the trying forms say so at once.
  EXPECT_TRUE(TryWaitEvent(event));
  caller.Lock();
  EXPECT_TRUE(TryWaitEvent(event, caller));
  caller.Unlock();
}

TEST(ProcEvent, TheCreatorsCloseRemovesBothNames) {
  proc_test::Names names;
  const std::string name = names.Make("ev1");
  auto* creator = new CProcEvent(false, name.c_str());
  EXPECT_TRUE(proc_test::ShmExists(name));
  EXPECT_TRUE(proc_test::ShmExists(name + ".lock"));
  CProcMutex companion(IMPL::event_companion{}, (name + ".lock").c_str());
  EXPECT_FALSE(companion.IsCreator());
  delete creator;
  EXPECT_FALSE(proc_test::ShmExists(name));
  EXPECT_FALSE(proc_test::ShmExists(name + ".lock"));
  const auto failure = Thrown<shmemExp>([&] { CProcEvent late(name.c_str()); });
  EXPECT_EQ(failure.code, 2);
}

// An opener that outlives the creator finds the record marked as not set
// up, and goes away without touching the destroyed companion.
TEST(ProcEvent, AnOpenerClosingAfterTheCreatorIsSilent) {
  proc_test::Names names;
  const std::string name = names.Make("late");
  auto* creator = new CProcEvent(false, name.c_str());
  auto* opener = new CProcEvent(name.c_str());
  EXPECT_EQ(IMPL::proc_event_access::Record(*opener).mark, IMPL::event_mark);
  delete creator;
  EXPECT_EQ(IMPL::proc_event_access::Record(*opener).mark, 0u);
  delete opener;
}

// --- Racing creators and early openers --------------------------------------------------

std::atomic<int>* set_ups = nullptr;  // in memory shared with the children
void CountSetUp() { set_ups->fetch_add(1); }

TEST(ProcEvent, RacingCreatorsGiveOneCreatorAndOneSetUp) {
  proc_test::Names names;
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  set_ups = new (shared) std::atomic<int>(0);
  const IMPL::event_setup_hook previous = IMPL::SetEventCreatorHook(&CountSetUp);
  for (int round = 0; round < 10; ++round) {
    const std::string name = names.Make("race");
    set_ups->store(0);
    proc_test::Gate gate;
    // Both use the event while the creator still holds it.
    auto racer = [&](const Line& line) {
      gate.Pass();
      CProcEvent event(round % 2 == 0, name.c_str());
      RaiseEvent(event);
      const bool raised = TryWaitEvent(event);
      line.Say(event.IsCreator() ? "creator" : "opener");
      line.Hear();
      return raised ? 0 : 1;
    };
    Child one(racer), two(racer);
    gate.Open();
    const std::string said = one.Hear() + "," + two.Hear();
    EXPECT_TRUE(said == "creator,opener" || said == "opener,creator") << said;
    EXPECT_EQ(set_ups->load(), 1);
    one.Say("end");
    two.Say("end");
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(two.Wait(), 0);
    EXPECT_FALSE(proc_test::ShmExists(name));
    EXPECT_FALSE(proc_test::ShmExists(name + ".lock"));
  }
  IMPL::SetEventCreatorHook(previous);
  munmap(shared, sizeof(std::atomic<int>));
}

const Line* creator_line = nullptr;  // in the creating child
void SlowSetUp() {
  creator_line->Say("setting up");
  std::this_thread::sleep_for(milliseconds(100));
}

// Openers of both forms that come while the creator is still setting the
// event up wait until it has finished, and then see its state.
TEST(ProcEvent, EarlyOpenersWaitForTheCreator) {
  proc_test::Names names;
  const std::string name = names.Make("early");
  Child creator([&](const Line& line) {
    creator_line = &line;
    IMPL::SetEventCreatorHook(&SlowSetUp);
    CProcEvent event(true, name.c_str());
    line.Say("done");
    line.Hear();
    return 0;
  });
  ASSERT_EQ(creator.Hear(), "setting up");
  const auto start = steady_clock::now();
  CProcEvent opener(name.c_str());
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  CProcEvent second(false, name.c_str());
  EXPECT_FALSE(opener.IsCreator());
  EXPECT_FALSE(second.IsCreator());
  EXPECT_TRUE(TryWaitEvent(opener));
  EXPECT_TRUE(TryWaitEvent(second));
  EXPECT_EQ(creator.Hear(), "done");
  creator.Say("end");
  EXPECT_EQ(creator.Wait(), 0);
}

// A creator that never finishes: openers give up after the patience, with
// the failure they met last.
TEST(ProcEvent, OpenersGiveUpOnAnEventNeverSetUp) {
  proc_test::Names names;
  const Patience patience(50000);

  const std::string unsized = names.Make("unsized");
  MakeObject(unsized, 0);
  const auto nothing_to_map = Thrown<shmemExp>([&] { CProcEvent opener(unsized.c_str()); });
  EXPECT_EQ(nothing_to_map.code, 3);

  const std::string unready = names.Make("unready");
  MakeObject(unready, 56);
  const auto open = Thrown<eventExp>([&] { CProcEvent opener(unready.c_str()); });
  EXPECT_EQ(open.code, 1);
  const std::string clear = "\n  a creator killed half-way leaves it so; once no process uses it, remove /dev/shm/" +
                            unready + " and /dev/shm/" + unready + ".lock";
  EXPECT_EQ(open.message, "CProcEvent/OpenNamedEvent - named event not set up by its creator\n"
                          "  event name = /" + unready + clear);
  const auto create = Thrown<eventExp>([&] { CProcEvent creator(true, unready.c_str()); });
  EXPECT_EQ(create.code, 1);
  EXPECT_EQ(create.message, "CProcEvent/CreateNamedEvent - named event not set up by its creator\n"
                            "  event name = /" + unready + clear);
  EXPECT_EQ(proc_test::Mappings(unsized) + proc_test::Mappings(unready), 0);
  EXPECT_FALSE(proc_test::ShmExists(unready + ".lock"));
}

// An object sized while an opener waits: it goes on past the failed
// mapping, and then waits for the set-up.
TEST(ProcEvent, AnOpenerWaitsThroughTheSizing) {
  proc_test::Names names;
  const Patience patience(300000);
  const std::string name = names.Make("sizing");
  MakeObject(name, 0);
  std::thread creator([&] {
    std::this_thread::sleep_for(milliseconds(30));
    const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
    EXPECT_EQ(ftruncate(fd, 56), 0);
    close(fd);
  });
  const auto failure = Thrown<eventExp>([&] { CProcEvent opener(name.c_str()); });
  creator.join();
  EXPECT_EQ(failure.code, 1);
}

// --- Spurious wake-ups ---------------------------------------------------------------------

int spurious_left = 0;
int WakeSpuriously(std::uint32_t* word, std::uint32_t expected, const timespec* deadline) {
  if (spurious_left > 0) {
    --spurious_left;
    return 0;
  }
  return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) == 0 ? 0
                                                                                                           : errno;
}

TEST(ProcEvent, ASpuriousWakeUpIsNoRaise) {
  proc_test::Names names;
  CProcEvent event(false, names.Make("spurious").c_str());
  spurious_left = 2;
  IMPL::SetSharedEventWaitHook(&WakeSpuriously);
  const auto start = steady_clock::now();
  const bool raised = TimedWaitEvent(event, 40u);
  IMPL::SetSharedEventWaitHook(nullptr);
  EXPECT_FALSE(raised);
  EXPECT_EQ(spurious_left, 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(40));
}

// A failed block is the wait's failure, with the companion held again.
int FailBlock(std::uint32_t*, std::uint32_t, const timespec*) { return EFAULT; }

TEST(ProcEvent, AFailedBlockIsTheWaitsFailure) {
  proc_test::Names names;
  CProcEvent event(false, names.Make("failed-block").c_str());
  IMPL::SetSharedEventWaitHook(&FailBlock);
  const auto timed = Thrown<eventExp>([&] { TimedWaitEvent(event, 40u); });
  const auto endless = Thrown<eventExp>([&] { WaitEvent(event); });
  IMPL::SetSharedEventWaitHook(nullptr);
  EXPECT_EQ(timed.code, 4);
  EXPECT_TRUE(timed.message.starts_with("CEvent/TimedWaitEvent - failed wait event\n")) << timed.message;
  EXPECT_EQ(endless.code, 4);
  EXPECT_TRUE(endless.message.starts_with("CEvent/WaitEvent - failed wait event\n")) << endless.message;
  RaiseEvent(event);
  EXPECT_TRUE(TryWaitEvent(event));
}

}  // namespace

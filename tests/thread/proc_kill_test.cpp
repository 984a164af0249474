// The process-shared objects when a process that uses them is killed: a
// waiter killed in its wait, a creator killed half-way. Every step runs in
// a child the test waits for with a bound, so that a hang is a failure and
// not a stuck run.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>

#include "failure_test_util.h"
#include "proc_test_util.h"
#include "thread/proc_event.h"
#include "thread/proc_mutex.h"

using namespace Velk;
using proc_test::Child;
using failure_test::Thrown;
using proc_test::Line;
using std::chrono::seconds;

namespace {

// Far longer than any step takes on a loaded machine: reaching it is a hang.
constexpr seconds hang{60};

// True once the process blocks in a futex wait (its event wait); false when
// it never does within the bound.
bool BlockedInFutex(pid_t pid) {
  const std::string blocked = std::to_string(SYS_futex) + " ";
  const auto give_up = std::chrono::steady_clock::now() + hang;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(state, line);
    if (line.starts_with(blocked)) return true;
    usleep(2000);
  }
  return false;
}

// A waiter that opens the event, says so and waits until a raise; its
// status is 0 when the wait said raised.
int Waiter(const std::string& name, const Line& line) {
  CProcEvent event(name.c_str());
  line.Say("waiting");
  return WaitEvent(event) ? 0 : 1;
}

// A waiter killed in its wait leaves nothing the others wait for: later
// waiters are released by raises, raises return, and the creator's close
// ends and removes both names.
TEST(ProcKill, AWaiterKilledInItsWaitStopsNoRaiseNoWaiterAndNoClose) {
  proc_test::Names names;
  const std::string name = names.Make("killed-waiter");
  // The creator raises and resets on request, and closes the event last.
  Child creator([&](const Line& line) {
    CProcEvent event(false, name.c_str());
    line.Say("made");
    for (;;) {
      const std::string asked = line.Hear();  // empty: nothing asked yet
      if (asked == "close") return 0;
      if (asked == "raise")
        RaiseEvent(event);
      else if (asked == "reset")
        ResetEvent(event);
      else
        continue;
      line.Say("done");
    }
  });
  ASSERT_EQ(creator.Hear(), "made");
  {
    Child doomed([&](const Line& line) { return Waiter(name, line); });
    ASSERT_EQ(doomed.Hear(), "waiting");
    ASSERT_TRUE(BlockedInFutex(doomed.Pid()));
    doomed.Kill();
  }
  // Rounds of a new waiter, a raise and a reset: each raise must end, and
  // release the waiter.
  for (int round = 0; round < 3; ++round) {
    Child survivor([&](const Line& line) { return Waiter(name, line); });
    ASSERT_EQ(survivor.Hear(), "waiting") << round;
    ASSERT_TRUE(BlockedInFutex(survivor.Pid())) << round;
    creator.Say("raise");
    ASSERT_EQ(creator.Hear(), "done") << "the raise hangs in round " << round;
    EXPECT_EQ(survivor.Wait(hang), 0) << round;
    creator.Say("reset");
    ASSERT_EQ(creator.Hear(), "done") << round;
  }
  // A last waiter killed just before the close.
  {
    Child doomed([&](const Line& line) { return Waiter(name, line); });
    ASSERT_EQ(doomed.Hear(), "waiting");
    ASSERT_TRUE(BlockedInFutex(doomed.Pid()));
    doomed.Kill();
  }
  creator.Say("close");
  EXPECT_EQ(creator.Wait(hang), 0) << "the creator's close hangs (-2) or fails";
  EXPECT_FALSE(proc_test::ShmExists(name));
  EXPECT_FALSE(proc_test::ShmExists(name + ".lock"));
}

// --- A process killed while it holds the companion -------------------------------------

// What the process was doing when it was killed holding the companion: the
// record as a raise leaves it before its wake-up (the flag set and the
// generation moved, nobody woken), as a reset leaves it, or as a wait
// leaves it before it blocks.
enum class doing { raise, reset, wait };

const char* Named(doing what) {
  switch (what) {
    case doing::raise: return "raise";
    case doing::reset: return "reset";
    case doing::wait: return "wait";
  }
  return "?";
}

// A process that opens the event, takes its companion as the operation
// does, leaves the record as the operation would, and stops itself there;
// the test kills it once it has stopped.
class KilledHoldingTheCompanion {
 public:
  KilledHoldingTheCompanion(const std::string& name, doing what)
      : child_([&name, what](const Line&) {
          CProcEvent event(name.c_str());
          IMPL::proc_event_access::Companion(event).Lock();
          IMPL::EVENT_DATA& data = IMPL::proc_event_access::Data(event);
          if (what == doing::raise) {
            data.signalled = true;
            ++data.generation;
          } else if (what == doing::reset) {
            data.signalled = false;
          }
          raise(SIGSTOP);
          return 0;
        }) {
    int status = 0;
    stopped_ = waitpid(child_.Pid(), &status, WUNTRACED) == child_.Pid() && WIFSTOPPED(status);
    child_.Kill();
  }
  // It stopped holding the companion before it was killed.
  bool Stopped() const noexcept { return stopped_; }

 private:
  Child child_;
  bool stopped_ = false;
};

// The creator's close never waits for a process killed while it held the
// companion, whatever that process was doing: it ends and removes both
// names.
TEST(ProcKill, TheCreatorsCloseEndsWhateverAProcessKilledHoldingTheCompanionLeft) {
  for (const doing what : {doing::raise, doing::reset, doing::wait}) {
    SCOPED_TRACE(Named(what));
    proc_test::Names names;
    const std::string name = names.Make("killed-holder");
    Child creator([&](const Line& line) {
      CProcEvent event(false, name.c_str());
      line.Say("made");
      while (line.Hear() != "close") {
      }
      return 0;
    });
    ASSERT_EQ(creator.Hear(), "made");
    ASSERT_TRUE(KilledHoldingTheCompanion(name, what).Stopped());
    creator.Say("close");
    ASSERT_EQ(creator.Wait(hang), 0) << "the creator's close hangs (-2) or fails";
    EXPECT_FALSE(proc_test::ShmExists(name));
    EXPECT_FALSE(proc_test::ShmExists(name + ".lock"));
  }
}

// Nor does anything else wait for it: a waiter blocked across the kill of
// a raiser that moved the generation but woke nobody is released by the
// next operation of any process, and raises, resets and waits go on.
TEST(ProcKill, AProcessKilledHoldingTheCompanionStopsNoOtherProcess) {
  proc_test::Names names;
  const std::string name = names.Make("killed-raiser");
  Child creator([&](const Line& line) {
    CProcEvent event(false, name.c_str());
    line.Say("made");
    while (line.Hear() != "close") {
    }
    // Every process that took the companion after the kill let it go.
    CProcMutex& companion = IMPL::proc_event_access::Companion(event);
    if (!companion.TryLock()) return 1;
    companion.Unlock();
    return 0;
  });
  ASSERT_EQ(creator.Hear(), "made");
  Child waiter([&](const Line& line) { return Waiter(name, line); });
  ASSERT_EQ(waiter.Hear(), "waiting");
  ASSERT_TRUE(BlockedInFutex(waiter.Pid()));
  ASSERT_TRUE(KilledHoldingTheCompanion(name, doing::raise).Stopped());
  Child survivor([&](const Line& line) {
    CProcEvent opened(name.c_str());
    line.Say(TryWaitEvent(opened) ? "raised" : "not raised");
    ResetEvent(opened);
    line.Say(TimedWaitEvent(opened, 0u) ? "raised" : "not raised");
    RaiseEvent(opened);
    return WaitEvent(opened) ? 0 : 1;
  });
  EXPECT_EQ(survivor.Hear(), "raised");
  EXPECT_EQ(survivor.Hear(), "not raised");
  EXPECT_EQ(survivor.Wait(hang), 0);
  EXPECT_EQ(waiter.Wait(hang), 0) << "the waiter was never released (-2)";
  creator.Say("close");
  EXPECT_EQ(creator.Wait(hang), 0);
  EXPECT_FALSE(proc_test::ShmExists(name));
}

// A program that takes the companion after its holder was killed and lets
// it go unrepaired (one that does not know it is robust) leaves it
// unusable for good: every operation, the creator's close too, fails at
// once with the lock's failure rather than go on unguarded; the close
// still removes both names.
TEST(ProcKill, ACompanionLeftUnrepairedFailsEveryOperation) {
  proc_test::Names names;
  const std::string name = names.Make("unrepaired");
  auto* event = new CProcEvent(false, name.c_str());
  ASSERT_TRUE(KilledHoldingTheCompanion(name, doing::wait).Stopped());
  pthread_mutex_t* companion = IMPL::proc_event_access::Companion(*event).NativeHandle();
  ASSERT_EQ(pthread_mutex_lock(companion), EOWNERDEAD);
  ASSERT_EQ(pthread_mutex_unlock(companion), 0);
  const std::string failed = "CProcMutex::Lock - failed lock mutex\n"
                             "  error code = " + std::to_string(ENOTRECOVERABLE) + "\n"
                             "  error desc = unexpect system error: " + std::strerror(ENOTRECOVERABLE);
  for (const auto& operation : {std::function<void()>([&] { RaiseEvent(*event); }),
                                std::function<void()>([&] { TryWaitEvent(*event); }),
                                std::function<void()>([&] { TimedWaitEvent(*event, 10u); }),
                                std::function<void()>([&] { delete event; })}) {
    const auto refused = Thrown<mutexExp>(operation);
    EXPECT_EQ(refused.code, 4);
    EXPECT_EQ(refused.message, failed);
  }
  EXPECT_FALSE(proc_test::ShmExists(name));
  EXPECT_FALSE(proc_test::ShmExists(name + ".lock"));
}

// --- Creators killed half-way ------------------------------------------------------------

void DieNow() { kill(getpid(), SIGKILL); }

// Shortens the wait for a creator's set-up for one test.
class ShortPatience {
 public:
  ShortPatience()
      : mutex_(IMPL::SetMutexSetupPatience(50000)), event_(IMPL::SetEventSetupPatience(50000)) {}
  ~ShortPatience() {
    IMPL::SetMutexSetupPatience(mutex_);
    IMPL::SetEventSetupPatience(event_);
  }
  ShortPatience(const ShortPatience&) = delete;
  ShortPatience& operator=(const ShortPatience&) = delete;

 private:
  std::int64_t mutex_, event_;
};

// A creator killed between making the object and setting it up: every
// later opener, of either form, refuses the name and says how to clear it;
// once cleared, the name makes a new object.
TEST(ProcKill, ACreatorKilledBeforeTheSetUpLeavesANameThatSaysHowToClearIt) {
  proc_test::Names names;
  const ShortPatience patience;
  const std::string mutex = names.Make("half-mutex"), event = names.Make("half-event");
  Child mutex_creator([&](const Line&) {
    IMPL::SetMutexCreatorHook(&DieNow);
    CProcMutex made(false, mutex.c_str());
    return 0;
  });
  EXPECT_EQ(mutex_creator.Wait(hang), -1);  // killed, not ended
  Child event_creator([&](const Line&) {
    IMPL::SetEventCreatorHook(&DieNow);
    CProcEvent made(false, event.c_str());
    return 0;
  });
  EXPECT_EQ(event_creator.Wait(hang), -1);
  ASSERT_TRUE(proc_test::ShmExists(mutex));
  ASSERT_TRUE(proc_test::ShmExists(event));

  const std::string clear_mutex = "  a creator killed half-way leaves it so; once no process uses it, remove /dev/shm/" + mutex;
  for (const bool create : {true, false}) {
    const auto refused = Thrown<mutexExp>([&] {
      if (create)
        CProcMutex later(true, mutex.c_str());
      else
        CProcMutex later(mutex.c_str());
    });
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, std::string(create ? "CProcMutex/CreateNamedMutex" : "CProcMutex::CProcMutex") +
                                   " - named mutex not set up by its creator\n"
                                   "  smo name = /" + mutex + "\n" + clear_mutex);
  }
  const std::string clear_event = "  a creator killed half-way leaves it so; once no process uses it, remove /dev/shm/" +
                                  event + " and /dev/shm/" + event + ".lock";
  for (const bool create : {true, false}) {
    const auto refused = Thrown<eventExp>([&] {
      if (create)
        CProcEvent later(true, event.c_str());
      else
        CProcEvent later(event.c_str());
    });
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, std::string(create ? "CProcEvent/CreateNamedEvent" : "CProcEvent/OpenNamedEvent") +
                                   " - named event not set up by its creator\n"
                                   "  event name = /" + event + "\n" + clear_event);
  }
  // Cleared as the message says, each name makes a working object again.
  ASSERT_EQ(shm_unlink(("/" + mutex).c_str()), 0);
  ASSERT_EQ(shm_unlink(("/" + event).c_str()), 0);
  shm_unlink(("/" + event + ".lock").c_str());
  CProcMutex new_mutex(true, mutex.c_str());
  EXPECT_TRUE(new_mutex.IsCreator());
  new_mutex.Unlock();
  CProcEvent new_event(true, event.c_str());
  EXPECT_TRUE(new_event.IsCreator());
  EXPECT_TRUE(TryWaitEvent(new_event));
}

}  // namespace

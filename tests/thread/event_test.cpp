// CEvent: the edge cases as one table over the three families of waits (the
// event alone, with a caller's CMutex, with a caller's CFastLock); spurious
// wake-ups, the order of the locks at the end of a wait, failed waits and
// the failure messages. The condition waits are seen through the wait hook.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "failure_test_util.h"
#include "string/exceptions.h"
#include "thread/event.h"
#include "thread/event_core.h"
#include "thread/fast_lock.h"
#include "thread/lock_test_util.h"
#include "thread/mutex.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using lock_test::WaitUntil;

// --- The wait hook ----------------------------------------------------------------------
// Records each condition wait's deadline (none for an unlimited wait). A
// scripted call answers through its function instead of waiting.

std::mutex log_mutex;
// Guarded by log_mutex, since several waiting threads may append at once. There is one entry per
// hook call, so the size also tells which call is running.
std::vector<std::optional<timespec>> wait_deadlines;
// Entry i answers the i-th hook call of the test. Calls past the end, or with an empty function,
// wait for real. Tests fill it before they start a waiting thread.
std::vector<std::function<int()>> wait_script;
// Atomic, so that a test can poll it without taking log_mutex.
std::atomic<int> wait_calls{0};

// Stands in for the condition wait, so it is entered with the event's mutex held. The result
// follows the pthread convention: 0 for a wake-up, otherwise an error number such as ETIMEDOUT.
int RecordingWait(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* deadline) {
  // Copied out under the lock and run after it is released: a script may block for a while, and
  // other threads must still be able to record or read deadlines.
  std::function<int()> scripted;
  {
    std::lock_guard<std::mutex> guard(log_mutex);
    wait_deadlines.push_back(deadline ? std::optional<timespec>(*deadline) : std::nullopt);
    // The size after the push is this call's number counted from one. With two scripted answers,
    // call 1 uses entry 0, call 2 uses entry 1, and call 3 finds size 3 above 2 and waits for
    // real.
    if (wait_deadlines.size() <= wait_script.size()) scripted = wait_script[wait_deadlines.size() - 1];
  }
  // Raised after the deadline is stored, so a test that sees a count of n finds n deadlines. It is
  // also raised before the thread blocks, but the event's mutex is still held here, so a raise
  // that needs that mutex cannot slip in before the real wait.
  ++wait_calls;
  // Unlike a real condition wait, a scripted answer does not let go of the event's mutex while it
  // runs. The LockOrder test depends on that.
  if (scripted) return scripted();
  return deadline ? pthread_cond_timedwait(condition, mutex, deadline) : pthread_cond_wait(condition, mutex);
}

// Hands back a copy, so a test can walk through it while waiters are still appending.
std::vector<std::optional<timespec>> Deadlines() {
  std::lock_guard<std::mutex> guard(log_mutex);
  return wait_deadlines;
}

class EventTest : public ::testing::Test {
 protected:
  // Clears the record without log_mutex, so no waiting thread may be running at this point.
  // FailedWaits also calls it by hand before each of its rows.
  void SetUp() override {
    wait_deadlines.clear();
    wait_script.clear();
    wait_calls = 0;
    IMPL::SetEventWaitHook(&RecordingWait);
  }
  void TearDown() override { IMPL::SetEventWaitHook(nullptr); }
};

// Monotonic time in microseconds: 2 s and 500,000 ns give 2,000,500. Cutting off the nanoseconds
// at both ends of a measurement cannot make a full 20 ms come out below 20000.
std::int64_t MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// --- The three families ------------------------------------------------------------------

enum class Family { alone, mutex, fast_lock };

// The caller's lock of a family and the waits that take it.
class Caller {
 public:
  explicit Caller(Family family) : family(family) {}

  // Does nothing for Family::alone, so that the table's cases can lock and unlock without asking
  // which family they run with.
  void Lock() {
    if (family == Family::mutex) mutex.Lock();
    if (family == Family::fast_lock) fast.Lock();
  }
  void Unlock() {
    if (family == Family::mutex) mutex.Unlock();
    if (family == Family::fast_lock) fast.Unlock();
  }
  // Whether another thread can take the lock now (it lets it go again).
  bool FreeForOthers() {
    bool got = false;
    // The attempt needs a thread of its own: both locks let their holder enter again, so a try on
    // the holding thread would succeed and prove nothing. The join makes the plain bool readable
    // afterwards. For Family::alone this would probe the unused fast lock, hence the family checks
    // at the call sites.
    std::thread([&] {
      got = family == Family::mutex ? mutex.TryLock() : fast.TimedLock(0u);
      if (got) Unlock();
    }).join();
    return got;
  }

  // For the two families with a lock, the calling thread must hold it, as the wait gives up one
  // level and takes it back. The return after the switch is not reached for the three enumerators.
  bool Wait(CEvent& event) {
    switch (family) {
      case Family::alone: return WaitEvent(event);
      case Family::mutex: return WaitEvent(event, mutex);
      case Family::fast_lock: return WaitEvent(event, fast);
    }
    return false;
  }
  bool TryWait(CEvent& event) {
    switch (family) {
      case Family::alone: return TryWaitEvent(event);
      case Family::mutex: return TryWaitEvent(event, mutex);
      case Family::fast_lock: return TryWaitEvent(event, fast);
    }
    return false;
  }
  // A template, so that an unsigned count of milliseconds and a CTimeSpan in microseconds each
  // reach their own overload: 20u and CTimeSpan(20000) are the same length.
  template <class Timeout>
  bool TimedWait(CEvent& event, Timeout timeout) {
    switch (family) {
      case Family::alone: return TimedWaitEvent(event, timeout);
      case Family::mutex: return TimedWaitEvent(event, mutex, timeout);
      case Family::fast_lock: return TimedWaitEvent(event, fast, timeout);
    }
    return false;
  }

  const Family family;
  CMutex mutex;
  CFastLock fast;
};

// A thread blocked on the caller's lock: it would get the lock the moment
// a wait released it.
class Contender {
 public:
  // Must be built while the caller's lock is held, and the lock must be released before this
  // object goes away, because the destructor joins a thread that needs it. For Family::alone no
  // thread starts and Got() stays false.
  explicit Contender(Caller& caller) : caller_(caller) {
    if (caller.family == Family::alone) return;
    thread_ = std::thread([this] {
      caller_.Lock();
      got_ = true;
      caller_.Unlock();
    });
    // The fast lock's count is 0 when held one deep, and a waiter adds one, so 1 proves that the
    // thread is queued. The mutex offers no such view here, so a short sleep merely makes it
    // likely.
    if (caller.family == Family::fast_lock)
      WaitUntil([this] { return IMPL::lock_inspector::Count(caller_.fast) >= 1; });  // counted in as a waiter
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  bool Got() const { return got_; }

 private:
  Caller& caller_;
  std::atomic<bool> got_{false};
  std::thread thread_;
};

// Waits with `wait` on another thread that holds the caller's lock `depth`
// times; the lock is checked against the depth when the wait returns.
class Waiter {
 public:
  // The wait function is copied into the thread, but what it refers to is not. The caller and the
  // event must outlive the waiter, which is why the cases declare the event first: the waiter is
  // then destroyed, and joined, before it.
  Waiter(Caller& caller, int depth, std::function<bool()> wait)
      : thread_([this, &caller, depth, wait] {
          for (int i = 0; i < depth; ++i) caller.Lock();
          result_ = wait();
          // Probes before each release. At depth 2 the lock must be taken at level 2 and again at
          // level 1; a wait that restored one level instead of two would be caught at the second
          // probe.
          for (int level = depth; level > 0; --level) {
            if (caller.family != Family::alone && caller.FreeForOthers()) held_after_ = false;
            caller.Unlock();
          }
          // Set once the lock is fully released, so a finished waiter no longer holds up others
          // that share the same caller.
          done_ = true;
        }) {}
  ~Waiter() { Join(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Done() const { return done_; }
  // The wait's result; the caller held its lock at full depth after it.
  bool Join() {
    // The check lets a test join for the result and the destructor call this again.
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(held_after_);
    return result_;
  }

 private:
  // Declared before the thread, because members are initialised in this order and the thread
  // starts using these flags as soon as it is constructed.
  std::atomic<bool> result_{false}, done_{false}, held_after_{true};
  std::thread thread_;
};

// --- The edge table ----------------------------------------------------------------------

struct EdgeCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  void (*run)(Caller& caller);
};
void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }
void PrintTo(Family family, std::ostream* out) {
  // Indexed by the enumerator's value, so it must keep the order of Family. The names in EdgeName
  // depend on the same order.
  static const char* const names[] = {"alone", "CMutex", "CFastLock"};
  *out << names[static_cast<int>(family)];
}

const EdgeCase edge_cases[] = {
    {"CreatedRaisedIsTrueAtOnceAndLeavesTheLockAlone",
     [](Caller& caller) {
       CEvent event(true);
       caller.Lock();
       {
         Contender contender(caller);
         EXPECT_TRUE(caller.Wait(event));
         EXPECT_TRUE(caller.TryWait(event));
         // A raised event wins over the time-out, whether that is zero, finite or the value for an
         // unlimited wait.
         for (const unsigned ms : {0u, 100u, 4294967295u}) EXPECT_TRUE(caller.TimedWait(event, ms));
         for (const CTimeSpan span : {TimeSpanZero, CTimeSpan(100000), TimeSpanInfinite})
           EXPECT_TRUE(caller.TimedWait(event, span));
         EXPECT_FALSE(contender.Got());
         // Has to stand inside the block: the contender's destructor joins a thread that is
         // waiting for this lock. The check of Got() has to come before it, as the contender may
         // get the lock from here on.
         caller.Unlock();
       }
       // The hook was not entered, so these answers came without any condition wait.
       EXPECT_EQ(wait_calls, 0);
     }},
    {"ZeroTimeOutIsFalseAndLeavesTheLockAlone",
     [](Caller& caller) {
       CEvent event;
       caller.Lock();
       {
         Contender contender(caller);
         EXPECT_FALSE(caller.TryWait(event));
         EXPECT_FALSE(caller.TimedWait(event, 0u));
         EXPECT_FALSE(caller.TimedWait(event, TimeSpanZero));
         EXPECT_FALSE(caller.TimedWait(event, CTimeSpan(-5)));  // below span zero: as span zero
         EXPECT_FALSE(caller.TimedWait(event, CTimeSpan(INT64_MIN)));
         EXPECT_FALSE(contender.Got());
         caller.Unlock();
       }
       // A zero or negative time-out is answered from the event's state, without a condition wait
       // that would have to release the caller's lock.
       EXPECT_EQ(wait_calls, 0);
     }},
    {"UnlimitedWaitsEndWithARaise",
     [](Caller& caller) {
       // The largest unsigned value and TimeSpanInfinite both stand for no limit, so they must
       // behave like the plain wait and pass no deadline to the condition wait.
       const std::function<bool(CEvent&)> waits[] = {
           [&](CEvent& event) { return caller.Wait(event); },
           [&](CEvent& event) { return caller.TimedWait(event, 4294967295u); },
           [&](CEvent& event) { return caller.TimedWait(event, TimeSpanInfinite); },
       };
       for (const auto& wait : waits) {
         CEvent event;
         // The counter keeps growing over the three rounds, so each round waits for it to pass the
         // value it had before its own waiter started.
         const int calls = wait_calls;
         Waiter waiter(caller, 1, [&] { return wait(event); });
         WaitUntil([&] { return wait_calls > calls; });
         // One level given up: the lock is free while the wait blocks.
         if (caller.family != Family::alone) {
           // The count rises just before the condition wait blocks, so this also requires the
           // caller's lock to have been given up before that wait is entered.
           EXPECT_TRUE(caller.FreeForOthers());
         }
         EXPECT_FALSE(waiter.Done());
         RaiseEvent(event);
         EXPECT_TRUE(waiter.Join());
       }
       for (const auto& deadline : Deadlines()) EXPECT_FALSE(deadline.has_value());  // no deadline
     }},
    {"RaiseWithoutWaiterStaysRaisedAndResetMakesWaitsBlock",
     [](Caller& caller) {
       CEvent event;
       RaiseEvent(event);
       caller.Lock();
       // Two waits in a row succeed because a wait does not use up the raise; it takes ResetEvent
       // to make the next one block.
       EXPECT_TRUE(caller.Wait(event));
       EXPECT_TRUE(caller.Wait(event));
       ResetEvent(event);
       const std::int64_t before = MonotonicNow();
       EXPECT_FALSE(caller.TimedWait(event, 20u));
       EXPECT_GE(MonotonicNow() - before, 20000);
       caller.Unlock();
       // Just the wait after the reset got as far as the condition wait.
       EXPECT_EQ(wait_calls, 1);
     }},
    {"RaiseAndAtOnceResetReleasesTheWaiter",
     [](Caller& caller) {
       CEvent event;
       // By the time this thread wakes, the event may be reset again, so the wait must report the
       // raise itself and not the state it finds. The limit of 5 s turns a lost raise into a false
       // result instead of a hang.
       Waiter waiter(caller, 1, [&] { return caller.TimedWait(event, 5000u); });
       WaitUntil([] { return wait_calls > 0; });
       RaiseEvent(event);
       ResetEvent(event);
       EXPECT_TRUE(waiter.Join());
       // The reset still holds after the waiter was released. This thread does not hold the
       // caller's lock, so it uses the form that takes the event alone.
       EXPECT_FALSE(TryWaitEvent(event));
     }},
    {"ARaiseReleasesEveryWaiter",
     [](Caller& caller) {
       CEvent event;
       // Held by pointer because each waiter's thread keeps the waiter's own address, which must
       // not change when the vector grows.
       std::vector<std::unique_ptr<Waiter>> waiters;
       waiters.push_back(std::make_unique<Waiter>(caller, 1, [&] { return caller.Wait(event); }));
       waiters.push_back(std::make_unique<Waiter>(caller, 1, [&] { return caller.TimedWait(event, 60000u); }));
       waiters.push_back(
           std::make_unique<Waiter>(caller, 1, [&] { return caller.TimedWait(event, CTimeSpan(60000000)); }));
       // The three waiters share one lock, so they can all be waiting at once only because each
       // gives it up for the length of its wait.
       WaitUntil([] { return wait_calls >= 3; });
       RaiseEvent(event);
       const auto all_done = [&] {
         for (const auto& waiter : waiters)
           if (!waiter->Done()) return false;
         return true;
       };
       // Far below the 60 s time-outs of the waits, so a waiter that finishes within this limit
       // was released by the raise.
       const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       while (!all_done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
       EXPECT_TRUE(all_done()) << "one raise must release every waiter";
       // Those it left blocked are let go one raise at a time.
       while (!all_done()) {
         RaiseEvent(event);
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }
       for (const auto& waiter : waiters) EXPECT_TRUE(waiter->Join());
     }},
    {"TimedOutWaitHoldsTheLockAgain",
     [](Caller& caller) {
       CEvent event;
       Waiter waiter(caller, 1, [&] { return caller.TimedWait(event, CTimeSpan(20000)); });
       EXPECT_FALSE(waiter.Join());  // and held again, at depth 1
       const auto deadlines = Deadlines();
       // A single deadline means that the wait ended at its first time-out and did not go back to
       // waiting.
       ASSERT_EQ(deadlines.size(), 1u);
       EXPECT_TRUE(deadlines[0].has_value());
     }},
    {"DepthTwoIsDepthOneWhileWaiting",
     [](Caller& caller) {
       if (caller.family == Family::alone) return;
       CEvent event;
       Waiter waiter(caller, 2, [&] { return caller.TimedWait(event, 5000u); });
       WaitUntil([] { return wait_calls > 0; });
       EXPECT_FALSE(caller.FreeForOthers());  // one level still held
       RaiseEvent(event);
       EXPECT_TRUE(waiter.Join());  // and two levels held after it
     }},
    {"OverflowingSpanIsATimedWaitWithTheLargestDeadline",
     [](Caller& caller) {
       CEvent event;
       // The current time plus this span does not fit in 64 bits of microseconds. The deadline
       // must stop at the largest value rather than wrap into the past, which would end the wait
       // at once.
       Waiter waiter(caller, 1, [&] { return caller.TimedWait(event, CTimeSpan(INT64_MAX - 1)); });
       WaitUntil([] { return wait_calls > 0; });
       RaiseEvent(event);
       EXPECT_TRUE(waiter.Join());
       const auto deadlines = Deadlines();
       ASSERT_EQ(deadlines.size(), 1u);
       ASSERT_TRUE(deadlines[0].has_value());
       // INT64_MAX microseconds is 9223372036854 s and 775807 us, and the rest becomes 775807000
       // ns.
       EXPECT_EQ(deadlines[0]->tv_sec, 9223372036854);
       EXPECT_EQ(deadlines[0]->tv_nsec, 775807000);
     }},
    {"DestroyingAnIdleEventIsSilent",
     [](Caller& caller) {
       // The event's scope closes inside the checked statement, so its destruction is covered as
       // well as the raise and the wait.
       EXPECT_NO_THROW({
         CEvent event;
         RaiseEvent(event);
         caller.Lock();
         EXPECT_TRUE(caller.TimedWait(event, 10u));
         caller.Unlock();
       });
       EXPECT_NO_THROW({ CEvent event(true); });
     }},
};

// Each of the ten cases runs with each of the three families, which gives thirty tests.
// DepthTwoIsDepthOneWhileWaiting returns at once for Family::alone, which has no lock to nest.
class EventEdges : public EventTest, public ::testing::WithParamInterface<std::tuple<Family, EdgeCase>> {};

TEST_P(EventEdges, Hold) {
  Caller caller(std::get<0>(GetParam()));
  std::get<1>(GetParam()).run(caller);
}

// Joins family and case, as in CMutex_ARaiseReleasesEveryWaiter.
std::string EdgeName(const ::testing::TestParamInfo<std::tuple<Family, EdgeCase>>& info) {
  static const char* const families[] = {"Alone", "CMutex", "CFastLock"};
  return std::string(families[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Families, EventEdges,
                         ::testing::Combine(::testing::Values(Family::alone, Family::mutex, Family::fast_lock),
                                            ::testing::ValuesIn(edge_cases)),
                         EdgeName);

// --- Spurious wake-ups ---------------------------------------------------------------------

TEST_F(EventTest, SpuriousWakeUpIsNoRaise) {
  CEvent event;
  wait_script = {[] { return 0; }};  // the first condition wait returns at once
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(WaitEvent(event));
    done = true;
  });
  // A second call shows that the first return of 0 was not taken for a raise. The short sleep
  // after it gives a wrongly released waiter time to set the flag.
  WaitUntil([] { return wait_calls >= 2; });  // it waits again
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done);
  RaiseEvent(event);
  waiter.join();
}

TEST_F(EventTest, SpuriousWakeUpsKeepTheDeadline) {
  CEvent event;
  // Two early returns are followed by a real wait that runs to the deadline, hence three records
  // below.
  wait_script = {[] { return 0; }, [] { return 0; }};
  const std::int64_t before = MonotonicNow();
  EXPECT_FALSE(TimedWaitEvent(event, 30u));
  EXPECT_GE(MonotonicNow() - before, 30000);
  const auto deadlines = Deadlines();
  ASSERT_EQ(deadlines.size(), 3u);
  for (const auto& deadline : deadlines) {
    ASSERT_TRUE(deadline.has_value());
    // The deadline is worked out once and reused. If it were computed anew after each wake-up, the
    // times would differ and a stream of wake-ups could prolong the wait without end.
    EXPECT_EQ(deadline->tv_sec, deadlines[0]->tv_sec);
    EXPECT_EQ(deadline->tv_nsec, deadlines[0]->tv_nsec);
  }
}

// --- The order of the locks at the end of a wait ----------------------------------------------
// The wait times out while another thread holds the caller's lock and is
// raising the event: the waiter must give up the event's mutex before it
// takes the caller's lock, or both wait for ever.

class LockOrder : public EventTest, public ::testing::WithParamInterface<Family> {};

TEST_P(LockOrder, TimedOutWaiterLetsARaiserThrough) {
  Caller caller(GetParam());
  CEvent event;
  std::atomic<bool> raiser_holds{false}, raised{false};
  std::thread raiser;
  // Runs on the waiter's thread, in place of its condition wait. The raiser can take the caller's
  // lock here because the waiter has already given it up.
  wait_script = {[&] {
    // The waiter's time is up; the raiser takes the caller's lock and
    // blocks on the event's mutex, which this thread still holds.
    raiser = std::thread([&] {
      caller.Lock();
      raiser_holds = true;
      RaiseEvent(event);
      raised = true;
      caller.Unlock();
    });
    WaitUntil([&] { return raiser_holds.load(); });
    // The flag is set before RaiseEvent is called, so it cannot show that the raiser has reached
    // the event's mutex; the pause gives it time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reports the time-out at once, so the 1000 ms passed by the waiter do not have to elapse.
    return ETIMEDOUT;
  }};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    caller.Lock();
    EXPECT_FALSE(caller.TimedWait(event, 1000u));
    caller.Unlock();
    done = true;
  });
  // If the two threads block each other, neither can be joined, and destroying a joinable
  // std::thread would terminate the program anyway. The process therefore ends here with a
  // message.
  if (!WaitUntil([&] { return done.load(); })) {
    std::fprintf(stderr, "the waiter and the raiser wait for each other\n");
    std::_Exit(1);
  }
  waiter.join();
  // The thread object was assigned on the waiter's thread, so it may be touched here only after
  // that thread has been joined.
  raiser.join();
  EXPECT_TRUE(raised);
  // The raise came too late for the waiter that timed out, but it is not lost: the event stays
  // raised.
  EXPECT_TRUE(TryWaitEvent(event));
}

// Family::alone is left out, as it has no caller's lock whose order could matter.
INSTANTIATE_TEST_SUITE_P(CallerLocks, LockOrder, ::testing::Values(Family::mutex, Family::fast_lock),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return info.param == Family::mutex ? "CMutex" : "CFastLock";
                         });

// --- Failed waits -----------------------------------------------------------------------------

TEST_F(EventTest, FailedWaitsThrowWithTheCallersLockHeldAgain) {
  // A timed wait given an unlimited value fails with the text of WaitEvent, as the second and
  // third rows expect; finite time-outs use the other prefix. Both end just before the error
  // number that the strings below begin with.
  const std::string unlimited = "CEvent/WaitEvent - failed wait event\n  error code = ";
  const std::string timed = "CEvent/TimedWaitEvent - failed wait event\n  error code = ";
  const std::string invalid_unlimited = "22\n  error desc = the value specified by cond or mutex is invalid";
  const std::string invalid_timed = "22\n  error desc = the value specified by cond, mutex or timeout is invalid";
  const std::string not_owned =
      "1\n  error desc = the mutex was not owned by the current thread at the time of the call";
  struct Row {
    std::function<bool(CEvent&, CMutex&)> wait;
    int error;
    std::string message;
  } rows[] = {
      {[](CEvent& e, CMutex& m) { return WaitEvent(e, m); }, EINVAL, unlimited + invalid_unlimited},
      {[](CEvent& e, CMutex& m) { return TimedWaitEvent(e, m, 4294967295u); }, EPERM, unlimited + not_owned},
      {[](CEvent& e, CMutex& m) { return TimedWaitEvent(e, m, TimeSpanInfinite); }, EINVAL,
       unlimited + invalid_unlimited},
      {[](CEvent& e, CMutex& m) { return TimedWaitEvent(e, m, 10u); }, EINVAL, timed + invalid_timed},
      {[](CEvent& e, CMutex& m) { return TimedWaitEvent(e, m, CTimeSpan(10000)); }, EPERM, timed + not_owned},
      {[](CEvent& e, CMutex& m) { return TimedWaitEvent(e, m, 10u); }, ENOTSUP,
       timed + "95\n  error desc = unexpect system error: " + strerror(ENOTSUP)},
  };
  for (const Row& row : rows) {
    // Without this reset the second row's wait would be call 2 against a script of one entry, and
    // would wait for real instead of failing.
    SetUp();
    wait_script = {[error = row.error] { return error; }};
    CEvent event;
    CMutex mutex;
    std::thread([&] {
      mutex.Lock();
      mutex.Lock();
      // The exception has to leave the wait with both levels of the mutex restored, since the two
      // unlocks below count on them.
      const auto f = Thrown<eventExp>([&] { row.wait(event, mutex); });
      EXPECT_EQ(f.code, 4);
      EXPECT_EQ(f.message, row.message);
      // Held at depth 2 again; the event's mutex is free.
      bool other_got = true;
      std::thread([&] { other_got = mutex.TryLock(); }).join();
      EXPECT_FALSE(other_got);
      mutex.Unlock();
      mutex.Unlock();
      EXPECT_FALSE(TryWaitEvent(event));
    }).join();
    // A fresh thread gets the mutex only if the two unlocks matched its depth exactly; a failed
    // wait that took a level too many would leave it held.
    std::thread([&] {
      EXPECT_TRUE(mutex.TryLock());
      mutex.Unlock();
    }).join();
  }
}

// --- Messages --------------------------------------------------------------------------------
// Creation, destruction and raising do not fail on this system; their texts
// come from the one thrower.

TEST(EventMessages, Table) {
  using IMPL::event_failure;
  // Built with strerror because the wording belongs to the C library. Initialising and destroying
  // fall back to this text for an unlisted error, while the attribute and raise rows keep one
  // fixed text whatever the number.
  const std::string other = "unexpect system error: " + std::string(strerror(ENOTSUP));
  struct Row {
    event_failure failure;
    int error;
    // The exception's code depends on the operation and not on the error: 1 for creation, 3 for
    // destruction and 7 for raising here, against 4 for the failed waits above.
    int code;
    std::string message;
  } rows[] = {
      {event_failure::attr_init, ENOMEM, 1,
       "CEvent/CreateLocalEvent - failed create event attribute\n  error code = 12\n  error desc = insufficient "
       "memory exists to initialize the attrs"},
      {event_failure::attr_init, ENOTSUP, 1,
       "CEvent/CreateLocalEvent - failed create event attribute\n  error code = 95\n  error desc = insufficient "
       "memory exists to initialize the attrs"},
      {event_failure::set_clock, EINVAL, 1,
       "CEvent/CreateLocalEvent - failed create event (set shared)\n  error code = 22\n  error desc = the "
       "process-shared attribute is invalid"},
      {event_failure::init, EAGAIN, 1,
       "CEvent/CreateLocalEvent - failed create local event\n  error code = 11\n  error desc = the system lacked the "
       "necessary resources"},
      {event_failure::init, ENOMEM, 1,
       "CEvent/CreateLocalEvent - failed create local event\n  error code = 12\n  error desc = insufficient memory"},
      {event_failure::init, EBUSY, 1,
       "CEvent/CreateLocalEvent - failed create local event\n  error code = 16\n  error desc = attempt to "
       "reinitialize the mutex"},
      {event_failure::init, EINVAL, 1,
       "CEvent/CreateLocalEvent - failed create local event\n  error code = 22\n  error desc = invalid attr object"},
      {event_failure::init, ENOTSUP, 1,
       "CEvent/CreateLocalEvent - failed create local event\n  error code = 95\n  error desc = " + other},
      {event_failure::attr_destroy, EINVAL, 1,
       "CEvent/CreateLocalEvent - failed release event attribute\n  error code = 22\n  error desc = the value "
       "specified by attr is invalid"},
      {event_failure::destroy, EBUSY, 3,
       "CEvent::~CEvent - failed close event\n  error code = 16\n  error desc = attempt to destroy a waiting event"},
      {event_failure::destroy, EINVAL, 3,
       "CEvent::~CEvent - failed close event\n  error code = 22\n  error desc = the value specified by event is "
       "invalid"},
      {event_failure::destroy, ENOTSUP, 3,
       "CEvent::~CEvent - failed close event\n  error code = 95\n  error desc = " + other},
      {event_failure::raise, EINVAL, 7,
       "CEvent/RaiseEvent - failed raise event\n  error code = 22\n  error desc = the value specified by cond is "
       "invalid"},
      {event_failure::raise, ENOTSUP, 7,
       "CEvent/RaiseEvent - failed raise event\n  error code = 95\n  error desc = the value specified by cond is "
       "invalid"},
  };
  for (const Row& row : rows) {
    const auto f = Thrown<eventExp>([&] { IMPL::ThrowEventFailure(row.failure, row.error); });
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(f.message, row.message);
  }
}

}  // namespace

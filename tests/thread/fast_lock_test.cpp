// CFastLock, its guard, FASTPDU_SPIN_PCLOCK and CFastSem: the protocol's
// edge cases as one table, seen through the lock's fields, the semaphore
// underneath and the sleeps between timed attempts.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "string/exceptions.h"
#include "thread/fast_lock.h"
#include "thread/lock_test_util.h"
#include "thread/semaphore.h"
#include "time/sleep.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using lock_test::Holder;
using lock_test::MultiCpu;
using lock_test::WaitUntil;
using inspect = IMPL::lock_inspector;

// --- The sleeps between timed attempts -------------------------------------------

std::vector<timespec> sleeps;
// Whether a recorded sleep really sleeps; what runs after it.
bool real_sleep = false;
void (*after_sleep)() = nullptr;

int RecordingNanosleep(const timespec* request, timespec*) {
  sleeps.push_back(*request);
  if (real_sleep) ::nanosleep(request, nullptr);
  if (after_sleep) after_sleep();
  return 0;
}

class SleepRecord {
 public:
  SleepRecord() : previous_(IMPL::SetNanosleepHook(&RecordingNanosleep)) {
    sleeps.clear();
    real_sleep = true;
    after_sleep = nullptr;
  }
  ~SleepRecord() {
    IMPL::SetNanosleepHook(previous_);
    after_sleep = nullptr;
  }
  SleepRecord(const SleepRecord&) = delete;
  SleepRecord& operator=(const SleepRecord&) = delete;

 private:
  IMPL::nanosleep_call previous_;
};

void ExpectSlices(long nanoseconds) {
  for (const timespec& slice : sleeps) {
    EXPECT_EQ(slice.tv_sec, 0);
    EXPECT_EQ(slice.tv_nsec, nanoseconds);
  }
}

void ExpectFree(const CFastLock& lock) {
  EXPECT_EQ(inspect::Count(lock), -1);
  EXPECT_EQ(inspect::Depth(lock), 0);
  EXPECT_EQ(inspect::Owner(lock), pthread_t{});
}

std::int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- The edge cases ------------------------------------------------------------------

void RecursionWakesOncePerLastRelease() {
  CFastLock lock;
  for (int i = 0; i < 3; ++i) lock.Lock();
  EXPECT_EQ(inspect::Depth(lock), 3);
  EXPECT_EQ(inspect::Count(lock), 2);  // depth - 1, no waiter
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    lock.Lock();
    got = true;
    lock.Unlock();
  });
  WaitUntil([&] { return inspect::Count(lock) == 3 && inspect::Sem(lock) != nullptr; });
  lock.Unlock();
  lock.Unlock();
  // Inner releases wake nobody: the waiter is still counted in.
  EXPECT_EQ(inspect::Count(lock), 1);
  EXPECT_EQ(inspect::Owner(lock), pthread_self());
  EXPECT_FALSE(got);
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(got);
  ExpectFree(lock);
  // Exactly one post, consumed by the waiter.
  EXPECT_FALSE(inspect::Sem(lock)->TryP());
}

void TimedLockZeroNestsForTheHolderFailsForOthers() {
  SleepRecord record;
  CFastLock lock;
  EXPECT_TRUE(lock.TimedLock(0u));
  EXPECT_TRUE(lock.TimedLock(0u));
  EXPECT_TRUE(lock.TimedLock(TimeSpanZero));
  EXPECT_EQ(inspect::Depth(lock), 3);
  EXPECT_EQ(inspect::Count(lock), 2);
  std::thread other([&] {
    EXPECT_FALSE(lock.TimedLock(0u));
    EXPECT_FALSE(lock.TimedLock(TimeSpanZero));
  });
  other.join();
  EXPECT_EQ(inspect::Count(lock), 2);  // the failed attempts left no trace
  for (int i = 0; i < 3; ++i) lock.Unlock();
  ExpectFree(lock);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(inspect::Sem(lock), nullptr);
}

void UnlimitedTimeOutsWaitWithoutSpinning() {
  const MultiCpu spinning(1);
  SleepRecord record;
  CFastLock lock;
  for (int form = 0; form < 3; ++form) {
    Holder holder(lock);
    std::thread waiter([&] {
      const bool got = form == 0   ? lock.TimedLock(2147483647u)
                       : form == 1 ? lock.TimedLock(4294967295u)
                                   : lock.TimedLock(TimeSpanInfinite);
      EXPECT_TRUE(got);
      lock.Unlock();
    });
    // Only a waiter counts itself in; a spinner or a poller never does.
    WaitUntil([&] { return inspect::Count(lock) == 1 && inspect::Sem(lock) != nullptr; });
    holder.Release();
    waiter.join();
    ExpectFree(lock);
  }
  EXPECT_TRUE(sleeps.empty());
}

// The timed cases hold the lock on a thread that has ended, so that a sleep
// hook can let it go at once (the lock does not check who releases it).
CFastLock* timed_lock = nullptr;
std::int64_t timed_start = 0;

void HoldElsewhere(CFastLock& lock) {
  std::thread([&lock] { lock.Lock(); }).join();
  timed_lock = &lock;
}

void TimedLockPollsInSlicesAndGivesUpWithoutAnotherAttempt() {
  SleepRecord record;
  CFastLock lock;
  HoldElsewhere(lock);
  // Once the time-out has passed (and a margin more), the lock is let go
  // inside the last sleep: the timed lock must not try again.
  after_sleep = [] {
    if (NowMicroseconds() - timed_start < 50000) return;
    while (NowMicroseconds() - timed_start < 70000) std::this_thread::yield();
    timed_lock->Unlock();
  };
  timed_start = NowMicroseconds();
  EXPECT_FALSE(lock.TimedLock(50u));
  EXPECT_GE(NowMicroseconds() - timed_start, 50000);
  ExpectFree(lock);
  EXPECT_GE(sleeps.size(), 2u);
  ExpectSlices(6250000);
  EXPECT_EQ(inspect::Sem(lock), nullptr);
}

void LongTimeOutsSleepTenMilliseconds() {
  SleepRecord record;
  real_sleep = false;
  after_sleep = [] { timed_lock->Unlock(); };  // free at the second attempt
  CFastLock lock;
  struct Case {
    unsigned milliseconds;
    std::int64_t span;
    long slice;
  };
  // An eighth of the time-out below 80 ms or up to 9,999 us, else 10 ms.
  const Case cases[] = {{1000, 0, 10000000},    {80, 0, 10000000},     {79, 0, 9875000},
                        {8, 0, 1000000},        {0, 1000000, 10000000}, {0, 79999, 9999000},
                        {0, 80000, 10000000},   {0, 8000, 1000000}};
  for (const Case& c : cases) {
    HoldElsewhere(lock);
    sleeps.clear();
    EXPECT_TRUE(c.milliseconds ? lock.TimedLock(c.milliseconds) : lock.TimedLock(CTimeSpan(c.span)));
    lock.Unlock();
    ASSERT_EQ(sleeps.size(), 1u) << c.milliseconds << " ms, " << c.span << " us";
    ExpectSlices(c.slice);
  }
}

void NegativeSpanGetsOneAttempt() {
  SleepRecord record;
  CFastLock lock;
  {
    Holder holder(lock);
    std::thread other([&] {
      EXPECT_FALSE(lock.TimedLock(CTimeSpan(-5)));
      EXPECT_FALSE(lock.TimedLock(CTimeSpan(-1000000)));
      EXPECT_FALSE(lock.TimedLock(CTimeSpan(INT64_MIN)));
    });
    other.join();
  }
  EXPECT_TRUE(lock.TimedLock(CTimeSpan(-5)));  // one attempt is enough for a free lock
  lock.Unlock();
  EXPECT_TRUE(sleeps.empty());
  ExpectFree(lock);
}

void UncontendedLockMakesNoSemaphore() {
  const MultiCpu spinning(1);
  CFastLock lock;
  lock.Lock(100);
  lock.Lock();
  EXPECT_TRUE(lock.TimedLock(10u));
  for (int i = 0; i < 3; ++i) lock.Unlock();
  {
    CFastLockGuard guard(lock);
  }
  EXPECT_EQ(inspect::Sem(lock), nullptr);
  lock.Destroy();  // frees nothing
  ExpectFree(lock);
}

void DestroyForgetsTheSemaphore() {
  CFastLock lock;
  for (int round = 0; round < 2; ++round) {
    {
      Holder holder(lock);
      std::thread waiter([&] {
        lock.Lock();
        lock.Unlock();
      });
      WaitUntil([&] { return inspect::Count(lock) == 1; });
      holder.Release();
      waiter.join();
    }
    EXPECT_NE(inspect::Sem(lock), nullptr);
    // As at exit: the lock stays usable, and a later contention makes a new
    // semaphore instead of using the freed one.
    lock.Destroy();
    EXPECT_EQ(inspect::Sem(lock), nullptr);
    ExpectFree(lock);
  }
}

void QueuePolicySpinsWithoutLimitAndNeverWaits() {
  const MultiCpu spinning(1);
  FASTPDU_SPIN_PCLOCK policy;
  EXPECT_EQ(policy.spin_count, 0);
  policy.Lock();
  policy.Lock();  // the owner re-enters
  EXPECT_EQ(inspect::Depth(policy.lock), 2);
  std::atomic<bool> got{false};
  std::atomic<std::int64_t> highest_count{-1};
  std::thread spinner([&] {
    policy.Lock();
    got = true;
    policy.Unlock();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until) {
    highest_count = std::max(highest_count.load(), inspect::Count(policy.lock));
    std::this_thread::yield();
  }
  EXPECT_FALSE(got);
  policy.Unlock();
  policy.Unlock();
  spinner.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(highest_count, 1);  // the owner's re-entry, never an announced waiter
  EXPECT_EQ(inspect::Sem(policy.lock), nullptr);
  ExpectFree(policy.lock);
}

void QueuePolicyWaitsOnOneProcessor() {
  const MultiCpu single(0);
  FASTPDU_SPIN_PCLOCK policy;
  Holder holder(policy.lock);
  std::thread waiter([&] {
    policy.Lock();
    policy.Unlock();
  });
  WaitUntil([&] { return inspect::Count(policy.lock) == 1; });
  holder.Release();
  waiter.join();
  EXPECT_NE(inspect::Sem(policy.lock), nullptr);
}

void GuardHeldFlagAndEarlyRelease() {
  CFastLock lock;
  {
    CFastLockGuard guard(lock);
    EXPECT_TRUE(guard.IsHeld());
    EXPECT_EQ(inspect::Depth(lock), 1);
    guard.Unlock();
    EXPECT_FALSE(guard.IsHeld());
    ExpectFree(lock);
  }
  ExpectFree(lock);  // nothing released twice
  {
    CFastLockGuard outer(lock);
    CFastLockGuard inner(lock, 100);
    EXPECT_EQ(inspect::Depth(lock), 2);
  }
  ExpectFree(lock);
}

int failing_post(sem_t*) {
  errno = EINVAL;
  return -1;
}

// A failing hand-over leaves the waiter counted in; post for it by hand.
void ReleaseStuckWaiter(CFastLock& lock, std::thread& waiter) {
  IMPL::SetSemPostHook(nullptr);
  inspect::Sem(lock)->V(1);
  waiter.join();
  ExpectFree(lock);
}

void GuardRaisesAFailingPostUnlessUnwinding() {
  CFastLock lock;
  std::thread waiter;
  // With the guard's lock held: a waiter counts itself in, and posts fail.
  const auto contend = [&] {
    waiter = std::thread([&] {
      lock.Lock();
      lock.Unlock();
    });
    WaitUntil([&] { return inspect::Count(lock) == 1 && inspect::Sem(lock) != nullptr; });
    IMPL::SetSemPostHook(&failing_post);
  };

  CFastLockGuard* guard = new CFastLockGuard(lock);
  contend();
  const failure_test::failure f = failure_test::Thrown<semExp>([&] { delete guard; });
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.message, "CSem::V - failed V a semaphore\n  error code = " + std::to_string(EINVAL) +
                           "\n  error desc = current object is not a valid semaphore");
  ReleaseStuckWaiter(lock, waiter);

  EXPECT_THROW(
      {
        CFastLockGuard scoped(lock);
        contend();
        throw std::runtime_error("first");
      },
      std::runtime_error);
  ReleaseStuckWaiter(lock, waiter);
}

void RacingFirstContentionsInstallOneSemaphore() {
  for (int round = 0; round < 200; ++round) {
    CFastLock lock;
    std::atomic<int> ready{0};
    CSem* seen[2] = {};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] {
        ++ready;
        while (ready < 2) {
        }
        seen[i] = lock.GetSem();
      });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    ASSERT_EQ(seen[0], seen[1]);
    ASSERT_EQ(inspect::Sem(lock), seen[0]);
  }
}

struct EdgeCase {
  const char* name;
  void (*run)();
};

// Named by its name alone: the default print shows addresses, which change
// the listed test names from one run to the next.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const EdgeCase edge_cases[] = {
    {"RecursionWakesOncePerLastRelease", &RecursionWakesOncePerLastRelease},
    {"TimedLockZeroNestsForTheHolderFailsForOthers", &TimedLockZeroNestsForTheHolderFailsForOthers},
    {"UnlimitedTimeOutsWaitWithoutSpinning", &UnlimitedTimeOutsWaitWithoutSpinning},
    {"TimedLockPollsInSlicesAndGivesUpWithoutAnotherAttempt", &TimedLockPollsInSlicesAndGivesUpWithoutAnotherAttempt},
    {"LongTimeOutsSleepTenMilliseconds", &LongTimeOutsSleepTenMilliseconds},
    {"NegativeSpanGetsOneAttempt", &NegativeSpanGetsOneAttempt},
    {"UncontendedLockMakesNoSemaphore", &UncontendedLockMakesNoSemaphore},
    {"DestroyForgetsTheSemaphore", &DestroyForgetsTheSemaphore},
    {"QueuePolicySpinsWithoutLimitAndNeverWaits", &QueuePolicySpinsWithoutLimitAndNeverWaits},
    {"QueuePolicyWaitsOnOneProcessor", &QueuePolicyWaitsOnOneProcessor},
    {"GuardHeldFlagAndEarlyRelease", &GuardHeldFlagAndEarlyRelease},
    {"GuardRaisesAFailingPostUnlessUnwinding", &GuardRaisesAFailingPostUnlessUnwinding},
    {"RacingFirstContentionsInstallOneSemaphore", &RacingFirstContentionsInstallOneSemaphore},
};

class FastLockEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(FastLockEdge, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Cases, FastLockEdge, ::testing::ValuesIn(edge_cases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// --- Spinning only where it may ----------------------------------------------------------

// The first waiter makes the lock's semaphore; where the system refuses
// it (the fault seam, on the waiter's thread), the waiter, counted in
// already, tries again until it has one: it gets the lock at its release
// and the lock stays whole. (Had it left with the failure, the release
// would have handed the lock to nobody, held for ever.) A counted
// semaphore's waiter likewise.
TEST(FastLock, AWaiterWhoseSemaphoreIsRefusedStillGetsTheLock) {
  if (!fault_walk::Preloaded()) return;
  for (const char* plan : {"sem_init@1:ENOSPC", "sem_init@1:ENOSPC,sem_init@2:EPERM,sem_init@3:ENOSPC"}) {
    CFastLock lock;
    lock.Lock();
    std::atomic<bool> reached{false}, got{false};
    std::thread waiter([&] {
      reached = fault_walk::Planned(plan, [&] {
        try {
          lock.Lock();
        } catch (const semExp&) {
          return;
        }
        got = true;
        lock.Unlock();
      });
    });
    EXPECT_TRUE(WaitUntil([&] { return inspect::Count(lock) == 1; })) << plan;
    ThreadSleep(20u);  // the waiter meets the refusals meanwhile
    EXPECT_FALSE(got) << plan;
    lock.Unlock();
    waiter.join();
    EXPECT_TRUE(reached) << plan;
    EXPECT_TRUE(got) << plan;
    EXPECT_EQ(inspect::Count(lock), -1) << plan;
    EXPECT_TRUE(lock.TimedLock(0u)) << plan;
    lock.Unlock();
  }
  // A counted semaphore's waiter, the same way: the permit released comes
  // to it.
  CFastSem sem(0);
  std::atomic<bool> reached{false}, got{false};
  std::thread waiter([&] {
    reached = fault_walk::Planned("sem_init@1:EPERM,sem_init@2:ENOSPC", [&] {
      try {
        sem.Acquire();
      } catch (const semExp&) {
        return;
      }
      got = true;
    });
  });
  EXPECT_TRUE(WaitUntil([&] { return inspect::Count(sem) == 1; }));
  ThreadSleep(20u);
  sem.Release();
  waiter.join();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(got);
  EXPECT_EQ(inspect::Count(sem), 0);
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(FastLock, SpinsOnlyWithTheFlagAndASpinCount) {
  struct Case {
    std::int64_t flag;
    int spins;
  };
  for (const Case& c : {Case{0, INT32_MAX}, Case{1, 0}, Case{1, INT32_MAX}}) {
    const bool spinning = c.flag && c.spins;
    const MultiCpu flag(c.flag);
    CFastLock lock;
    Holder holder(lock);
    std::thread acquirer([&] {
      lock.Lock(c.spins);
      lock.Unlock();
    });
    // A waiter counts itself in and makes the semaphore; a spinner leaves
    // both alone.
    if (spinning) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(inspect::Count(lock), 0);
    } else {
      WaitUntil([&] { return inspect::Count(lock) == 1; });
    }
    holder.Release();
    acquirer.join();
    EXPECT_EQ(inspect::Sem(lock) != nullptr, !spinning) << c.flag << ", " << c.spins;
    ExpectFree(lock);
  }
}

// --- CFastSem ------------------------------------------------------------------------------

TEST(FastSem, PermitsWaitersAndTimedAcquires) {
  SleepRecord record;
  CFastSem sem(2);
  EXPECT_EQ(inspect::Count(sem), -2);
  EXPECT_TRUE(sem.Acquire());
  EXPECT_TRUE(sem.TimedAcquire(0u));
  EXPECT_EQ(inspect::Count(sem), 0);
  EXPECT_FALSE(sem.TimedAcquire(0u));
  EXPECT_FALSE(sem.TimedAcquire(TimeSpanZero));
  EXPECT_FALSE(sem.TimedAcquire(CTimeSpan(-3)));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(sem.TimedAcquire(20u));
  EXPECT_GE(sleeps.size(), 1u);  // how many fit in 20 ms depends on the machine's load
  ExpectSlices(2500000);
  EXPECT_EQ(inspect::Count(sem), 0);  // a poller never counts itself in

  std::thread waiter([&] { EXPECT_TRUE(sem.TimedAcquire(TimeSpanInfinite)); });
  WaitUntil([&] { return inspect::Count(sem) == 1; });
  sem.Release();  // handed to the waiter
  waiter.join();
  EXPECT_EQ(inspect::Count(sem), 0);
  sem.Release();
  sem.Release();
  EXPECT_EQ(inspect::Count(sem), -2);
  EXPECT_FALSE(inspect::Sem(sem)->TryP());
  sem.Destroy();
  EXPECT_EQ(inspect::Sem(sem), nullptr);
}

TEST(FastSem, UncontendedMakesNoSemaphore) {
  const MultiCpu spinning(1);
  CFastSem sem(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sem.Acquire(100));
    sem.Release();
  }
  EXPECT_EQ(inspect::Sem(sem), nullptr);
}

}  // namespace

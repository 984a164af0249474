// Many threads on one lock or one counted semaphore, spinning and not:
// exclusion, hand-over and permit counts must hold throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "thread/fast_lock.h"
#include "thread/lock_test_util.h"
#include "thread/semaphore.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using inspect = IMPL::lock_inspector;

constexpr int thread_count = 4;
constexpr int rounds = 20000;

struct Mode {
  const char* name;
  std::int64_t multi_cpu;
  int spins;
};

// Named by its name alone: the default print shows addresses, which change
// the listed test names from one run to the next.
void PrintTo(const Mode& c, std::ostream* os) { *os << c.name; }

const Mode modes[] = {{"Blocking", 0, 0}, {"Spinning", 1, 200}, {"SpinFlagWithoutCount", 1, 0}, {"ShortWatch", 1, 2}};

class LockStress : public ::testing::TestWithParam<Mode> {};

// The threads start their bodies together, so that they meet on the lock
// even where a body would end within one time slice.
template <class Body>
void RunThreads(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < thread_count) std::this_thread::yield();
      body(t);
    });
  for (auto& thread : threads) thread.join();
}

// Plain increments under the lock, a nested hold now and then, and timed
// acquirers mixed in: the total is exact and nobody is ever inside with
// another thread.
TEST_P(LockStress, FastLockExcludes) {
  const lock_test::MultiCpu flag(GetParam().multi_cpu);
  const int spins = GetParam().spins;
  CFastLock lock;
  std::int64_t total = 0;  // guarded by the lock alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<std::int64_t> expected{0};
  RunThreads([&](int t) {
    for (int i = 0; i < rounds; ++i) {
      bool held = true;
      if (t == 0 && i % 16 == 0)
        held = lock.TimedLock(CTimeSpan(200));
      else if (t == 1 && i % 16 == 0)
        held = lock.TimedLock(0u);
      else
        lock.Lock(spins);
      if (!held) continue;
      expected += i % 8 == 0 ? 2 : 1;
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++total;
      if (i % 8 == 0) {
        lock.Lock(spins);  // re-entry while others wait
        ++total;
        lock.Unlock();
      }
      inside.fetch_sub(1);
      lock.Unlock();
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, expected);
  EXPECT_GE(expected, std::int64_t{thread_count - 2} * rounds);
  EXPECT_EQ(inspect::Count(lock), -1);
  EXPECT_EQ(inspect::Depth(lock), 0);
  EXPECT_EQ(inspect::Owner(lock), pthread_t{});
}

// A bounded counter: never more holders than permits, and every permit back
// at the end.
TEST_P(LockStress, FastSemBounds) {
  const lock_test::MultiCpu flag(GetParam().multi_cpu);
  const int spins = GetParam().spins;
  constexpr int permits = 3;
  CFastSem sem(permits);
  std::atomic<int> holders{0};
  std::atomic<int> over{0};
  std::atomic<std::int64_t> taken{0};
  RunThreads([&](int t) {
    for (int i = 0; i < rounds / 2; ++i) {
      const bool got = t == 0 && i % 8 == 0 ? sem.TimedAcquire(1u) : sem.Acquire(spins);
      if (!got) continue;
      if (holders.fetch_add(1) >= permits) ++over;
      ++taken;
      holders.fetch_sub(1);
      sem.Release();
    }
  });
  EXPECT_EQ(over, 0);
  EXPECT_GE(taken, std::int64_t{thread_count - 1} * rounds / 2);
  EXPECT_EQ(inspect::Count(sem), -permits);
}

// The queue policy's own count decides: 0 spins without limit when locks
// spin.
TEST_P(LockStress, QueuePolicyExcludes) {
  const lock_test::MultiCpu flag(GetParam().multi_cpu);
  FASTPDU_SPIN_PCLOCK policy;
  policy.spin_count = GetParam().spins;
  std::int64_t total = 0;
  RunThreads([&](int) {
    for (int i = 0; i < rounds / 4; ++i) {
      policy.Lock();
      ++total;
      policy.Unlock();
    }
  });
  EXPECT_EQ(total, std::int64_t{thread_count} * (rounds / 4));
  EXPECT_EQ(inspect::Count(policy.lock), -1);
}

// Sleepers, short watchers (whose giving up races the release that hands
// them the lock) and long watchers on one lock: every release with waiters
// hands over exactly once, so nobody is ever inside beside the owner, and
// at the end no post is left over and nobody is left waiting.
TEST(FastLock, EveryHandOverReachesOneWaiter) {
  const lock_test::MultiCpu flag(1);
  const int spins_of[thread_count] = {0, 1, 3, 64};
  CFastLock lock;
  std::int64_t total = 0;  // guarded by the lock alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> strangers{0};
  RunThreads([&](int t) {
    for (int i = 0; i < rounds; ++i) {
      lock.Lock(spins_of[(t + i) % thread_count]);
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (inspect::Owner(lock) != pthread_self()) ++strangers;
      ++total;
      inside.fetch_sub(1);
      lock.Unlock();
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(strangers, 0);
  EXPECT_EQ(total, std::int64_t{thread_count} * rounds);
  EXPECT_EQ(inspect::Count(lock), -1);
  if (CSem* sem = inspect::Sem(lock)) {
    EXPECT_FALSE(sem->TryP());
  }
}

// The same for permits, whose releases overlap: a release can hand a
// watcher a permit while it takes a post; the second goes on to a sleeper.
TEST(FastSem, EveryPermitHandedOnce) {
  const lock_test::MultiCpu flag(1);
  const int spins_of[thread_count] = {0, 1, 3, 64};
  constexpr int permits = 2;
  CFastSem sem(permits);
  std::atomic<int> holders{0};
  std::atomic<int> over{0};
  std::atomic<std::int64_t> taken{0};
  RunThreads([&](int t) {
    for (int i = 0; i < rounds; ++i) {
      sem.Acquire(spins_of[(t + i) % thread_count]);
      if (holders.fetch_add(1) >= permits) ++over;
      ++taken;
      holders.fetch_sub(1);
      sem.Release();
    }
  });
  EXPECT_EQ(over, 0);
  EXPECT_EQ(taken, std::int64_t{thread_count} * rounds);
  EXPECT_EQ(inspect::Count(sem), -permits);
  if (CSem* waiting = inspect::Sem(sem)) {
    EXPECT_FALSE(waiting->TryP());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LockStress, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace

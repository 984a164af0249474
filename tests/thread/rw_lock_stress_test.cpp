// Readers and writers on one reader-writer lock, of each form: nobody is
// ever inside together with a writer, every write is counted once, and the
// lock ends free. Readers also read again and upgrade; writers also read
// and downgrade; CWriterLock's threads mix in its timed acquires; threads
// that write and read by turns. The spin
// forms run on both sides of the multi-CPU flag and with their own gate
// spin count. Then the readers let in together by a writer's release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "string/exceptions.h"
#include "thread/lock_test_util.h"
#include "thread/rw_lock.h"

namespace {

using namespace Velk;
using inspect = IMPL::rw_lock_inspector;

template <class Lock>
using Guard = CRWLockGuard<Lock>;

template <class Lock>
class Stress {
 public:
  void Run(int readers, int reader_rounds, int writers, int writer_rounds, int turners = 0, int turner_rounds = 0) {
    std::vector<std::thread> threads;
    const int all = readers + writers + turners;
    for (int i = 0; i < readers; ++i) threads.emplace_back([=, this] { Start(all), Reader(reader_rounds); });
    for (int i = 0; i < writers; ++i) threads.emplace_back([=, this] { Start(all), Writer(writer_rounds); });
    for (int i = 0; i < turners; ++i) threads.emplace_back([=, this] { Start(all), Turner(turner_rounds); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlap_);
    EXPECT_EQ(written_, writes_.load());
    EXPECT_GT(writes_.load(), 0);
    EXPECT_EQ(inspect::State(lock_), 0);
    EXPECT_EQ(inspect::WaitingWriters(lock_), 0);
    EXPECT_FALSE(inspect::UpgradePending(lock_));
  }

  Lock& lock() { return lock_; }

 private:
  // All threads start together.
  void Start(int all) {
    ready_.fetch_add(1);
    while (ready_.load() < all) std::this_thread::yield();
  }
  // Some time inside, so that the threads meet.
  static void Work() {
    std::uint64_t x = 1;
    for (int i = 0; i < 1000; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      __asm__ volatile("" : "+r"(x));
    }
  }

  void EnterRead() {
    readers_.fetch_add(1);
    if (writers_.load() != 0) overlap_ = true;
    Work();
  }
  void LeaveRead() { readers_.fetch_sub(1); }
  // `readers` of the caller's own are inside with it (an upgrade).
  void EnterWrite(int own_readers) {
    if (writers_.fetch_add(1) != 0 || readers_.load() != own_readers) overlap_ = true;
    ++written_;
    writes_.fetch_add(1);
    Work();
  }
  void LeaveWrite() { writers_.fetch_sub(1); }

  bool TakeRead(Guard<Lock>& read, int round) {
    if constexpr (std::is_same_v<Lock, CWriterLock>) {
      if (round % 5 == 1) return read.TimedLockRead(CTimeSpan(round % 2 ? 3000 : 0));
    }
    read.LockRead();
    return true;
  }
  bool TakeWrite(Guard<Lock>& write, int round) {
    if constexpr (std::is_same_v<Lock, CWriterLock>) {
      if (round % 4 == 1) return write.TimedLock(CTimeSpan(round % 3 ? 3000 : 0));
    }
    write.Lock();
    return true;
  }

  void Reader(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      Guard<Lock> read(lock_);
      if (!TakeRead(read, round)) continue;
      EnterRead();
      if (round % 4 == 0) {
        Guard<Lock> again(lock_, rw_side::read);  // at once, even behind waiting writers
        if (writers_.load() != 0) overlap_ = true;
      }
      if (round % 16 == 3) {
        // Raised to writer once the other readers are gone, unless another
        // reader's upgrade is pending.
        try {
          Guard<Lock> write(lock_);
          if (TakeWrite(write, round)) {
            EnterWrite(1);
            LeaveWrite();
          }
        } catch (const rwlExp& e) {
          EXPECT_EQ(e.code, 10);
        }
      }
      LeaveRead();
    }
    EXPECT_EQ(inspect::ReadCount(lock_), 0);
  }

  void Writer(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      Guard<Lock> write(lock_);
      if (!TakeWrite(write, round)) continue;
      EnterWrite(0);
      if (round % 3 == 0) {
        Guard<Lock> read(lock_, rw_side::read);  // one more write level
        if (readers_.load() != 0) overlap_ = true;
      }
      LeaveWrite();
      if (round % 5 == 0) {
        write.Downgrade();  // a reader now, among readers let in
        EnterRead();
        LeaveRead();
      }
    }
    EXPECT_EQ(inspect::ReadCount(lock_), 0);
  }

  // Writes, gives the write back and reads at once: a thread that wrote a
  // moment ago writes no more, whoever takes the lock meanwhile, so its
  // read waits for another's write like anybody's.
  void Turner(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      {
        Guard<Lock> write(lock_, rw_side::write);
        EnterWrite(0);
        LeaveWrite();
      }
      Guard<Lock> read(lock_, rw_side::read);
      EnterRead();
      LeaveRead();
    }
    EXPECT_EQ(inspect::ReadCount(lock_), 0);
  }

  Lock lock_;
  std::atomic<int> ready_{0}, readers_{0}, writers_{0};
  std::atomic<bool> overlap_{false};
  std::int64_t written_ = 0;  // changed by writers only
  std::atomic<std::int64_t> writes_{0};
};

TEST(RwStress, CWriterLock) {
  Stress<CWriterLock>().Run(4, 1500, 2, 300);
}

TEST(RwStress, TurnsOfWriteAndRead) {
  Stress<CWriterLock>().Run(2, 300, 0, 0, 4, 600);
  Stress<CFastWriterSpinLock<>>().Run(2, 300, 0, 0, 4, 600);
  Stress<CFastWriterSpinLock<rw_read_counts::table>>().Run(2, 300, 0, 0, 4, 600);
}

// Spin forms: the multi-CPU flag, and the lock's gate spin count.
class SpinStress : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SpinStress, SlotForm) {
  lock_test::MultiCpu flag(std::get<0>(GetParam()));
  Stress<CFastWriterSpinLock<>> stress;
  stress.lock().SetGateSpinCount(std::get<1>(GetParam()));
  stress.Run(4, 1500, 2, 300);
}

TEST_P(SpinStress, CustomSizeForm) {
  lock_test::MultiCpu flag(std::get<0>(GetParam()));
  Stress<CFastWriterSpinLock<rw_read_counts::table>> stress;
  stress.lock().SetGateSpinCount(std::get<1>(GetParam()));
  stress.Run(4, 1500, 2, 300);
}

// Writers that stay inside for a while and readers that keep coming, so
// that most reads wait and are let in together by a writer's release (or
// a downgrade). No reader may be inside with a writer, and nobody may be
// left asleep: a watchdog ends the program once nobody has got in for a
// long time, whatever the machine's load.
template <class Lock>
void BatchGrants(Lock& lock, bool timed_reads) {
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false}, done{false};
  std::atomic<std::int64_t> entries{0};
  std::thread watchdog([&] {
    std::int64_t seen = -1;
    for (int quiet = 0; !done.load(); std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      const std::int64_t now = entries.load();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
      if (quiet == 600) {
        std::fprintf(stderr, "nobody got in for a minute: a waiting thread was never woken\n");
        std::_Exit(1);
      }
    }
  });
  const auto enter_read = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) overlap = true;
    std::this_thread::yield();
    if (writers.load() != 0) overlap = true;
    readers.fetch_sub(1);
    entries.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < 1500; ++round) {
        Guard<Lock> read(lock);
        if constexpr (std::is_same_v<Lock, CWriterLock>) {
          if (timed_reads && round % 3 == 1) {
            if (read.TimedLockRead(CTimeSpan(round % 2 ? 2000 : 0))) enter_read();
            continue;
          }
        }
        read.LockRead();
        enter_read();
      }
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        Guard<Lock> write(lock, rw_side::write);
        if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
        for (int spin = 0; spin < 20; ++spin) std::this_thread::yield();
        writers.fetch_sub(1);
        entries.fetch_add(1);
        if (round % 7 == 0) {
          write.Downgrade();  // lets the waiting readers in beside it
          enter_read();
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  done = true;
  watchdog.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(inspect::State(lock), 0);
  EXPECT_EQ(inspect::WaitingReaders(lock), 0);
  EXPECT_EQ(inspect::WaitingWriters(lock), 0);
  EXPECT_FALSE(inspect::GateInSem(lock));
}

TEST(RwStress, BatchGrantsCWriterLock) {
  CWriterLock lock;
  BatchGrants(lock, true);
}

TEST_P(SpinStress, BatchGrantsSpinForms) {
  lock_test::MultiCpu flag(std::get<0>(GetParam()));
  CFastWriterSpinLock<> slot_form;
  slot_form.SetGateSpinCount(std::get<1>(GetParam()));
  BatchGrants(slot_form, false);
  CFastWriterSpinLock<rw_read_counts::table> table_form;
  table_form.SetGateSpinCount(std::get<1>(GetParam()));
  BatchGrants(table_form, false);
}

INSTANTIATE_TEST_SUITE_P(FlagAndSpins, SpinStress,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(0, 50)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return std::string(std::get<0>(info.param) ? "MultiCpu" : "OneCpu") + "_Spins" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace

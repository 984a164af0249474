// The reader-writer locks: the edge cases over the three forms, the timed
// forms of CWriterLock (their gate waits seen through the semaphore's
// timed-wait hook), the custom-size form's indexes, and the mended faults.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "string/exceptions.h"
#include "thread/actor_test_util.h"
#include "thread/clock_probe.h"
#include "thread/lock_test_util.h"
#include "thread/rw_lock.h"
#include "thread/semaphore.h"
#include "thread/tls_slot.h"
#include "time/sleep.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using lock_test::Actor;
using lock_test::WaitUntil;
using inspect = IMPL::rw_lock_inspector;

using CSlotSpinLock = CFastWriterSpinLock<>;
using CTableSpinLock = CFastWriterSpinLock<rw_read_counts::table>;

template <class Lock>
using Guard = CRWLockGuard<Lock>;

template <class Lock>
const char* SecondUpgradeText();
template <>
const char* SecondUpgradeText<CWriterLock>() {
  return "CWriterLock::__Lock - more than one threads are trying to raise a reader lock to a writer simutaneously.";
}
template <>
const char* SecondUpgradeText<CSlotSpinLock>() {
  return "CFastWriterSpinLock::__Lock - more than one threads are trying to raise a reader lock to a writer "
         "simutaneously.";
}
template <>
const char* SecondUpgradeText<CTableSpinLock>() {
  return SecondUpgradeText<CSlotSpinLock>();
}

// Whether another thread can take the write side at once: it takes it
// and lets it go, or gives up after a while (as long as an actor's task
// may take, so that a loaded machine is no failure).
template <class Lock>
bool OtherThreadWritesAtOnce(Lock& lock) {
  Actor other;
  other.Start([&lock] { Guard<Lock> write(lock, rw_side::write); });
  if (other.Finished(std::chrono::seconds(5))) return true;
  ADD_FAILURE() << "another thread could not write";
  return false;
}

// --- The edge cases, over the three forms ------------------------------------------------

template <class Lock>
class RwEdges : public ::testing::Test {};
using Forms = ::testing::Types<CWriterLock, CSlotSpinLock, CTableSpinLock>;
class FormNames {
 public:
  template <class Lock>
  static std::string GetName(int) {
    if (std::is_same_v<Lock, CWriterLock>) return "CWriterLock";
    if (std::is_same_v<Lock, CSlotSpinLock>) return "CFastWriterSpinLock";
    return "CustomSize";
  }
};
TYPED_TEST_SUITE(RwEdges, Forms, FormNames);

TYPED_TEST(RwEdges, TheOnlyReaderBecomesWriter) {
  TypeParam lock;
  {
    Guard<TypeParam> first(lock, rw_side::read), second(lock, rw_side::read), write(lock, rw_side::write);
    EXPECT_EQ(inspect::State(lock), -3);
    EXPECT_EQ(inspect::ReadCount(lock), 0);
    write.Unlock();
    EXPECT_EQ(inspect::State(lock), -2);
    second.Unlock();
    EXPECT_EQ(inspect::State(lock), -1);
  }
  EXPECT_EQ(inspect::State(lock), 0);
  OtherThreadWritesAtOnce(lock);
}

// An early release leaves the guard holding nothing: its end releases no
// more, and the lock is free for another writer.
TYPED_TEST(RwEdges, AnEarlyUnlockHoldsNothingMore) {
  TypeParam lock;
  {
    Guard<TypeParam> write(lock, rw_side::write);
    write.Unlock();
    EXPECT_FALSE(write.IsHeld());
  }
  EXPECT_TRUE(OtherThreadWritesAtOnce(lock));
}

TYPED_TEST(RwEdges, AWritersReadsDeepenItsWriteLevels) {
  TypeParam lock;
  {
    Guard<TypeParam> write(lock, rw_side::write), read(lock, rw_side::read), again(lock, rw_side::read);
    EXPECT_EQ(inspect::State(lock), -3);
    EXPECT_EQ(inspect::ReadCount(lock), 0);
    again.Unlock();
    read.Unlock();
    EXPECT_EQ(inspect::State(lock), -1);
  }
  EXPECT_EQ(inspect::State(lock), 0);
  OtherThreadWritesAtOnce(lock);
}

TYPED_TEST(RwEdges, OnlyOneUpgradeMayBePending) {
  TypeParam lock;
  Actor first, second;
  std::optional<Guard<TypeParam>> first_read, first_write, second_read;
  first.Do([&] { first_read.emplace(lock, rw_side::read); });
  second.Do([&] { second_read.emplace(lock, rw_side::read); });
  first.Start([&] { first_write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::UpgradePending(lock); });
  EXPECT_EQ(inspect::WaitingWriters(lock), 1);
  second.Do([&] {
    const auto f = Thrown<rwlExp>([&] { Guard<TypeParam> write(lock, rw_side::write); });
    EXPECT_EQ(f.code, 10);
    EXPECT_EQ(f.message, SecondUpgradeText<TypeParam>());
    EXPECT_EQ(inspect::ReadCount(lock), 1);  // its read hold stays
  });
  EXPECT_FALSE(first.Finished());
  second.Do([&] { second_read.reset(); });
  ASSERT_TRUE(first.Join());
  EXPECT_EQ(inspect::State(lock), -2);
  EXPECT_FALSE(inspect::UpgradePending(lock));
  EXPECT_EQ(inspect::WaitingWriters(lock), 0);
  first.Do([&] {
    EXPECT_EQ(inspect::ReadCount(lock), 0);
    first_write.reset();
    first_read.reset();
  });
  EXPECT_EQ(inspect::State(lock), 0);
}

TYPED_TEST(RwEdges, AWaitingWriterHoldsOffNewReadersOnly) {
  TypeParam lock;
  Actor reader, writer, newcomer;
  std::optional<Guard<TypeParam>> read, read_again, write, new_read;
  reader.Do([&] { read.emplace(lock, rw_side::read); });
  writer.Start([&] { write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
  newcomer.Start([&] { new_read.emplace(lock, rw_side::read); });
  EXPECT_FALSE(newcomer.Finished(std::chrono::milliseconds(30)));
  reader.Do([&] { read_again.emplace(lock, rw_side::read); });  // at once: it reads already
  EXPECT_EQ(inspect::State(lock), 2);
  reader.Do([&] {
    read_again.reset();
    read.reset();
  });
  // The freed gate goes to whichever waiter takes it first: a reader whose
  // turn takes it holds the lock, so the writer may come second. Either
  // way the two never hold it together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!writer.Finished() && !newcomer.Finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (writer.Finished()) {
    EXPECT_FALSE(newcomer.Finished());
    EXPECT_EQ(inspect::State(lock), -1);
    writer.Do([&] { write.reset(); });
    ASSERT_TRUE(newcomer.Join());
    EXPECT_EQ(inspect::State(lock), 1);
    newcomer.Do([&] { new_read.reset(); });
  } else {
    ASSERT_TRUE(newcomer.Finished()) << "neither waiter took the freed lock";
    EXPECT_FALSE(writer.Finished());
    EXPECT_EQ(inspect::State(lock), 1);
    newcomer.Do([&] { new_read.reset(); });
    ASSERT_TRUE(writer.Join());
    EXPECT_EQ(inspect::State(lock), -1);
    writer.Do([&] { write.reset(); });
  }
  EXPECT_EQ(inspect::State(lock), 0);
}

TYPED_TEST(RwEdges, AWritersReleaseLetsEveryWaitingReaderInAtOnce) {
  TypeParam lock;
  Actor readers[3];
  std::optional<Guard<TypeParam>> reads[3];
  Guard<TypeParam> write(lock, rw_side::write);
  for (int i = 0; i < 3; ++i) readers[i].Start([&, i] { reads[i].emplace(lock, rw_side::read); });
  WaitUntil([&] { return inspect::WaitingReaders(lock) == 3; });
  for (Actor& reader : readers) EXPECT_FALSE(reader.Finished());
  write.Unlock();
  for (Actor& reader : readers) ASSERT_TRUE(reader.Join());
  EXPECT_EQ(inspect::State(lock), 3);
  EXPECT_EQ(inspect::WaitingReaders(lock), 0);
  for (int i = 0; i < 3; ++i)
    readers[i].Do([&, i] {
      EXPECT_EQ(inspect::ReadCount(lock), 1);
      reads[i].reset();
    });
  EXPECT_EQ(inspect::State(lock), 0);
  EXPECT_FALSE(inspect::GateInSem(lock));
  OtherThreadWritesAtOnce(lock);
}

TYPED_TEST(RwEdges, DowngradeTurnsWriteLevelsIntoReads) {
  TypeParam lock;
  Actor reader;
  std::optional<Guard<TypeParam>> read;
  {
    Guard<TypeParam> outer(lock, rw_side::write), inner(lock, rw_side::write);
    reader.Start([&] { read.emplace(lock, rw_side::read); });
    EXPECT_FALSE(reader.Finished(std::chrono::milliseconds(20)));
    inner.Downgrade();
    EXPECT_EQ(inspect::ReadCount(lock), 2);
    // Nobody waits to write: the waiting reader is let in.
    ASSERT_TRUE(reader.Join());
    EXPECT_EQ(inspect::State(lock), 3);
  }
  EXPECT_EQ(inspect::State(lock), 1);
  reader.Do([&] { read.reset(); });
  EXPECT_EQ(inspect::State(lock), 0);
}

// A downgrade while another writer waits: a reader that waited for the
// downgraded writer joins its reads at once (the waiting writer holds off
// new readers only), and the waiting writer comes after both.
TYPED_TEST(RwEdges, ADowngradeLetsInTheReadersThatWaitedForTheWriter) {
  TypeParam lock;
  Actor reader, second_writer;
  std::optional<Guard<TypeParam>> read, second_write;
  Guard<TypeParam> write(lock, rw_side::write);
  reader.Start([&] { read.emplace(lock, rw_side::read); });
  WaitUntil([&] { return inspect::WaitingReaders(lock) == 1; });
  second_writer.Start([&] { second_write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
  write.Downgrade();
  const bool joined = reader.Finished(std::chrono::seconds(3));
  EXPECT_TRUE(joined) << "the reader waits on behind the writer that came after it";
  if (joined) {
    EXPECT_EQ(inspect::State(lock), 2);
    EXPECT_FALSE(second_writer.Finished());
    reader.Do([&] { read.reset(); });
  }
  write.Unlock();
  ASSERT_TRUE(second_writer.Join());
  second_writer.Do([&] { second_write.reset(); });
  if (!joined) {
    ASSERT_TRUE(reader.Join());
    reader.Do([&] { read.reset(); });
  }
  EXPECT_EQ(inspect::State(lock), 0);
}

TYPED_TEST(RwEdges, DowngradeActsOnlyWhileHeld) {
  TypeParam lock;
  Guard<TypeParam> write(lock, rw_side::write), idle(lock);
  idle.Downgrade();
  EXPECT_EQ(inspect::State(lock), -1);
  write.Downgrade();
  EXPECT_EQ(inspect::State(lock), 1);
  EXPECT_EQ(inspect::ReadCount(lock), 1);
}

TYPED_TEST(RwEdges, TheGatesPermitGoesBackToTheWordOnceNobodyWaits) {
  TypeParam lock;
  Actor reader, writer;
  std::optional<Guard<TypeParam>> read, write;
  reader.Do([&] { read.emplace(lock, rw_side::read); });
  EXPECT_FALSE(inspect::GateInSem(lock));  // nobody waits
  writer.Start([&] { write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
  EXPECT_TRUE(inspect::GateInSem(lock));  // the writer waits on the gate
  reader.Do([&] { read.reset(); });
  ASSERT_TRUE(writer.Join());
  EXPECT_EQ(inspect::State(lock), -1);
  writer.Do([&] { write.reset(); });
  EXPECT_EQ(inspect::State(lock), 0);
  EXPECT_FALSE(inspect::GateInSem(lock));
  // Free for either side at once.
  { Guard<TypeParam> again(lock, rw_side::read); }
  OtherThreadWritesAtOnce(lock);
  EXPECT_FALSE(inspect::GateInSem(lock));
}

// --- CWriterLock's timed forms -------------------------------------------------------------
// The gate waits go through the semaphore's timed-wait hook, which answers
// with a time-out at once and keeps each deadline.

std::mutex gate_log_mutex;
std::vector<timespec> gate_deadlines;

int TimingOutGate(sem_t*, clockid_t, const timespec* deadline) {
  {
    std::lock_guard<std::mutex> guard(gate_log_mutex);
    gate_deadlines.push_back(*deadline);
  }
  errno = ETIMEDOUT;
  return -1;
}

std::int64_t MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

class WriterLockTimed : public ::testing::Test {
 protected:
  ~WriterLockTimed() noexcept override = default;
  void SetUp() override {
    gate_deadlines.clear();
    ASSERT_NE(IMPL::SemClockWaitProbe().Get(), nullptr) << "deadlines on the monotonic clock";
  }
  void TearDown() override { IMPL::SetSemTimedWaitHook(nullptr); }

  // Runs `call` with the hook in, and checks that each gate wait it made
  // waited `slice` from when it began.
  template <class Call>
  std::size_t GateWaits(std::int64_t slice, Call call) {
    gate_deadlines.clear();
    IMPL::SetSemTimedWaitHook(&TimingOutGate);
    const std::int64_t before = MonotonicNow();
    call();
    const std::int64_t after = MonotonicNow();
    IMPL::SetSemTimedWaitHook(nullptr);
    std::lock_guard<std::mutex> guard(gate_log_mutex);
    for (const timespec& deadline : gate_deadlines) {
      const std::int64_t at = std::int64_t{deadline.tv_sec} * 1000000 + deadline.tv_nsec / 1000;
      EXPECT_GE(at, before + slice);
      EXPECT_LE(at, after + slice);
    }
    return gate_deadlines.size();
  }

  CWriterLock lock;
  Actor writer;
  std::optional<Guard<CWriterLock>> write;
};

TEST_F(WriterLockTimed, ReadTurnsAreSlicesOfTheSpan) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Guard<CWriterLock> read(lock);
  EXPECT_EQ(GateWaits(1, [&] { EXPECT_FALSE(read.TimedLockRead(TimeSpanZero)); }), 1u);  // one turn
  EXPECT_EQ(GateWaits(10000, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(80000))); }), 8u);
  EXPECT_EQ(GateWaits(10000, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(1000000))); }), 100u);
  EXPECT_EQ(GateWaits(2500, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(20000))); }), 8u);
  EXPECT_FALSE(read.IsHeld());
  EXPECT_EQ(inspect::State(lock), -1);
  // Released: the next read takes the gate at once.
  writer.Do([&] { write.reset(); });
  EXPECT_TRUE(read.TimedLockRead(TimeSpanZero));
  EXPECT_TRUE(read.IsHeld());
  EXPECT_EQ(inspect::State(lock), 1);
}

TEST_F(WriterLockTimed, AReaderThatGaveUpLeavesThePermitToTheWord) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Guard<CWriterLock> read(lock);
  EXPECT_EQ(GateWaits(2500, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(20000))); }), 8u);
  EXPECT_TRUE(inspect::GateInSem(lock));  // the writer's, taken there while the reader waited
  writer.Do([&] { write.reset(); });
  EXPECT_FALSE(inspect::GateInSem(lock));
  EXPECT_TRUE(read.TimedLockRead(TimeSpanZero));
  EXPECT_FALSE(inspect::GateInSem(lock));
}

TEST_F(WriterLockTimed, AReadTurnJoinsReadersItFinds) {
  // Writers wait, so a new reader waits too; its re-check joins once none
  // is left.
  Actor reader;
  std::optional<Guard<CWriterLock>> read;
  reader.Do([&] { read.emplace(lock, rw_side::read); });
  writer.Start([&] { write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
  Guard<CWriterLock> late(lock);
  EXPECT_FALSE(late.TimedLockRead(CTimeSpan(30000)));
  reader.Do([&] { read.reset(); });
  ASSERT_TRUE(writer.Join());
  writer.Do([&] { write->Downgrade(); });  // a reader now, and nobody waits to write
  EXPECT_TRUE(late.TimedLockRead(CTimeSpan(200000)));
  EXPECT_EQ(inspect::State(lock), 2);
  late.Unlock();
  writer.Do([&] { write.reset(); });
}

TEST_F(WriterLockTimed, AReaderLetInDuringASliceHoldsTheLockAfterIt) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Actor reader;
  std::optional<Guard<CWriterLock>> read;
  bool took = false;
  reader.Start([&] {
    read.emplace(lock);
    took = read->TimedLockRead(CTimeSpan(5000000));
  });
  WaitUntil([&] { return inspect::WaitingReaders(lock) == 1; });
  writer.Do([&] { write.reset(); });
  ASSERT_TRUE(reader.Join());
  EXPECT_TRUE(took);
  EXPECT_EQ(inspect::State(lock), 1);
  reader.Do([&] {
    EXPECT_EQ(inspect::ReadCount(lock), 1);
    read.reset();
  });
  EXPECT_EQ(inspect::State(lock), 0);
}

TEST_F(WriterLockTimed, AWriteWaitsOnceForTheWholeSpan) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Guard<CWriterLock> other(lock);
  EXPECT_EQ(GateWaits(250000, [&] { EXPECT_FALSE(other.TimedLock(CTimeSpan(250000))); }), 1u);
  EXPECT_FALSE(other.IsHeld());
  EXPECT_EQ(inspect::WaitingWriters(lock), 0);
  // A release during the wait lets it in.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writer.Do([&] { write.reset(); });
  });
  EXPECT_TRUE(other.TimedLock(CTimeSpan(5000000)));
  release.join();
  EXPECT_TRUE(other.IsHeld());
  EXPECT_EQ(inspect::State(lock), -1);
}

TEST_F(WriterLockTimed, RecursionAndDirectUpgradeSetHeld) {
  Guard<CWriterLock> read(lock, rw_side::read), write(lock), again(lock);
  EXPECT_TRUE(write.TimedLock(TimeSpanZero));  // every read hold is the caller's
  EXPECT_TRUE(again.TimedLock(TimeSpanZero));
  EXPECT_TRUE(write.IsHeld() && again.IsHeld());
  EXPECT_EQ(inspect::State(lock), -3);
}

TEST_F(WriterLockTimed, AnUpgradeThatRunsOutStaysARead) {
  Actor other;
  std::optional<Guard<CWriterLock>> other_read, other_write;
  other.Do([&] { other_read.emplace(lock, rw_side::read); });
  Guard<CWriterLock> read(lock, rw_side::read), write(lock);
  EXPECT_FALSE(write.TimedLock(CTimeSpan(20000)));
  EXPECT_FALSE(write.IsHeld());
  EXPECT_EQ(inspect::State(lock), 2);
  EXPECT_EQ(inspect::ReadCount(lock), 1);
  EXPECT_FALSE(inspect::UpgradePending(lock));
  EXPECT_EQ(inspect::WaitingWriters(lock), 0);
  // So the other reader may upgrade now.
  other.Start([&] { other_write.emplace(lock, rw_side::write); });
  WaitUntil([&] { return inspect::UpgradePending(lock); });
  const auto f = Thrown<rwlExp>([&] { write.TimedLock(CTimeSpan(20000)); });
  EXPECT_EQ(f.code, 10);
  EXPECT_EQ(f.message,
            "CWriterLock::__TimedLock - more than one threads are trying to raise a reader lock to a writer "
            "simutaneously.");
  read.Unlock();
  ASSERT_TRUE(other.Join());
  EXPECT_EQ(inspect::State(lock), -2);
  other.Do([&] {
    other_write.reset();
    other_read.reset();
  });
}

// A writer that stops waiting, its time run out or its wait failed, lets
// in the readers it held off while the lock stays read-held; so does an
// upgrade that runs out. Its gate wait (or the upgrade's first sleep) is
// held until the reader waits, and then ends as the case says. Should the
// reader stay out, the holders' release lets it in at the end.
std::atomic<bool> end_held_wait{false};
std::atomic<int> held_wait_error{0};
int HeldGateWait(sem_t*, clockid_t, const timespec*) {
  while (!end_held_wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  errno = held_wait_error;
  return -1;
}
int HeldSleep(const timespec*, timespec*) {
  while (!end_held_wait) std::this_thread::yield();
  return 0;
}

TEST(RwWakes, AWriterThatStopsWaitingLetsTheHeldOffReadersIn) {
  for (const int error : {ETIMEDOUT, EINVAL}) {
    SCOPED_TRACE(error == ETIMEDOUT ? "the writer's time ran out" : "the writer's wait failed");
    CWriterLock lock;
    Actor holder, writer, newcomer;
    std::optional<Guard<CWriterLock>> read, new_read;
    holder.Do([&] { read.emplace(lock, rw_side::read); });
    end_held_wait = false;
    held_wait_error = error;
    IMPL::SetSemTimedWaitHook(&HeldGateWait);
    writer.Start([&] {
      Guard<CWriterLock> write(lock);
      if (error == EINVAL)
        EXPECT_THROW(write.TimedLock(CTimeSpan(60000000)), semExp);
      else
        EXPECT_FALSE(write.TimedLock(CTimeSpan(60000000)));
    });
    WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
    newcomer.Start([&] { new_read.emplace(lock, rw_side::read); });
    WaitUntil([&] { return inspect::WaitingReaders(lock) == 1; });
    end_held_wait = true;
    ASSERT_TRUE(writer.Join());
    IMPL::SetSemTimedWaitHook(nullptr);
    EXPECT_TRUE(newcomer.Finished(std::chrono::seconds(3))) << "the held-off reader stayed out";
    holder.Do([&] { read.reset(); });
    ASSERT_TRUE(newcomer.Join());
    EXPECT_EQ(inspect::State(lock), 1);
    EXPECT_EQ(inspect::WaitingWriters(lock), 0);
    newcomer.Do([&] { new_read.reset(); });
    EXPECT_EQ(inspect::State(lock), 0);
  }
}

TEST(RwWakes, AnUpgradeThatRunsOutLetsTheHeldOffReadersIn) {
  CWriterLock lock;
  Actor other, upgrader, newcomer;
  std::optional<Guard<CWriterLock>> other_read, read, new_read;
  other.Do([&] { other_read.emplace(lock, rw_side::read); });
  upgrader.Do([&] { read.emplace(lock, rw_side::read); });
  end_held_wait = false;
  const IMPL::nanosleep_call previous = IMPL::SetNanosleepHook(&HeldSleep);
  upgrader.Start([&] {
    Guard<CWriterLock> write(lock);
    EXPECT_FALSE(write.TimedLock(CTimeSpan(80000)));
  });
  WaitUntil([&] { return inspect::UpgradePending(lock); });
  newcomer.Start([&] { new_read.emplace(lock, rw_side::read); });
  WaitUntil([&] { return inspect::WaitingReaders(lock) == 1; });
  end_held_wait = true;
  ASSERT_TRUE(upgrader.Join());
  IMPL::SetNanosleepHook(previous);
  EXPECT_TRUE(newcomer.Finished(std::chrono::seconds(3))) << "the held-off reader stayed out";
  other.Do([&] { other_read.reset(); });
  upgrader.Do([&] { read.reset(); });
  ASSERT_TRUE(newcomer.Join());
  EXPECT_EQ(inspect::State(lock), 1);
  newcomer.Do([&] { new_read.reset(); });
  EXPECT_EQ(inspect::State(lock), 0);
}

// A timed reader's turn that takes the freed gate while the writer it
// waited behind stops waiting: once its hold is counted, the readers that
// wait with it come in too. The writer's wait ends (timed out) only once
// the reader has the gate's permit, and the reader goes on only once the
// writer has stopped waiting: the order in which the writer finds no
// permit left to let the readers in with.
enum class gate_role { none, writer, reader };
thread_local gate_role role = gate_role::none;
std::atomic<bool> reader_took{false};
CWriterLock* raced_lock = nullptr;

int RacingGateWait(sem_t* sem, clockid_t clock, const timespec* deadline) {
  if (role == gate_role::writer) {
    while (!reader_took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    errno = ETIMEDOUT;
    return -1;
  }
  const int result = sem_clockwait(sem, clock, deadline);
  if (result != 0 || role != gate_role::reader) return result;
  reader_took = true;
  while (inspect::WaitingWriters(*raced_lock) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST(RwWakes, ATimedReaderThatTakesTheFreedGateLetsTheOthersIn) {
  CWriterLock lock;
  raced_lock = &lock;
  reader_took = false;
  Actor holder, writer, timed_reader, reader;
  std::optional<Guard<CWriterLock>> held, timed_read, read;
  holder.Do([&] { held.emplace(lock, rw_side::read); });
  IMPL::SetSemTimedWaitHook(&RacingGateWait);
  writer.Start([&] {
    role = gate_role::writer;
    Guard<CWriterLock> write(lock);
    EXPECT_FALSE(write.TimedLock(CTimeSpan(60000000)));
  });
  WaitUntil([&] { return inspect::WaitingWriters(lock) == 1; });
  timed_reader.Start([&] {
    role = gate_role::reader;
    timed_read.emplace(lock);
    EXPECT_TRUE(timed_read->TimedLockRead(CTimeSpan(60000000)));
  });
  reader.Start([&] { read.emplace(lock, rw_side::read); });
  WaitUntil([&] { return inspect::WaitingReaders(lock) == 2; });
  holder.Do([&] { held.reset(); });  // the freed gate goes to the semaphore, for the writer
  ASSERT_TRUE(writer.Join());
  ASSERT_TRUE(timed_reader.Join());
  IMPL::SetSemTimedWaitHook(nullptr);
  EXPECT_TRUE(reader.Finished(std::chrono::seconds(3))) << "the other reader stayed out";
  timed_reader.Do([&] { timed_read.reset(); });
  ASSERT_TRUE(reader.Join());
  EXPECT_EQ(inspect::State(lock), 1);
  reader.Do([&] { read.reset(); });
  EXPECT_EQ(inspect::State(lock), 0);
}

// --- The custom-size form's indexes ----------------------------------------------------------

int FreeIndexes() {
  int free = 0;
  for (unsigned word = 0; word < 128; ++word) free += 64 - std::popcount(IMPL::RwIndexWord(word));
  return free;
}

// The lowest free index from `start` on, the search wrapping at the end.
std::uint32_t LowestFreeFrom(unsigned start) {
  for (unsigned i = 0; i < 128; ++i) {
    const unsigned word = (start + i) % 128;
    const std::uint64_t bits = IMPL::RwIndexWord(word);
    if (bits != ~std::uint64_t{0}) return word * 64 + std::countr_one(bits);
  }
  return UINT32_MAX;
}

TEST(RwIndexes, AllTakenGivesCodeOneAndAFreedIndexIsUsedAgain) {
  std::vector<std::unique_ptr<CTableSpinLock>> locks;
  for (int free = FreeIndexes(); free > 0; --free) locks.push_back(std::make_unique<CTableSpinLock>());
  EXPECT_EQ(FreeIndexes(), 0);
  const auto f = Thrown<rwlExp>([] { CTableSpinLock one_too_many; });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "AllocIndex - max count exceeded for the custom size spin rw-lock");
  const std::uint32_t freed = inspect::Index(*locks[locks.size() / 2]);
  locks[locks.size() / 2].reset();
  CTableSpinLock again;
  EXPECT_EQ(inspect::Index(again), freed);
}

// Placed at chosen addresses: bits 10 to 16 of an address pick the word
// where the search starts.
class PlacedLocks {
 public:
  static constexpr std::size_t stride = std::size_t{1} << 17;  // same bits 10 to 16 again
  explicit PlacedLocks(std::size_t blocks)
      : memory_(static_cast<unsigned char*>(std::aligned_alloc(stride, blocks * stride))) {}
  ~PlacedLocks() {
    for (CTableSpinLock* lock : made_) lock->~CTableSpinLock();
    std::free(memory_);
  }
  PlacedLocks(const PlacedLocks&) = delete;
  PlacedLocks& operator=(const PlacedLocks&) = delete;

  // A lock in block `block` whose search starts at `word`, `offset` bytes
  // into that word's kilobyte.
  CTableSpinLock& Make(std::size_t block, unsigned word, std::size_t offset = 0) {
    made_.push_back(::new (memory_ + block * stride + word * 1024 + offset) CTableSpinLock);
    return *made_.back();
  }

 private:
  unsigned char* memory_;
  std::vector<CTableSpinLock*> made_;
};

TEST(RwIndexes, NeighboursSearchFromTheSameWord) {
  PlacedLocks placed(1);
  const unsigned word = 100;
  ASSERT_LE(std::popcount(IMPL::RwIndexWord(word)), 62);
  const std::uint32_t first = LowestFreeFrom(word);
  CTableSpinLock& a = placed.Make(0, word);
  const std::uint32_t second = LowestFreeFrom(word);
  CTableSpinLock& b = placed.Make(0, word, 512);
  EXPECT_EQ(inspect::Index(a), first);
  EXPECT_EQ(inspect::Index(b), second);
  EXPECT_EQ(first / 64, word);
  EXPECT_EQ(second / 64, word);
}

TEST(RwIndexes, TheSearchWrapsAfterTheLastWord) {
  const int taken = std::popcount(IMPL::RwIndexWord(127));
  PlacedLocks placed(65);
  for (int i = taken; i < 64; ++i) placed.Make(i, 127);  // fill the last word
  EXPECT_EQ(IMPL::RwIndexWord(127), ~std::uint64_t{0});
  const std::uint32_t expected = LowestFreeFrom(0);
  EXPECT_EQ(inspect::Index(placed.Make(64, 127)), expected);
  EXPECT_LT(expected, 127u * 64);
}

// --- Fault: time-outs too short to slice -----------------------------------------------------
// The slice of a span under 8 µs is 1 µs; spans below zero are span zero.

// Runs `call` on another thread; a call that never returns ends the test
// program instead of hanging it.
template <class Call>
void Bounded(Call call) {
  Actor runner;
  runner.Start(call);
  if (!runner.Finished(std::chrono::seconds(5))) {
    std::fprintf(stderr, "a timed acquire never returned\n");
    std::_Exit(1);
  }
}

TEST_F(WriterLockTimed, ShortSpansCountDown) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Guard<CWriterLock> read(lock), other(lock);
  Bounded([&] { EXPECT_EQ(GateWaits(1, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(5))); }), 5u); });
  Bounded([&] { EXPECT_EQ(GateWaits(5, [&] { EXPECT_FALSE(other.TimedLock(CTimeSpan(5))); }), 1u); });
}

TEST_F(WriterLockTimed, NegativeSpansAreSpanZero) {
  writer.Do([&] { write.emplace(lock, rw_side::write); });
  Guard<CWriterLock> read(lock), other(lock);
  for (const std::int64_t span : {std::int64_t{-5}, INT64_MIN}) {
    Bounded([&] { EXPECT_EQ(GateWaits(1, [&] { EXPECT_FALSE(read.TimedLockRead(CTimeSpan(span))); }), 1u); });
    // A write's one gate wait is then a try: no deadline at all.
    Bounded([&] { EXPECT_EQ(GateWaits(0, [&] { EXPECT_FALSE(other.TimedLock(CTimeSpan(span))); }), 0u); });
  }
  EXPECT_EQ(inspect::WaitingWriters(lock), 0);
}

TEST_F(WriterLockTimed, ShortAndNegativeSpansEndAnUpgrade) {
  Actor other;
  std::optional<Guard<CWriterLock>> other_read;
  other.Do([&] { other_read.emplace(lock, rw_side::read); });
  Guard<CWriterLock> read(lock, rw_side::read), write(lock);
  for (const std::int64_t span : {std::int64_t{5}, std::int64_t{-5}, INT64_MIN})
    Bounded([&] { EXPECT_FALSE(write.TimedLock(CTimeSpan(span))); });
  EXPECT_FALSE(inspect::UpgradePending(lock));
  EXPECT_EQ(inspect::State(lock), 2);
  other.Do([&] { other_read.reset(); });
}

// --- Fault: the read count cannot be stored -------------------------------------------------
// The lock's slot key is deleted behind its back, so storing fails; it is
// made again afterwards (the lowest free key: the same number).

template <class Lock>
class RwStoreFailure : public ::testing::Test {
 protected:
  ~RwStoreFailure() noexcept override = default;
  void BreakSlot() {
    key_ = IMPL::tls_slot_inspector::Key(inspect::Slot(lock));
    ASSERT_EQ(pthread_key_delete(key_), 0);
  }
  void MendSlot() {
    pthread_key_t again;
    ASSERT_EQ(pthread_key_create(&again, nullptr), 0);
    ASSERT_EQ(again, key_);
  }
  static void ExpectStoreFailure(const failure_test::failure& f) {
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(f.message, "CTlsSlot::SetValue - error set TLS Slot");
  }

  Lock lock;
  pthread_key_t key_ = 0;
};
using SlotForms = ::testing::Types<CWriterLock, CSlotSpinLock>;
TYPED_TEST_SUITE(RwStoreFailure, SlotForms, FormNames);

TYPED_TEST(RwStoreFailure, AFirstReaderGivesTheGateBack) {
  this->BreakSlot();
  this->ExpectStoreFailure(Thrown<tlsExp>([&] { Guard<TypeParam> read(this->lock, rw_side::read); }));
  this->MendSlot();
  EXPECT_EQ(inspect::State(this->lock), 0);
  OtherThreadWritesAtOnce(this->lock);
}

TYPED_TEST(RwStoreFailure, AJoiningReaderChangesNothing) {
  Actor other;
  std::optional<Guard<TypeParam>> other_read;
  other.Do([&] { other_read.emplace(this->lock, rw_side::read); });
  this->BreakSlot();
  this->ExpectStoreFailure(Thrown<tlsExp>([&] { Guard<TypeParam> read(this->lock, rw_side::read); }));
  this->MendSlot();
  EXPECT_EQ(inspect::State(this->lock), 1);
  other.Do([&] {
    inspect::Slot(this->lock).SetValue(reinterpret_cast<void*>(1));  // its count, lost with the old key
    other_read.reset();
  });
  EXPECT_EQ(inspect::State(this->lock), 0);
  OtherThreadWritesAtOnce(this->lock);
}

}  // namespace

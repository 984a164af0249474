// CMutex: recursion, the special time-outs, the deadline a timed lock takes
// (seen through the timed-lock hook) on both clocks, and the failure
// messages.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "string/exceptions.h"
#include "thread/clock_probe.h"
#include "thread/lock_test_util.h"
#include "thread/mutex.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using failure_test::Thrown;

// Whether another thread can take the mutex now (it lets it go again).
bool OtherThreadGets(CMutex& mutex) {
  // The question is put from a new thread because the mutex is recursive: TryLock in the thread
  // that already owns it would just go one level deeper and say nothing. The join comes before the
  // return, so a plain bool is enough.
  bool got = false;
  std::thread([&] {
    got = mutex.TryLock();
    if (got) mutex.Unlock();
  }).join();
  return got;
}

// A thread that holds the mutex until released.
class Holder {
 public:
  explicit Holder(CMutex& mutex)
      : thread_([this, &mutex] {
          mutex.Lock();
          // Set only after Lock has returned, so the constructor, which waits for this flag, hands
          // back a Holder that really owns the mutex. Unlocking also stays in this thread, since
          // the mutex refuses an unlock from any other.
          held_ = true;
          while (!release_) std::this_thread::yield();
          mutex.Unlock();
        }) {
    lock_test::WaitUntil([this] { return held_.load(); });
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Release() {
    release_ = true;
    // The joinable check lets Release run twice, as when a test calls it and the destructor
    // follows. After the join the mutex is surely free, which raising the flag alone does not
    // give.
    if (thread_.joinable()) thread_.join();
  }
  // Lets go after `delay`, from the holding thread.
  void ReleaseAfter(std::chrono::milliseconds delay) {
    // The sleep blocks the calling thread, so the tests call this from a helper thread while they
    // wait on the mutex themselves. Nothing is joined here: the mutex is let go a little after the
    // return.
    std::this_thread::sleep_for(delay);
    release_ = true;
  }

 private:
  // Declared before thread_, so that both flags are initialized before the thread starts and reads
  // them.
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

// Seconds are widened to 64 bits before the multiplication. Nanoseconds are cut, not rounded: 1 s
// and 1999 ns give 1000001.
std::int64_t Microseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000; }

std::int64_t MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Microseconds(now);
}

// --- The timed-lock hook -------------------------------------------------------------

struct LockCall {
  clockid_t clock;
  timespec deadline;
};
// Filled by the hook without a lock: in these tests only the test's own thread makes timed locks,
// while a Holder uses plain Lock, which does not come through here.
std::vector<LockCall> lock_calls;
// From 0 up, the value is handed back as the call's result without touching the mutex: 0 means
// success, anything above is an error number.
int lock_answer = -1;  // -1: the real call

int RecordingLock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
  lock_calls.push_back({clock, *deadline});
  if (lock_answer >= 0) return lock_answer;
  // pthread_mutex_timedlock measures its deadline on the realtime clock, so it is the matching
  // call for that case; the other function is told which clock to use.
  return clock == CLOCK_REALTIME ? pthread_mutex_timedlock(mutex, deadline)
                                 : pthread_mutex_clocklock(mutex, clock, deadline);
}

class MutexTimedLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record and the answer are globals, so what one test left in them must go before the next
    // one counts its calls.
    lock_calls.clear();
    lock_answer = -1;
    IMPL::SetMutexTimedLockHook(&RecordingLock);
  }
  void TearDown() override {
    IMPL::SetMutexTimedLockHook(nullptr);
    // Puts back the value saved when the fixture was built, so that a test which forced the
    // realtime path does not push later tests onto it.
    IMPL::MutexClockLockProbe().Exchange(probe_);
  }
  // The realtime fallback, as on a C library without the clock lock.
  void ForceRealtime() { IMPL::MutexClockLockProbe().Exchange(-1); }

 private:
  // Get() runs first and its result is dropped; the comma operator then keeps Value(), read after
  // that call, for TearDown to restore.
  std::intptr_t probe_ = (IMPL::MutexClockLockProbe().Get(), IMPL::MutexClockLockProbe().Value());
};

TEST_F(MutexTimedLock, ZeroIsTryLock) {
  CMutex mutex;
  {
    Holder other(mutex);
    EXPECT_FALSE(mutex.TimedLock(0u));
    EXPECT_FALSE(mutex.TimedLock(TimeSpanZero));
    EXPECT_FALSE(mutex.TimedLock(CTimeSpan(-5)));  // below span zero: as span zero
    EXPECT_FALSE(mutex.TimedLock(CTimeSpan(INT64_MIN)));
  }
  // The holder goes one level deeper each time.
  EXPECT_TRUE(mutex.TimedLock(0u));
  EXPECT_TRUE(mutex.TimedLock(0u));
  EXPECT_TRUE(mutex.TimedLock(TimeSpanZero));
  // Three timed locks succeeded above, so three unlocks are due. The mutex must still be closed to
  // others before each of them, at levels 3, 2 and 1, and open only after the last.
  for (int level = 3; level > 0; --level) {
    EXPECT_FALSE(OtherThreadGets(mutex));
    mutex.Unlock();
  }
  EXPECT_TRUE(OtherThreadGets(mutex));
  EXPECT_TRUE(lock_calls.empty());  // no deadline taken
}

TEST_F(MutexTimedLock, TheLargestIsLock) {
  CMutex mutex;
  // The first pass uses the millisecond form with the largest 32-bit value, the second the
  // infinite span. Either must outlast the 20 ms hold and return true.
  for (const bool span : {false, true}) {
    Holder other(mutex);
    std::thread release([&] { other.ReleaseAfter(std::chrono::milliseconds(20)); });
    EXPECT_TRUE(span ? mutex.TimedLock(TimeSpanInfinite) : mutex.TimedLock(4294967295u));
    // The helper thread uses the Holder, so it is joined before the Holder is released and goes
    // out of scope.
    release.join();
    other.Release();
    EXPECT_FALSE(OtherThreadGets(mutex));
    mutex.Unlock();
  }
  EXPECT_TRUE(lock_calls.empty());
}

TEST_F(MutexTimedLock, MonotonicDeadlineAfterTheTimeOut) {
  ASSERT_NE(IMPL::MutexClockLockProbe().Get(), nullptr) << "this C library has pthread_mutex_clocklock";
  CMutex mutex;
  Holder other(mutex);
  const std::int64_t before = MonotonicNow();
  EXPECT_FALSE(mutex.TimedLock(20u));
  const std::int64_t after = MonotonicNow();
  // An assertion that stops the test, because the next lines index the first entry.
  ASSERT_EQ(lock_calls.size(), 1u);
  EXPECT_EQ(lock_calls[0].clock, CLOCK_MONOTONIC);
  EXPECT_GE(Microseconds(lock_calls[0].deadline), before + 20000);
  // The wait ended by running out, so the clock had reached the deadline before it was read again.
  // With the check above, this pins the deadline between before + 20000 microseconds and after.
  EXPECT_LE(Microseconds(lock_calls[0].deadline), after);
  EXPECT_GE(after - before, 20000);
}

TEST_F(MutexTimedLock, RealtimeFallback) {
  ForceRealtime();
  CMutex mutex;
  {
    Holder other(mutex);
    const std::int64_t before = GetSysTime();
    // The span counts microseconds, so 20000 is the same 20 ms that the monotonic test passes as
    // 20u.
    EXPECT_FALSE(mutex.TimedLock(CTimeSpan(20000)));
    const std::int64_t after = GetSysTime();
    ASSERT_EQ(lock_calls.size(), 1u);
    EXPECT_EQ(lock_calls[0].clock, CLOCK_REALTIME);
    EXPECT_GE(Microseconds(lock_calls[0].deadline), before + 20000);
    EXPECT_LE(Microseconds(lock_calls[0].deadline), after);
    // A release during the wait lets it in.
    std::thread release([&] { other.ReleaseAfter(std::chrono::milliseconds(10)); });
    // The limit of 5 s is far beyond the 10 ms after which the holder lets go, so true here means
    // the lock was obtained during the wait.
    EXPECT_TRUE(mutex.TimedLock(5000u));
    release.join();
  }
  EXPECT_EQ(lock_calls.size(), 2u);
  // The second timed lock left this thread as owner; destroying the mutex while held would throw.
  mutex.Unlock();
}

TEST_F(MutexTimedLock, OverflowingDeadlines) {
  lock_answer = 0;  // the hook answers: nothing waits for ever
  CMutex mutex;
  // One below the largest 64-bit value still counts as a time-out with a deadline, and adding it
  // to the present time would overflow. The answer of 0 leaves the real mutex untaken, so no
  // unlock follows.
  EXPECT_TRUE(mutex.TimedLock(CTimeSpan(INT64_MAX - 1)));
  ForceRealtime();
  EXPECT_TRUE(mutex.TimedLock(CTimeSpan(INT64_MAX - 1)));
  ASSERT_EQ(lock_calls.size(), 2u);
  EXPECT_EQ(lock_calls[0].clock, CLOCK_MONOTONIC);
  EXPECT_EQ(lock_calls[1].clock, CLOCK_REALTIME);
  for (const LockCall& call : lock_calls) {
    // The deadline stops at the largest 64-bit count of microseconds, 9223372036854775807: that is
    // 9223372036854 whole seconds and 775807 microseconds, or 775807000 ns.
    EXPECT_EQ(call.deadline.tv_sec, 9223372036854);
    EXPECT_EQ(call.deadline.tv_nsec, 775807000);
  }
}

TEST_F(MutexTimedLock, OtherErrorsThrowWithTheTimedLockHead) {
  CMutex mutex;
  // One error has a description of its own and the other falls to the general text. EINTR also
  // shows that an interrupted call is reported and not tried again.
  for (const int error : {EDEADLK, EINTR}) {
    lock_answer = error;
    const auto f = Thrown<mutexExp>([&] { mutex.TimedLock(10u); });
    EXPECT_EQ(f.code, 4);
    const std::string desc =
        error == EDEADLK ? "deadlock detected" : "unexpect system error: " + std::string(strerror(error));
    EXPECT_EQ(f.message, "CMutex/TimedLock - failed lock mutex\n  error code = " + std::to_string(error) +
                             "\n  error desc = " + desc);
  }
  EXPECT_EQ(lock_calls.size(), 2u);  // one call each: no retry
}

// --- Ownership ------------------------------------------------------------------------------

TEST(MutexOwnership, EachLockNeedsItsUnlock) {
  CMutex mutex;
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_FALSE(OtherThreadGets(mutex));
  mutex.Unlock();
  EXPECT_FALSE(OtherThreadGets(mutex));
  mutex.Unlock();
  EXPECT_TRUE(OtherThreadGets(mutex));
}

TEST(MutexOwnership, LockNowGivesDepthOne) {
  CMutex mutex(true);
  EXPECT_FALSE(OtherThreadGets(mutex));
  mutex.Unlock();
  EXPECT_TRUE(OtherThreadGets(mutex));
}

TEST(MutexOwnership, UnlockByAnotherThreadThrows) {
  CMutex mutex(true);
  failure_test::failure f;
  // The exception is caught inside the thread that causes it, since one leaving a thread's
  // function would end the program. The join makes f readable afterwards.
  std::thread([&] { f = Thrown<mutexExp>([&] { mutex.Unlock(); }); }).join();
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message,
            "CMutex::Unlock - failed unlock mutex\n  error code = 1\n  error desc = the current thread does not own "
            "the mutex");
  // The refused unlock changed nothing: this thread still owns the mutex and must free it before
  // the destructor runs.
  mutex.Unlock();
}

TEST(MutexOwnership, DestroyingAHeldMutexThrowsUnlessUnwinding) {
  // The memory goes even though the destructor throws.
  CMutex* mutex = new CMutex(true);
  const auto f = Thrown<mutexExp>([&] { delete mutex; });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message,
            "CMutex::~CMutex - failed close mutex\n  error code = " + std::to_string(EBUSY) +
                "\n  error desc = attempt to destroy a locked mutex");

  // While another exception propagates, the failure is dropped.
  try {
    // Destroyed while the runtime_error unwinds the block. A second exception leaving the
    // destructor at that moment would call std::terminate, so reaching the handler is itself part
    // of the check.
    CMutex held(true);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

TEST(MutexOwnership, GuardReleasesOnEveryWayOut) {
  CMutex mutex;
  {
    CMutexGuard<> guard(mutex);
    EXPECT_FALSE(OtherThreadGets(mutex));
  }
  EXPECT_TRUE(OtherThreadGets(mutex));
  try {
    CMutexGuard<> guard(mutex);
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(OtherThreadGets(mutex));
  {
    CMutexGuard<> guard(mutex);
    // The guard must remember this early unlock, because its destructor still runs at the end of
    // the block, when the mutex is no longer held.
    guard.Unlock();
    EXPECT_TRUE(OtherThreadGets(mutex));
  }  // releases nothing more
  EXPECT_TRUE(OtherThreadGets(mutex));
}

// --- Messages ---------------------------------------------------------------------------------
// The construction failures cannot be provoked; their texts, including the
// fixed descriptions, come from the one thrower.

// A mutex that cannot be made recursive is refused, its attribute
// destroyed: it would deadlock its owner's second lock.
TEST(MutexMessages, ARefusedTypeFailsTheConstruction) {
  // Without the preloaded fault library the failure cannot be produced, and the test ends here
  // with nothing checked.
  if (!fault_walk::Preloaded()) return;
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("pthread_mutexattr_settype@1:EINVAL",
                                  [&] { f = Thrown<mutexExp>([] { CMutex mutex; }); }));
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message,
            "CMutex::CMutex - failed create mutex (set type)\n  error code = 22\n  error desc = attr's type value is "
            "invalid");
}

TEST(MutexMessages, Table) {
  using IMPL::mutex_failure;
  // Built at run time because the wording of strerror belongs to the C library. The error numbers
  // written out in the rows are those of Linux.
  const std::string other = "unexpect system error: " + std::string(strerror(ENOTSUP));
  const std::string again = "unexpect system error: " + std::string(strerror(EAGAIN));
  struct Row {
    mutex_failure failure;
    const char* operation;
    int error;
    int code;
    std::string message;
  } rows[] = {
      {mutex_failure::attr_init, "CMutex::CMutex", ENOMEM, 1,
       "CMutex::CMutex - failed create mutex attribute\n  error code = 12\n  error desc = insufficient memory exists "
       "to initialize the attrs"},
      {mutex_failure::attr_init, "CMutex::CMutex", EINVAL, 1,
       "CMutex::CMutex - failed create mutex attribute\n  error code = 22\n  error desc = insufficient memory exists "
       "to initialize the attrs"},
      {mutex_failure::set_type, "CMutex::CMutex", EINVAL, 1,
       "CMutex::CMutex - failed create mutex (set type)\n  error code = 22\n  error desc = attr's type value is "
       "invalid"},
      {mutex_failure::set_shared, "CProcMutex/CreateNamedMutex", ENOTSUP, 1,
       "CProcMutex/CreateNamedMutex - failed create mutex (set shared)\n  error code = 95\n  error desc = the "
       "process-shared attribute is invalid"},
      {mutex_failure::init, "CProcMutex/CreateNamedMutex", EAGAIN, 1,
       "CProcMutex/CreateNamedMutex - failed create mutex\n  error code = 11\n  error desc = " + again},
      {mutex_failure::init, "CMutex::CMutex", EBUSY, 1,
       "CMutex::CMutex - failed create mutex\n  error code = 16\n  error desc = attempt to reinitialize the mutex"},
      {mutex_failure::init, "CMutex::CMutex", EINVAL, 1,
       "CMutex::CMutex - failed create mutex\n  error code = 22\n  error desc = invalid attr object"},
      {mutex_failure::init, "CMutex::CMutex", ENOTSUP, 1,
       "CMutex::CMutex - failed create mutex\n  error code = 95\n  error desc = " + other},
      {mutex_failure::attr_destroy, "CMutex::CMutex", ENOTSUP, 1,
       "CMutex::CMutex - failed release mutex attribute\n  error code = 95\n  error desc = the value specified by "
       "attr is invalid"},
      {mutex_failure::destroy, "CMutex::~CMutex", EINVAL, 3,
       "CMutex::~CMutex - failed close mutex\n  error code = 22\n  error desc = the value specified by mutex is "
       "invalid"},
      {mutex_failure::lock, "CMutex::Lock", EINVAL, 4,
       "CMutex::Lock - failed lock mutex\n  error code = 22\n  error desc = mutex object does not correctly "
       "initialized"},
      {mutex_failure::lock, "CMutex::TryLock", EAGAIN, 4,
       "CMutex::TryLock - failed lock mutex\n  error code = 11\n  error desc = maximum number of recursive locks "
       "has been exceeded"},
      {mutex_failure::unlock, "CMutex::Unlock", EAGAIN, 5,
       "CMutex::Unlock - failed unlock mutex\n  error code = 11\n  error desc = maximum number of recursive locks "
       "has been exceeded"},
      {mutex_failure::unlock, "CMutex::Unlock", EINVAL, 5,
       "CMutex::Unlock - failed unlock mutex\n  error code = 22\n  error desc = mutex object does not correctly "
       "initialized"},
  };
  // The same error number can read differently by failure kind: EAGAIN gets the general text when
  // creating, but the recursion limit text when locking or unlocking. The code follows the kind
  // alone: 1 for creation, 3 for destruction, 4 for locking, 5 for unlocking.
  for (const Row& row : rows) {
    const auto f = Thrown<mutexExp>([&] { IMPL::ThrowMutexFailure(row.failure, row.operation, row.error); });
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(f.message, row.message);
  }
}

}  // namespace

// CSem: counts, the special time-outs, the deadline a timed wait computes
// (seen through the timed-wait hook), the realtime fallback, waits under a
// hail of signals, and the failure messages.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "string/exceptions.h"
#include "thread/clock_probe.h"
#include "thread/lock_test_util.h"
#include "thread/semaphore.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace {

using namespace Velk;
using failure_test::Thrown;

// --- The timed-wait hook ----------------------------------------------------------------

struct WaitCall {
  // The deadline is copied by value, since the pointer handed to the hook need not outlive the
  // call. It is an absolute time on the recorded clock, not a length.
  clockid_t clock;
  timespec deadline;
};
// Not guarded by a lock. The hook appends on the waiting thread, so a test reads it only when the
// wait ran on its own thread or after joining the waiter.
std::vector<WaitCall> wait_calls;
std::atomic<int> wait_call_count{0};  // read by other threads while the hook runs
// Errors to answer with, in order; then the real call runs.
std::vector<int> wait_script;

// Stands in for the timed system call. The call is recorded first, then either answered from the
// script or passed on to a real wait on the same clock and deadline.
int RecordingWait(sem_t* sem, clockid_t clock, const timespec* deadline) {
  wait_calls.push_back({clock, *deadline});
  ++wait_call_count;
  // The size already includes this call, so with a script of three errors calls 1, 2 and 3 take
  // entries 0, 1 and 2, and a fourth call would really wait.
  if (wait_calls.size() <= wait_script.size()) {
    // Time passes, so that a deadline taken afresh would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Set after the sleep, which may itself change errno.
    errno = wait_script[wait_calls.size() - 1];
    return -1;
  }
  // sem_timedwait measures against CLOCK_REALTIME, so the fallback path is exercised without
  // sem_clockwait.
  return clock == CLOCK_REALTIME ? sem_timedwait(sem, deadline) : sem_clockwait(sem, clock, deadline);
}

class TimedWaits : public ::testing::Test {
 protected:
  // wait_call_count is not reset here; the test that polls it sets it to zero itself.
  void SetUp() override {
    wait_calls.clear();
    wait_script.clear();
    IMPL::SetSemTimedWaitHook(&RecordingWait);
  }
  void TearDown() override {
    IMPL::SetSemTimedWaitHook(nullptr);
    // Puts back the looked-up value, so that a forced fallback does not carry over into later
    // tests.
    IMPL::SemClockWaitProbe().Exchange(probe_);
  }
  // The realtime fallback, as on a C library without sem_clockwait.
  void ForceRealtime() { IMPL::SemClockWaitProbe().Exchange(-1); }

 private:
  // Looked up by now: the test program has made timed waits already.
  std::intptr_t probe_ = (IMPL::SemClockWaitProbe().Get(), IMPL::SemClockWaitProbe().Value());
};

// Rounds down to whole microseconds. The bounds in the tests still hold, because the time-outs
// they add are whole microseconds: a start of 1.0000029 s gives 1000002, and 20 ms later gives
// 1020002.
std::int64_t Microseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000; }

std::int64_t MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Microseconds(now);
}

TEST_F(TimedWaits, ZeroIsTryPAndTheLargestIsP) {
  CSem sem(0, 1);
  // An unsigned argument counts milliseconds and a CTimeSpan counts microseconds, so 20u and
  // CTimeSpan(20000) ask for the same wait.
  EXPECT_FALSE(sem.TimedWait(0u));
  EXPECT_FALSE(sem.TimedWait(TimeSpanZero));
  EXPECT_FALSE(sem.TimedWait(CTimeSpan(-5)));  // below span zero: as span zero
  EXPECT_FALSE(sem.TimedWait(CTimeSpan(INT64_MIN)));
  sem.V(1);
  EXPECT_TRUE(sem.TimedWait(0u));
  // The largest unsigned value and the infinite span must both block until the post. Each round
  // consumes the one count it posts, so the second starts from zero again.
  for (const bool span : {false, true}) {
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      EXPECT_TRUE(span ? sem.TimedWait(TimeSpanInfinite) : sem.TimedWait(4294967295u));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    sem.V(1);
    waiter.join();
  }
  EXPECT_TRUE(wait_calls.empty());  // none of them took a deadline
}

TEST_F(TimedWaits, MonotonicDeadlineAfterTheTimeOut) {
  ASSERT_NE(IMPL::SemClockWaitProbe().Get(), nullptr) << "this C library has sem_clockwait";
  CSem sem(0, 1);
  // The two readings bracket the wait. The deadline is taken after the first, so it is at least
  // 20000 above it; the wait fails only once the deadline has passed, so the second reading is not
  // below it.
  const std::int64_t before = MonotonicNow();
  EXPECT_FALSE(sem.TimedWait(20u));
  const std::int64_t after = MonotonicNow();
  ASSERT_EQ(wait_calls.size(), 1u);
  EXPECT_EQ(wait_calls[0].clock, CLOCK_MONOTONIC);
  EXPECT_GE(Microseconds(wait_calls[0].deadline), before + 20000);
  EXPECT_LE(Microseconds(wait_calls[0].deadline), after);
  EXPECT_GE(after - before, 20000);
}

TEST_F(TimedWaits, RealtimeFallback) {
  ForceRealtime();
  CSem sem(0, 1);
  // Read from the system clock, to be comparable with a CLOCK_REALTIME deadline. Setting that
  // clock back or forward during the test would upset the bounds.
  const std::int64_t before = GetSysTime();
  EXPECT_FALSE(sem.TimedWait(CTimeSpan(20000)));
  const std::int64_t after = GetSysTime();
  ASSERT_EQ(wait_calls.size(), 1u);
  EXPECT_EQ(wait_calls[0].clock, CLOCK_REALTIME);
  EXPECT_GE(Microseconds(wait_calls[0].deadline), before + 20000);
  EXPECT_LE(Microseconds(wait_calls[0].deadline), after);
  // A post during the wait ends it.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sem.V(1);
  });
  // The time-out of 5 s is far beyond the 10 ms delay of the post, so a true result comes from the
  // post and not from a late expiry.
  EXPECT_TRUE(sem.TimedWait(5000u));
  poster.join();
  EXPECT_EQ(wait_calls.size(), 2u);
}

TEST_F(TimedWaits, OverflowingDeadlinesWaitWithoutLimit) {
  // The monotonic round has to come first: ForceRealtime stays in effect until TearDown.
  for (const bool realtime : {false, true}) {
    if (realtime) ForceRealtime();
    wait_calls.clear();
    wait_call_count = 0;
    CSem sem(0, 1);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      // Adding the current time to this span would exceed the 64-bit range. The hook is still
      // called, so the span is handled as a timed wait with a capped deadline, not as the infinite
      // span.
      EXPECT_TRUE(sem.TimedWait(CTimeSpan(INT64_MAX - 1)));
      done = true;
    });
    // Polls the atomic count rather than the vector, which the waiter may be changing at that
    // moment. The vector is read only after the join.
    lock_test::WaitUntil([] { return wait_call_count > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    sem.V(1);
    waiter.join();
    ASSERT_EQ(wait_calls.size(), 1u);
    // The cap is INT64_MAX microseconds: 9223372036854775807 splits into 9223372036854 s and
    // 775807 us, which is 775807000 ns.
    EXPECT_EQ(wait_calls[0].deadline.tv_sec, 9223372036854);
    EXPECT_EQ(wait_calls[0].deadline.tv_nsec, 775807000);
  }
}

TEST_F(TimedWaits, SignalsKeepTheFirstDeadline) {
  for (const bool realtime : {false, true}) {
    if (realtime) ForceRealtime();
    wait_calls.clear();
    // Two interruptions must be retried and the third answer ends the wait. The script covers all
    // three calls, so no real wait runs and the false result comes from ETIMEDOUT.
    wait_script = {EINTR, EINTR, ETIMEDOUT};
    CSem sem(0, 1);
    EXPECT_FALSE(sem.TimedWait(30u));
    ASSERT_EQ(wait_calls.size(), 3u);
    for (const WaitCall& call : wait_calls) {
      // The hook sleeps 2 ms before each answer, so a deadline computed again on a retry would be
      // at least 2000000 ns later and fail the comparison.
      EXPECT_EQ(call.deadline.tv_sec, wait_calls[0].deadline.tv_sec);
      EXPECT_EQ(call.deadline.tv_nsec, wait_calls[0].deadline.tv_nsec);
    }
  }
}

TEST_F(TimedWaits, OtherErrorsThrowWithTheTimedWaitHead) {
  // EINVAL is neither an interruption nor an expiry, so it must surface as an exception instead of
  // a retry or a false result.
  wait_script = {EINVAL};
  CSem sem(0, 1);
  const auto f = Thrown<semExp>([&] { sem.TimedWait(10u); });
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.message, "CSem/TimedWait - failed P a semaphore\n  error code = " + std::to_string(EINVAL) +
                           "\n  error desc = invalid semaphore obj or invalid timeout argument");
}

// --- Real waits ---------------------------------------------------------------------------

std::atomic<int> signals_taken{0};
// Runs on the waiting thread, as pthread_kill directs the signal there. It does no more than an
// atomic increment, which suits a signal handler.
void TakeSignal(int) { ++signals_taken; }

// Signals interrupt a timed wait again and again: it still ends about when
// it was due, not a full time-out after the last signal.
TEST(SemWaits, TimedWaitEndsOnTimeUnderSignals) {
  struct sigaction action {};
  action.sa_handler = &TakeSignal;  // no SA_RESTART: each signal interrupts the wait
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  // The handler must be in place before the first signal is sent, since the default action of
  // SIGUSR1 ends the process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  CSem sem(0, 1);
  std::atomic<bool> done{false};
  // A plain integer is enough: the waiter writes it and the test reads it after the join.
  std::int64_t waited = 0;
  std::thread waiter([&] {
    const std::int64_t start = MonotonicNow();
    EXPECT_FALSE(sem.TimedWait(100u));
    waited = MonotonicNow() - start;
    done = true;
  });
  // The thread id stays valid until the join, even if the waiter finishes between the check of
  // done and the next signal.
  const pthread_t target = waiter.native_handle();
  // Bounds the loop for the failing case. If every signal restarted the full 100 ms, signals 3 ms
  // apart would keep the wait alive; they stop after 600 ms, the wait then ends near 700 ms, and
  // the upper limit of 450000 us reports it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  waiter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(signals_taken, 0);
  EXPECT_GE(waited, 100000);
  EXPECT_LT(waited, 450000);
}

// Signals interrupt a wait without limit again and again: it goes on until
// a post ends it, in P and in the unlimited timed forms.
TEST(SemWaits, SignalsDoNotEndAnUnlimitedWait) {
  struct sigaction action {};
  action.sa_handler = &TakeSignal;  // no SA_RESTART: each signal interrupts the wait
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const std::function<bool(CSem&)> waits[] = {[](CSem& sem) { return sem.P(); },
                                               [](CSem& sem) { return sem.TimedWait(4294967295u); },
                                               [](CSem& sem) { return sem.TimedWait(TimeSpanInfinite); }};
  for (const auto& wait : waits) {
    CSem sem(0, 1);
    std::atomic<bool> done{false}, result{false};
    std::thread waiter([&] {
      result = wait(sem);
      done = true;
    });
    // The counter is never reset, so progress is measured against its value at the start of this
    // round.
    const int before = signals_taken;
    for (int i = 0; i < 20 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    // Gives the last signal time to take effect before done is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A non-fatal check, so that the post and the join below still run; returning with the thread
    // unjoined would terminate the program.
    EXPECT_FALSE(done) << "a signal ended the wait";
    sem.V(1);
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_GT(signals_taken, before);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SemWaits, CountsAndPosts) {
  CSem sem(0, 1);
  sem.V(0);
  EXPECT_FALSE(sem.TryP());
  sem.V(2);  // above the maximum, which is not enforced
  EXPECT_TRUE(sem.TryP());
  EXPECT_TRUE(sem.TryP());
  EXPECT_FALSE(sem.TryP());
  // The starting count may exceed the maximum as well: three calls to P succeed without blocking,
  // and the count is then used up.
  CSem started(3, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(started.P());
  EXPECT_FALSE(started.TryP());
  // A post from another thread ends a wait.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sem.V(1);
  });
  EXPECT_TRUE(sem.TimedWait(CTimeSpan(5000000)));
  poster.join();
}

// --- Failures ---------------------------------------------------------------------------------

std::string Message(int code_line, const char* head, const std::string& desc) {
  // The number in the text is the errno value, not the code carried by the exception, which the
  // tests check separately.
  return std::string(head) + "\n  error code = " + std::to_string(code_line) + "\n  error desc = " + desc;
}

TEST(SemFailures, CreationAndPostFail) {
  // sem_init refuses a count above SEM_VALUE_MAX; sem_post one beyond it.
  auto f = Thrown<semExp>([] { CSem sem(-1, 1); });
  // As the unsigned count sem_init takes, -1 becomes the largest unsigned value, hence EINVAL.
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, Message(EINVAL, "CSem::__Init - failed create semaphore", "the init value exceeds max limited"));
  // INT_MAX is the highest count a semaphore can hold here, so a single further post overflows.
  CSem full(INT_MAX, 1);
  f = Thrown<semExp>([&] { full.V(1); });
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.message,
            Message(EOVERFLOW, "CSem::V - failed V a semaphore", "current object is not a valid semaphore"));
}

// A creation the system refuses, through the fault seam: the cause in the
// message, and nothing made (a semaphore made on the heap is freed again:
// the sanitizer's leak check). The next creation works.
TEST(SemFailures, ARefusedCreationReportsItsCause) {
  // Without the preloaded fault library the test passes without checking anything.
  if (!fault_walk::Preloaded()) return;
  const struct {
    const char* plan;
    int error;
    std::string desc;
  } rows[] = {
      {"sem_init@1:ENOSPC", ENOSPC, "the max semaphores limit has been reached"},
      {"sem_init@1:EPERM", EPERM, "permission denied"},
      {"sem_init@1:EINVAL", EINVAL, "the init value exceeds max limited"},
      {"sem_init@1:ENOSYS", ENOSYS, std::string("unexpect system error: ") + std::strerror(ENOSYS)},
  };
  for (const auto& row : rows) {
    failure_test::failure f;
    // The constructor throws, so the delete is not reached and the new expression itself releases
    // the storage.
    EXPECT_TRUE(fault_walk::Planned(row.plan, [&] { f = Thrown<semExp>([] { delete new CSem(0, 1); }); })) << row.plan;
    EXPECT_EQ(f.code, 1) << row.plan;
    EXPECT_EQ(f.message, Message(row.error, "CSem::__Init - failed create semaphore", row.desc)) << row.plan;
  }
  CSem sem(1, 1);
  EXPECT_TRUE(sem.TryP());
}

int posts_left = 0;
int FailingLaterPost(sem_t* sem) {
  // With posts_left at 2, the first two calls see 2 and 1 and really post; the third sees 0 and
  // fails.
  if (posts_left-- > 0) return sem_post(sem);
  errno = EINVAL;
  return -1;
}

TEST(SemFailures, PostsBeforeAFailureStayMade) {
  CSem sem(0, 1);
  posts_left = 2;
  IMPL::SetSemPostHook(&FailingLaterPost);
  // V posts one at a time and stops at the first failure, without taking back earlier posts: of
  // the five asked for, two remain to be taken below.
  EXPECT_THROW(sem.V(5), semExp);
  IMPL::SetSemPostHook(nullptr);
  EXPECT_TRUE(sem.TryP());
  EXPECT_TRUE(sem.TryP());
  EXPECT_FALSE(sem.TryP());
}

TEST(SemFailures, MessageTable) {
  const std::string unexpected = std::string("unexpect system error: ") + std::strerror(EIO);
  struct Row {
    IMPL::sem_failure failure;
    int error;
    int code;
    const char* head;
    std::string desc;
  };
  // Calls the throwing function directly, which reaches errors that are hard to provoke. Waits,
  // timed waits and posts share code 4 and differ in the head. An unlisted error such as EIO gets
  // the system's text, except for a post, which keeps its fixed description.
  const Row rows[] = {
      {IMPL::sem_failure::init, ENOSPC, 1, "CSem::__Init - failed create semaphore",
       "the max semaphores limit has been reached"},
      {IMPL::sem_failure::init, EPERM, 1, "CSem::__Init - failed create semaphore", "permission denied"},
      {IMPL::sem_failure::init, EIO, 1, "CSem::__Init - failed create semaphore", unexpected},
      {IMPL::sem_failure::destroy, EBUSY, 3, "CSem::~CSem - failed destroy semaphore",
       "there are currently processes blocked on the semaphore"},
      {IMPL::sem_failure::destroy, EINVAL, 3, "CSem::~CSem - failed destroy semaphore",
       "current object is not a valid semaphore"},
      {IMPL::sem_failure::destroy, EIO, 3, "CSem::~CSem - failed destroy semaphore", unexpected},
      {IMPL::sem_failure::wait, EINVAL, 4, "CSem::P - failed P a semaphore", "current object is not a valid semaphore"},
      {IMPL::sem_failure::wait, EDEADLK, 4, "CSem::P - failed P a semaphore", "deadlock detected"},
      {IMPL::sem_failure::wait, EIO, 4, "CSem::P - failed P a semaphore", unexpected},
      {IMPL::sem_failure::timed_wait, EDEADLK, 4, "CSem/TimedWait - failed P a semaphore", "deadlock detected"},
      {IMPL::sem_failure::timed_wait, EIO, 4, "CSem/TimedWait - failed P a semaphore", unexpected},
      {IMPL::sem_failure::post, EIO, 4, "CSem::V - failed V a semaphore", "current object is not a valid semaphore"},
  };
  for (const Row& row : rows) {
    const auto f = Thrown<semExp>([&] { IMPL::ThrowSemFailure(row.failure, row.error); });
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(f.message, Message(row.error, row.head, row.desc));
  }
}

int failing_destroy(sem_t*) {
  errno = EBUSY;
  return -1;
}

TEST(SemFailures, DestructorRaisesUnlessUnwinding) {
  // Stays set for both halves, as each needs the destruction of a semaphore to fail.
  IMPL::SetSemDestroyHook(&failing_destroy);
  CSem* sem = new CSem(0, 1);
  const auto f = Thrown<semExp>([&] { delete sem; });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, Message(EBUSY, "CSem::~CSem - failed destroy semaphore",
                               "there are currently processes blocked on the semaphore"));
  // Here the semaphore is destroyed while the first exception is unwinding. A second one leaving
  // the destructor would call std::terminate, so catching the runtime_error shows that the failure
  // was kept quiet.
  EXPECT_THROW(
      {
        CSem scoped(0, 1);
        throw std::runtime_error("first");
      },
      std::runtime_error);
  IMPL::SetSemDestroyHook(nullptr);
}

}  // namespace

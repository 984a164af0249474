// Sleeps of the calling thread: the requests they make (seen through the
// nanosleep hook), how they go on after a signal, and real sleeps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "time/sleep.h"
#include "time/time_module.h"

namespace {

using namespace Velk;

// One recorded request. It is copied because the sleeping code may let nanosleep overwrite the
// original with the remainder.
struct Call {
  timespec request;
  bool same_remainder;  // the request is also the remainder
  bool has_remainder;
};

// What the fake nanosleep saw and will answer: a scripted errno per call
// (0 succeeds); an interrupted call leaves half of the request.
std::vector<Call> calls;
std::vector<int> script;

// Stands in for nanosleep and returns at once. Call n answers with script[n - 1], and calls beyond
// the script succeed. The two fields are halved separately, so an interrupted 1.5 s leaves 0 s and
// 250000000 ns, not 0.75 s.
int FakeNanosleep(const timespec* request, timespec* remainder) {
  calls.push_back({*request, remainder == request, remainder != nullptr});
  const int error = calls.size() <= script.size() ? script[calls.size() - 1] : 0;
  if (error == 0) return 0;
  if (error == EINTR && remainder) *remainder = {request->tv_sec / 2, request->tv_nsec / 2};
  errno = error;
  return -1;
}

class SleepRequests : public ::testing::Test {
 protected:
  // The records are globals shared by the tests, so they are emptied before the fake is installed.
  void SetUp() override {
    calls.clear();
    script.clear();
    previous_ = IMPL::SetNanosleepHook(&FakeNanosleep);
  }
  void TearDown() override { IMPL::SetNanosleepHook(previous_); }

  static void ExpectCall(std::size_t i, time_t seconds, long nanoseconds) {
    // Stops this helper before it indexes past the recorded calls.
    ASSERT_LT(i, calls.size());
    EXPECT_EQ(calls[i].request.tv_sec, seconds) << "call " << i;
    EXPECT_EQ(calls[i].request.tv_nsec, nanoseconds) << "call " << i;
  }

 private:
  IMPL::nanosleep_call previous_ = nullptr;
};

// An unsigned argument is milliseconds and a CTimeSpan microseconds: 1500u asks for 1.5 s,
// CTimeSpan(2500) for 2.5 ms. The infinite span is passed on as the largest int64 number of
// microseconds.
TEST_F(SleepRequests, MillisecondsAndSpans) {
  EXPECT_TRUE(ThreadSleep(1500u));
  EXPECT_TRUE(ThreadSleep(0u));
  EXPECT_TRUE(ThreadSleep(CTimeSpan(2500)));
  EXPECT_TRUE(ThreadSleep(TimeSpanZero));
  EXPECT_TRUE(ThreadSleep(TimeSpanInfinite));  // the constants are spans, never milliseconds
  ASSERT_EQ(calls.size(), 5u);
  ExpectCall(0, 1, 500000000);
  ExpectCall(1, 0, 0);
  ExpectCall(2, 0, 2500000);
  ExpectCall(3, 0, 0);
  ExpectCall(4, 9223372036854, 775807000);
  // Request and remainder are one struct, so after a signal the same call can simply be repeated.
  for (const Call& call : calls) EXPECT_TRUE(call.same_remainder);
}

TEST_F(SleepRequests, SignalsContinueWithTheRemainderOtherErrorsFail) {
  script = {EINTR, EINTR, 0};
  EXPECT_TRUE(ThreadSleep(1500u));
  ASSERT_EQ(calls.size(), 3u);
  ExpectCall(0, 1, 500000000);
  ExpectCall(1, 0, 250000000);
  ExpectCall(2, 0, 125000000);

  calls.clear();
  script = {EINTR, EINVAL};
  // A negative span is passed on unchanged. The signal leads to a second request, but EINVAL ends
  // the sleep with false.
  EXPECT_FALSE(ThreadSleep(CTimeSpan(-1500000)));
  ASSERT_EQ(calls.size(), 2u);
  ExpectCall(0, -1, -500000000);
}

TEST_F(SleepRequests, PreciseSleepsHalfInWholeMillisecondsThenSpins) {
  // The span's whole milliseconds are halved: 1999 us has one, so it sleeps 500000 ns, and 999 us
  // has none, so it only spins.
  const struct {
    std::int64_t span;
    bool sleeps;
    long nanoseconds;
  } cases[] = {{10000, true, 5000000}, {1999, true, 500000}, {999, false, 0}, {0, false, 0}, {-5, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    calls.clear();
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_TRUE(ThreadSleepPrecise(c.span));
    clock_gettime(CLOCK_MONOTONIC, &end);
    ASSERT_EQ(calls.size(), c.sleeps ? 1u : 0u);
    if (c.sleeps) ExpectCall(0, 0, c.nanoseconds);
    // The fake does not sleep: the spin alone makes up the whole span.
    const std::int64_t passed = (end.tv_sec - start.tv_sec) * std::int64_t{1000000000} + end.tv_nsec - start.tv_nsec;
    EXPECT_GE(passed, c.span * 1000);
  }
  // A failed sleep only ends the sleeping part.
  calls.clear();
  script = {EINVAL};
  EXPECT_TRUE(ThreadSleepPrecise(2000));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SleepRequests, PauseIsOneMillisecondWithoutRemainder) {
  // Even an interrupted pause reports success, and with no remainder to go on from it makes no
  // second call.
  script = {EINTR};
  EXPECT_TRUE(ThreadPause());
  ASSERT_EQ(calls.size(), 1u);
  ExpectCall(0, 0, 1000000);
  EXPECT_FALSE(calls[0].has_remainder);
}

std::int64_t MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Both readings round down to whole microseconds, so a wait of a whole number of them cannot
  // appear shorter than it was.
  return now.tv_sec * std::int64_t{1000000} + now.tv_nsec / 1000;
}

// No hook is set here, so the requests reach the real nanosleep, which refuses the negative span.
TEST(ThreadSleep, RealSleepsLastAtLeastTheirTime) {
  EXPECT_TRUE(ThreadSleep(0u));
  EXPECT_TRUE(ThreadSleep(TimeSpanZero));
  EXPECT_FALSE(ThreadSleep(CTimeSpan(-1)));
  EXPECT_TRUE(ThreadPause());
  const struct {
    bool precise;
    std::int64_t span;
  } cases[] = {{false, 20000}, {true, 3000}, {true, 700}};
  for (const auto& c : cases) {
    const std::int64_t start = MonotonicUs();
    EXPECT_TRUE(c.precise ? ThreadSleepPrecise(c.span) : ThreadSleep(static_cast<unsigned>(c.span / 1000)));
    EXPECT_GE(MonotonicUs() - start, c.span) << c.span;
  }
}

// A sleeping thread hit by signals sleeps its whole time and succeeds.
std::atomic<int> interruptions{0};

// Does the real sleep and counts its interruptions, leaving result and errno for the caller.
int CountingNanosleep(const timespec* request, timespec* remainder) {
  const int result = ::nanosleep(request, remainder);
  if (result != 0 && errno == EINTR) ++interruptions;
  return result;
}

// An empty handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the sleep.
void Ignore(int) {}

TEST(ThreadSleep, SignalsDoNotCutItShort) {
  struct sigaction action = {}, saved;
  action.sa_handler = &Ignore;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  const IMPL::nanosleep_call previous = IMPL::SetNanosleepHook(&CountingNanosleep);
  interruptions = 0;

  const pthread_t sleeper = GetCurrentThreadId();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_FALSE(pthread_equal(GetCurrentThreadId(), sleeper));
    // A signal sent before the sleep begins is not counted, so it is repeated every millisecond
    // until one interrupts; `done` ends the loop if none does.
    while (!done && interruptions == 0) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::int64_t start = MonotonicUs();
  const bool slept = ThreadSleep(100u);
  const std::int64_t passed = MonotonicUs() - start;
  done = true;
  // The sender must have finished before the old handler returns, or a late SIGUSR1 could meet the
  // default action.
  sender.join();

  IMPL::SetNanosleepHook(previous);
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(slept);
  EXPECT_GE(passed, 100000);
  EXPECT_GE(interruptions, 1);
}

TEST(ThreadServices, IdAndYield) {
  EXPECT_TRUE(pthread_equal(GetCurrentThreadId(), pthread_self()));
  EXPECT_EQ(ThreadYield(), 0);
}

}  // namespace

// Sleeps of the calling thread. The unit's start-up sets the elapsed-time
// clock id that the precise sleep reads.
#include "time/sleep.h"

#include <sched.h>

#include <atomic>
#include <cerrno>

#include "string/unit_modules.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

const bool sleep_unit_started = (ElapsedTimeClockId = CLOCK_MONOTONIC, true);

constinit std::atomic<IMPL::nanosleep_call> nanosleep_hook{&::nanosleep};

// Sleeps the request through, again for the remainder after each signal.
// Returns false when the system refuses it.
bool SleepThrough(timespec request) noexcept {
  const IMPL::nanosleep_call sleep = nanosleep_hook.load(std::memory_order_relaxed);
  while (sleep(&request, &request) != 0)
    if (errno != EINTR) return false;
  return true;
}

std::int64_t ElapsedNanoseconds() noexcept {
  timespec now{};
  clock_gettime(ElapsedTimeClockId, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool ThreadSleep(unsigned milliseconds) noexcept {
  return SleepThrough({static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000});
}

bool ThreadSleep(const CTimeSpan& span) noexcept {
  timespec request;
  TimeSpanToTimespec(span, request);
  return SleepThrough(request);
}

bool ThreadSleepPrecise(const CTimeSpan& span) noexcept {
  const std::int64_t start = ElapsedNanoseconds();
  const std::int64_t us = span;
  // The span in nanoseconds; one that does not fit is as good as endless.
  std::int64_t target;
  if (__builtin_mul_overflow(us, 1000, &target)) target = us < 0 ? -1 : INT64_MAX;
  // Sleep only through whole milliseconds of the first half.
  const std::int64_t coarse = us / 1000 * 500;
  if (coarse > TimeSpanZero) {
    timespec request;
    TimeSpanToTimespec(coarse, request);
    SleepThrough(request);
  }
  if (target < 0) return true;
  // Summed step by step, as the time since the call.
  std::int64_t elapsed = 0, previous = start;
  do {
    const std::int64_t now = ElapsedNanoseconds();
    elapsed += now - previous;
    previous = now;
  } while (elapsed <= target);
  return true;
}

int ThreadYield() noexcept { return sched_yield(); }

bool ThreadPause() noexcept {
  const timespec request{0, 1000000};
  nanosleep_hook.load(std::memory_order_relaxed)(&request, nullptr);
  return true;
}

IMPL::nanosleep_call IMPL::SetNanosleepHook(nanosleep_call hook) noexcept {
  return nanosleep_hook.exchange(hook ? hook : &::nanosleep, std::memory_order_relaxed);
}

}  // namespace Velk

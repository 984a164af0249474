// Deadlines of the timed waits: absolute times on the monotonic clock (or,
// for the fallbacks, the realtime clock) as the system calls take them.
#pragma once

#include <cstdint>
#include <ctime>

#include "thread/time_base.h"

namespace Velk::IMPL {

// Now on the monotonic clock, in microseconds.
inline std::int64_t MonotonicMicroseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The deadline `timeout` (above zero) microseconds after `now`; one that no
// time value holds waits without limit.
inline timespec DeadlineAfter(std::int64_t now, std::int64_t timeout) noexcept {
  std::int64_t end;
  if (__builtin_add_overflow(now, timeout, &end)) end = INT64_MAX;
  timespec deadline;
  TimeSpanToTimespec(end, deadline);
  return deadline;
}

}  // namespace Velk::IMPL

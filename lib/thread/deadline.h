// Time-outs and deadlines of the timed waits and locks: what a time-out
// asks for, and absolute times on the monotonic clock (or, for the
// fallbacks, the realtime clock) as the system calls take them.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>

#include "time/time_base.h"
#include "time/time_module.h"
#include "time/time_span.h"

namespace Velk::IMPL {

// How long one wait or lock may block: not at all, up to a time-out in
// microseconds (above zero), or without limit.
class wait_limit {
 public:
  static constexpr wait_limit Unlimited() noexcept { return wait_limit(kind::unlimited, 0); }
  // 0 does not wait; 4294967295 has no limit.
  static constexpr wait_limit Milliseconds(unsigned milliseconds) noexcept {
    if (milliseconds == 0) return wait_limit(kind::zero, 0);
    if (milliseconds == UINT_MAX) return Unlimited();
    return wait_limit(kind::timed, std::int64_t{milliseconds} * 1000);
  }
  // Span zero, and any span below it, does not wait; span infinite has no
  // limit. A deadline beyond the time range still makes a timed wait.
  static wait_limit Span(const CTimeSpan& timeout) noexcept {
    if (timeout == TimeSpanInfinite) return Unlimited();
    if (timeout <= TimeSpanZero) return wait_limit(kind::zero, 0);
    return wait_limit(kind::timed, timeout);
  }

  bool IsZero() const noexcept { return kind_ == kind::zero; }
  bool IsUnlimited() const noexcept { return kind_ == kind::unlimited; }
  std::int64_t Timeout() const noexcept { return timeout_; }

 private:
  enum class kind : unsigned char { zero, timed, unlimited };
  constexpr wait_limit(kind k, std::int64_t timeout) noexcept : kind_(k), timeout_(timeout) {}

  kind kind_;
  std::int64_t timeout_;
};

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

// CTimeSpan: a duration as a signed 64-bit count of microseconds. It reads
// and converts as that count, so spans take part in plain integer
// arithmetic and comparisons; as a time-out, TimeSpanZero means one attempt
// without waiting and TimeSpanInfinite no limit (thread/time_module.h).
#pragma once

#include <cstdint>

namespace Velk {

class CTimeSpan {
 public:
  constexpr CTimeSpan() noexcept = default;
  constexpr CTimeSpan(std::int64_t microseconds) noexcept : microseconds_(microseconds) {}  // NOLINT: a count
  // The sum of the parts, each in its own unit; no part is range checked,
  // and a sum beyond the 64-bit range wraps.
  constexpr CTimeSpan(int days, std::int64_t hours, std::int64_t minutes, std::int64_t seconds,
                      std::int64_t milliseconds, std::int64_t microseconds) noexcept
      : microseconds_(static_cast<std::int64_t>(
            static_cast<std::uint64_t>(days) * 86400000000u + static_cast<std::uint64_t>(hours) * 3600000000u +
            static_cast<std::uint64_t>(minutes) * 60000000u + static_cast<std::uint64_t>(seconds) * 1000000u +
            static_cast<std::uint64_t>(milliseconds) * 1000u + static_cast<std::uint64_t>(microseconds))) {}

  constexpr operator std::int64_t() const noexcept { return microseconds_; }  // NOLINT: a count

 private:
  std::int64_t microseconds_ = 0;
};

}  // namespace Velk

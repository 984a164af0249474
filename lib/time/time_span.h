// CTimeSpan: a duration as a signed 64-bit count of microseconds. It reads
// and converts as that count, so spans take part in plain integer
// arithmetic and comparisons; as a time-out, TimeSpanZero means one attempt
// without waiting and TimeSpanInfinite no limit (thread/time_module.h).
#pragma once

#include <cstdint>

namespace Velk {

template <class T>
class basic_buffer;
using stringEx = basic_buffer<char>;
using wstringEx = basic_buffer<wchar_t>;

// A span of time in microseconds.
class CTimeSpan {
 public:
  // The zero span.
  constexpr CTimeSpan() noexcept = default;
  // A span of that many microseconds, and the count back (implicit both
  // ways: a span is its count).
  constexpr CTimeSpan(std::int64_t microseconds) noexcept : microseconds_(microseconds) {}  // NOLINT: a count
  // The sum of the parts, each in its own unit; no part is range checked,
  // and a sum beyond the 64-bit range wraps.
  constexpr CTimeSpan(int days, std::int64_t hours, std::int64_t minutes, std::int64_t seconds,
                      std::int64_t milliseconds, std::int64_t microseconds) noexcept
      : microseconds_(static_cast<std::int64_t>(
            static_cast<std::uint64_t>(days) * 86400000000u + static_cast<std::uint64_t>(hours) * 3600000000u +
            static_cast<std::uint64_t>(minutes) * 60000000u + static_cast<std::uint64_t>(seconds) * 1000000u +
            static_cast<std::uint64_t>(milliseconds) * 1000u + static_cast<std::uint64_t>(microseconds))) {}

  // The count of microseconds.
  constexpr operator std::int64_t() const noexcept { return microseconds_; }  // NOLINT: a count

  // Appends `format` to the target with its '%' escapes replaced by parts
  // of the span's absolute value (thread/time_format.h).
  void Format(stringEx& target, const stringEx& format) const;
  void Format(wstringEx& target, const wstringEx& format) const;

 private:
  std::int64_t microseconds_ = 0;
};

}  // namespace Velk

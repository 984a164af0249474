// The time base: spans and the POSIX time records, the clocks, setting the
// system clock, and the cached offset of the local time zone that the
// calendar resolves the local-zone mark through.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "time/time.h"
#include "time/time_module.h"
#include "time/time_span.h"

namespace Velk {

// --- Spans and the POSIX records ---------------------------------------------
// A span as a timespec or a timeval. Both truncate toward zero and check no
// range: a negative span gives
// negative fields ({-1, -500000000} for -1.5 s), as the system calls that
// take these records refuse.
inline void TimeSpanToTimespec(const CTimeSpan& span, timespec& out) noexcept {
  const std::int64_t us = span;
  out.tv_sec = us / 1000000;
  out.tv_nsec = us % 1000000 * 1000;
}
inline void TimeSpanToTimeval(const CTimeSpan& span, timeval& out) noexcept {
  const std::int64_t us = span;
  out.tv_sec = us / 1000000;
  out.tv_usec = us % 1000000;
}

// A timespec or a timeval as a span. The nanoseconds below a microsecond
// are dropped. Seconds beyond the span's range wrap.
inline CTimeSpan TimespecToTimeSpan(const timespec& in) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(in.tv_sec) * 1000000u +
                                   static_cast<std::uint64_t>(in.tv_nsec / 1000));
}
inline CTimeSpan TimevalToTimeSpan(const timeval& in) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(in.tv_sec) * 1000000u +
                                   static_cast<std::uint64_t>(in.tv_usec));
}

// --- Clocks -------------------------------------------------------------------
// Milliseconds on the coarse monotonic clock (a few milliseconds' resolution,
// never going back, cheap to read).
std::int64_t GetCoarseTickMs() noexcept;
void GetCoarseTickMs(std::int64_t* milliseconds) noexcept;

// The system time; TimeNull when the clock cannot be read.
CTime GetSysTime() noexcept;

// Sets the system clock to microseconds since 1970-01-01 00:00:00 UTC.
// Throws timeExp code 8 when the system refuses (no privilege, a value out
// of range).
void SetSysTime(std::int64_t microseconds);
inline void SetSysTime(const CTime& time) { SetSysTime(static_cast<std::int64_t>(time)); }

// --- The local time zone --------------------------------------------------------
// Zones are minutes east of UTC, in 16 bits; LocalZoneMark (thread/time.h)
// stands for the local zone's standard offset. Daylight saving time is
// never applied.

// The local standard offset, read from the C library (TZ) on first use and
// kept until refreshed or set.
int GetLocalZoneMinutes() noexcept;
// Reads the offset again (after TZ changed).
void RefreshLocalZoneMinutes() noexcept;
// Replaces the cached offset (minutes east of UTC) until the next refresh.
void SetLocalZoneMinutes(std::int16_t minutes) noexcept;

// A zone argument with the mark replaced by the local offset.
inline int ResolveZone(std::int16_t zone) noexcept { return zone == LocalZoneMark ? GetLocalZoneMinutes() : zone; }

namespace IMPL {
// Marks the offset as not read, so the next use reads it: the time unit's
// start-up.
void ForgetLocalZone() noexcept;
}  // namespace IMPL

}  // namespace Velk

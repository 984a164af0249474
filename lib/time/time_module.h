// The time module's process-wide constants and its module counter. Spans
// and times are signed 64-bit counts of microseconds (times since
// 1970-01-01 00:00:00 UTC).
#pragma once

#include <cstdint>

#include "string/unit_modules.h"
#include "time/time_span.h"

namespace Velk {

// Time-outs: one attempt without waiting, and no limit at all.
extern CTimeSpan TimeSpanZero;
extern CTimeSpan TimeSpanInfinite;
// 1970-01-01 00:00:00 UTC; no time at all; the smallest and the largest
// ordinary time.
extern std::int64_t TimeZero;
extern std::int64_t TimeNull;
extern std::int64_t TimeMin;
extern std::int64_t TimeMax;

// Microseconds in a second, and from 1601-01-01 to 1970-01-01 UTC (the
// Windows FILETIME epoch to the Unix one).
extern std::int64_t MicrosecondsPerSecond;
extern std::int64_t FileTimeEpochOffset;

// The clock on which the library measures elapsed time: CLOCK_MONOTONIC.
extern int ElapsedTimeClockId;

namespace IMPL {
// Calls of InitTimeModule so far: diagnostics.
int TimeModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

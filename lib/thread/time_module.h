// The time module's process-wide constants and its module counter. Spans
// and times are signed 64-bit counts of microseconds (times since
// 1970-01-01 00:00:00 UTC).
#pragma once

#include <cstdint>

namespace Velk {

// Time-outs: one attempt without waiting, and no limit at all.
extern std::int64_t TimeSpanZero;
extern std::int64_t TimeSpanInfinite;
// 1970-01-01 00:00:00 UTC; no time at all; the smallest and the largest
// ordinary time.
extern std::int64_t TimeZero;
extern std::int64_t TimeNull;
extern std::int64_t TimeMin;
extern std::int64_t TimeMax;

// Module counter: the first call sets the constants above from the limit
// constants (so InitLimitConstants must have run), every call counts.
// Returns the new count. The argument (the calling unit's initialiser
// object) is not used. Runs during start-up, before any thread exists.
int InitTimeModule(const void* unit = nullptr) noexcept;

namespace IMPL {
// Calls of InitTimeModule so far: diagnostics.
int TimeModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

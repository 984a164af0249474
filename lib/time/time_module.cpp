// The time module's unit. Its own start-up sets the constants whatever
// other units did before it.
#include "time/time_module.h"

#include <ctime>

#include "string/limit_constants.h"
#include "string/unit_modules.h"
#include "time/time_base.h"

namespace Velk {

// Constant-initialised as well, so a reader that runs before any counter
// call or before this unit's start-up still sees the right values.
constinit CTimeSpan TimeSpanZero = 0;
constinit CTimeSpan TimeSpanInfinite = INT64_MAX;
constinit std::int64_t TimeZero = 0;
constinit std::int64_t TimeNull = INT64_MIN;
constinit std::int64_t TimeMin = INT64_MIN + 1;
constinit std::int64_t TimeMax = INT64_MAX;
constinit std::int64_t MicrosecondsPerSecond = 1000000;
constinit std::int64_t FileTimeEpochOffset = 11644473600000000;
constinit int ElapsedTimeClockId = CLOCK_MONOTONIC;

namespace {

constinit int time_module_count = 0;

void SetTimeConstants() noexcept {
  TimeSpanZero = Int64Zero;
  TimeZero = Int64Zero;
  TimeNull = Int64Min;
  TimeMin = Int64Min + 1;
  TimeMax = Int64Max;
  TimeSpanInfinite = Int64Max;
}

const IMPL::limits_unit_modules modules;

const bool time_unit_started = [] {
  SetTimeConstants();
  MicrosecondsPerSecond = 1000000;
  FileTimeEpochOffset = 11644473600000000;
  IMPL::ForgetLocalZone();
  return true;
}();

}  // namespace

int InitTimeModule(const void*) noexcept {
  if (time_module_count++ == 0) SetTimeConstants();
  return time_module_count;
}

int IMPL::TimeModuleCount() noexcept { return time_module_count; }

}  // namespace Velk

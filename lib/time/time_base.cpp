// The time base: clocks, setting the system clock, the local-zone cache.
#include "time/time_base.h"

#include <atomic>
#include <cerrno>

#include "string/error_message.h"

namespace Velk {

namespace {

// Minutes east of UTC, or not read yet. Constant-initialised, so a unit
// that starts before the time unit finds it valid.
constexpr std::int32_t zone_not_read = INT32_MAX;
constinit std::atomic<std::int32_t> local_zone_minutes{zone_not_read};

// The C library's `timezone` is seconds west of UTC, standard time.
std::int32_t ReadLocalZone() noexcept {
  tzset();
  const auto minutes = static_cast<std::int32_t>(-(timezone / 60));
  local_zone_minutes.exchange(minutes, std::memory_order_relaxed);
  return minutes;
}

}  // namespace

std::int64_t GetCoarseTickMs() noexcept {
  timespec now{};  // stays 0 should the clock fail
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void GetCoarseTickMs(std::int64_t* milliseconds) noexcept { *milliseconds = GetCoarseTickMs(); }

CTime GetSysTime() noexcept {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) return TimeNull;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

void SetSysTime(std::int64_t microseconds) {
  timeval time;
  TimeSpanToTimeval(microseconds, time);
  if (settimeofday(&time, nullptr) == 0) return;
  const int error = errno;
  CErrorMessage("SetSysTime", "system error, failed set system time")
      .ContinueWhat("may be out of range")
      .Detail("microseconds since unix epoch", microseconds)
      .Detail("system error", error)
      .Detail("system error description", CErrorMessage::ErrorText(error))
      .Throw<timeExp>(8);
}

int GetLocalZoneMinutes() noexcept {
  const std::int32_t minutes = local_zone_minutes.load(std::memory_order_relaxed);
  return minutes != zone_not_read ? minutes : ReadLocalZone();
}

void RefreshLocalZoneMinutes() noexcept { ReadLocalZone(); }

void SetLocalZoneMinutes(std::int16_t minutes) noexcept {
  local_zone_minutes.exchange(minutes, std::memory_order_relaxed);
}

void IMPL::ForgetLocalZone() noexcept { local_zone_minutes.exchange(zone_not_read, std::memory_order_relaxed); }

}  // namespace Velk

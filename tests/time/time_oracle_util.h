// Test helper: random times between the years 1 and 9999 and their fields
// at a zone as the C library gives them, for comparisons with gmtime_r and
// strftime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>

namespace time_oracle {

constexpr std::int64_t FirstTime = -62135596800000000;  // 0001-01-01, in microseconds
constexpr std::int64_t LastTime = 253402300799999999;   // 9999-12-31 23:59:59.999999

inline std::int64_t RandomTime(std::mt19937_64& random) {
  return FirstTime + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(LastTime - FirstTime));
}

// The time's fields and microseconds at the zone (minutes east), from
// gmtime_r; false when the local time leaves the years 1 to 9999.
inline bool LocalFields(std::int64_t t, int zone, tm& fields, long& micro) {
  const std::int64_t local = t + zone * 60000000LL;
  if (local < FirstTime || local > LastTime) return false;
  const std::int64_t seconds = local / 1000000 - (local % 1000000 < 0);
  micro = static_cast<long>(local - seconds * 1000000);
  const time_t c_seconds = seconds;
  fields = tm{};
  if (!gmtime_r(&c_seconds, &fields)) {
    ADD_FAILURE() << "gmtime_r refused " << seconds;
    return false;
  }
  return true;
}

inline std::string Strftime(const char* format, const tm& fields) {
  char text[128];
  return std::string(text, strftime(text, sizeof text, format, &fields));
}

}  // namespace time_oracle

// The day arithmetic under CTime's calendar: days since 1970-01-01 to and
// from calendar dates, and times saturated to the range of a CTime.
//
// Years here are astronomical (year 0 is the year before year 1) so that
// they count on without a gap; CTime's own year numbering has no year 0 and
// calls the year before 1 year -1. Divisions round toward minus infinity.
#pragma once

#include <cstdint>

#include "time/time.h"

namespace Velk::IMPL {

// The calendar's units in microseconds.
inline constexpr std::int64_t OneSecond = 1000000;
inline constexpr std::int64_t OneMinute = 60 * OneSecond;
inline constexpr std::int64_t OneHour = 60 * OneMinute;
inline constexpr std::int64_t OneDay = 24 * OneHour;
inline constexpr std::int64_t OneWeek = 7 * OneDay;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return q - (a % b < 0);
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The year numbering of CTime and the astronomical one: ... -2 -1 1 2 ...
// against ... -1 0 1 2 ...
constexpr std::int64_t AstronomicalYear(std::int64_t year) noexcept { return year < 0 ? year + 1 : year; }
constexpr std::int64_t CalendarYear(std::int64_t astronomical) noexcept {
  return astronomical <= 0 ? astronomical - 1 : astronomical;
}

constexpr bool IsLeapAstronomical(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}
constexpr int MonthLength(int month, bool leap) noexcept {
  constexpr unsigned char lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return lengths[month - 1] + (month == 2 && leap);
}

// Days from 1970-01-01 to the given day of an astronomical year; month
// 1-12, and a day beyond the month's length rolls on into the next months.
// Exact for years within about 2^40 of 0.
constexpr std::int64_t DaysFromCivil(std::int64_t year, int month, std::int64_t day) noexcept {
  // Years that begin on March 1, so that the leap day ends the year.
  const std::int64_t y = year - (month <= 2);
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t year_of_era = y - era * 400;                       // 0-399
  const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5;  // from March 1
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468 + (day - 1);  // 719468: 0000-03-01 to 1970-01-01
}

// The date fields of a record (year in CTime's numbering, month, day of
// year, day of month, weekday) for days since 1970-01-01, which any time
// in any zone stays within: |days| < 2^27.
void SplitDays(std::int64_t days, TIME_RECORD& out) noexcept;

// A value computed beyond the int64 range, held to TimeMin..TimeMax.
constexpr std::int64_t SaturatedTime(__int128 value) noexcept {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN + 1) return INT64_MIN + 1;
  return static_cast<std::int64_t>(value);
}

}  // namespace Velk::IMPL

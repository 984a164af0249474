// CTime's calendar: the split into fields, the build from fields, and the
// week, month and year arithmetic on them.
//
// Every split is exact for any time in any zone: the zone is added to the
// time of day, never to the time itself, so nothing overflows. Every
// result beyond the range of a time saturates (SaturatedTime).
#include "time/calendar.h"

#include <algorithm>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

using IMPL::OneDay;
using IMPL::OneHour;
using IMPL::OneMinute;
using IMPL::OneSecond;
using IMPL::OneWeek;
using IMPL::SaturatedTime;

// Zone arguments are 16-bit counts; the mark becomes the local offset.
int ZoneMinutes(int zone) noexcept { return ResolveZone(static_cast<std::int16_t>(zone)); }

// A time as a day in a zone: days since 1970-01-01 there, and the
// microseconds into that day.
struct LocalDay {
  std::int64_t days;
  // From 0 up to but not including OneDay once SplitLocal has built it, for times before 1970 too;
  // Split relies on this when it casts the value to unsigned.
  std::int64_t time_of_day;
};

LocalDay SplitLocal(std::int64_t time, int zone_minutes) noexcept {
  // The floor remainder keeps times before 1970 on the right day. Time -1 in zone 60 gives
  // 86399999999 + 3600000000 = 89999999999, so the carry is 1, the day -1 + 1 = 0 and the time of
  // day 3599999999, which is 00:59:59.999999 on 1970-01-01.
  const std::int64_t time_of_day = IMPL::FloorMod(time, OneDay) + zone_minutes * OneMinute;
  const std::int64_t carry = IMPL::FloorDiv(time_of_day, OneDay);
  return {IMPL::FloorDiv(time, OneDay) + carry, time_of_day - carry * OneDay};
}

// 1970-01-01 was a Thursday.
int WeekDayOf(std::int64_t days) noexcept { return static_cast<int>(IMPL::FloorMod(days + 4, 7)); }

// Days from first_weekday back to weekday, 0-6.
int DaysIntoWeek(int weekday, int first_weekday) noexcept {
  // The floor remainder handles a weekday numbered below the first one: Sunday (0) in a week from
  // Monday (1) is -1, which becomes 6.
  return static_cast<int>(IMPL::FloorMod(std::int64_t{weekday} - first_weekday, 7));
}

void Split(std::int64_t time, int zone_minutes, TIME_RECORD& out) noexcept {
  const LocalDay local = SplitLocal(time, zone_minutes);
  out.zone = static_cast<std::int16_t>(zone_minutes);
  IMPL::SplitDays(local.days, out);
  const auto time_of_day = static_cast<std::uint64_t>(local.time_of_day);
  // Below 86400, so the hour, minute and second can be taken in 32-bit arithmetic.
  const auto seconds = static_cast<std::uint32_t>(time_of_day / 1000000);
  out.microsecond = static_cast<std::int32_t>(time_of_day % 1000000);
  out.hour = static_cast<std::uint16_t>(seconds / 3600);
  out.minute = static_cast<std::uint16_t>(seconds / 60 % 60);
  out.second = static_cast<std::uint16_t>(seconds % 60);
}

TIME_RECORD Record(std::int64_t time, int zone_minutes) noexcept {
  TIME_RECORD record;
  Split(time, zone_minutes, record);
  return record;
}

// Fields beyond their usual range are summed as they stand: hour 25 gives more than a day, which
// Build then carries into the next date. SetHour and SetMinute depend on this.
std::int64_t TimeOfDay(const TIME_RECORD& r) noexcept {
  return r.hour * OneHour + r.minute * OneMinute + r.second * OneSecond + r.microsecond;
}

// The time of a day (astronomical year) at the given microseconds into it.
std::int64_t Build(std::int64_t year, int month, std::int64_t day, std::int64_t time_of_day,
                   int zone_minutes) noexcept {
  // Neither the day nor the time of day has to lie within its month or day; the excess moves the
  // result on. The product needs 128 bits because an int year can lie far outside what 64-bit
  // microseconds reach, and only the finished sum is saturated.
  const std::int64_t days = IMPL::DaysFromCivil(year, month, day);
  return SaturatedTime(static_cast<__int128>(days) * OneDay + time_of_day - zone_minutes * OneMinute);
}

// 00:00 in the zone of the given day.
std::int64_t DayStart(std::int64_t days, int zone_minutes) noexcept {
  return SaturatedTime(static_cast<__int128>(days) * OneDay - zone_minutes * OneMinute);
}

// 00:00 of the first day of the week that holds the time, and the days
// from that day to the time's day.
std::int64_t WeekStart(std::int64_t time, int zone_minutes, int first_weekday, int& into_week) noexcept {
  const LocalDay local = SplitLocal(time, zone_minutes);
  into_week = DaysIntoWeek(WeekDayOf(local.days), first_weekday);
  // The local time of day already includes the zone, so taking it off the unshifted time lands on
  // local midnight with no further zone term. In 128 bits, a start before the earliest time
  // saturates instead of wrapping.
  return SaturatedTime(static_cast<__int128>(time) - into_week * OneDay - local.time_of_day);
}

// The leap rule works on astronomical years, so a record's year is converted first: year -1 is
// astronomical 0 and is leap.
bool IsLeap(const TIME_RECORD& r) noexcept { return IMPL::IsLeapAstronomical(IMPL::AstronomicalYear(r.year)); }

int CurrentYear() noexcept { return GetSysTime().GetYear(LocalZoneMark); }

// Must run before the month reaches the day arithmetic, which takes 1-12 as given. The callers
// check before they assign, so a throw leaves the time as it was.
void CheckMonth(int month) {
  if (month < 1 || month > 12) ThrowFixed<timeExp>(3, "CTime::Set - invalid month value");
}

}  // namespace

// Traced for day 0, leaving out the shift: n = 719468 gives century 19, day_of_century 25508,
// year_of_century 69, day_of_year 306 and month_index 10. That is the January branch: month 1, day
// 1, day of year 1, and year 1969 + 1 = 1970.
void IMPL::SplitDays(std::int64_t days, TIME_RECORD& out) noexcept {
  // Counted from 0000-03-01, so that the leap day ends a year, and moved
  // on by whole 400-year cycles, so that every day a time can reach is
  // positive and 32 bits hold the arithmetic.
  constexpr std::int64_t shift_cycles = 800;
  // The shift is whole weeks as well as whole cycles (146097 = 7 * 20871), so the weekday below
  // comes out the same with it. The largest n is about 224 million, so 4 * n + 3 still fits 32
  // bits.
  const auto n = static_cast<std::uint32_t>(days + 719468 + shift_cycles * 146097);
  out.weekday = static_cast<std::int32_t>((n + 3) % 7);  // 0000-03-01: Wednesday
  // Centuries of 36524 days, the fourth of a cycle one longer; then years
  // of 365 days, the fourth one longer.
  const std::uint32_t century = (4 * n + 3) / 146097;
  // The remainder is in quarter days; dividing by 4 turns it back into whole days. The same step
  // gives day_of_year below.
  const std::uint32_t day_of_century = (4 * n + 3) % 146097 / 4;
  const std::uint32_t year_of_century = (4 * day_of_century + 3) / 1461;
  const std::uint32_t day_of_year = (4 * day_of_century + 3) % 1461 / 4;  // from March 1
  // From March the month lengths repeat as 31, 30, 31, 30, 31, which is 153 days in five months.
  // The formula inverts the one in DaysFromCivil, so the two must change together.
  const std::uint32_t month_index = (5 * day_of_year + 2) / 153;          // 0 = March
  out.day_of_month = static_cast<std::uint16_t>(day_of_year - (153 * month_index + 2) / 5 + 1);
  std::int64_t year = std::int64_t{century} * 100 + year_of_century;
  if (month_index < 10) {
    // From March to December the shifted year and the calendar year agree, and the shift by
    // multiples of 400 years leaves the leap rule intact. March 1 is day 60, or 61 in a leap year.
    const bool leap = year_of_century % 4 == 0 && (year_of_century != 0 || century % 4 == 0);
    out.month = static_cast<std::int32_t>(month_index + 3);
    out.day_of_year = static_cast<std::uint16_t>(day_of_year + 60 + leap);
  } else {  // January and February end the year that began last March
    out.month = static_cast<std::int32_t>(month_index - 9);
    // January 1 is day 306 counted from March 1, so it becomes day 1. No leap term is needed,
    // since February 29 comes last.
    out.day_of_year = static_cast<std::uint16_t>(day_of_year - 305);
    ++year;
  }
  // The shift comes off while the year is still astronomical; only then is the gap at year 0 put
  // in, so astronomical 0 becomes -1.
  out.year = static_cast<std::int32_t>(CalendarYear(year - shift_cycles * 400));
}

// --- Fields ---------------------------------------------------------------------

void CTime::GetTimeRecord(TIME_RECORD& out, int zone) const noexcept { Split(time_, ZoneMinutes(zone), out); }

int CTime::GetYear(int zone) const noexcept { return Record(time_, ZoneMinutes(zone)).year; }
int CTime::GetMonth(int zone) const noexcept { return Record(time_, ZoneMinutes(zone)).month; }
int CTime::GetDay(int zone) const noexcept { return Record(time_, ZoneMinutes(zone)).day_of_month; }
int CTime::GetDayOfYear(int zone) const noexcept { return Record(time_, ZoneMinutes(zone)).day_of_year; }
int CTime::GetWeekDay(int zone) const noexcept { return WeekDayOf(SplitLocal(time_, ZoneMinutes(zone)).days); }
// Integer division groups the months by three: August gives 7 / 3 + 1 = 3.
int CTime::GetQuarter(int zone) const noexcept { return (GetMonth(zone) - 1) / 3 + 1; }

int CTime::GetCentury(int zone) const noexcept {
  const int year = GetYear(zone);
  // The century changes with the hundreds: 1999 gives 20 and 2000 gives 21. Years before 1 mirror
  // this, -99 giving -1 and -100 giving -2, so 0 is never returned.
  return year > 0 ? year / 100 + 1 : year / 100 - 1;
}

int CTime::GetHour(int zone) const noexcept {
  return static_cast<int>(SplitLocal(time_, ZoneMinutes(zone)).time_of_day / OneHour);
}
int CTime::GetMinute(int zone) const noexcept {
  return static_cast<int>(SplitLocal(time_, ZoneMinutes(zone)).time_of_day % OneHour / OneMinute);
}
// No zone is needed: zones are whole minutes, so the second and microsecond are the same in all of
// them.
int CTime::GetSecond() const noexcept { return static_cast<int>(IMPL::FloorMod(time_, OneMinute) / OneSecond); }
int CTime::GetMicrosecond() const noexcept { return static_cast<int>(IMPL::FloorMod(time_, OneSecond)); }

void CTime::GetTm(struct tm& out, int zone) const noexcept {
  const TIME_RECORD r = Record(time_, ZoneMinutes(zone));
  out = tm{};
  out.tm_sec = r.second;
  out.tm_min = r.minute;
  out.tm_hour = r.hour;
  out.tm_mday = r.day_of_month;
  out.tm_mon = r.month - 1;
  // tm_year counts on without a gap, so the year is made astronomical first: year -1 becomes
  // -1900.
  out.tm_year = static_cast<int>(IMPL::AstronomicalYear(r.year) - 1900);
  out.tm_wday = r.weekday;
  out.tm_yday = r.day_of_year - 1;
  // Negative means that it is not known whether daylight saving time applies; the offset below is
  // in seconds, the record's zone in minutes.
  out.tm_isdst = -1;
  out.tm_gmtoff = r.zone * 60L;
}

// --- Weeks and months -------------------------------------------------------------

int CTime::GetWeekOfYear(int first_weekday, int zone) const noexcept {
  const TIME_RECORD r = Record(time_, ZoneMinutes(zone));
  const int into_week = DaysIntoWeek(r.weekday, first_weekday);
  // The week began in the previous year or earlier than day 1, and counts as week 1 of this one.
  // Otherwise the week's first day decides: day 10 with into_week 3 starts on day 7, and (7 + 6) /
  // 7 = 1, while a start on day 8 gives 2.
  if (into_week >= r.day_of_year) return 1;
  return (r.day_of_year - into_week + 6) / 7;  // the week's first day of year, in weeks rounded up
}

CTime CTime::GetWeekStart(int first_weekday, int zone) const noexcept {
  int into_week;
  return WeekStart(time_, ZoneMinutes(zone), first_weekday, into_week);
}

CTime CTime::GetNearestWeekStart(int first_weekday, int zone) const noexcept {
  int into_week;
  const std::int64_t start = WeekStart(time_, ZoneMinutes(zone), first_weekday, into_week);
  // Up to three days in, the start behind is nearer; from four, the next one is. With weeks from
  // Monday, Thursday goes back and Friday goes on.
  return into_week <= 3 ? start : SaturatedTime(static_cast<__int128>(start) + OneWeek);
}

CTime CTime::GetMonthStart(int zone) const noexcept {
  const int z = ZoneMinutes(zone);
  const LocalDay local = SplitLocal(time_, z);
  TIME_RECORD r;
  IMPL::SplitDays(local.days, r);
  // Worked in whole local days, so the time of day drops out and DayStart alone applies the zone.
  return DayStart(local.days - (r.day_of_month - 1), z);
}

CTime CTime::GetWeekOfMonthStart(int week, int first_weekday, int zone) const noexcept {
  const int z = ZoneMinutes(zone);
  const LocalDay local = SplitLocal(time_, z);
  TIME_RECORD r;
  IMPL::SplitDays(local.days, r);
  const std::int64_t month_start = local.days - (r.day_of_month - 1);
  // The first first_weekday on or after the 1st; days before it belong to no week of this month. A
  // month that starts on Wednesday (3) with weeks from Monday (1) gives (1 - 3) mod 7 = 5, so week
  // 1 starts on the 6th.
  const std::int64_t first_week = month_start + DaysIntoWeek(first_weekday, WeekDayOf(month_start));
  // Weeks are numbered from 1 and the count is kept to 16 bits, so week 0 means 65535 weeks on,
  // not the week before. A week past the month's end is not refused and gives a start in a later
  // month.
  const auto weeks_on = static_cast<std::uint16_t>(static_cast<unsigned>(week) - 1u);
  return DayStart(first_week + 7 * std::int64_t{weeks_on}, z);
}

CTime CTime::GetLastWeekStartOfMonth(int first_weekday, int zone) const noexcept {
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  const std::int64_t year = IMPL::AstronomicalYear(r.year);
  const std::int64_t next_month =
      r.month == 12 ? IMPL::DaysFromCivil(year + 1, 1, 1) : IMPL::DaysFromCivil(year, r.month + 1, 1);
  const int into_week = DaysIntoWeek(WeekDayOf(next_month), first_weekday);
  // Steps back from the 1st of the next month. If that day is itself a first_weekday, its week
  // belongs to the next month, so a full 7 days are taken.
  return DayStart(next_month - (into_week != 0 ? into_week : 7), z);
}

bool CTime::IsSameMonth(const CTime& other, int zone) const noexcept {
  const int z = ZoneMinutes(zone);
  const TIME_RECORD a = Record(time_, z), b = Record(other.time_, z);
  return a.year == b.year && a.month == b.month;
}

bool CTime::IsSameQuarter(const CTime& other, int zone) const noexcept {
  const int z = ZoneMinutes(zone);
  const TIME_RECORD a = Record(time_, z), b = Record(other.time_, z);
  return a.year == b.year && (a.month - 1) / 3 == (b.month - 1) / 3;
}

// Whole months plus a fraction of days that counts both end days, so January 10 to March 10 is 2 +
// 1/31 and January 1 to January 31 is exactly 1. Times of day only decide which is later; swapping
// the two times flips the sign.
double CTime::GetMonthsBetween(const CTime& other, int zone) const noexcept {
  if (time_ == other.time_) return 0;
  const int z = ZoneMinutes(zone);
  const bool this_later = time_ > other.time_;
  const TIME_RECORD later = Record(this_later ? time_ : other.time_, z);
  const TIME_RECORD earlier = Record(this_later ? other.time_ : time_, z);
  // Astronomical years, so that year -1 to year 1 is one year.
  const std::int64_t later_year = IMPL::AstronomicalYear(later.year);
  std::int64_t whole = (later_year - IMPL::AstronomicalYear(earlier.year)) * 12 + later.month - earlier.month;
  int length = IMPL::MonthLength(later.month, IMPL::IsLeapAstronomical(later_year));
  double fraction;
  if (later.day_of_month >= earlier.day_of_month) {
    fraction = static_cast<double>(later.day_of_month - earlier.day_of_month + 1) / length;
  } else {
    --whole;
    // The month under way runs up to the day before the earlier date's day, or to the month's end
    // if that comes first. The length is at least 1, since the earlier day is greater than the
    // later one and so at least 2.
    length = std::min(length, earlier.day_of_month - 1);
    if (later.day_of_month >= length) {
      fraction = 1;
    } else {
      const int previous =
          later.month == 1 ? 31 : IMPL::MonthLength(later.month - 1, IMPL::IsLeapAstronomical(later_year));
      // Days of the previous month from the earlier date's day to its end, at least 1. January 20
      // to March 10 in an ordinary year: whole is 1, length 19, carried 28 - 20 + 1 = 9, and the
      // fraction (9 + 10) / (9 + 19) = 19/28.
      const int carried = earlier.day_of_month < previous ? previous - earlier.day_of_month + 1 : 1;
      fraction = static_cast<double>(carried + later.day_of_month) / (carried + length);
    }
  }
  const double months = static_cast<double>(whole) + fraction;
  return this_later ? months : -months;
}

// --- Building and changing ------------------------------------------------------------

void CTime::Set(int year, int month, std::uint16_t day, std::uint16_t hour, std::uint16_t minute, std::uint16_t second,
                std::uint32_t microsecond, int zone) {
  CheckMonth(month);
  if (year == 0) ThrowFixed<timeExp>(3, "CTime::Set - invalid year value");
  // Only month and year are checked; the other parts roll on. February 30 of 2024 becomes March 1,
  // hour 25 is 01:00 the next day, and day 0 is the last day of the previous month.
  const std::int64_t time_of_day = hour * OneHour + minute * OneMinute + second * OneSecond + microsecond;
  time_ = Build(IMPL::AstronomicalYear(year), month, day, time_of_day, ZoneMinutes(zone));
}

void CTime::SetDate(int year, int month, std::uint16_t day, int zone) {
  CheckMonth(month);
  if (year == 0) ThrowFixed<timeExp>(3, "CTime::SetDate - invalid year value");
  const int z = ZoneMinutes(zone);
  // The time of day is read in the same zone the new date is built in, so the local clock time
  // stays as it was.
  time_ = Build(IMPL::AstronomicalYear(year), month, day, SplitLocal(time_, z).time_of_day, z);
}

void CTime::SetYear(int year, int zone) {
  if (year == 0) ThrowFixed<timeExp>(3, "CTime::SetYear - invalid year value");
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  const std::int64_t new_year = IMPL::AstronomicalYear(year);
  // Without this, February 29 would roll on to March 1 in an ordinary year.
  const bool leap_day_lost = r.month == 2 && r.day_of_month == 29 && !IMPL::IsLeapAstronomical(new_year);
  time_ = Build(new_year, r.month, leap_day_lost ? 28 : r.day_of_month, TimeOfDay(r), z);
}

void CTime::SetMonth(int month, int zone) {
  if (month < 1 || month > 12) ThrowFixed<timeExp>(3, "CTime::SetMonth - invalid month value");
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  // Held to the new month's length, so January 31 set to April gives April 30; SetDay does not do
  // this, and its day 31 in April gives May 1.
  const int day = std::min<int>(r.day_of_month, IMPL::MonthLength(month, IsLeap(r)));
  time_ = Build(IMPL::AstronomicalYear(r.year), month, day, TimeOfDay(r), z);
}

void CTime::SetDay(std::uint16_t day, int zone) {
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  time_ = Build(IMPL::AstronomicalYear(r.year), r.month, day, TimeOfDay(r), z);
}

void CTime::SetDayOfYear(std::uint16_t day_of_year, int zone) {
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  // Only the upper end is refused. Day 0 passes and gives December 31 of the year before.
  if (day_of_year > (IsLeap(r) ? 366 : 365)) {
    CErrorMessage("CTime::SetDayOfYear", "Invalid day of year")
        .Detail("current obj's year", r.year)
        .Detail("current timezone in minutes", z)
        .Detail("the day of year value", day_of_year)
        .Throw<timeExp>(4);
  }
  // Moving by whole days keeps the time of day, and the zone cancels out, so no rebuild from
  // fields is needed.
  time_ = SaturatedTime(static_cast<__int128>(time_) + (day_of_year - r.day_of_year) * OneDay);
}

void CTime::SetHour(std::uint16_t hour, int zone) {
  const int z = ZoneMinutes(zone);
  TIME_RECORD r = Record(time_, z);
  r.hour = hour;  // may be beyond 23: rolls on
  time_ = Build(IMPL::AstronomicalYear(r.year), r.month, r.day_of_month, TimeOfDay(r), z);
}

void CTime::SetMinute(std::uint16_t minute, int zone) {
  const int z = ZoneMinutes(zone);
  TIME_RECORD r = Record(time_, z);
  r.minute = minute;
  time_ = Build(IMPL::AstronomicalYear(r.year), r.month, r.day_of_month, TimeOfDay(r), z);
}

// Down to the minute or second, as the getters round: a time before 1970
// keeps its minute.
void CTime::SetSecond(std::uint16_t second) noexcept {
  // The remainder taken off holds the microseconds too, so they become 0. From -1
  // (23:59:59.999999), second 5 gives -1 - 59999999 + 5000000 = -55000000, which is 23:59:05.
  // Seconds beyond 59 roll on.
  time_ = SaturatedTime(static_cast<__int128>(time_) - IMPL::FloorMod(time_, OneMinute) + second * OneSecond);
}

void CTime::SetMicrosecond(std::uint32_t microsecond) noexcept {
  // Keeps the second; a count of 1000000 or more moves on into later seconds.
  time_ = SaturatedTime(static_cast<__int128>(time_) - IMPL::FloorMod(time_, OneSecond) + microsecond);
}

CTime& CTime::AddYears(int years, int zone) noexcept {
  if (years == 0) return *this;
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  // Added in 64 bits on astronomical years, so the sum cannot overflow and crossing from year -1
  // to year 1 is a single step.
  const std::int64_t year = IMPL::AstronomicalYear(r.year) + years;
  const bool leap_day_lost = r.month == 2 && r.day_of_month == 29 && !IMPL::IsLeapAstronomical(year);
  time_ = Build(year, r.month, leap_day_lost ? 28 : r.day_of_month, TimeOfDay(r), z);
  return *this;
}

CTime& CTime::AddMonths(int months, int zone) noexcept {
  if (months == 0) return *this;
  const int z = ZoneMinutes(zone);
  const TIME_RECORD r = Record(time_, z);
  const std::int64_t year = IMPL::AstronomicalYear(r.year);
  const std::int64_t month = std::int64_t{r.month} + months;
  // A month number of 0 or less lies in an earlier year, 0 being last December. November + 3 = 14
  // gives year + 1, month 2; January - 1 = 0 gives year - 1, month 12; -12 gives year - 2, month
  // 12.
  const std::int64_t new_year = month >= 1 ? year + (month - 1) / 12 : year + month / 12 - 1;
  const int new_month = static_cast<int>(month >= 1 ? (month - 1) % 12 + 1 : month % 12 + 12);
  const int new_length = IMPL::MonthLength(new_month, IMPL::IsLeapAstronomical(new_year));
  // The last day of a month stays the last day: February 28 of an ordinary year plus one month is
  // March 31. Other days are kept, or cut to the new month's length.
  const bool last_day = r.day_of_month == IMPL::MonthLength(r.month, IMPL::IsLeapAstronomical(year));
  const int day = last_day || r.day_of_month > new_length ? new_length : r.day_of_month;
  time_ = Build(new_year, new_month, day, TimeOfDay(r), z);
  return *this;
}

// --- FILETIME -------------------------------------------------------------------------

std::int64_t CTime::ToFileTime(int zone) const noexcept {
  // FILETIME counts units of 100 ns, ten to a microsecond. The product can pass 64 bits for times
  // well inside the range, so it is formed in 128 bits and saturated.
  return SaturatedTime((static_cast<__int128>(time_) + ZoneMinutes(zone) * OneMinute + FileTimeEpochOffset) * 10);
}

void CTime::FromFileTime(const std::int64_t& file_time, int zone) noexcept {
  // The division comes first and rounds toward zero, so a part below a microsecond is lost.
  time_ = SaturatedTime(static_cast<__int128>(file_time / 10) - FileTimeEpochOffset - ZoneMinutes(zone) * OneMinute);
}

// --- The calendar ---------------------------------------------------------------------

bool CTime::IsLeapYear(int year) noexcept {
  // Year 0, which the numbering lacks, stands for the current year in the local zone.
  return IMPL::IsLeapAstronomical(IMPL::AstronomicalYear(year != 0 ? year : CurrentYear()));
}

int CTime::GetNumOfDays(int month, int year) {
  // Checked here because MonthLength uses the month as a table index without a test of its own.
  if (month < 1 || month > 12) ThrowFixed<timeExp>(3, "CTime::GetNumOfDays - invalid month value");
  return IMPL::MonthLength(month, IsLeapYear(year));
}

}  // namespace Velk

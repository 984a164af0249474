// CTime: a point in time as microseconds since 1970-01-01 00:00:00 UTC, and
// its calendar. A time has no zone of its own: every calendar member takes
// the zone its fields are meant in, minutes east of UTC in 16 bits, or
// LocalZoneMark for the cached local standard offset (thread/time_base.h).
// The calendar is the proleptic Gregorian one with no year 0: the year
// before 1 is -1, and a negative year Y is as long as year Y + 1.
#pragma once

#include <cstdint>
#include <ctime>

namespace Velk {

template <class T>
class basic_buffer;
using stringEx = basic_buffer<char>;
using wstringEx = basic_buffer<wchar_t>;

// The zone argument that stands for the local zone's standard offset.
inline constexpr std::int16_t LocalZoneMark = INT16_MIN;

// A time split into calendar fields in one zone. The initial values are
// those of a record that has not been split into yet.
struct TIME_RECORD {
  std::int32_t year = 0;           // ... -2, -1, 1, 2 ...
  std::int32_t month = 0;          // 1-12
  std::uint16_t day_of_year = 1;   // 1-366
  std::uint16_t day_of_month = 1;  // 1-31
  std::int32_t weekday = 7;        // 0 = Sunday .. 6; 7: not split yet
  std::uint16_t hour = 0;          // 0-23
  std::uint16_t minute = 0;        // 0-59
  std::uint16_t second = 0;        // 0-59
  std::int32_t microsecond = 0;    // 0-999999
  std::int16_t zone = LocalZoneMark;  // the resolved zone after the split
};

// A point in time: microseconds since 1970-01-01 UTC and a zone offset in minutes.
class CTime {
 public:
  // 1970-01-01 00:00:00 UTC.
  constexpr CTime() noexcept = default;
  // The time that many microseconds after (before) 1970-01-01 UTC, and the
  // count back; the conversions are implicit, a time is its count.
  constexpr CTime(std::int64_t microseconds) noexcept : time_(microseconds) {}  // NOLINT: a count
  constexpr operator std::int64_t() const noexcept { return time_; }            // NOLINT: a count

  // --- Fields in a zone ---------------------------------------------------------
  // This time's calendar fields in the zone (minutes east of UTC, or
  // LocalZoneMark). Splitting rounds down: one microsecond before 1970 is
  // 23:59:59.999999.
  void GetTimeRecord(TIME_RECORD& out, int zone) const noexcept;
  int GetYear(int zone) const noexcept;
  int GetMonth(int zone) const noexcept;
  int GetDay(int zone) const noexcept;  // the day of the month in the zone
  int GetDayOfYear(int zone) const noexcept;
  int GetWeekDay(int zone) const noexcept;  // the weekday in the zone, 0 = Sunday
  int GetQuarter(int zone) const noexcept;
  // 1999 is in century 20, 2000 in 21, -150 in -2.
  int GetCentury(int zone) const noexcept;
  // The hour (0-23) and minute in the zone.
  int GetHour(int zone) const noexcept;
  int GetMinute(int zone) const noexcept;
  // Zones are whole minutes, so the second and below need none.
  int GetSecond() const noexcept;
  int GetMicrosecond() const noexcept;
  // The C library's form; tm_year counts from 1900 astronomically (year -1
  // gives -1900), tm_isdst is -1 and tm_gmtoff the zone.
  void GetTm(struct tm& out, int zone) const noexcept;

  // --- Weeks and months -------------------------------------------------------------
  // Weeks begin on first_weekday (0 = Sunday, 1 = Monday). The days before
  // the first such day of the year belong to week 1, as does the week that
  // starts on it.
  int GetWeekOfYear(int first_weekday, int zone) const noexcept;
  // 00:00 of the latest first_weekday on or before this time.
  CTime GetWeekStart(int first_weekday, int zone) const noexcept;
  // This week's start on its first four days, else the next week's.
  CTime GetNearestWeekStart(int first_weekday, int zone) const noexcept;
  // 00:00 of day 1 of this time's month.
  CTime GetMonthStart(int zone) const noexcept;
  // 00:00 of the week-th week that begins inside this time's month; week
  // counts modulo 65536 from 1 (week 0 is the 65536th).
  CTime GetWeekOfMonthStart(int week, int first_weekday, int zone) const noexcept;
  // 00:00 of the last week that begins inside this time's month.
  CTime GetLastWeekStartOfMonth(int first_weekday, int zone) const noexcept;
  // True when both times fall in the same month (quarter) of the same year
  // in the zone.
  bool IsSameMonth(const CTime& other, int zone) const noexcept;
  bool IsSameQuarter(const CTime& other, int zone) const noexcept;
  // Whole months between the two times and a fraction of a month from their
  // days; positive when this time is the later one, 0 when they are equal.
  double GetMonthsBetween(const CTime& other, int zone) const noexcept;

  // --- Building and changing ----------------------------------------------------------
  // Day, hour, minute, second and microsecond roll over into the next units
  // (day 32 of January is February 1). Throw timeExp code 3 for a month
  // outside 1-12 or year 0. Results beyond the range of a time saturate to
  // TimeMin or TimeMax. A member that throws leaves the time as it was.
  void Set(int year, int month, std::uint16_t day, std::uint16_t hour, std::uint16_t minute, std::uint16_t second,
           std::uint32_t microsecond, int zone);
  // Keeps the time of day.
  void SetDate(int year, int month, std::uint16_t day, int zone);
  // February 29 becomes February 28 in a common year.
  void SetYear(int year, int zone);
  // The day is lowered to the new month's length.
  void SetMonth(int month, int zone);
  // Replace one field in the zone, the others kept; a value beyond the
  // field's range rolls over as Set does.
  void SetDay(std::uint16_t day, int zone);
  // Day 0 is the last day of the previous year; a day beyond the year's
  // length throws timeExp code 4.
  void SetDayOfYear(std::uint16_t day_of_year, int zone);
  // Replace one field in the zone, the others kept; a value beyond the
  // field's range rolls over as Set does.
  void SetHour(std::uint16_t hour, int zone);
  void SetMinute(std::uint16_t minute, int zone);
  // Replace the second (the microseconds become 0), or the microsecond.
  void SetSecond(std::uint16_t second) noexcept;
  void SetMicrosecond(std::uint32_t microsecond) noexcept;
  // The same month, day and time of day in a later or earlier year or
  // month; a last day of a month stays the last day, and year 0 is
  // stepped over.
  CTime& AddYears(int years, int zone) noexcept;
  CTime& AddMonths(int months, int zone) noexcept;

  // --- Windows FILETIME: 100 ns units since 1601-01-01, in the zone's time ---------
  // This time as a FILETIME count of the zone's wall-clock time, and the
  // reverse; results beyond the range saturate.
  std::int64_t ToFileTime(int zone) const noexcept;
  void FromFileTime(const std::int64_t& file_time, int zone) noexcept;

  // --- The calendar ---------------------------------------------------------------------
  // Year 0 means the current year in the local zone.
  static bool IsLeapYear(int year) noexcept;
  // Throws timeExp code 3 for a month outside 1-12.
  static int GetNumOfDays(int month, int year);

  // --- Names (thread/calendar_names.cpp) ------------------------------------------------
  // "Sun".."Sat" and "Jan".."Dec" as borrowed literals; timeExp code 4
  // outside 0-6 and 1-12.
  static stringEx WeekDayToStr(int weekday);
  static stringEx MonthToStr(int month);
  // Whole names or their three-letter forms in any case, or numbers (7 and
  // 1-6 for weekdays, 1-12 for months); timeExp code 3 for anything else.
  static int StrToWeekDay(const stringEx& text);
  static int StrToMonth(const stringEx& text);
  // "UTC+5:30", "GMT-03", "+0530", "NOTZ" and the like to minutes east of
  // UTC; LocalZoneMark for an empty text or one that names no UTC offset.
  static int StrToZone(const stringEx& text);
  // "Local", "UTC", or "UTC" with a signed hhmm offset ("UTC+0530").
  static stringEx ZoneToStr(int zone);

  // --- Formatting (thread/time_format.h) ---------------------------------------------
  // Appends `format` to the target with its '%' escapes replaced by this
  // time's fields in the zone.
  void Format(stringEx& target, const stringEx& format, int zone) const;
  void Format(wstringEx& target, const wstringEx& format, int zone) const;
  // The same for callers that keep a scratch string for the fields: the
  // fields now go straight into the target, and `scratch` is left alone.
  void Format(stringEx& target, const stringEx& format, int zone, stringEx& scratch) const;
  void Format(wstringEx& target, const wstringEx& format, int zone, wstringEx& scratch) const;

 private:
  std::int64_t time_ = 0;
};

}  // namespace Velk

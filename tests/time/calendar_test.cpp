// CTime's calendar: the split at its edges, building and changing fields,
// weeks and months, FILETIME, leap years, the local-zone mark, and the
// ends of the int64 range (which must not overflow: UBSan runs in CI).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "time/time.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace {

using namespace Velk;

// Times and spans are int64 microseconds, and time 0 is 1970-01-01 00:00 UTC, so an hour is 3600 *
// 1000000.
constexpr std::int64_t kHour = 3600000000;
constexpr std::int64_t kDay = 86400000000;
constexpr std::int64_t kWeek = 7 * kDay;

// Builds a time from fields read as wall-clock values in `zone`, given in minutes east of UTC:
// 13:05 with zone 60 is 12:05 UTC. The day and the clock fields pass through uint16, so they can
// exceed their usual ranges up to 65535, but a negative one would wrap to a large value.
CTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, std::uint32_t microsecond = 0,
         int zone = 0) {
  CTime t;
  t.Set(year, month, static_cast<std::uint16_t>(day), static_cast<std::uint16_t>(hour),
        static_cast<std::uint16_t>(minute), static_cast<std::uint16_t>(second), microsecond, zone);
  return t;
}

// "Y-MM-DD hh:mm:ss.uuuuuu" in the zone.
std::string Text(const CTime& t, int zone = 0) {
  TIME_RECORD r;
  t.GetTimeRecord(r, zone);
  char text[64];
  // The year is printed unpadded and with its sign, so the first day of year 1 reads "1-01-01" and
  // the day before it "-1-12-31".
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%06d", r.year, r.month, r.day_of_month, r.hour,
                r.minute, r.second, r.microsecond);
  return text;
}

// Copies by length, so a comparison covers the whole message, line breaks included.
std::string Message(const vkExp& e) { return std::string(e.message.data(), e.message.length()); }

// Runs `call`, which must throw timeExp with the code and message and leave
// the time as it was.
void ExpectTimeExp(CTime& t, const std::function<void(CTime&)>& call, int code, const std::string& message) {
  // Copied before the call, so that a setter which changes the time first and throws afterwards
  // fails the last check.
  const CTime before = t;
  try {
    call(t);
    // Without this a call that returns normally would pass, because the code and the message are
    // checked only in the handler. An exception of another type is not caught here and fails the
    // test by itself.
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(Message(e), message);
  }
  EXPECT_EQ(std::int64_t{t}, std::int64_t{before});
}

// Keeps the cached local offset as it found it.
class LocalOffset : public ::testing::Test {
 protected:
  // The offset is cached for the process, not per test: left changed, it would alter what
  // LocalZoneMark means for tests that run later.
  void SetUp() override { saved_ = GetLocalZoneMinutes(); }
  void TearDown() override { SetLocalZoneMinutes(static_cast<std::int16_t>(saved_)); }

 private:
  int saved_ = 0;
};

// Splits raw times and checks the fields two ways, in the record and through the single getters,
// which must agree for the same zone.
TEST(CalendarSplit, EdgeTable) {
  struct Case {
    std::int64_t time;
    int zone;
    const char* text;
    // The weekday counts from 0 for Sunday to 6 for Saturday; the day of the year starts at 1.
    int weekday, day_of_year;
  };
  // Day -719162 is 0001-01-01: the 1969 years before 1970 hold 1969 * 365 = 718685 days plus 492 -
  // 19 + 4 = 477 leap days. Year -1 comes directly before year 1 and is a leap year, so going back
  // 366 more days lands on its January 1.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00.000000", 4, 1},
      {-1, 0, "1969-12-31 23:59:59.999999", 3, 365},
      {951782400000000, 0, "2000-02-29 00:00:00.000000", 2, 60},
      {-719162 * kDay, 0, "1-01-01 00:00:00.000000", 1, 1},
      {-719163 * kDay, 0, "-1-12-31 00:00:00.000000", 0, 366},  // the day before 0001-01-01
      {-719162 * kDay - 1, 0, "-1-12-31 23:59:59.999999", 0, 366},
      {-719162 * kDay - 366 * kDay, 0, "-1-01-01 00:00:00.000000", 6, 1},
      {0, 330, "1970-01-01 05:30:00.000000", 4, 1},
      {0, -90, "1969-12-31 22:30:00.000000", 3, 365},
      {1798761599999999, 0, "2026-12-31 23:59:59.999999", 4, 365},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TIME_RECORD r;
    EXPECT_EQ(r.year, 0);  // the record before the split
    EXPECT_EQ(r.month, 0);
    EXPECT_EQ(r.day_of_year, 1);
    EXPECT_EQ(r.day_of_month, 1);
    // 7 lies outside the 0 to 6 of a split time, so an unfilled record cannot pass for a Sunday.
    EXPECT_EQ(r.weekday, 7);
    EXPECT_EQ(r.zone, LocalZoneMark);
    const CTime t(c.time);
    t.GetTimeRecord(r, c.zone);
    EXPECT_EQ(Text(t, c.zone), c.text);
    EXPECT_EQ(r.weekday, c.weekday);
    EXPECT_EQ(r.day_of_year, c.day_of_year);
    EXPECT_EQ(r.zone, c.zone);
    EXPECT_EQ(t.GetYear(c.zone), r.year);
    EXPECT_EQ(t.GetMonth(c.zone), r.month);
    EXPECT_EQ(t.GetDay(c.zone), r.day_of_month);
    EXPECT_EQ(t.GetDayOfYear(c.zone), r.day_of_year);
    EXPECT_EQ(t.GetWeekDay(c.zone), r.weekday);
    EXPECT_EQ(t.GetHour(c.zone), r.hour);
    EXPECT_EQ(t.GetMinute(c.zone), r.minute);
    // The second and the microsecond take no zone: offsets are whole minutes, so these two fields
    // are equal in every zone.
    EXPECT_EQ(t.GetSecond(), r.second);
    EXPECT_EQ(t.GetMicrosecond(), r.microsecond);
  }
  CTime leap_day(951782400000000);
  // February 29 does not exist in 2001, so the day drops to the 28th and does not roll into March.
  leap_day.SetYear(2001, 0);
  EXPECT_EQ(Text(leap_day), "2001-02-28 00:00:00.000000");
}

TEST(CalendarSplit, CenturyQuarterAndTm) {
  // A positive year gives year / 100 + 1, so 2000 already counts as the 21st century. A negative
  // one gives year / 100 - 1, rounded toward zero: -99 is in century -1 and -150 in -2. There is
  // no century 0.
  const std::pair<int, int> centuries[] = {{1999, 20}, {2000, 21}, {2026, 21}, {1, 1}, {-1, -1}, {-150, -2}, {-99, -1}};
  for (const auto& [year, century] : centuries) EXPECT_EQ(At(year, 6, 1).GetCentury(0), century) << year;
  for (int month = 1; month <= 12; ++month) EXPECT_EQ(At(2026, month, 15).GetQuarter(0), (month + 2) / 3);

  tm out;
  // Built and read back in the same zone, so the clock fields return as given. tm counts years
  // from 1900 and months from 0, and its day of the year from 0: December 11 is day 345, hence
  // 344. The offset is in seconds, 60 * 60.
  At(2026, 12, 11, 13, 5, 7, 0, 60).GetTm(out, 60);
  EXPECT_EQ(out.tm_year, 126);
  EXPECT_EQ(out.tm_mon, 11);
  EXPECT_EQ(out.tm_mday, 11);
  EXPECT_EQ(out.tm_hour, 13);
  EXPECT_EQ(out.tm_min, 5);
  EXPECT_EQ(out.tm_sec, 7);
  EXPECT_EQ(out.tm_wday, 5);
  EXPECT_EQ(out.tm_yday, 344);
  EXPECT_EQ(out.tm_isdst, -1);
  EXPECT_EQ(out.tm_gmtoff, 3600);
  // The C library counts years astronomically: year -1 is its year 0.
  At(-1, 3, 1).GetTm(out, 0);
  EXPECT_EQ(out.tm_year, -1900);
  // timegm must arrive at the same day by its own calendar: March 1 of year -1 lies 306 days
  // before 0001-01-01, the length of March to December.
  EXPECT_EQ(timegm(&out), (-719162 - 306) * std::int64_t{86400});
}

// Set checks only the year and the month; the day and the clock fields are added as amounts and
// carry into the larger units.
TEST(CalendarBuild, SetAndRollOver) {
  EXPECT_EQ(Text(At(2026, 12, 11, 13, 5, 7, 0, 60)), "2026-12-11 12:05:07.000000");
  struct Case {
    CTime time;
    const char* text;
  };
  // In the row of largest values, 65535 hours, 65535 minutes, 65535 seconds and 4294.967295
  // seconds add up to 2776 days and 22:38:49.967295. 2557 of those days reach 2030-01-01, and the
  // other 219 reach August 8.
  const Case cases[] = {
      {At(2023, 1, 32), "2023-02-01 00:00:00.000000"},
      {At(2024, 3, 0), "2024-02-29 00:00:00.000000"},
      {At(2023, 12, 31, 24), "2024-01-01 00:00:00.000000"},
      {At(2023, 12, 31, 23, 59, 60), "2024-01-01 00:00:00.000000"},
      {At(2023, 1, 1, 0, 0, 0, 1000000), "2023-01-01 00:00:01.000000"},
      {At(2023, 1, 1, 65535, 65535, 65535, 4294967295u), "2030-08-08 22:38:49.967295"},
      {At(2023, 1, 65535), "2202-06-06 00:00:00.000000"},
      {At(-1, 12, 32), "1-01-01 00:00:00.000000"},
      {At(1, 1, 0), "-1-12-31 00:00:00.000000"},
      {At(-5, 2, 29), "-5-02-29 00:00:00.000000"},  // -5 is a leap year
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.time), c.text);

  CTime t = At(2026, 5, 5, 5, 5, 5, 5);
  // A month outside 1 to 12 is refused and does not roll over as a day does. SetDate reports it
  // under the name of Set, while its year error carries its own name.
  for (int month : {0, 13, -1}) {
    ExpectTimeExp(t, [month](CTime& x) { x.Set(2026, month, 1, 0, 0, 0, 0, 0); }, 3,
                  "CTime::Set - invalid month value");
    ExpectTimeExp(t, [month](CTime& x) { x.SetDate(2026, month, 1, 0); }, 3, "CTime::Set - invalid month value");
    ExpectTimeExp(t, [month](CTime& x) { x.SetMonth(month, 0); }, 3, "CTime::SetMonth - invalid month value");
  }
}

// Year 0 does not exist: the setters refuse it, the adders step over it.
TEST(CalendarBuild, YearZeroIsRefusedAndSteppedOver) {
  // One time serves all three calls, since ExpectTimeExp also checks that a refused call leaves it
  // unchanged.
  CTime t = At(2026, 5, 5, 5, 5, 5, 5);
  ExpectTimeExp(t, [](CTime& x) { x.Set(0, 1, 1, 0, 0, 0, 0, 0); }, 3, "CTime::Set - invalid year value");
  ExpectTimeExp(t, [](CTime& x) { x.SetDate(0, 1, 1, 0); }, 3, "CTime::SetDate - invalid year value");
  ExpectTimeExp(t, [](CTime& x) { x.SetYear(0, 0); }, 3, "CTime::SetYear - invalid year value");

  struct Case {
    CTime from;
    int years, months;
    const char* text;
  };
  // Years run -2, -1, 1, 2, so -2 plus 3 years is 2. In the last row 12 months back from March of
  // year 1 is March of -1, and one more is February; day 31 was the last of its month, so it
  // becomes the 29th of that leap year.
  const Case cases[] = {
      {At(-1, 6, 15), 1, 0, "1-06-15 00:00:00.000000"},
      {At(1, 6, 15), -1, 0, "-1-06-15 00:00:00.000000"},
      {At(-1, 6, 15), 2, 0, "2-06-15 00:00:00.000000"},
      {At(-2, 6, 15), 3, 0, "2-06-15 00:00:00.000000"},
      {At(-1, 2, 29), 1, 0, "1-02-28 00:00:00.000000"},
      {At(-1, 12, 15), 0, 1, "1-01-15 00:00:00.000000"},
      {At(1, 1, 15), 0, -1, "-1-12-15 00:00:00.000000"},
      {At(1, 3, 31), 0, -13, "-1-02-29 00:00:00.000000"},
  };
  for (const Case& c : cases) {
    CTime t2 = c.from;
    // A zero count skips the call, so each row tests one adder alone.
    if (c.years) t2.AddYears(c.years, 0);
    if (c.months) t2.AddMonths(c.months, 0);
    EXPECT_EQ(Text(t2), c.text) << Text(c.from) << " + " << c.years << "y " << c.months << "m";
  }
}

TEST(CalendarBuild, FieldSetters) {
  // A leap day with every clock field non-zero, so that a field lost or cleared by a setter shows
  // in the text.
  const CTime base = At(2000, 2, 29, 13, 5, 7, 123456);
  struct Case {
    const char* what;
    std::function<void(CTime&)> change;
    const char* text;
  };
  // SetMonth keeps the day number, 29, and does not move to the end of April as AddMonths would.
  // SetDay 40 rolls over: 40 - 29 days of February is March 11. SetSecond clears the microseconds,
  // while SetMicrosecond keeps the second and carries: 7 s + 2.5 s is 9.5 s. In the last row 13:05
  // UTC is 14:05 at +0100, so that zone's 00:05 falls on February 28 in UTC.
  const Case cases[] = {
      {"SetYear 2001", [](CTime& t) { t.SetYear(2001, 0); }, "2001-02-28 13:05:07.123456"},
      {"SetYear 2004", [](CTime& t) { t.SetYear(2004, 0); }, "2004-02-29 13:05:07.123456"},
      {"SetYear -1", [](CTime& t) { t.SetYear(-1, 0); }, "-1-02-29 13:05:07.123456"},
      {"SetMonth 4", [](CTime& t) { t.SetMonth(4, 0); }, "2000-04-29 13:05:07.123456"},
      {"SetDate", [](CTime& t) { t.SetDate(1999, 12, 31, 0); }, "1999-12-31 13:05:07.123456"},
      {"SetDay 40", [](CTime& t) { t.SetDay(40, 0); }, "2000-03-11 13:05:07.123456"},
      {"SetDay 0", [](CTime& t) { t.SetDay(0, 0); }, "2000-01-31 13:05:07.123456"},
      {"SetDayOfYear 366", [](CTime& t) { t.SetDayOfYear(366, 0); }, "2000-12-31 13:05:07.123456"},
      {"SetDayOfYear 1", [](CTime& t) { t.SetDayOfYear(1, 0); }, "2000-01-01 13:05:07.123456"},
      {"SetDayOfYear 0", [](CTime& t) { t.SetDayOfYear(0, 0); }, "1999-12-31 13:05:07.123456"},
      {"SetHour 0", [](CTime& t) { t.SetHour(0, 0); }, "2000-02-29 00:05:07.123456"},
      {"SetHour 25", [](CTime& t) { t.SetHour(25, 0); }, "2000-03-01 01:05:07.123456"},
      {"SetMinute 61", [](CTime& t) { t.SetMinute(61, 0); }, "2000-02-29 14:01:07.123456"},
      {"SetSecond 59", [](CTime& t) { t.SetSecond(59); }, "2000-02-29 13:05:59.000000"},
      {"SetSecond 61", [](CTime& t) { t.SetSecond(61); }, "2000-02-29 13:06:01.000000"},
      {"SetMicrosecond 9", [](CTime& t) { t.SetMicrosecond(9); }, "2000-02-29 13:05:07.000009"},
      {"SetMicrosecond 2500000", [](CTime& t) { t.SetMicrosecond(2500000); }, "2000-02-29 13:05:09.500000"},
      {"SetHour 0 in +0100", [](CTime& t) { t.SetHour(0, 60); }, "2000-02-28 23:05:07.123456"},
  };
  for (const Case& c : cases) {
    CTime t = base;
    c.change(t);
    EXPECT_EQ(Text(t), c.text) << c.what;
  }

  CTime t = At(2023, 6, 1);
  // Unlike a day of the month, a day of the year past the year's length is refused. The limit
  // follows the year: 366 is too much for 2023, while 2024 takes it and refuses 367.
  ExpectTimeExp(t, [](CTime& x) { x.SetDayOfYear(366, 0); }, 4,
                "CTime::SetDayOfYear - Invalid day of year\n"
                "  current obj's year          = 2023\n"
                "  current timezone in minutes = 0\n"
                "  the day of year value       = 366");
  // The zone given to the setter also appears in the message, so a non-zero one is used here.
  t = At(2024, 6, 1, 12, 0, 0, 0, -300);
  ExpectTimeExp(t, [](CTime& x) { x.SetDayOfYear(367, -300); }, 4,
                "CTime::SetDayOfYear - Invalid day of year\n"
                "  current obj's year          = 2024\n"
                "  current timezone in minutes = -300\n"
                "  the day of year value       = 367");
}

// Before 1970 the second and the microsecond are replaced within the
// time's own minute and second, as the getters see them.
TEST(CalendarBuild, SecondAndMicrosecondOfTimesBefore1970) {
  CTime t(-1);  // 1969-12-31 23:59:59.999999
  // Division that rounds toward zero would put time -1 into the minute that begins at 1970-01-01
  // 00:00 and give 00:00:05 of the wrong day; the minute has to be found by rounding down.
  t.SetSecond(5);
  EXPECT_EQ(Text(t), "1969-12-31 23:59:05.000000");
  t = CTime(-1);
  t.SetMicrosecond(7);
  EXPECT_EQ(Text(t), "1969-12-31 23:59:59.000007");
  t = At(1901, 3, 4, 5, 6, 7, 8);
  t.SetSecond(0);
  EXPECT_EQ(Text(t), "1901-03-04 05:06:00.000000");
}

// A last day of the month moves to the last day of the target month, even when that is a later
// number: April 30 less one month is March 31. Other days keep their number, as February 28 does
// in a leap year.
TEST(CalendarBuild, AddMonthsAndYears) {
  struct Case {
    CTime from;
    int months;
    const char* text;
  };
  const Case cases[] = {
      {At(2024, 1, 31), 1, "2024-02-29 00:00:00.000000"},
      {At(2023, 1, 31), 1, "2023-02-28 00:00:00.000000"},
      {At(2023, 2, 28), 1, "2023-03-31 00:00:00.000000"},  // a last day stays the last day
      {At(2024, 2, 28), 1, "2024-03-28 00:00:00.000000"},  // not the last day in a leap year
      {At(2024, 1, 15, 10, 20, 30, 40), -1, "2023-12-15 10:20:30.000040"},
      {At(2024, 1, 15), 0, "2024-01-15 00:00:00.000000"},
      {At(2024, 1, 15), 11, "2024-12-15 00:00:00.000000"},
      {At(2024, 1, 15), 12, "2025-01-15 00:00:00.000000"},
      {At(2024, 1, 15), 25, "2026-02-15 00:00:00.000000"},
      {At(2024, 1, 15), -12, "2023-01-15 00:00:00.000000"},
      {At(2024, 1, 15), -13, "2022-12-15 00:00:00.000000"},
      {At(2024, 12, 15), -11, "2024-01-15 00:00:00.000000"},
      {At(2024, 3, 31), -1, "2024-02-29 00:00:00.000000"},
      {At(2024, 4, 30), -1, "2024-03-31 00:00:00.000000"},
  };
  for (const Case& c : cases) {
    CTime t = c.from;
    // The adders change the time in place and return the same object, so calls can be chained.
    EXPECT_EQ(&t.AddMonths(c.months, 0), &t);
    EXPECT_EQ(Text(t), c.text) << Text(c.from) << " + " << c.months;
  }
  // In a zone: the month of the zone's own date moves.
  CTime t = At(2024, 1, 31, 23, 30, 0, 0, 60);  // 22:30 UTC
  // The month end is judged by the zone's date, and the clock time of 23:30 in that zone is kept.
  t.AddMonths(1, 60);
  EXPECT_EQ(Text(t, 60), "2024-02-29 23:30:00.000000");

  // A leap day stays on the 29th only if the target year is leap: 2024 - 124 is 1900, which is
  // not, and 2024 - 424 is 1600, which is.
  const std::pair<int, const char*> years[] = {
      {1, "2025-02-28 12:00:00.000000"}, {4, "2028-02-29 12:00:00.000000"}, {-124, "1900-02-28 12:00:00.000000"},
      {-424, "1600-02-29 12:00:00.000000"}, {0, "2024-02-29 12:00:00.000000"}};
  for (const auto& [add, text] : years) {
    t = At(2024, 2, 29, 12);
    EXPECT_EQ(&t.AddYears(add, 0), &t);
    EXPECT_EQ(Text(t), text) << add;
  }
}

// Week 1 lasts until the second occurrence of the first weekday, so the days before the first one
// also count as week 1. With Monday weeks 2026-01-01 to 01-11 are week 1; ISO 8601 would already
// call January 5 week 2. December 7 is 48 weeks after January 5, hence week 49.
TEST(CalendarWeeks, WeekOfYearAndWeekStarts) {
  EXPECT_EQ(At(2026, 1, 1).GetWeekOfYear(1, 0), 1);  // a Thursday
  EXPECT_EQ(At(2026, 1, 5).GetWeekOfYear(1, 0), 1);  // the first Monday
  EXPECT_EQ(At(2026, 1, 4).GetWeekOfYear(1, 0), 1);
  EXPECT_EQ(At(2026, 1, 12).GetWeekOfYear(1, 0), 2);
  EXPECT_EQ(At(2026, 1, 11).GetWeekOfYear(0, 0), 2);  // Sunday weeks
  // Sunday weeks turn over a day earlier: January 4 is the first Sunday, so the 10th is still in
  // week 1 and the 11th begins week 2.
  EXPECT_EQ(At(2026, 1, 10).GetWeekOfYear(0, 0), 1);
  EXPECT_EQ(At(2026, 12, 11, 13).GetWeekOfYear(1, 0), 49);
  EXPECT_EQ(At(2026, 12, 31).GetWeekOfYear(1, 0), 52);
  // Sunday 2026-01-11 23:30 UTC is Monday 2026-01-12 in zone +0100.
  EXPECT_EQ(At(2026, 1, 11, 23, 30).GetWeekOfYear(1, 0), 1);
  EXPECT_EQ(At(2026, 1, 11, 23, 30).GetWeekOfYear(1, 60), 2);
  // Any first weekday is taken modulo 7.
  EXPECT_EQ(At(2026, 1, 12).GetWeekOfYear(8, 0), 2);
  // -6 and 8 both stand for Monday. The remainder in C++ keeps the sign, -6 % 7 being -6, so a
  // negative weekday needs 7 added to become 1.
  EXPECT_EQ(At(2026, 1, 12).GetWeekOfYear(-6, 0), 2);

  const CTime friday = At(2026, 12, 11, 13, 5, 7, 123);
  EXPECT_EQ(Text(friday.GetWeekStart(1, 0)), "2026-12-07 00:00:00.000000");
  EXPECT_EQ(Text(friday.GetWeekStart(0, 0)), "2026-12-06 00:00:00.000000");
  // A day that is itself the first weekday starts its own week, and only the clock time is
  // dropped.
  EXPECT_EQ(Text(friday.GetWeekStart(5, 0)), "2026-12-11 00:00:00.000000");
  // The start is midnight in the zone asked for, so it is also printed in that zone; in UTC it
  // would read 18:30 of the day before.
  EXPECT_EQ(Text(friday.GetWeekStart(1, 330), 330), "2026-12-07 00:00:00.000000");
  EXPECT_EQ(Text(friday.GetNearestWeekStart(1, 0)), "2026-12-14 00:00:00.000000");
  // Whole days decide, not hours. Thursday is 3 days past Monday and goes back, although at 23:00
  // the next Monday is only 3 days and 1 hour away. Friday, 4 days past, goes forward.
  EXPECT_EQ(Text(At(2026, 12, 10, 23).GetNearestWeekStart(1, 0)), "2026-12-07 00:00:00.000000");  // Thursday
  EXPECT_EQ(Text(friday.GetMonthStart(0)), "2026-12-01 00:00:00.000000");
  EXPECT_EQ(Text(At(2026, 12, 1, 0, 30).GetMonthStart(60), 60), "2026-12-01 00:00:00.000000");
  // 00:30 UTC on December 1 is still 23:30 on November 30 at -0100, so the month that starts is
  // November.
  EXPECT_EQ(Text(At(2026, 12, 1, 0, 30).GetMonthStart(-60), -60), "2026-11-01 00:00:00.000000");
}

// The nearest week start goes by the day of the week before 1970 as after.
TEST(CalendarWeeks, NearestWeekStartBefore1970) {
  // 1969-12-25 is a Thursday, a week before 1970-01-01, and the 26th a Friday: the same two sides
  // of the turning point as in the test above, now with negative times.
  const CTime thursday = At(1969, 12, 25, 12);
  EXPECT_EQ(Text(thursday.GetNearestWeekStart(1, 0)), "1969-12-22 00:00:00.000000");
  EXPECT_EQ(Text(At(1969, 12, 26, 12).GetNearestWeekStart(1, 0)), "1969-12-29 00:00:00.000000");
}

TEST(CalendarWeeks, WeeksOfAMonth) {
  // December 2026 begins on a Tuesday: its first Monday is the 7th.
  const CTime december = At(2026, 12, 11, 13, 5, 7);
  // The arguments are the week's number, the first weekday and the zone. Week n starts n - 1 weeks
  // after the first such weekday of the month, whatever day the time itself falls on.
  EXPECT_EQ(Text(december.GetWeekOfMonthStart(1, 1, 0)), "2026-12-07 00:00:00.000000");
  EXPECT_EQ(Text(december.GetWeekOfMonthStart(2, 1, 0)), "2026-12-14 00:00:00.000000");
  EXPECT_EQ(Text(december.GetWeekOfMonthStart(1, 2, 0)), "2026-12-01 00:00:00.000000");
  // The week number works in 16 bits: 0 - 1 wraps to 65535 weeks after week 1, and 65537 narrows
  // to 1.
  EXPECT_EQ(std::int64_t{december.GetWeekOfMonthStart(0, 1, 0)},
            std::int64_t{december.GetWeekOfMonthStart(1, 1, 0)} + 65535 * kWeek);
  EXPECT_EQ(std::int64_t{december.GetWeekOfMonthStart(65537, 1, 0)},
            std::int64_t{december.GetWeekOfMonthStart(1, 1, 0)});
  EXPECT_EQ(Text(december.GetLastWeekStartOfMonth(1, 0)), "2026-12-28 00:00:00.000000");
  // December 31 is a Thursday, so the last Friday is the 25th, nearly a week before the month
  // ends.
  EXPECT_EQ(Text(december.GetLastWeekStartOfMonth(5, 0)), "2026-12-25 00:00:00.000000");
  // June 2026 begins on a Monday and July on a Wednesday; May ends the
  // day before a Monday, so its last Monday week starts a week earlier.
  EXPECT_EQ(Text(At(2026, 5, 20).GetLastWeekStartOfMonth(1, 0)), "2026-05-25 00:00:00.000000");
  EXPECT_EQ(Text(At(2026, 6, 20).GetLastWeekStartOfMonth(1, 0)), "2026-06-29 00:00:00.000000");
  // 0001-01-01 is a Monday, so the last day of year -1 is a Sunday and is itself the last Sunday
  // week start.
  EXPECT_EQ(Text(At(-1, 12, 5).GetLastWeekStartOfMonth(0, 0)), "-1-12-31 00:00:00.000000");
}

// Every week start is at 00:00, also when the month begins on the first
// weekday.
TEST(CalendarWeeks, WeekOfMonthStartIsAtMidnight) {
  // The clock fields are all non-zero, so any part of them carried into a week start would show.
  const CTime june = At(2026, 6, 17, 15, 30, 20, 5);  // June 1 is a Monday
  EXPECT_EQ(Text(june.GetWeekOfMonthStart(1, 1, 0)), "2026-06-01 00:00:00.000000");
  EXPECT_EQ(Text(june.GetWeekOfMonthStart(3, 1, 0)), "2026-06-15 00:00:00.000000");
  EXPECT_EQ(Text(june.GetWeekOfMonthStart(1, 1, 90), 90), "2026-06-01 00:00:00.000000");
}

// The last week start of a month is found in the zone asked for, not in
// the local one.
TEST_F(LocalOffset, LastWeekStartOfMonthInTheGivenZone) {
  SetLocalZoneMinutes(600);
  // November 30 is a Monday and so is the last week start in UTC. At +1000 the time is 06:00 on
  // December 1, whose month has its last Monday on the 28th.
  const CTime t = At(2026, 11, 30, 20);  // November in UTC, December 1 at +1000
  EXPECT_EQ(Text(t.GetLastWeekStartOfMonth(1, 0)), "2026-11-30 00:00:00.000000");
  EXPECT_EQ(Text(t.GetLastWeekStartOfMonth(1, LocalZoneMark), 600), "2026-12-28 00:00:00.000000");
  // The cached offset now points to the November side, so using it in place of the zone given
  // would return November 30.
  SetLocalZoneMinutes(-600);
  EXPECT_EQ(Text(t.GetLastWeekStartOfMonth(1, 600), 600), "2026-12-28 00:00:00.000000");
}

TEST(CalendarMonths, SameMonthAndQuarter) {
  // Five hours apart across the month end in UTC; at +1000 both fall on December 1. November and
  // December share a quarter in either zone.
  const CTime a = At(2026, 11, 30, 20), b = At(2026, 12, 1, 1);
  EXPECT_FALSE(a.IsSameMonth(b, 0));
  EXPECT_TRUE(a.IsSameMonth(b, 600));
  EXPECT_TRUE(a.IsSameQuarter(b, 0));
  EXPECT_FALSE(At(2026, 9, 30).IsSameQuarter(At(2026, 10, 1), 0));
  // The year counts too: equal month or quarter numbers in different years are not the same
  // period.
  EXPECT_FALSE(At(2025, 12, 1).IsSameQuarter(At(2026, 12, 1), 0));
  EXPECT_FALSE(At(2025, 12, 1).IsSameMonth(At(2026, 12, 1), 0));
  EXPECT_TRUE(At(2026, 12, 1).IsSameMonth(At(2026, 12, 31, 23), 0));
}

TEST(CalendarMonths, MonthsBetweenHandTable) {
  struct Case {
    CTime later, earlier;
    double months;
  };
  // The days left over after whole months count both end days. February 15 after January 15 is
  // therefore one month plus 1 of 29 days, and December 25 to January 5 is 7 + 5 = 12 of 31. Two
  // clock times on one date still give one day's share.
  const Case cases[] = {
      {At(2024, 2, 15), At(2024, 1, 15), 1 + 1.0 / 29},
      {At(2024, 2, 15, 23), At(2024, 2, 15, 1), 1.0 / 29},
      {At(2023, 2, 28), At(2023, 1, 31), 1},
      {At(2023, 3, 10), At(2023, 1, 20), 1 + 19.0 / 28},   // 9 days of February, 19 of a 19-day month
      {At(2024, 1, 5), At(2023, 12, 25), 12.0 / 31},      // the month before is December
      {At(2023, 3, 5), At(2023, 1, 31), 1 + 6.0 / 31},   // day 31 is past February's end
      {At(2026, 12, 11), At(2026, 1, 11), 11 + 1.0 / 31},
      {At(1, 1, 15), At(-1, 12, 15), 1 + 1.0 / 31},      // across the missing year 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.earlier) + " to " + Text(c.later));
    EXPECT_DOUBLE_EQ(c.later.GetMonthsBetween(c.earlier, 0), c.months);
    // Swapping the two times changes only the sign.
    EXPECT_DOUBLE_EQ(c.earlier.GetMonthsBetween(c.later, 0), -c.months);
  }
  const CTime t = At(2024, 2, 15);
  // Equal times give exactly 0, not the one-day share that different times on the same date get.
  EXPECT_EQ(t.GetMonthsBetween(t, 0), 0);
}

TEST(CalendarFileTime, BothWays) {
  // FILETIME counts 100 ns ticks from 1601-01-01, so a microsecond is 10 ticks and an hour
  // 36000000000. ToFileTime adds the zone's offset and FromFileTime takes it off again.
  EXPECT_EQ(CTime(0).ToFileTime(0), 116444736000000000);
  EXPECT_EQ(CTime(0).ToFileTime(60), 116444736000000000 + 36000000000);
  EXPECT_EQ(CTime(-1).ToFileTime(0), 116444735999999990);
  // Starts from a non-zero value, so the 0 expected next must come from the conversion.
  CTime t(12345);
  t.FromFileTime(116444736000000000, 0);
  EXPECT_EQ(std::int64_t{t}, 0);
  t.FromFileTime(116444736000000000, 60);
  EXPECT_EQ(std::int64_t{t}, -kHour);
  t.FromFileTime(116444736000000019, 0);  // below a microsecond: dropped
  EXPECT_EQ(std::int64_t{t}, 1);
  t.FromFileTime(0, 0);
  EXPECT_EQ(Text(t), "1601-01-01 00:00:00.000000");
}

TEST(CalendarYears, LeapYearsAndMonthLengths) {
  // A negative year is tested as year + 1, because year 0 is missing: -1, -5 and -401 act as 0, -4
  // and -400 and are leap, while -101 acts as -100 and is not.
  const std::pair<int, bool> leap[] = {{1900, false}, {2000, true},  {2024, true},  {2023, false}, {-1, true},
                                       {-5, true},    {-401, true},  {-2, false},   {-101, false}, {4, true}};
  for (const auto& [year, is_leap] : leap) EXPECT_EQ(CTime::IsLeapYear(year), is_leap) << year;
  const int current = GetSysTime().GetYear(LocalZoneMark);
  // For these functions year 0 means the current year in the local zone, unlike the setters, which
  // refuse it.
  EXPECT_EQ(CTime::IsLeapYear(0), CTime::IsLeapYear(current));

  EXPECT_EQ(CTime::GetNumOfDays(2, 2024), 29);
  EXPECT_EQ(CTime::GetNumOfDays(2, 1900), 28);
  EXPECT_EQ(CTime::GetNumOfDays(2, -1), 29);
  EXPECT_EQ(CTime::GetNumOfDays(12, 2023), 31);
  EXPECT_EQ(CTime::GetNumOfDays(4, 2023), 30);
  EXPECT_EQ(CTime::GetNumOfDays(2, 0), CTime::GetNumOfDays(2, current));
  // GetNumOfDays is called without an object, so there is no time to compare afterwards and
  // ExpectTimeExp does not fit.
  for (int month : {0, 13}) {
    try {
      CTime::GetNumOfDays(month, 2024);
      ADD_FAILURE() << month;
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_EQ(Message(e), "CTime::GetNumOfDays - invalid month value");
    }
  }
}

// Every member given the mark works in the cached local offset.
TEST_F(LocalOffset, TheMarkIsTheLocalOffset) {
  // The offset carries the time into another year, month, quarter and day and, with its odd half
  // hour, another minute, so falling back to UTC shows in those fields.
  SetLocalZoneMinutes(330);
  const CTime t = At(2026, 12, 31, 20, 45, 1, 2);  // 2027-01-01 02:15 at +0530
  TIME_RECORD r;
  t.GetTimeRecord(r, LocalZoneMark);
  // The record holds the offset that was used, not the mark.
  EXPECT_EQ(r.zone, 330);
  EXPECT_EQ(Text(t, LocalZoneMark), "2027-01-01 02:15:01.000002");

  using Member = std::function<std::int64_t(int zone)>;
  // Each entry turns one member's result into an int64. GetTm packs year * 400 + day, which is
  // unique because the day stays below 400, and the months are scaled by 1e6 to keep their
  // fraction. The setters and adders work on a copy, so `t` is the same for both zones compared.
  const std::pair<const char*, Member> members[] = {
      {"GetYear", [&](int z) { return t.GetYear(z); }},
      {"GetMonth", [&](int z) { return t.GetMonth(z); }},
      {"GetDay", [&](int z) { return t.GetDay(z); }},
      {"GetDayOfYear", [&](int z) { return t.GetDayOfYear(z); }},
      {"GetWeekDay", [&](int z) { return t.GetWeekDay(z); }},
      {"GetQuarter", [&](int z) { return t.GetQuarter(z); }},
      {"GetCentury", [&](int z) { return t.GetCentury(z); }},
      {"GetHour", [&](int z) { return t.GetHour(z); }},
      {"GetMinute", [&](int z) { return t.GetMinute(z); }},
      {"GetTm", [&](int z) { tm out; t.GetTm(out, z); return std::int64_t{out.tm_year} * 400 + out.tm_yday; }},
      {"GetWeekOfYear", [&](int z) { return t.GetWeekOfYear(1, z); }},
      {"GetWeekStart", [&](int z) { return std::int64_t{t.GetWeekStart(1, z)}; }},
      {"GetNearestWeekStart", [&](int z) { return std::int64_t{t.GetNearestWeekStart(1, z)}; }},
      {"GetMonthStart", [&](int z) { return std::int64_t{t.GetMonthStart(z)}; }},
      {"GetWeekOfMonthStart", [&](int z) { return std::int64_t{t.GetWeekOfMonthStart(2, 1, z)}; }},
      {"GetLastWeekStartOfMonth", [&](int z) { return std::int64_t{t.GetLastWeekStartOfMonth(1, z)}; }},
      {"IsSameMonth", [&](int z) { return std::int64_t{t.IsSameMonth(At(2027, 1, 1, 12), z)}; }},
      {"IsSameQuarter", [&](int z) { return std::int64_t{t.IsSameQuarter(At(2027, 1, 1, 12), z)}; }},
      {"GetMonthsBetween", [&](int z) { return static_cast<std::int64_t>(t.GetMonthsBetween(CTime(0), z) * 1e6); }},
      {"ToFileTime", [&](int z) { return t.ToFileTime(z); }},
      {"FromFileTime", [&](int z) { CTime x; x.FromFileTime(t.ToFileTime(0), z); return std::int64_t{x}; }},
      {"Set", [&](int z) { return std::int64_t{At(2026, 1, 2, 3, 4, 5, 6, z)}; }},
      {"SetDate", [&](int z) { CTime x = t; x.SetDate(2020, 2, 2, z); return std::int64_t{x}; }},
      {"SetYear", [&](int z) { CTime x = t; x.SetYear(2020, z); return std::int64_t{x}; }},
      {"SetMonth", [&](int z) { CTime x = t; x.SetMonth(2, z); return std::int64_t{x}; }},
      {"SetDay", [&](int z) { CTime x = t; x.SetDay(3, z); return std::int64_t{x}; }},
      {"SetDayOfYear", [&](int z) { CTime x = t; x.SetDayOfYear(100, z); return std::int64_t{x}; }},
      {"SetHour", [&](int z) { CTime x = t; x.SetHour(3, z); return std::int64_t{x}; }},
      {"SetMinute", [&](int z) { CTime x = t; x.SetMinute(3, z); return std::int64_t{x}; }},
      {"AddYears", [&](int z) { CTime x = t; return std::int64_t{x.AddYears(3, z)}; }},
      {"AddMonths", [&](int z) { CTime x = t; return std::int64_t{x.AddMonths(3, z)}; }},
  };
  for (const auto& [name, member] : members) EXPECT_EQ(member(LocalZoneMark), member(330)) << name;
  // The mark is a 16-bit pattern: 0x8000 given as an int is the mark too.
  EXPECT_EQ(t.GetHour(0x8000), 2);
}

// Near the ends of int64 nothing overflows: splits stay exact, and every
// computed time saturates to TimeMin or TimeMax.
TEST_F(LocalOffset, EndsOfTheRange) {
  // The largest negative offset that is not the mark, so the mark too pushes the times to the
  // edge.
  SetLocalZoneMinutes(-32767);
  for (const std::int64_t time : {TimeNull, TimeMin, TimeMax}) {
    for (const int zone : {-32767, 32767, 0, int{LocalZoneMark}}) {
      const CTime t(time);
      TIME_RECORD r;
      t.GetTimeRecord(r, zone);
      EXPECT_TRUE(r.month >= 1 && r.month <= 12 && r.day_of_month >= 1 && r.hour < 24 && r.weekday < 7);
      // Results are times, never beyond them.
      const std::int64_t results[] = {t.GetWeekStart(1, zone),
                                      t.GetNearestWeekStart(4, zone),
                                      t.GetMonthStart(zone),
                                      t.GetWeekOfMonthStart(0, 1, zone),
                                      t.GetLastWeekStartOfMonth(1, zone),
                                      t.ToFileTime(zone),
                                      CTime(t).AddYears(1, zone),
                                      CTime(t).AddMonths(-1, zone)};
      // TimeNull is kept for "no time", so even a result computed from it must be an ordinary
      // time.
      for (const std::int64_t result : results) EXPECT_NE(result, TimeNull);
      (void)t.GetMonthsBetween(CTime(0), zone);
      (void)t.GetWeekOfYear(0, zone);
      // Nothing is asserted for these calls: they must only run without signed overflow, which
      // UBSan would report. `x` is reset each time, so every setter starts from the end of the
      // range.
      CTime x = t;
      x.SetDay(65535, zone);
      x = t;
      x.SetHour(65535, zone);
      x = t;
      x.SetDayOfYear(0, zone);
      x = t;
      x.FromFileTime(time, zone);
      x = t;
      x.SetSecond(65535);
      x = t;
      x.SetMicrosecond(4294967295u);
    }
  }
  EXPECT_EQ(Text(CTime(TimeMax)), "294247-01-10 04:00:54.775807");
  EXPECT_EQ(Text(CTime(TimeNull)), "-290309-12-21 19:59:05.224192");
  EXPECT_EQ(std::int64_t{At(294247, 1, 10, 4, 0, 54, 775807)}, TimeMax);
  // One microsecond past the last time saturates and does not wrap to the negative end.
  EXPECT_EQ(std::int64_t{At(294247, 1, 10, 4, 0, 54, 775808)}, TimeMax);
  // The largest value of each field, with the zone that moves the result further up: taking off
  // -32767 minutes adds them.
  EXPECT_EQ(std::int64_t{At(2147483647, 12, 65535, 65535, 65535, 65535, 4294967295u, -32767)}, TimeMax);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int. The
  // positive zone moves the result further down.
  EXPECT_EQ(std::int64_t{At(-2147483647 - 1, 1, 0, 0, 0, 0, 0, 32767)}, TimeMin);
  EXPECT_EQ(std::int64_t{At(-290309, 12, 21, 19, 59, 5, 224192)}, TimeMin);  // time null itself is no result
  // Ten ticks per microsecond plus the shift to 1601 would exceed int64, so both ends saturate
  // here as well.
  EXPECT_EQ(CTime(TimeMax).ToFileTime(0), TimeMax);
  EXPECT_EQ(CTime(TimeMin).ToFileTime(0), TimeMin);
  EXPECT_EQ(std::int64_t{CTime(0).AddYears(2147483647, 0)}, TimeMax);
  EXPECT_EQ(std::int64_t{CTime(0).AddMonths(-2147483647 - 1, 0)}, TimeMin);
  // Week 0 stands for 65535 weeks after the first, far beyond the end of the range.
  EXPECT_EQ(std::int64_t{CTime(TimeMax).GetWeekOfMonthStart(0, 1, 0)}, TimeMax);
  CTime x(TimeMax);
  x.SetSecond(65535);
  EXPECT_EQ(std::int64_t{x}, TimeMax);
}

}  // namespace

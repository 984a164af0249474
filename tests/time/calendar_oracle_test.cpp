// CTime's calendar against the C library's: gmtime_r, timegm and strftime
// on random times of the years -5000 to 9999 in random zones, and on the
// ends of the int64 range. The C library counts years astronomically: its
// year n <= 0 is year n - 1 here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>

#include "time/time.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace {

using namespace Velk;

int CalendarYear(const tm& t) {
  const int year = t.tm_year + 1900;
  return year <= 0 ? year - 1 : year;
}

std::int64_t SecondsAt(int astronomical_year) {
  tm t{};
  t.tm_year = astronomical_year - 1900;
  t.tm_mday = 1;
  return timegm(&t);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a % b + (a % b < 0 ? b : 0); }

// The split of the time in the zone against gmtime_r of its local seconds.
void ExpectSplitAsGmtime(const CTime& time, int zone, int resolved_zone) {
  const std::int64_t local_seconds = FloorDiv(time, 1000000) + resolved_zone * 60;
  const auto seconds = static_cast<time_t>(local_seconds);
  tm expected;
  ASSERT_NE(gmtime_r(&seconds, &expected), nullptr) << local_seconds;
  TIME_RECORD r;
  time.GetTimeRecord(r, zone);
  EXPECT_EQ(r.year, CalendarYear(expected));
  EXPECT_EQ(r.month, expected.tm_mon + 1);
  EXPECT_EQ(r.day_of_month, expected.tm_mday);
  EXPECT_EQ(r.day_of_year, expected.tm_yday + 1);
  EXPECT_EQ(r.weekday, expected.tm_wday);
  EXPECT_EQ(r.hour, expected.tm_hour);
  EXPECT_EQ(r.minute, expected.tm_min);
  EXPECT_EQ(r.second, expected.tm_sec);
  EXPECT_EQ(r.microsecond, FloorMod(time, 1000000));
  EXPECT_EQ(r.zone, resolved_zone);
}

TEST(CalendarOracle, RandomTimesAgainstTheCLibrary) {
  const std::int64_t first = SecondsAt(-4999);    // year -5000 begins
  const std::int64_t end = SecondsAt(10000) - 1;  // year 9999 ends
  std::mt19937_64 random(20261211);
  std::uniform_int_distribution<std::int64_t> any_second(first, end);
  std::uniform_int_distribution<int> any_zone(-1440, 1440);
  for (int i = 0; i < 50000; ++i) {
    const std::int64_t seconds = any_second(random);
    const int zone = i % 8 == 0 ? 0 : any_zone(random);
    const CTime time(seconds * 1000000 + static_cast<std::int64_t>(random() % 1000000));
    SCOPED_TRACE(testing::Message() << "time " << std::int64_t{time} << " zone " << zone);
    ExpectSplitAsGmtime(time, zone, zone);

    TIME_RECORD r;
    time.GetTimeRecord(r, zone);
    // The build is the split's inverse.
    CTime built(12345);
    built.Set(r.year, r.month, r.day_of_month, r.hour, r.minute, r.second, static_cast<std::uint32_t>(r.microsecond),
              zone);
    ASSERT_EQ(std::int64_t{built}, std::int64_t{time});
    // The tm form is one timegm reads back.
    tm out;
    time.GetTm(out, zone);
    ASSERT_EQ(timegm(&out), FloorDiv(time, 1000000) + zone * 60);
    // Weeks: strftime's %W and %U count the days before the first Monday
    // (Sunday) as week 0, where these count them as week 1.
    char text[8];
    ASSERT_GT(strftime(text, sizeof text, "%W %U", &out), 0u);
    const int monday_weeks = std::atoi(text), sunday_weeks = std::atoi(text + 3);
    EXPECT_EQ(time.GetWeekOfYear(1, zone), std::max(monday_weeks, 1));
    EXPECT_EQ(time.GetWeekOfYear(0, zone), std::max(sunday_weeks, 1));
    if (HasFailure()) break;
  }
}

// The ends of the int64 range split exactly in the widest zones, the local
// mark among them.
TEST(CalendarOracle, EndsOfTheRangeAgainstTheCLibrary) {
  const int saved = GetLocalZoneMinutes();
  const std::int64_t times[] = {TimeNull, TimeMin, TimeMin + 999999, TimeMax, TimeMax - 999999, -1, 0};
  for (const int local : {-32767, 32767}) {
    SetLocalZoneMinutes(static_cast<std::int16_t>(local));
    for (const std::int64_t t : times) {
      for (const int zone : {-32767, 32767, 0, -1, 1}) {
        SCOPED_TRACE(testing::Message() << "time " << t << " zone " << zone);
        ExpectSplitAsGmtime(CTime(t), zone, zone);
      }
      SCOPED_TRACE(testing::Message() << "time " << t << " local " << local);
      ExpectSplitAsGmtime(CTime(t), LocalZoneMark, local);
    }
  }
  SetLocalZoneMinutes(static_cast<std::int16_t>(saved));
}

}  // namespace

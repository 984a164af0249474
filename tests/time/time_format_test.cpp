// Formatting of times and spans: the exact texts, the escapes' edges, the
// wide forms, and a seeded comparison with gmtime_r, strftime and snprintf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "string/basic_buffer.h"
#include "time/time.h"
#include "time/time_base.h"
#include "time/time_format.h"
#include "time/time_span.h"
#include "time_oracle_util.h"

namespace {

using namespace Velk;
using namespace time_oracle;

std::string Narrow(const wstringEx& wide) {
  std::string text;
  for (wchar_t c : wide) text += static_cast<char>(c);
  return text;
}

wstringEx Wide(const char* text) {
  wstringEx wide;
  for (; *text; ++text) wide.push_back(static_cast<wchar_t>(*text));
  return wide;
}

// Formats narrow and wide after a prefix, checks that both agree, that the
// forms with a caller's scratch string (reused from call to call, stale
// text in it at first) give the same, and that the prefix stays; gives the
// narrow text without it.
std::string FormatTime(const CTime& time, const char* format, int zone) {
  static stringEx scratch("stale");
  static wstringEx wide_scratch(L"stale");
  stringEx target("pre:");
  time.Format(target, stringEx(format), zone);
  wstringEx wide_target(L"pre:");
  time.Format(wide_target, Wide(format), zone);
  const std::string narrow(target.c_str(), target.length());
  EXPECT_EQ(Narrow(wide_target), narrow) << format;
  stringEx reused("pre:");
  time.Format(reused, stringEx(format), zone, scratch);
  EXPECT_EQ(std::string(reused.c_str(), reused.length()), narrow) << format;
  wstringEx wide_reused(L"pre:");
  time.Format(wide_reused, Wide(format), zone, wide_scratch);
  EXPECT_EQ(Narrow(wide_reused), narrow) << format;
  EXPECT_EQ(narrow.substr(0, 4), "pre:");
  return narrow.substr(4);
}

std::string FormatSpan(const CTimeSpan& span, const char* format) {
  stringEx target("pre:");
  span.Format(target, stringEx(format));
  wstringEx wide_target(L"pre:");
  span.Format(wide_target, Wide(format));
  const std::string narrow(target.c_str(), target.length());
  EXPECT_EQ(Narrow(wide_target), narrow) << format;
  EXPECT_EQ(narrow.substr(0, 4), "pre:");
  return narrow.substr(4);
}

std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// The fields are local to the zone given: 13:05 at zone 60 is stored as 12:05 UTC. Formatting with
// the same zone gives the fields back, another zone shifts them.
CTime At(int year, int month, int day, int hour, int minute, int second, int microsecond, int zone) {
  CTime time;
  time.Set(year, month, static_cast<std::uint16_t>(day), static_cast<std::uint16_t>(hour),
           static_cast<std::uint16_t>(minute), static_cast<std::uint16_t>(second),
           static_cast<std::uint32_t>(microsecond), zone);
  return time;
}

TEST(TimeFormat, WorkedExamples) {
  // 11 December 2026 is a Friday and day 334 + 11 = 345. The year's first Monday is 5 January and
  // the 49th is 7 December, which gives week 49; the century is 2026 / 100 + 1 = 21. In "%wx" the
  // w alone begins no escape, so only the percent sign goes.
  const CTime time = At(2026, 12, 11, 13, 5, 7, 123456, 60);
  struct {
    const char* format;
    const char* expected;
  } const rows[] = {
      {"[%Y-%M-%d %H:%T:%S.%us UTC%Z][", "[2026-12-11 13:05:07.123456 UTC+0100]["},
      {"%Y%M%d_%H%T%S", "20261211_130507"},
      {"%Y-Week%wm", "2026-Week49"},
      {"%Y-%M-%d_%H", "2026-12-11_13"},
      {"%h:%T %P, %B %d %A %y, day %D, weekday %W", "1:05 PM, Fri 11 Dec 26, day 345, weekday 5"},
      {"100%% at %H", "100% at 13"},
      {"%H%", "13"},
      {"%ws %ms %C %z %p", "49 123 21 60 pm"},
      {"", ""},
      {"%", ""},
      {"%%", "%"},
      {"%m", "m"},
      {"%wx", "wx"},
      {"%Q%", "Q"},
  };
  for (const auto& row : rows) EXPECT_EQ(FormatTime(time, row.format, 60), row.expected) << row.format;
}

TEST(TimeFormat, FieldEdges) {
  EXPECT_EQ(FormatTime(CTime(0), "%Y-%M-%d %H:%T:%S.%ms %W %B %D", 0), "1970-01-01 00:00:00.000 4 Thu 001");
  // Two digits are used only for 1970 to 2038, so 2000 gives 00 while 1969 and 2039, just outside,
  // keep four digits.
  EXPECT_EQ(FormatTime(At(2000, 6, 1, 0, 0, 0, 0, 0), "%y", 0), "00");
  EXPECT_EQ(FormatTime(At(1969, 6, 1, 0, 0, 0, 0, 0), "%y", 0), "1969");
  EXPECT_EQ(FormatTime(At(2039, 6, 1, 0, 0, 0, 0, 0), "%y", 0), "2039");
  // The 12-hour clock has no hour 0: hours 0 and 12 both print 12, told apart by am and pm, and 13
  // prints 1 without padding.
  EXPECT_EQ(FormatTime(At(2026, 1, 1, 0, 30, 0, 0, 0), "%h%p", 0), "12am");
  EXPECT_EQ(FormatTime(At(2026, 1, 1, 12, 30, 0, 0, 0), "%h%p", 0), "12pm");
  EXPECT_EQ(FormatTime(At(2026, 1, 1, 13, 30, 0, 0, 0), "%h%p", 0), "1pm");
  // Hours and minutes come from the magnitude: 90 is 1 hour 30 minutes with a minus in front, and
  // zero counts as positive.
  EXPECT_EQ(FormatTime(CTime(0), "%Z %z", -90), "-0130 -90");
  EXPECT_EQ(FormatTime(CTime(0), "%Z %z", 0), "+0000 0");
  EXPECT_EQ(FormatTime(CTime(0), "%Z %z", 330), "+0530 330");
  // One microsecond before 0001-01-01 is in year -1, century -1.
  EXPECT_EQ(FormatTime(At(1, 1, 1, 0, 0, 0, 0, 0) - 1, "%Y %C %M %d %us", 0), "-1 -1 12 31 999999");
}

TEST(TimeFormat, LocalZoneMark) {
  // A cached zone of 60 makes the result independent of the machine's TZ; the mark resolves to it,
  // so the epoch prints as hour 01.
  SetLocalZoneMinutes(60);
  EXPECT_EQ(FormatTime(CTime(0), "%H %Z", LocalZoneMark), "01 +0100");
  // The cache outlives the test, so it is read again from TZ for the tests that follow.
  RefreshLocalZoneMinutes();
}

TEST(TimeFormat, Spans) {
  // T escapes count the whole span in one unit, P escapes give what is left after the next larger
  // unit. 93784567000 is 1 day 2:03:04.567, so %TH is 24 + 2 = 26 and %PH is 02; nine days are 1
  // week and %PD 2. The s form drops the padding to two digits, and the sign of a span is not
  // printed.
  struct {
    std::int64_t span;
    const char* format;
    const char* expected;
  } const rows[] = {
      {93784567000, "%TD Days %PH:%PM:%PS.%Pms", "1 Days 02:03:04.567"},
      {93784567000, "%TH h", "26 h"},
      {93784567000, "%sTH", "26"},
      {93784567000, "%TM", "1563"},
      {93784567000, "%Pus", "000"},
      {-93784567000, "%TD Days %PH:%PM:%PS.%Pms %TH %sTH %TM", "1 Days 02:03:04.567 26 26 1563"},
      {3600000000, "%TH", "01"},
      {3600000000, "%sTH", "1"},
      {0, "%TD %TH %PH %Tms %Pms", "0 00 00 0 000"},
      {1234567, "%TS %Tms %Tus %Pus %PS", "1 1234 1234567 567 01"},
      {9 * 86400000000LL + 1, "%W %PD %TD", "1 2 9"},
      {0, "%% %Q %", "% Q "},
      // The most negative span has no absolute value; it counts as the largest.
      {INT64_MIN, "%Tus %TD", "9223372036854775807 106751991"},
      {INT64_MAX, "%Tus", "9223372036854775807"},
  };
  for (const auto& row : rows) EXPECT_EQ(FormatSpan(row.span, row.format), row.expected) << row.format;
}

// The log line head and the other fields against the C library, at fixed
// zones, for times between the years 1 and 9999.
TEST(TimeFormat, DifferentialAgainstTheCLibrary) {
  // A fixed seed repeats the same times in each run, so a failure can be reproduced.
  std::mt19937_64 random(20261211);
  const int zones[] = {0, 60, -90, 330, 840, -720};
  for (int round = 0; round < 3000; ++round) {
    const std::int64_t t = RandomTime(random);
    const int zone = zones[round % 6];
    tm fields;
    long micro;
    // A time close to either end can leave the years 1 to 9999 once the zone is added; then there
    // are no fields to compare and the round is skipped.
    if (!LocalFields(t, zone, fields, micro)) continue;

    const int z = zone < 0 ? -zone : zone;
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%06ld UTC%c%02d%02d][", micro, zone < 0 ? '-' : '+', z / 60, z % 60);
    // The two formats differ in letters: month and minute are %M and %T here, %m and %M for
    // strftime. The tail adds the microseconds, which tm does not hold, and the zone.
    EXPECT_EQ(FormatTime(t, "[%Y-%M-%d %H:%T:%S.%us UTC%Z][", zone), Strftime("[%Y-%m-%d %H:%M:%S", fields) + tail)
        << t << " " << zone;

    // strftime's weeks before the first Monday (Sunday) are week 0, ours 1.
    const std::string expected = Strftime("%j %u %a %b %p ", fields) +
                                 std::to_string(std::atoi(Strftime("%I", fields).c_str())) + " " +
                                 TwoDigits(std::max(1, std::atoi(Strftime("%W", fields).c_str()))) + " " +
                                 TwoDigits(std::max(1, std::atoi(Strftime("%U", fields).c_str())));
    EXPECT_EQ(FormatTime(t, "%D %W %B %A %P %h %wm %ws", zone), expected) << t << " " << zone;
  }
}

}  // namespace

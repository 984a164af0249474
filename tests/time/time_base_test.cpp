// Spans and the POSIX records, the module's constants, the clocks, the
// local-zone cache and the failure of setting the system clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "string/exceptions.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace {

using namespace Velk;

TEST(TimeSpan, PartsAndConversions) {
  // The parts are days, hours, minutes, seconds, milliseconds and microseconds, summed into one
  // microsecond count: 86400 + 7200 + 180 + 4 = 93784 seconds, then 5000 + 6 microseconds.
  EXPECT_EQ(std::int64_t{CTimeSpan(1, 2, 3, 4, 5, 6)}, 93784005006);
  EXPECT_EQ(std::int64_t{CTimeSpan(0, 0, 0, -1, -500, 0)}, -1500000);
  EXPECT_EQ(std::int64_t{CTimeSpan(-1, 24, 0, 0, 0, 7)}, 7);  // no normalisation
  EXPECT_EQ(std::int64_t{CTimeSpan()}, 0);
  // A span reads as its count.
  EXPECT_TRUE(TimeSpanInfinite == CTimeSpan(INT64_MAX) && CTimeSpan(-1) < TimeSpanZero);
  EXPECT_EQ(CTimeSpan(1500) - 500, 1000);

  struct Case {
    std::int64_t span;
    timespec ts;
    timeval tv;
  };
  // Both fields carry the span's sign: -1500000 gives -1 second and -500000000 nanoseconds, not -2
  // seconds and a positive rest as a floor division would. The last row stops at INT64_MIN + 1,
  // the exact negative of INT64_MAX.
  const Case cases[] = {
      {0, {0, 0}, {0, 0}},
      {1500000, {1, 500000000}, {1, 500000}},
      {-1500000, {-1, -500000000}, {-1, -500000}},
      {999, {0, 999000}, {0, 999}},
      {INT64_MAX, {9223372036854, 775807000}, {9223372036854, 775807}},
      {INT64_MIN + 1, {-9223372036854, -775807000}, {-9223372036854, -775807}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    // Starting from 7 shows up a conversion that leaves a field unwritten; the zero row needs both
    // fields overwritten.
    timespec ts{7, 7};
    TimeSpanToTimespec(c.span, ts);
    EXPECT_EQ(ts.tv_sec, c.ts.tv_sec);
    EXPECT_EQ(ts.tv_nsec, c.ts.tv_nsec);
    EXPECT_EQ(std::int64_t{TimespecToTimeSpan(ts)}, c.span);
    timeval tv{7, 7};
    TimeSpanToTimeval(c.span, tv);
    EXPECT_EQ(tv.tv_sec, c.tv.tv_sec);
    EXPECT_EQ(tv.tv_usec, c.tv.tv_usec);
    EXPECT_EQ(std::int64_t{TimevalToTimeSpan(tv)}, c.span);
  }
  timespec ts{2, 999};  // below a microsecond: dropped
  EXPECT_EQ(std::int64_t{TimespecToTimeSpan(ts)}, 2000000);
  TimeSpanToTimespec(TimeSpanInfinite, ts);
  EXPECT_EQ(ts.tv_sec, 9223372036854);
  EXPECT_EQ(ts.tv_nsec, 775807000);
}

TEST(TimeModule, ConstantsAfterStartUp) {
  EXPECT_EQ(std::int64_t{TimeSpanZero}, 0);
  EXPECT_EQ(std::int64_t{TimeSpanInfinite}, 9223372036854775807);
  EXPECT_EQ(TimeZero, 0);
  // The null value lies one below TimeMin, so the range TimeMin to TimeMax is symmetric and
  // negating a time inside it cannot overflow.
  EXPECT_EQ(TimeNull, INT64_MIN);
  EXPECT_EQ(TimeMin, -9223372036854775807);
  EXPECT_EQ(TimeMax, 9223372036854775807);
  EXPECT_EQ(MicrosecondsPerSecond, 1000000);
  // 369 years of 365 days and 89 leap days.
  EXPECT_EQ(FileTimeEpochOffset, std::int64_t{369 * 365 + 89} * 86400 * 1000000);
  EXPECT_EQ(ElapsedTimeClockId, CLOCK_MONOTONIC);
}

std::int64_t ClockUs(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return now.tv_sec * std::int64_t{1000000} + now.tv_nsec / 1000;
}

TEST(Clocks, CoarseTickAndSystemTime) {
  std::int64_t last = GetCoarseTickMs();
  for (int i = 0; i < 1000; ++i) {
    std::int64_t now = -1;
    GetCoarseTickMs(&now);
    // Equal readings are expected, since the coarse clock advances only once per kernel tick while
    // the loop runs much faster.
    ASSERT_GE(now, last);
    last = now;
  }
  // This clock is read before the tick, and it does not run backwards, so its milliseconds are a
  // lower bound for the tick.
  const std::int64_t coarse_us = ClockUs(CLOCK_MONOTONIC_COARSE);
  EXPECT_LE(coarse_us / 1000, GetCoarseTickMs());

  // Reading the same clock on both sides brackets the value; this holds as long as nothing sets
  // the clock in between.
  const std::int64_t before = ClockUs(CLOCK_REALTIME);
  const std::int64_t now = GetSysTime();
  const std::int64_t after = ClockUs(CLOCK_REALTIME);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Every test leaves TZ and the cache as it found them.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because a later setenv may invalidate the pointer that getenv gave. had_tz_ keeps an
    // unset TZ apart from an empty one.
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // The refresh has to follow the restored TZ, or the cache would keep the zone of the test just
    // run.
    RefreshLocalZoneMinutes();
  }
  static int ZoneFor(const char* tz) {
    setenv("TZ", tz, 1);
    RefreshLocalZoneMinutes();
    return GetLocalZoneMinutes();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(LocalZone, StandardOffsetFromTz) {
  // POSIX writes the offset as what must be added to local time to get UTC, so the sign flips:
  // -5:30 means 5 * 60 + 30 = 330 minutes east, and WST3 means -180.
  EXPECT_EQ(ZoneFor("XST-5:30"), 330);
  EXPECT_EQ(ZoneFor("UTC0"), 0);
  EXPECT_EQ(ZoneFor("WST3"), -180);
  // Daylight saving time is never applied, whatever the date.
  EXPECT_EQ(ZoneFor("EST5EDT,M3.2.0,M11.1.0"), -300);
}

TEST_F(LocalZone, ReadOnFirstUseThenKept) {
  setenv("TZ", "XST-5:30", 1);
  IMPL::ForgetLocalZone();
  EXPECT_EQ(GetLocalZoneMinutes(), 330);
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(GetLocalZoneMinutes(), 330);  // a TZ change alone goes unnoticed
  EXPECT_EQ(ResolveZone(LocalZoneMark), 330);
  EXPECT_EQ(ResolveZone(-300), -300);
  EXPECT_EQ(ResolveZone(32767), 32767);
  RefreshLocalZoneMinutes();
  EXPECT_EQ(GetLocalZoneMinutes(), 0);
}

TEST_F(LocalZone, SetStoresTheSignExtendedValue) {
  SetLocalZoneMinutes(-300);
  EXPECT_EQ(GetLocalZoneMinutes(), -300);
  SetLocalZoneMinutes(INT16_MIN);
  EXPECT_EQ(GetLocalZoneMinutes(), -32768);
}

// Only values that the kernel refuses whatever the privilege: the machine
// may hold the right to set the clock.
TEST(SetSysTime, RefusedValueThrowsCode8WithTheSystemError) {
  for (const std::int64_t value : {std::int64_t{-1}, std::int64_t{-1500000}}) {
    SCOPED_TRACE(value);
    try {
      SetSysTime(value);
      ADD_FAILURE() << "no exception";
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 8);
      const std::string message(e.message.data(), e.message.length());
      const std::string head =
          "SetSysTime - system error, failed set system time\n"
          "             may be out of range\n"
          "  microseconds since unix epoch = " +
          std::to_string(value) +
          "\n"
          "  system error                  = ";
      // Stops the test here on a mismatch, because the lines below index past the head and need a
      // message at least that long.
      ASSERT_EQ(message.substr(0, head.size()), head);
      const int error = std::atoi(message.c_str() + head.size());
      EXPECT_TRUE(error == EINVAL || error == EPERM) << error;
      // Rebuilding the tail from the parsed number ties the description to that number and lets
      // nothing follow it.
      EXPECT_EQ(message.substr(head.size()),
                std::to_string(error) + "\n  system error description      = " + std::strerror(error));
    }
  }
}

// The CTime form sets the same clock, and fails the same way.
TEST(SetSysTime, TimeFormIsTheMicrosecondForm) {
  try {
    SetSysTime(CTime(-1));
    ADD_FAILURE() << "no exception";
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, 8);
    const std::string message(e.message.data(), e.message.length());
    // The line feeds on both sides make this match the whole line, so -1 cannot match the start of
    // a longer number.
    EXPECT_NE(message.find("\n  microseconds since unix epoch = -1\n"), std::string::npos) << message;
  }
}

}  // namespace

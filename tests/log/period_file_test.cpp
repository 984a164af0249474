// Period files: their names, the switch per kind in set local zones, the
// clean-up of a series (and of nothing else), failing switches and the
// period file logger.
#include "log/period_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "log/file_logger_test_util.h"

namespace {

using namespace Velk;
using io_test::Ex;
using io_test::Names;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;
using log_test::local_zone;
using log_test::LocalTime;

stringEx S(const char* text) { return stringEx(text); }

TEST(PeriodFileNameTest, FormatsEachKindInTheLocalZone) {
  local_zone zone(60);
  // 09:30 UTC is 10:30 local.
  CTime time;
  time.Set(2024, 3, 5, 9, 30, 0, 0, 0);
  // Kinds 1 to 6 give hour, day, week, month, year and century parts. Another kind adds no time
  // part, so 0 leaves "svc-.log" and 7 leaves ".log"; the fixed fallback name appears where kind 9
  // meets an empty prefix and suffix. The century name carries the full year, 2024, and not a
  // century number.
  const struct {
    std::uint32_t kind;
    const char* prefix;
    const char* suffix;
    const char* name;
  } cases[] = {
      {1, "svc-", ".log", "svc-2024-03-05_10.log"}, {2, "svc-", ".log", "svc-2024-03-05.log"},
      {3, "svc-", ".log", "svc-2024-Week10.log"},   {4, "svc-", ".log", "svc-2024-03.log"},
      {5, "svc-", ".log", "svc-2024.log"},          {6, "svc-", ".log", "svc-Century-2024.log"},
      {0, "svc-", ".log", "svc-.log"},              {7, "", ".log", ".log"},
      {9, "", "", "Invalid_Period_File_Name"},      {2, "", "", "2024-03-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_test::Str(PeriodFileName(time, c.kind, S(c.prefix), S(c.suffix))), c.name);
  // Local midnight decides the day.
  time.Set(2024, 3, 5, 23, 0, 0, 0, 0);
  // 23:00 UTC on the 5th plus 60 minutes is 00:00 on the 6th, so a name built from the UTC day
  // would give 2024-03-05 here.
  EXPECT_EQ(io_test::Str(PeriodFileName(time, 2, S("d"), S(""))), "d2024-03-06");
}

// GoogleTest builds a new fixture for each test, so each starts with its own empty folder and can
// compare the whole listing of names.
class PeriodFileTest : public ::testing::Test {
 protected:
  // Gives the file's whole text as one string, with the name taken relative to the test's folder.
  std::string Lines(const std::string& name) { return ReadText(dir / name); }
  // A period file logger's record text at a time.
  static void Log(ILogger& logger, const CTime& time, const char* text) {
    // The record's time is passed in and not read from the clock, which lets a test move a logger
    // into another period at will.
    logger.Write(time, LogLevelInfo, S("s"), S(text));
  }
  // Counts line ends, so a last line without one would not count.
  static std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  temp_dir dir;
};

// What each period file keeps of its settings; the period start is the
// time of the last switch.
TEST_F(PeriodFileTest, TheGettersGiveTheSettings) {
  local_zone zone(0);
  // The settings differ from object to object, so that a getter returning a neighbour's value or a
  // default shows up. The next object leaves out the append argument and plain_c the open mode, to
  // pin their defaults.
  CPeriodSysFile sys(Ex(dir / "s"), 4, S("p-"), S(".x"), 7, false);
  CPeriodSysFile appending(Ex(dir / "a"), 1, S(""), S(""), 0);
  CPeriodCFile c(Ex(dir / "c"), 6, S("q-"), S(".y"), 3, S("w"));
  CPeriodCFile plain_c(Ex(dir / "d"), 2, S("r"), S(""), -1);
  const auto start = [](const CTime& time) { return std::to_string(std::int64_t(time)); };
  // Before its first switch a file's period start equals a default-made CTime.
  const std::string never = start(CTime());
  // The values are turned to text while the table is built, before the first Switch, so the rows
  // describe files that have not been opened. The directories come back with a slash at the end.
  const struct {
    const char* getter;
    std::string got;
    std::string expected;
  } before[] = {
      {"sys directory", io_test::Str(sys.GetDirectory().GetPath()), dir / "s/"},
      {"sys kind", std::to_string(sys.GetPeriodKind()), "4"},
      {"sys keep", std::to_string(sys.GetKeepCount()), "7"},
      {"sys append", std::to_string(sys.GetAppend()), "0"},
      {"sys default append", std::to_string(appending.GetAppend()), "1"},
      {"sys period start", start(sys.GetPeriodStart()), never},
      {"sys prefix", io_test::Str(sys.GetPrefix()), "p-"},
      {"sys suffix", io_test::Str(sys.GetSuffix()), ".x"},
      {"c directory", io_test::Str(c.GetDirectory().GetPath()), dir / "c/"},
      {"c kind", std::to_string(c.GetPeriodKind()), "6"},
      {"c keep", std::to_string(c.GetKeepCount()), "3"},
      {"c period start", start(c.GetPeriodStart()), never},
      {"c prefix", io_test::Str(c.GetPrefix()), "q-"},
      {"c suffix", io_test::Str(c.GetSuffix()), ".y"},
      {"c open mode", io_test::Str(c.GetOpenMode()), "w"},
      {"c default open mode", io_test::Str(plain_c.GetOpenMode()), "a"},
      {"c negative keep", std::to_string(plain_c.GetKeepCount()), "-1"},
  };
  for (const auto& row : before) EXPECT_EQ(row.got, row.expected) << row.getter;

  // Both times lie in March 2024, so they share the month of sys (kind 4) as well as the century
  // of c (kind 6). With a day kind the second one would already switch.
  const CTime first = LocalTime(2024, 3, 5, 10, 0, 0);
  const CTime later = LocalTime(2024, 3, 20, 10, 0, 0);
  sys.Switch(first, false);
  c.Switch(first, false);
  EXPECT_EQ(start(sys.GetPeriodStart()), start(first));
  EXPECT_EQ(start(c.GetPeriodStart()), start(first));
  // A time of the same period leaves the start; a forced switch sets it.
  sys.Switch(later, false);
  c.Switch(later, false);
  EXPECT_EQ(start(sys.GetPeriodStart()), start(first));
  EXPECT_EQ(start(c.GetPeriodStart()), start(first));
  sys.Switch(later, true);
  c.Switch(later, true);
  EXPECT_EQ(start(sys.GetPeriodStart()), start(later));
  EXPECT_EQ(start(c.GetPeriodStart()), start(later));
  // The forced switch opened the same name again, so one file is left. The period start is not
  // part of the name: it moved to the 20th while the name still says 2024-03.
  EXPECT_EQ(Names(dir / "s"), "p-2024-03.x;");
  EXPECT_EQ(Names(dir / "c"), "q-Century-2024.y;");
}

TEST_F(PeriodFileTest, DayFilesSwitchAtLocalMidnight) {
  local_zone zone(60);
  CPeriodFileLogger<CPeriodSysFile> logger(CPeriodSysFile(Ex(dir / "logs"), 2, S("svc-"), S(".log"), 0));
  // With no file open yet, a time counts as a changed period. That is what makes the first record
  // open the file.
  EXPECT_TRUE(logger.GetFile().IsPeriodChanged(LocalTime(2024, 3, 5, 10, 0, 0)));
  Log(logger, LocalTime(2024, 3, 5, 10, 0, 0), "first");
  EXPECT_EQ(Names(dir / "logs"), "svc-2024-03-05.log;");
  // The last microsecond of the local day still belongs to it; the next one, midnight, must
  // switch.
  EXPECT_FALSE(logger.GetFile().IsPeriodChanged(LocalTime(2024, 3, 5, 23, 59, 59, 999999)));
  Log(logger, LocalTime(2024, 3, 5, 23, 59, 59, 999999), "second");
  EXPECT_EQ(LineCount(Lines("logs/svc-2024-03-05.log")), 2u);
  EXPECT_TRUE(logger.GetFile().IsPeriodChanged(LocalTime(2024, 3, 6, 0, 0, 0)));
  // Local midnight is 23:00 UTC on the 5th here, so a switch that went by the UTC day would put
  // this record in the old file.
  Log(logger, LocalTime(2024, 3, 6, 0, 0, 0), "third");
  EXPECT_EQ(Names(dir / "logs"), "svc-2024-03-05.log;svc-2024-03-06.log;");
  EXPECT_EQ(Lines("logs/svc-2024-03-06.log"), "[2024-03-06 00:00:00.000000 UTC+0100][Info]    (s) third\n");
  // The start is the time of the record that caused the switch. It equals the start of the day
  // only because that record came exactly at midnight.
  EXPECT_EQ(static_cast<std::int64_t>(logger.GetFile().GetPeriodStart()),
            static_cast<std::int64_t>(LocalTime(2024, 3, 6, 0, 0, 0)));
}

TEST_F(PeriodFileTest, HourFilesSwitchOnLocalFullHoursInAHalfHourZone) {
  // At 330 minutes east, 10:29:59 UTC is 15:59:59 local and 10:30:00 UTC is 16:00:00, so the local
  // hour turns in the middle of a UTC hour.
  local_zone zone(330);
  CPeriodFileLogger<CPeriodSysFile> logger(CPeriodSysFile(Ex(dir.path()), 1, S("h-"), S(".log"), 0));
  CTime before, after;
  before.Set(2024, 3, 5, 10, 29, 59, 0, 0);
  after.Set(2024, 3, 5, 10, 30, 0, 0, 0);
  Log(logger, before, "a");
  Log(logger, after, "b");
  EXPECT_EQ(Names(dir.path()), "h-2024-03-05_15.log;h-2024-03-05_16.log;");
  CTime later;
  // This is 16:59:59.999999 local. The UTC hour turned at 11:00 in between, which must not count
  // as a new period.
  later.Set(2024, 3, 5, 11, 29, 59, 999999, 0);
  EXPECT_FALSE(logger.GetFile().IsPeriodChanged(later));
}

TEST_F(PeriodFileTest, WeekFilesRunFromMondayToSunday) {
  // Five hours west of UTC, Sunday 23:59 local is already Monday 04:59 UTC. Counting weeks in UTC
  // would put the first record in week 11.
  local_zone zone(-300);
  CPeriodFileLogger<CPeriodSysFile> logger(CPeriodSysFile(Ex(dir.path()), 3, S("w-"), S(".log"), 0));
  Log(logger, LocalTime(2024, 3, 10, 23, 59, 0), "sunday");
  Log(logger, LocalTime(2024, 3, 11, 0, 0, 0), "monday");
  Log(logger, LocalTime(2024, 3, 14, 12, 0, 0), "thursday");
  Log(logger, LocalTime(2024, 3, 17, 23, 59, 59, 999999), "sunday");
  EXPECT_EQ(Names(dir.path()), "w-2024-Week10.log;w-2024-Week11.log;");
  // Monday, Thursday and the second Sunday share week 11; the first Sunday, 10 March, closed week
  // 10.
  EXPECT_EQ(LineCount(Lines("w-2024-Week11.log")), 3u);
  EXPECT_TRUE(logger.GetFile().IsPeriodChanged(LocalTime(2024, 3, 18, 0, 0, 0)));
}

TEST_F(PeriodFileTest, MonthYearAndCenturyTestsUseTheLocalCalendar) {
  local_zone zone(60);
  // Each row holds a first moment, a last second of the same period and the first moment of the
  // next. February runs to the 29th in the leap year 2024, and the century runs from 2000 to 2099,
  // so 2100 begins a new one.
  const struct {
    std::uint32_t kind;
    CTime start, same, next;
  } cases[] = {
      {4, LocalTime(2024, 2, 1, 0, 0, 0), LocalTime(2024, 2, 29, 23, 59, 59), LocalTime(2024, 3, 1, 0, 0, 0)},
      {5, LocalTime(2024, 1, 1, 0, 0, 0), LocalTime(2024, 12, 31, 23, 59, 59), LocalTime(2025, 1, 1, 0, 0, 0)},
      {6, LocalTime(2000, 1, 1, 0, 0, 0), LocalTime(2099, 12, 31, 23, 59, 59), LocalTime(2100, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The kind goes into the prefix, giving k4-, k5- and k6-, so the three files can lie in one
    // folder and be told apart in the final listing.
    CPeriodSysFile file(Ex(dir.path()), c.kind, S("k") + stringEx(std::to_string(c.kind).c_str()) + S("-"), S(""), 0);
    file.Switch(c.start, false);
    // Asking does not switch: both questions are put against the same start, and the listing at
    // the end shows no file for the next period.
    EXPECT_FALSE(file.IsPeriodChanged(c.same));
    EXPECT_TRUE(file.IsPeriodChanged(c.next));
  }
  EXPECT_EQ(Names(dir.path()), "k4-2024-02;k5-2024;k6-Century-2000;");
}

TEST_F(PeriodFileTest, KeepsTheNewestFilesOfTheSeries) {
  local_zone zone(0);
  for (const char* name : {"svc-2024-03-01.log", "svc-2024-03-02.log", "svc-2024-03-03.log", "svc-2024-03-04.log"})
    WriteText(dir / name, "old\n");
  // A keep count of 0 sets no limit, so the four planted files stay beside the new one.
  CPeriodSysFile keep_all(Ex(dir.path()), 2, S("svc-"), S(".log"), 0);
  keep_all.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  EXPECT_EQ(Names(dir.path()),
            "svc-2024-03-01.log;svc-2024-03-02.log;svc-2024-03-03.log;svc-2024-03-04.log;svc-2024-03-05.log;");
  // The file just opened counts towards the limit: of five names the 3rd, 4th and 5th of March
  // stay, and the 1st and 2nd go.
  CPeriodSysFile keep_three(Ex(dir.path()), 2, S("svc-"), S(".log"), 3);
  keep_three.Switch(LocalTime(2024, 3, 5, 11, 0, 0), false);
  EXPECT_EQ(Names(dir.path()), "svc-2024-03-03.log;svc-2024-03-04.log;svc-2024-03-05.log;");
}

// Each kind's shape, whole: a clean-up of one kind's series counts the
// names of that kind's shape only (two of each kind lie there, and one of
// each that is not quite the shape), and one without a kind counts every
// kind's; keeping one file, the older of each counted pair goes.
TEST_F(PeriodFileTest, EachKindCountsTheNamesOfItsOwnShape) {
  // Row k - 1 belongs to kind k. Each near miss is off by one detail, such as a missing digit, a
  // small letter for a capital or a letter too many.
  const struct {
    const char* older;
    const char* newer;
    const char* near_miss;
  } kinds[] = {
      {"2023-12-31_23", "2024-03-05_10", "2024-03-05_1"},  // hour
      {"2023-12-31", "2024-03-05", "2024-3-05"},           // day
      {"2023-Week52", "2024-Week10", "2024-week10"},       // week
      {"2023-12", "2024-03", "2024-3"},                    // month
      {"2023", "2024", "2024a"},                           // year
      {"Century-2023", "Century-2024", "century-2024"},    // century
  };
  // Kind 0 stands for a clean-up given no kind; it becomes std::nullopt in the call below.
  for (std::uint32_t kind = 0; kind <= 6; ++kind) {
    SCOPED_TRACE(kind);
    temp_dir series;
    std::string all, kept;
    for (std::uint32_t k = 1; k <= 6; ++k) {
      const auto& names = kinds[k - 1];
      for (const char* middle : {names.older, names.newer, names.near_miss}) {
        const std::string name = std::string("p") + middle + ".l";
        WriteText(series / name, "");
        all += name + ";";
        // This compares pointers, not text, which works because middle is copied from the same
        // row's fields. For kind 2, "p2023-12-31.l" alone is left out of the expected names and
        // the other 17 stay.
        if (middle != names.older || (kind != 0 && kind != k)) kept += name + ";";
      }
    }
    // Puts the expected names in the sorted order of the listing by splitting, sorting and joining
    // again. Each name in the list must end with a semicolon, or the search for the next one would
    // start over at the front.
    const auto sorted = [](std::string list) {
      std::vector<std::string> names;
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find(';', at);
        names.push_back(list.substr(at, end - at));
        at = end + 1;
      }
      std::sort(names.begin(), names.end());
      std::string text;
      for (const std::string& name : names) text += name + ";";
      return text;
    };
    // With no kind, one file of all six kinds' series stays: the newest.
    if (kind == 0) {
      // Twelve names count and one stays. A capital C sorts after the digits, so "pCentury-2024.l"
      // is the largest; the six near misses stay as well, since they never counted.
      kept.clear();
      for (std::uint32_t k = 1; k <= 6; ++k) kept += std::string("p") + kinds[k - 1].near_miss + ".l;";
      kept += "pCentury-2024.l;";
    }
    IMPL::CleanupPeriodFiles(CDir(Ex(series.path()), S(""), false), 1, S("p"), S(".l"),
                             kind == 0 ? std::nullopt : std::optional<std::uint32_t>(kind));
    EXPECT_EQ(Names(series.path()), sorted(kept));
  }
}

TEST_F(PeriodFileTest, KeepCountsOutsideTheRangeKeepEverything) {
  // Zero and negative counts mean no limit. The largest 32-bit value is here because adding even
  // one to it would overflow.
  for (std::int32_t keep : {0, -1, 2147483647}) {
    temp_dir series;
    for (const char* name : {"p2020.l", "p2021.l", "p2022.l"}) WriteText(series / name, "");
    CleanupPeriodFiles(CDir(Ex(series.path()), S(""), false), keep, S("p"), S(".l"));
    EXPECT_EQ(Names(series.path()), "p2020.l;p2021.l;p2022.l;") << keep;
  }
  temp_dir series;
  // A three-digit year counts as a year too, so there are four names in the series. Keeping two
  // removes "p202.l" and "p2020.l".
  for (const char* name : {"p2020.l", "p2021.l", "p2022.l", "p202.l"}) WriteText(series / name, "");
  // "p202" starts "p2020" and is the smaller.
  CleanupPeriodFiles(CDir(Ex(series.path()), S(""), false), 2, S("p"), S(".l"));
  EXPECT_EQ(Names(series.path()), "p2021.l;p2022.l;");
}

TEST_F(PeriodFileTest, AKindWithoutATimePartNeverSwitchesWhileOpen) {
  local_zone zone(0);
  WriteText(dir / "2020-01-01", "");
  // Kind 9 with no prefix or suffix gives the fixed fallback name. The keep count of 1 would cost
  // the planted "2020-01-01" its place if that name counted.
  CPeriodFileLogger<CPeriodSysFile> logger(CPeriodSysFile(Ex(dir.path()), 9, S(""), S(""), 1));
  Log(logger, LocalTime(2024, 3, 5, 10, 0, 0), "a");
  // Seven years later the record still goes to the same file, as the name has no time part that
  // could change.
  Log(logger, LocalTime(2031, 7, 1, 10, 0, 0), "b");
  EXPECT_FALSE(logger.GetFile().IsPeriodChanged(LocalTime(2099, 1, 1, 0, 0, 0)));
  // Nothing of the listed folder counts as its series.
  EXPECT_EQ(Names(dir.path()), "2020-01-01;Invalid_Period_File_Name;");
  EXPECT_EQ(LineCount(Lines("Invalid_Period_File_Name")), 2u);
}

TEST_F(PeriodFileTest, AForcedSwitchReopensSeeksToTheEndAndCleansUp) {
  local_zone zone(0);
  CPeriodSysFile file(Ex(dir.path()), 5, S("y"), S(".log"), 1);
  file.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  ASSERT_EQ(file.Write("one\n", 4), 4);
  // Planted after the first switch, so that its removal can come only from a later one.
  WriteText(dir / "y2023.log", "");
  const std::int64_t descriptor = file.GetHandle();
  file.Switch(LocalTime(2024, 3, 5, 11, 0, 0), false);
  // An unforced switch within the year leaves the open file alone. The number is not compared
  // after the forced switch, because a reopened file may well be given the same one.
  EXPECT_EQ(file.GetHandle(), descriptor);
  file.Switch(LocalTime(2024, 3, 5, 11, 0, 0), true);
  ASSERT_EQ(file.Write("two\n", 4), 4);
  EXPECT_EQ(Lines("y2024.log"), "one\ntwo\n");
  EXPECT_EQ(Names(dir.path()), "y2024.log;");

  // Without append the reopened file is written from its start.
  CPeriodSysFile overwrite(Ex(dir.path()), 5, S("y"), S(".log"), 1, false);
  // The file is opened without being cut to nothing: "ONE" replaces the first four bytes and "two"
  // stays behind it.
  overwrite.Switch(LocalTime(2024, 3, 5, 10, 0, 0), true);
  ASSERT_EQ(overwrite.Write("ONE\n", 4), 4);
  EXPECT_EQ(Lines("y2024.log"), "ONE\ntwo\n");
}

TEST_F(PeriodFileTest, APlainFileLoggerNeverSwitches) {
  local_zone zone(0);
  CPeriodSysFile file(Ex(dir.path()), 2, S("d-"), S(".log"), 0);
  // The file must be switched by hand before the logger takes it, since a CFileLogger does not
  // open a period's file itself.
  file.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  CFileLogger<CPeriodSysFile> logger(file);
  Log(logger, LocalTime(2024, 3, 6, 10, 0, 0), "a");
  // Records of two later days land in the file of the 5th, because this logger does not look at
  // the period.
  Log(logger, LocalTime(2024, 3, 7, 10, 0, 0), "b");
  EXPECT_EQ(Names(dir.path()), "d-2024-03-05.log;");
  EXPECT_EQ(LineCount(Lines("d-2024-03-05.log")), 2u);
}

// The period logger's Flush forces the file's data out and swallows a
// failure: here its descriptor was closed underneath it.
TEST_F(PeriodFileTest, FlushSwallowsTheFilesFailure) {
  local_zone zone(0);
  CPeriodSysFile file(Ex(dir.path()), 2, S("d-"), S(".log"), 0);
  file.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  {
    CPeriodFileLogger<CPeriodSysFile> logger(file);
    Log(logger, LocalTime(2024, 3, 5, 11, 0, 0), "a");
    EXPECT_NO_THROW(logger.Flush());
    EXPECT_EQ(LineCount(Lines("d-2024-03-05.log")), 1u);
  }
  // The number is read first, so that the test can close the descriptor itself while the logger's
  // file still refers to it.
  const int descriptor = static_cast<int>(file.GetHandle());
  file.Disclaim();
  CPeriodFileLogger<CPeriodSysFile> logger(file);
  ::close(descriptor);
  CPeriodSysFile copy = logger.GetFile();
  // Shows that flushing the file itself really fails, so the quiet Flush of the logger below is a
  // swallowed failure and not a lucky success.
  EXPECT_THROW(copy.Flush(), sysfileExp);
  EXPECT_NO_THROW(logger.Flush());
}

TEST_F(PeriodFileTest, CopiesSwitchOnTheirOwn) {
  local_zone zone(0);
  CPeriodSysFile file(Ex(dir.path()), 2, S("d-"), S(".log"), 0);
  file.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  // The logger works on its own copy. Its move to the 6th leaves the original's period start and
  // open file at the 5th.
  CPeriodFileLogger<CPeriodSysFile> logger(file);
  Log(logger, LocalTime(2024, 3, 6, 10, 0, 0), "a");
  EXPECT_EQ(Names(dir.path()), "d-2024-03-05.log;d-2024-03-06.log;");
  EXPECT_EQ(static_cast<std::int64_t>(file.GetPeriodStart()), static_cast<std::int64_t>(LocalTime(2024, 3, 5, 10, 0, 0)));
  ASSERT_EQ(file.Write("x\n", 2), 2);
  // The original's bytes stand alone in the old file, as the logger's record went to the new
  // day's.
  EXPECT_EQ(Lines("d-2024-03-05.log"), "x\n");
}

TEST_F(PeriodFileTest, TheCFileTwinSwitchesTheSameWay) {
  local_zone zone(60);
  CPeriodCFile file(Ex(dir / "c"), 2, S("svc-"), S(".log"), 2);
  EXPECT_TRUE(file.IsPeriodChanged(LocalTime(2024, 3, 5, 10, 0, 0)));
  // Of the three switches a day only the one at hour 0 changes the file, so each day's file gets
  // three records. With two files kept, the 7th and 8th are left of the four days.
  for (int day = 5; day <= 8; ++day) {
    for (int hour : {0, 12, 23}) {
      file.Switch(LocalTime(2024, 3, day, hour, 0, 0), false);
      file.Write("r\n", 2);
    }
  }
  // A C stream buffers what is written, so the text has to be flushed before the test reads the
  // file by its name.
  file.Flush();
  EXPECT_FALSE(file.IsPeriodChanged(LocalTime(2024, 3, 8, 23, 59, 59)));
  EXPECT_EQ(Names(dir / "c"), "svc-2024-03-07.log;svc-2024-03-08.log;");
  EXPECT_EQ(Lines("c/svc-2024-03-08.log"), "r\nr\nr\n");
  // A forced switch opens the same name again with the mode ("a").
  file.Switch(LocalTime(2024, 3, 8, 23, 59, 59), true);
  file.Write("s\n", 2);
  file.Flush();
  EXPECT_EQ(Lines("c/svc-2024-03-08.log"), "r\nr\nr\ns\n");
}

// The record lost with the file it was for is told before the next one,
// with the failure's first line where it names no errno.
TEST_F(PeriodFileTest, AFailingOpenKeepsTheOldFileForTheNewPeriod) {
  local_zone zone(0);
  // Held in an optional so that the test can end the logger at a chosen moment, while standard
  // error is redirected.
  std::optional<CPeriodFileLogger<CPeriodSysFile>> logger;
  auto& sink = logger.emplace(CPeriodSysFile(Ex(dir / "logs"), 2, S("d-"), S(".log"), 0));
  Log(sink, LocalTime(2024, 3, 5, 10, 0, 0), "day5");
  // The folder of the series replaced by a file: the next day's open fails.
  ASSERT_EQ(std::rename((dir / "logs").c_str(), (dir / "moved").c_str()), 0);
  WriteText(dir / "logs", "");
  EXPECT_THROW(Log(sink, LocalTime(2024, 3, 6, 10, 0, 0), "day6 lost"), vkExp);
  // The failed switch is not tried again within the day: this record goes to the old file without
  // a throw. The line about the lost record comes first and bears this record's time, 11:00, not
  // the lost one's 10:00.
  Log(sink, LocalTime(2024, 3, 6, 11, 0, 0), "day6 kept");
  EXPECT_EQ(Lines("moved/d-2024-03-05.log"),
            "[2024-03-05 10:00:00.000000 UTC+0000][Info]    (s) day5\n"
            "[2024-03-06 11:00:00.000000 UTC+0000][Error]   (util.log) 1 log record lost: "
            "CDir::Open - error open dir, not exist\n"
            "[2024-03-06 11:00:00.000000 UTC+0000][Info]    (s) day6 kept\n");
  // The next period tries again; with no file open every record tries.
  EXPECT_THROW(Log(sink, LocalTime(2024, 3, 7, 10, 0, 0), "day7"), vkExp);
  // Lost last, it is told on standard error as the logger goes.
  {
    // The redirection has to outlive the reset, because the logger reports its last loss while it
    // is destroyed.
    const log_test::stderr_to_file redirected(dir / "stderr");
    logger.reset();
  }
  const std::string told = ReadText(dir / "stderr");
  // Only the end of the line is compared, as its front holds a time; the size test makes sure that
  // there is something in front.
  const std::string tail = "][Error]   (util.log) 1 log record lost: CDir::Open - error open dir, not exist\n";
  EXPECT_TRUE(told.size() > tail.size() && told.compare(told.size() - tail.size(), tail.size(), tail) == 0) << told;
  // This file has no earlier one to fall back on. After the failed switch its period still counts
  // as changed, so the next attempt can open it.
  CPeriodSysFile fresh(Ex(dir / "logs"), 2, S("d-"), S(".log"), 0);
  EXPECT_THROW(fresh.Switch(LocalTime(2024, 3, 7, 10, 0, 0), false), vkExp);
  EXPECT_TRUE(fresh.IsPeriodChanged(LocalTime(2024, 3, 7, 10, 0, 0)));
  ASSERT_EQ(std::remove((dir / "logs").c_str()), 0);
  // The same day succeeds once the blocking file is gone, and the switch makes the missing folder
  // itself.
  fresh.Switch(LocalTime(2024, 3, 7, 10, 0, 1), false);
  EXPECT_TRUE(fresh.IsOpen());
}

// Only names of the series' shape count and go.
TEST_F(PeriodFileTest, TheCleanUpLeavesNamesOutsideTheSeries) {
  // Each fails the shape in its own way: words in place of a date, a further ending after the
  // suffix, or a letter among the year's digits.
  const char* strangers[] = {"svc-backup.log", "svc-notes.log", "readme.log", "svc-2024-03-05.log.gz", "svc-20x4.log"};
  // With an empty prefix the start of a name rules nothing out, so the time part and the suffix
  // alone must keep the strangers apart.
  for (const char* prefix : {"svc-", ""}) {
    SCOPED_TRACE(prefix);
    temp_dir series;
    for (const char* name : strangers) WriteText(series / name, "");
    const std::string p = prefix;
    for (const char* middle : {"2024-03-01", "2024-03-02", "2024-Week09", "Century-2024", "2024"})
      WriteText(series / (p + middle + ".log"), "");
    // No kind is given, so days, week, century and year are counted as one series of five, of
    // which one stays.
    CleanupPeriodFiles(CDir(Ex(series.path()), S(""), false), 1, stringEx(prefix), S(".log"));
    const std::string names = Names(series.path());
    for (const char* name : strangers) EXPECT_NE(names.find(std::string(name) + ";"), std::string::npos) << names;
    // The largest name of the series stays.
    EXPECT_NE(names.find(p + "Century-2024.log;"), std::string::npos) << names;
    EXPECT_EQ(names.find(p + "2024-03-02.log;"), std::string::npos) << names;
  }
}

TEST_F(PeriodFileTest, ASwitchCleansUpOnlyNamesOfItsKind) {
  local_zone zone(0);
  for (const char* name : {"svc-2024-03-01.log", "svc-2024-03.log", "svc-2024.log", "svc-backup.log"})
    WriteText(dir / name, "");
  // Keeping one day file removes "svc-2024-03-01.log" only. The month and year files share the
  // prefix and suffix but belong to other kinds.
  CPeriodSysFile file(Ex(dir.path()), 2, S("svc-"), S(".log"), 1);
  file.Switch(LocalTime(2024, 3, 5, 10, 0, 0), false);
  EXPECT_EQ(Names(dir.path()), "svc-2024-03-05.log;svc-2024-03.log;svc-2024.log;svc-backup.log;");
}

// Fault: a day's file name is easy to guess, and another user's link at
// it in a shared folder had root's records appended to the file it chose,
// or made a file of root's where it led to nothing. Refused now: the
// record is lost and told in the next day's file; root's own link there is
// followed.
TEST_F(PeriodFileTest, AnotherUsersLinkAtADaysNameInASharedFolderIsRefused) {
  // Root is needed to give a link to another user and to play the writer whose files lie in the
  // closed folder.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links of another user in a folder that root reaches";
  local_zone zone(0);
  constexpr uid_t nobody = 65534;
  io_test::MakeDir(dir / "logs");
  io_test::MakeDir(dir / "rootonly");
  // Mode 01777 is a folder open to all with the sticky bit, as /tmp usually is. It is set by chmod
  // because the mode given to mkdir is cut by the umask.
  ASSERT_EQ(::chmod((dir / "logs").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "rootonly").c_str(), 0700), 0);
  WriteText(dir / "rootonly/secret", "root's secret\n");
  // The link's text is relative and resolved from logs. lchown changes the owner of the link
  // itself, where chown would follow it to the target.
  const auto plant = [&](const char* text, const char* name, uid_t owner) {
    const std::string at = dir / (std::string("logs/") + name);
    ASSERT_EQ(::symlink(text, at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  plant("../rootonly/secret", "app-2024-03-05.log", nobody);
  // The target does not exist, so an open that followed the link and could create files would make
  // it.
  plant("../rootonly/new.log", "app-2024-03-06.log", nobody);
  plant("../rootonly/mine.log", "app-2024-03-08.log", 0);
  CPeriodFileLogger<CPeriodSysFile> logger(CPeriodSysFile(Ex(dir / "logs"), 2, S("app-"), S(".log"), 0));
  // No file is open yet, so there is no older one to fall back on, and each of the two records is
  // lost.
  for (const int day : {5, 6}) {
    const auto failure = failure_test::Thrown<sysfileExp>(
        [&] { Log(logger, LocalTime(2024, 3, day, 10, 0, 0), "root's record"); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(failure.message.rfind("CSysFile::Open - failed follow a link in a shared sticky folder\n", 0), 0u)
        << failure.message;
  }
  // The listing shows that new.log was not made; the text below shows that the secret did not
  // grow.
  EXPECT_EQ(Names(dir / "rootonly"), "secret;");
  EXPECT_EQ(Lines("rootonly/secret"), "root's secret\n");
  // No link lies at this day's name, so the file opens. Both losses are told in one line ahead of
  // the record, this time with the errno's text.
  Log(logger, LocalTime(2024, 3, 7, 10, 0, 0), "day7");
  EXPECT_EQ(Lines("logs/app-2024-03-07.log"),
            "[2024-03-07 10:00:00.000000 UTC+0000][Error]   (util.log) 2 log records lost: Permission denied\n"
            "[2024-03-07 10:00:00.000000 UTC+0000][Info]    (s) day7\n");
  Log(logger, LocalTime(2024, 3, 8, 10, 0, 0), "day8");
  // Root's own link was followed and its target made. The losses were already told on the 7th, so
  // the record stands alone.
  EXPECT_EQ(Lines("rootonly/mine.log"), "[2024-03-08 10:00:00.000000 UTC+0000][Info]    (s) day8\n");
}

}  // namespace

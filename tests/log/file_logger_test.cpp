// The file and stream loggers: the log line byte for byte, the stream
// layout, lost records, whole lines through short writes, and the tool
// reading what the file logger writes.
#include "log/file_logger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <thread>

#include "log/file_logger_test_util.h"
#include "tool/tool_test_util.h"

namespace {

using namespace Velk;
using io_test::Ex;
using io_test::ReadText;
using io_test::temp_dir;
using log_test::CreateFile;
using log_test::local_zone;
using log_test::LocalTime;

// Drives the file and stream loggers through temporary files, pipes, string streams and a child
// process, then compares what comes out with literal text. Where a whole header is compared, a
// local_zone scope fixes the cached local zone first, because both LocalTime and the logged header
// depend on that shared setting. Records then go straight to a logger's Write, or through a CLog
// when several loggers must receive the same ones. The last test closes the loop by handing a
// written log to the tool and checking the CSV rows it produces.
struct line_case {
  // Minutes east of UTC: 330 is printed as UTC+0530 and -300 as UTC-0500.
  std::int16_t zone;
  // Year, month, day, hour, minute, second, microsecond. Rows that give six values leave the
  // microsecond zero, which must still print as six digits.
  int time[7];  // local fields, the zone set first
  // 0 to 5 have names of their own; -1, 6 and 9 check that numbers on either side of that range
  // print as Unknown.
  int level;
  const char* source;
  std::string text;
  std::string line;
};

TEST(FileLoggerTest, WritesTheLogLineByteForByte) {
  // The level with its brackets is padded to ten columns, so the source starts at the same place
  // in each line: [Info] takes four spaces and [Warning] one. Line breaks inside the text pass
  // through as they are, so "one\ntwo\n" ends in two newlines, its own and the record's.
  const line_case cases[] = {
      {60, {2024, 3, 5, 14, 7, 9, 12345}, 1, "util.sysfile", "opened",
       "[2024-03-05 14:07:09.012345 UTC+0100][Info]    (util.sysfile) opened\n"},
      {-300, {2023, 12, 31, 23, 59, 59, 1}, 3, "util.dir.backup", "done",
       "[2023-12-31 23:59:59.000001 UTC-0500][Error]   (util.dir.backup) done\n"},
      {330, {2024, 1, 2, 3, 4, 5, 999999}, 0, "a", "b", "[2024-01-02 03:04:05.999999 UTC+0530][Debug]   (a) b\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 2, "w", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Warning] (w) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 4, "n", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Notice]  (n) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 5, "f", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Fatal]   (f) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 9, "u", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Unknown] (u) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, -1, "u", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Unknown] (u) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 6, "u", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Unknown] (u) t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 1, "", "t", "[2024-01-02 03:04:05.000000 UTC+0000][Info]    () t\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 1, "s", "", "[2024-01-02 03:04:05.000000 UTC+0000][Info]    (s) \n"},
      {0, {2024, 1, 2, 3, 4, 5}, 1, "s", "one\ntwo\n", "[2024-01-02 03:04:05.000000 UTC+0000][Info]    (s) one\ntwo\n\n"},
      {0, {2024, 1, 2, 3, 4, 5}, 1, "s", std::string(300, 'x'),
       "[2024-01-02 03:04:05.000000 UTC+0000][Info]    (s) " + std::string(300, 'x') + "\n"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    temp_dir dir;
    // Must come before LocalTime, which reads the fields in the zone set at that moment; the other
    // way round the header would show a shifted hour.
    local_zone zone(c.zone);
    {
      CFileLogger<CSysFile> logger(CreateFile(dir / "a.log"));
      logger.Write(LocalTime(c.time[0], c.time[1], c.time[2], c.time[3], c.time[4], c.time[5], c.time[6]), c.level, stringEx(c.source), Ex(c.text));
    }
    EXPECT_EQ(ReadText(dir / "a.log"), c.line);
  }
}

// One logger, records in one second and across seconds and zones: each
// header is that of its own time and zone, whatever the record before.
TEST(FileLoggerTest, EachHeaderIsThatOfItsRecordAcrossSecondsAndZones) {
  temp_dir dir;
  std::string expected;
  {
    local_zone zone(60);
    CFileLogger<CSysFile> logger(CreateFile(dir / "a.log"));
    const CTime base = LocalTime(2024, 3, 5, 14, 7, 9, 0);
    // Microseconds from the base. The order stays in one second, steps back inside it, crosses
    // into the next at 1000000, and ends in the earlier second again, so a header kept from the
    // record before would show up as a wrong line.
    const std::int64_t offsets[] = {12345, 999999, 0, 1000000, 1000001, 12345};
    for (std::int64_t offset : offsets) logger.Write(CTime(base + offset), 1, stringEx("s"), Ex("t"));
    expected += "[2024-03-05 14:07:09.012345 UTC+0100][Info]    (s) t\n"
                "[2024-03-05 14:07:09.999999 UTC+0100][Info]    (s) t\n"
                "[2024-03-05 14:07:09.000000 UTC+0100][Info]    (s) t\n"
                "[2024-03-05 14:07:10.000000 UTC+0100][Info]    (s) t\n"
                "[2024-03-05 14:07:10.000001 UTC+0100][Info]    (s) t\n"
                "[2024-03-05 14:07:09.012345 UTC+0100][Info]    (s) t\n";
    // Six hours west of the first zone, so 14:07 becomes 08:07. The two scopes end in reverse
    // order: this one puts back 60, then the outer one the zone found at the start.
    local_zone other(-300);
    // One microsecond after the previous record and in the same second, so the zone is the only
    // reason to rebuild the date and hour.
    logger.Write(CTime(base + 12346), 3, stringEx("s"), Ex("t"));
    expected += "[2024-03-05 08:07:09.012346 UTC-0500][Error]   (s) t\n";
  }
  EXPECT_EQ(ReadText(dir / "a.log"), expected);
}

TEST(FileLoggerTest, AppendsOneLinePerRecordAndReusesItsBuffer) {
  temp_dir dir;
  local_zone zone(60);
  CFileLogger<CSysFile> logger(CreateFile(dir / "a.log"));
  const CTime time = LocalTime(2024, 3, 5, 14, 7, 9, 12345);
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    // Lengths 0, 50, 100, 150 and 200, each with its own letter, so bytes left over from an
    // earlier record would be visible.
    const std::string text(static_cast<std::size_t>(i) * 50, static_cast<char>('a' + i));
    logger.Write(time, 1, stringEx("s"), Ex(text));
    expected += "[2024-03-05 14:07:09.012345 UTC+0100][Info]    (s) " + text + "\n";
  }
  // Read while the logger is still alive and without a Flush: a record must be in the file once
  // Write returns.
  EXPECT_EQ(ReadText(dir / "a.log"), expected);
}

TEST(FileLoggerTest, LeavesTheDescriptorToOtherCopies) {
  temp_dir dir;
  CSysFile file = CreateFile(dir / "a.log");
  {
    CFileLogger<CSysFile> logger(file);
    // The logger holds a copy of the file object on the same descriptor, so its end must not close
    // what the test's copy still uses.
    EXPECT_EQ(logger.GetFile().GetHandle(), file.GetHandle());
  }
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.Write("x", 1), 1);
  EXPECT_EQ(ReadText(dir / "a.log"), "x");
}

TEST(FileLoggerTest, LosesRecordsOnAClosedDescriptorWhileTheNextLoggerGetsThem) {
  temp_dir dir;
  local_zone zone(0);
  CSysFile stale = CreateFile(dir / "stale.log");
  // Opened before the descriptor is closed below. A file opened afterwards could be given the
  // freed number, and the logger meant to fail would then write into it.
  const LoggerHandle good(new CFileLogger<CSysFile>(CreateFile(dir / "good.log")));
  const LoggerHandle read_only(new CFileLogger<CSysFile>([&] {
    CSysFile file;
    file.Open(Ex(dir / "stale.log"), O_RDONLY);
    return file;
  }()));
  // The descriptor given up and closed underneath the logger's copy.
  const int descriptor = static_cast<int>(stale.GetHandle());
  stale.Disclaim();
  const LoggerHandle closed(new CFileLogger<CSysFile>(stale));
  ::close(descriptor);

  CLog log;
  // Both failing loggers are pushed ahead of the good one, so their lost records must not stop the
  // log from going on to it.
  log.PushLogger(closed);
  log.PushLogger(read_only);
  log.PushLogger(good);
  log.Info(stringEx("src"), stringEx("first"));
  log.Info(stringEx("src"), stringEx("second"));
  log.Flush();
  const std::string lines = ReadText(dir / "good.log");
  // The time comes from the clock, so matching starts after it. The bracket after the newline
  // shows the second record starting right behind the first.
  EXPECT_NE(lines.find("][Info]    (src) first\n["), std::string::npos) << lines;
  EXPECT_NE(lines.find("][Info]    (src) second\n"), std::string::npos) << lines;
  EXPECT_EQ(ReadText(dir / "stale.log"), "");
}

// Records lost by a logger that is never let go are told on standard
// error once, at normal exit; one that goes tells them then.
TEST(FileLoggerDeathTest, LossesNobodyHeardOfAreToldAtExit) {
  // Returns a logger the caller owns, with its losses not yet told: one caller keeps it until
  // exit, the other deletes it.
  const auto lose = [](int records) {
    auto* logger = new CFileLogger<CSysFile>(CSysFile());  // no descriptor: every write fails
    for (int i = 0; i < records; ++i) logger->Write(CTime(0), 1, stringEx("s"), stringEx("lost"));
    return logger;
  };
  // Runs in a child process whose standard error is matched. The pattern is anchored at both ends,
  // so a second report or any other output fails the test.
  EXPECT_EXIT(
      {
        static const CFileLogger<CSysFile>* const kept = lose(3);  // still reachable at exit: no leak
        static_cast<void>(kept);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[[-0-9 :.]+ UTC[-+][0-9]{4}\\]\\[Error\\]   \\(util\\.log\\) 3 log records lost: Bad file descriptor\n$");
  // The report must stand before "gone", which ties it to the delete, and nothing may follow, so
  // exit does not repeat it. A count of one also takes the singular "record".
  EXPECT_EXIT(
      {
        delete lose(1);
        std::fputs("gone\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\) 1 log record lost: Bad file descriptor\ngone\n$");
}

TEST(StreamLoggerTest, WritesHeaderSourceLineTextAndAnEmptyLine) {
  local_zone zone(60);
  const CTime time = LocalTime(2024, 3, 5, 14, 7, 9, 12345);
  const std::string header = "[2024-03-05 14:07:09.012345 UTC+0100][";
  std::ostringstream out;
  CStreamLogger logger(out);
  logger.Write(time, 5, stringEx("main"), stringEx("x"));
  EXPECT_EQ(out.str(), header + "Fatal]   (main)\nx\n\n");

  // The width applies to the header alone, filled on the left.
  std::ostringstream padded;
  CStreamLogger padded_logger(padded);
  // The header up to the level's opening bracket is 38 characters, so a width of 40 puts two
  // asterisks in front. The width is used up by that one output, and the next record has no
  // filling.
  padded << std::setw(40) << std::setfill('*');
  padded_logger.Write(time, 1, stringEx("s"), stringEx("t\nu"));
  EXPECT_EQ(padded.str(), "**" + header + "Info]    (s)\nt\nu\n\n");
  padded_logger.Write(time, -1, stringEx(""), stringEx(""));
  EXPECT_EQ(padded.str(), "**" + header + "Info]    (s)\nt\nu\n\n" + header + "Unknown] ()\n\n\n");
}

// The stream logger keeps its header from record to record as the file
// logger does: each header is still that of its own time and zone.
TEST(StreamLoggerTest, EachHeaderIsThatOfItsRecordAcrossSecondsAndZones) {
  std::ostringstream out;
  std::string expected;
  local_zone zone(60);
  CStreamLogger logger(out);
  const CTime base = LocalTime(2024, 3, 5, 14, 7, 9, 0);
  const std::int64_t offsets[] = {12345, 999999, 0, 1000000, 1000001, 12345};
  for (std::int64_t offset : offsets) logger.Write(CTime(base + offset), 1, stringEx("s"), stringEx("t"));
  for (const char* header : {"[2024-03-05 14:07:09.012345 UTC+0100][", "[2024-03-05 14:07:09.999999 UTC+0100][",
                             "[2024-03-05 14:07:09.000000 UTC+0100][", "[2024-03-05 14:07:10.000000 UTC+0100][",
                             "[2024-03-05 14:07:10.000001 UTC+0100][", "[2024-03-05 14:07:09.012345 UTC+0100]["})
    expected += std::string(header) + "Info]    (s)\nt\n\n";
  // Before 1970 and in another zone.
  logger.Write(CTime(-1), 1, stringEx("s"), stringEx("t"));
  // One microsecond before the epoch is 23:59:59.999999 UTC on the last day of 1969, and the zone
  // adds an hour. Rounding toward zero instead of down would give the wrong second.
  expected += "[1970-01-01 00:59:59.999999 UTC+0100][Info]    (s)\nt\n\n";
  local_zone other(-300);
  logger.Write(CTime(base + 12346), 3, stringEx("s"), stringEx("t"));
  expected += "[2024-03-05 08:07:09.012346 UTC-0500][Error]   (s)\nt\n\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(StreamLoggerTest, FlushesOnlyWhenAskedAndSwallowsStreamFailures) {
  // A stream's flush reaches its buffer through sync, so counting those calls shows whether Write
  // flushes by itself.
  struct counting_buffer : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  } buffer;
  std::ostream out(&buffer);
  CStreamLogger logger(out);
  logger.Write(CTime(0), 1, stringEx("s"), stringEx("t"));
  EXPECT_EQ(buffer.syncs, 0);
  logger.Flush();
  EXPECT_EQ(buffer.syncs, 1);
  out.exceptions(std::ios::badbit);
  // The call throws but leaves badbit set. From here the stream is both bad and set to throw, and
  // Write and Flush must keep such exceptions to themselves.
  EXPECT_THROW(out.setstate(std::ios::badbit), std::ios::failure);
  EXPECT_NO_THROW(logger.Write(CTime(0), 1, stringEx("s"), stringEx("t")));
  EXPECT_NO_THROW(logger.Flush());
}

// --- A short write does not cut the line ------------------------------------------

std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1); }

TEST(FileLoggerTest, WritesTheWholeLineThroughAnInterruptedWrite) {
  local_zone zone(0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  CSysFile write_end;
  // Opening the pipe's end through /proc gives the file object a descriptor of its own. The raw
  // one is then closed, so that closing the file object can end the pipe.
  write_end.OpenPath(Ex("/proc/self/fd/" + std::to_string(ends[1])), O_WRONLY);
  ::close(ends[1]);

  struct sigaction action {}, saved{};
  action.sa_handler = &CountSignal;  // no SA_RESTART: the write returns its partial count
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

  // Well over the 64 KiB a Linux pipe holds by default, so the write must block with part of the
  // line already through.
  const std::string big(200 * 1024, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    CFileLogger<CSysFile> logger(write_end);
    logger.Write(CTime(0), 1, stringEx("big"), Ex(big));
    logger.Write(CTime(0), 1, stringEx("next"), stringEx("record"));
    done = true;
  });
  // The reader is paused: the writer fills the pipe and blocks; the signals
  // interrupt it after part of the line went through.
  for (int i = 0; i < 5 && !done; ++i) {
    // Gives the writer time to fill the pipe before each signal. It cannot finish while nobody
    // reads, so the signals find it inside the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  // Then the reader takes everything up to the end of the pipe.
  std::string got;
  // Started only after the signals, and its loop ends only when no write end of the pipe is left
  // open.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  writer.join();
  // Has to come between the two joins: closed earlier, the writer could lose its descriptor; left
  // open, the reader would wait forever.
  write_end.Close();
  reader.join();
  ::close(ends[0]);
  ::sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_GT(signals_seen.load(), 0);
  const std::string header = "[1970-01-01 00:00:00.000000 UTC+0000][Info]    (";
  // Two headers of 48 bytes, then "big", ") ", the text and a newline, then "next", ") ", "record"
  // and a newline: 204915 bytes in all.
  EXPECT_EQ(got.size(), 2 * header.size() + 3 + 2 + big.size() + 1 + 4 + 2 + 6 + 1);
  // Compared as a plain condition so that a failure prints 80 characters and not two strings of
  // 200 KiB.
  EXPECT_TRUE(got == header + "big) " + big + "\n" + header + "next) record\n") << got.substr(0, 80);
}

// --- The tool reads the file logger's lines -------------------------------------------

TEST(FileLoggerTest, WritesLinesTheToolTurnsIntoRows) {
  temp_dir dir;
  local_zone zone(60);
  {
    CFileLogger<CSysFile> logger(CreateFile(dir / "service.log"));
    // Advances with the level, so for levels 0 to 5 the minute equals the level; the expected rows
    // below rely on that.
    int minute = 0;
    for (int level : {0, 1, 2, 3, 4, 5, 9}) {
      std::string text = "statistics refreshed";
      for (int line = 1; line <= 11; ++line)
        text += "\n  key" + std::to_string(line) + " = v" + std::to_string(level) + "_" + std::to_string(line) + " unit";
      logger.Write(LocalTime(2024, 3, 5, 14, minute++, 9, 12345), level, stringEx("cfgmgr.stat"), Ex(text));
    }
    // A Warning header inside an open block closes it short: no row.
    logger.Write(LocalTime(2024, 3, 5, 15, 0, 0), 1, stringEx("cfgmgr.stat"), stringEx("statistics refreshed\n  a = 1"));
    logger.Write(LocalTime(2024, 3, 5, 15, 1, 0), 2, stringEx("cfgmgr.stat"), stringEx("statistics refreshed"));
  }
  const tool_test::run_result run = tool_test::RunTool({"service.log"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected;
  // Levels 2 and 9 are left out: the tool makes no row of a Warning or Unknown record, even with
  // all eleven lines present.
  for (int level : {0, 1, 3, 4, 5}) {
    const int minute = level;
    const std::string v = "v" + std::to_string(level) + "_";
    // Five characters such as 14:03 and the terminating zero.
    char time[6];
    std::snprintf(time, sizeof time, "14:%02d", minute);
    if (!expected.empty()) expected += "\r\n";
    // Only the odd keys become columns, and the unit stays on the first three. Level 3 gives
    // 2024-03-05,14:03,v3_1 unit,v3_3 unit,v3_5 unit,v3_7,v3_9,v3_11. Rows are parted by CRLF,
    // with none after the last.
    expected += "2024-03-05," + std::string(time) + "," + v + "1 unit," + v + "3 unit," + v + "5 unit," + v + "7," + v +
                "9," + v + "11";
  }
  EXPECT_EQ(ReadText(dir / "output.csv"), expected);
}

}  // namespace

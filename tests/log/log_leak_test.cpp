// Logs made, written and let go over and over: file loggers, a period file
// logger switching to a new file at every record (the oldest removed beyond
// its keep count), and the logging thread started and stopped. No
// descriptor, thread or file stays, the heap stays where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "leak_check.h"
#include "log/file_logger.h"
#include "log/file_logger_test_util.h"
#include "log/log.h"
#include "log/period_file.h"

// A namespace of its own: the suite's files are compiled together.
namespace log_leak {

using namespace Velk;
using io_test::Ex;

// The records keep one length, so that the blocks a log reuses for them
// reach their size in the warm-up.

// File loggers made on a file, written through a log and let go; every
// 100th round a whole log with its logger (whose end flushes the file to
// the device).
TEST(LogLeak, FileLoggersMadeWrittenAndReleased) {
  const leak_check::scope scope;
  const std::string path = scope / "plain.log";
  CLog log;
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int round) {
    if (round % 100 == 99) {
      CLog passing;
      passing.PushLogger(LoggerHandle(new CFileLogger<CSysFile>(log_test::CreateFile(path))));
      passing.Info("leak", "round %05d", round);
    } else {
      log.PushLogger(LoggerHandle(new CFileLogger<CSysFile>(log_test::CreateFile(path))));
      for (int i = 0; i < 5; ++i) log.Info("leak", "record %d of round %05d", i, round);
      log.PopLogger();
    }
    // Made anew each round: ext4 writes a file emptied by O_TRUNC out at
    // its close.
    ::unlink(path.c_str());
  });
}

// One logger, one record an hour: each record opens the next hour's file
// and removes the oldest beyond three.
TEST(LogLeak, PeriodFileLoggerSwitchingAtEveryRecord) {
  const leak_check::scope scope;
  const log_test::local_zone zone(0);
  const CPeriodSysFile file(Ex(scope / "period"), PeriodHour, stringEx("p-"), stringEx(".log"), 3);
  CPeriodFileLogger<CPeriodSysFile> logger(file);
  const std::int64_t start = static_cast<std::int64_t>(log_test::LocalTime(2024, 3, 5, 0, 0, 0));
  const std::int64_t hour = 3600LL * 1000000;
  leak_check::Run(scope, 10, leak_check::Rounds(1000), [&](int round) {
    logger.Write(CTime(start + round * hour), LogLevelInfo, stringEx("leak"), stringEx("switched"));
    EXPECT_EQ(static_cast<std::int64_t>(logger.GetFile().GetPeriodStart()), start + round * hour);
  });
}

// The logging thread started, fed and stopped on one log, and every 20th
// round a log let go with its thread still running (its end flushes the
// file to the device, as the flush every 10th round does).
TEST(LogLeak, LoggingThreadsStartedAndStopped) {
  const leak_check::scope scope;
  const std::string path = scope / "async.log";
  CLog log;
  log.PushLogger(LoggerHandle(new CFileLogger<CSysFile>(log_test::CreateFile(path))));
  leak_check::Run(
      scope, 20, leak_check::Rounds(1000),
      [&](int round) {
        const std::int64_t before = leak_check::ThreadCount();
        if (round % 20 == 19) {
          CLog passing;
          passing.PushLogger(LoggerHandle(new CFileLogger<CSysFile>(log_test::CreateFile(scope / "passing.log"))));
          ASSERT_TRUE(passing.SetAsync(true, 4));
          for (int i = 0; i < 10; ++i) passing.Info("leak", "record %d of round %05d", i, round);
        } else {
          ASSERT_TRUE(log.SetAsync(true, 4));
          for (int i = 0; i < 10; ++i) log.Info("leak", "record %d of round %05d", i, round);
          if (round % 10 == 0) log.Flush();
          ASSERT_TRUE(log.SetAsync(false, 0));
        }
        EXPECT_TRUE(leak_check::AwaitThreads(before));
      },
      leak_check::ThreadStarts());
}

}  // namespace log_leak

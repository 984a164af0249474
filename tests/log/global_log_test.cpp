// The global log and its front functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "death_test_style.h"
#include "log/global_log.h"
#include "log_test_util.h"

namespace {

using namespace Velk;
using log_test::recorder;

// Each test leaves the process without a global log.
class GlobalLog : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT. The empty handle drops the global log, so a threshold or
  // logger left by one test cannot reach the next.
  void TearDown() override { SetGlobalLog(LogHandle()); }

  // Installs a log of the threshold with the given loggers.
  static CLog& Install(int threshold, std::initializer_list<const recorder*> loggers) {
    const LogHandle log(new CLog(threshold));
    for (const recorder* r : loggers) log->PushLogger(r->handle);
    // Installed only once the stack is filled, so the front functions never meet this log half set
    // up.
    SetGlobalLog(log);
    // The local handle ends here, so the reference lives on the global handle alone. It dangles
    // once a test installs another log, unless a handle from GetGlobalLog is still held.
    return *log;
  }

  // Calls every printf front function once, and the text forms once.
  static void CallEveryFrontFunction() {
    // Each number printed equals the level of its call, so a record's text can be checked against
    // its level: the sixth record is level 5 with the text "5".
    LogDebugF("src", "%d", 0);
    LogInfoF("src", "%d", 1);
    LogWarningF("src", "%d", 2);
    LogErrorF("src", "%d", 3);
    LogNoticeF("src", "%d", 4);
    LogFatalF("src", "%d", 5);
    LogF(3, "src", "%d", 3);
    const stringEx source("src"), text("text");
    LogDebug(source, text);
    LogInfo(source, text);
    LogWarning(source, text);
    LogError(source, text);
    LogNotice(source, text);
    LogFatal(source, text);
    Log(3, source, text);
  }
};

TEST_F(GlobalLog, WithoutALogNothingHappens) {
  EXPECT_FALSE(GetGlobalLog());
  EXPECT_FALSE(IMPL::GlobalLogInstalled());
  EXPECT_EQ(GetGlobalLogLevel(), 6);
  // Goes one step past both ends of 0 to 6. Level 6 would pass a threshold of 6, so its refusal
  // shows that a missing log is more than a high threshold.
  for (int level = -1; level <= 7; ++level) EXPECT_FALSE(IsLogLevelEnabled(level)) << level;
  // Compared as a difference, because earlier tests in the same process may already have formatted
  // records.
  const std::uint64_t before = IMPL::LogFormatCount();
  CallEveryFrontFunction();
  FlushGlobalLog();
  DisableGlobalLog();
  RestoreGlobalLog();
  SetGlobalLogLevel(0);
  EXPECT_EQ(IMPL::LogFormatCount(), before);
  // The 0 set above went nowhere: without a log there is no threshold to change, and 6 is still
  // reported.
  EXPECT_EQ(GetGlobalLogLevel(), 6);
}

TEST_F(GlobalLog, ThresholdTwoWithOneLogger) {
  recorder r;
  Install(LogLevelWarning, {&r});
  EXPECT_TRUE(IMPL::GlobalLogInstalled());
  EXPECT_EQ(GetGlobalLogLevel(), 2);
  EXPECT_FALSE(IsLogLevelEnabled(1));
  EXPECT_TRUE(IsLogLevelEnabled(2));
  const std::uint64_t before = IMPL::LogFormatCount();
  LogInfoF("util.test", "%s", "below");
  EXPECT_EQ(IMPL::LogFormatCount(), before);
  EXPECT_TRUE(r.seen->records.empty());
  LogWarningF("util.test", "%s %d", "warned", 2);
  EXPECT_EQ(IMPL::LogFormatCount(), before + 1);
  ASSERT_EQ(r.seen->records.size(), 1u);
  EXPECT_EQ(r.seen->records[0].level, 2);
  EXPECT_EQ(r.seen->records[0].source, "util.test");
  EXPECT_EQ(r.seen->records[0].text, "warned 2");
}

TEST_F(GlobalLog, EveryFrontFunctionWritesItsLevel) {
  recorder r;
  Install(LogLevelDebug, {&r});
  CallEveryFrontFunction();
  std::vector<int> levels;
  for (const auto& rec : r.seen->records) levels.push_back(rec.level);
  // Seven printf calls, then seven text calls, in calling order. Index 5 is therefore LogFatalF
  // and index 13 the closing Log with level 3.
  EXPECT_EQ(levels, (std::vector<int>{0, 1, 2, 3, 4, 5, 3, 0, 1, 2, 3, 4, 5, 3}));
  EXPECT_EQ(r.seen->records[5].text, "5");
  EXPECT_EQ(r.seen->records[13].text, "text");
}

TEST_F(GlobalLog, LevelSixPassesThresholdSix) {
  recorder r;
  Install(LogLevelDisabled, {&r});
  // A level passes when it is not below the threshold: 5 is below 6 and stops, 6 equals it and
  // passes, as the two records further down show.
  EXPECT_FALSE(IsLogLevelEnabled(5));
  LogFatalF("src", "stopped");
  LogF(6, "src", "passes %d", 6);
  Log(6, stringEx("src"), stringEx("also"));
  ASSERT_EQ(r.seen->records.size(), 2u);
  EXPECT_EQ(r.seen->records[0].level, 6);
  EXPECT_EQ(r.seen->records[0].text, "passes 6");
}

TEST_F(GlobalLog, WithoutLoggersLevelsAreEnabledButNothingIsWritten) {
  Install(LogLevelDebug, {});
  EXPECT_TRUE(IsLogLevelEnabled(0));
  const std::uint64_t before = IMPL::LogFormatCount();
  LogDebugF("src", "%d", 1);
  // The level passes, yet the count stands still: with nobody to receive the record, the text is
  // not even formatted.
  EXPECT_EQ(IMPL::LogFormatCount(), before);
}

TEST_F(GlobalLog, MaximumLengthOfTheGlobalLog) {
  recorder r;
  // The same recorder serves both logs. Installing the second releases the first, while r.handle
  // keeps the recorder and its journal going. The 25 characters are cut to 10, then to none, and
  // the empty record is still delivered.
  for (int max : {10, 0}) {
    const LogHandle log(new CLog(LogLevelDebug, max));
    log->PushLogger(r.handle);
    SetGlobalLog(log);
    LogErrorF("src", "%s", "0123456789abcdefghijklmno");
  }
  ASSERT_EQ(r.seen->records.size(), 2u);
  EXPECT_EQ(r.seen->records[0].text, "0123456789");
  EXPECT_EQ(r.seen->records[1].text, "");
}

TEST_F(GlobalLog, FatalFormsFlushEveryLogger) {
  recorder a, b;
  Install(LogLevelDebug, {&a, &b});
  LogErrorF("src", "e");
  LogError(stringEx("src"), stringEx("e"));
  LogF(4, "src", "n");
  // Notice (4) ranks above error (3) and still causes no flush; the flush belongs to level 5, not
  // to everything from error upwards.
  EXPECT_EQ(a.seen->flushes + b.seen->flushes, 0);
  LogFatalF("src", "f");
  EXPECT_EQ(a.seen->flushes, 1);
  EXPECT_EQ(b.seen->flushes, 1);
  LogFatal(stringEx("src"), stringEx("f"));
  LogF(5, "src", "f");
  Log(5, stringEx("src"), stringEx("f"));
  // One flush from LogFatalF and one from each of the three calls above, whether the level is in
  // the name or passed as 5. The explicit flush below makes it five.
  EXPECT_EQ(b.seen->flushes, 4);
  FlushGlobalLog();
  EXPECT_EQ(a.seen->flushes, 5);
}

TEST_F(GlobalLog, DisableAndRestore) {
  CLog& log = Install(LogLevelError, {});
  DisableGlobalLog();
  EXPECT_EQ(GetGlobalLogLevel(), 6);
  RestoreGlobalLog();
  EXPECT_EQ(GetGlobalLogLevel(), 3);
  // Restore keeps the saved threshold.
  SetGlobalLogLevel(1);
  EXPECT_EQ(log.GetLevel(), 1);
  // The 3 saved by the first Disable is still there and overwrites the 1 set in between.
  RestoreGlobalLog();
  EXPECT_EQ(GetGlobalLogLevel(), 3);
  // Twice in a row saves 6: the log stays disabled.
  DisableGlobalLog();
  // This call finds the threshold already at 6 and saves that over the 3, so the earlier value is
  // lost.
  DisableGlobalLog();
  RestoreGlobalLog();
  EXPECT_EQ(GetGlobalLogLevel(), 6);
}

// The saved threshold starts at 0: checked in a fresh process, where no
// Disable has run yet.
TEST_F(GlobalLog, RestoreWithoutDisableGivesDebug) {
  // In this style the child starts the test program anew instead of going on from a fork, so a
  // threshold saved by earlier tests in the parent is not carried over.
  const scoped_death_test_style style("threadsafe");
  // The child hands the level back as its exit status, so status 0 means level 0. The empty
  // pattern accepts whatever it prints to stderr.
  EXPECT_EXIT(
      {
        Install(LogLevelError, {});
        RestoreGlobalLog();
        _exit(GetGlobalLogLevel());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLog, ReplacingTheLogReleasesThePrevious) {
  recorder first, second;
  Install(LogLevelDebug, {&first});
  // The log now holds the only handle, so the journal's destroyed flag tells whether the log has
  // let its logger go.
  first.handle.reset();
  const LogHandle current = GetGlobalLog();
  SetGlobalLog(current);  // the same log: nothing changes
  // One handle is the global one, the other is current.
  EXPECT_EQ(current.use_count(), 2);
  EXPECT_FALSE(first.seen->destroyed);
  Install(LogLevelDebug, {&second});
  // The global handle has moved on to the new log, and current alone keeps the old one and its
  // logger alive.
  EXPECT_EQ(current.use_count(), 1);
  EXPECT_FALSE(first.seen->destroyed);
  // The log given up still works for its own holders.
  current->Info("src", "x");
  EXPECT_EQ(first.seen->records.size(), 1u);
  EXPECT_TRUE(second.seen->records.empty());
}

TEST_F(GlobalLog, UninstallingDestroysTheLastHandle) {
  recorder r;
  Install(LogLevelDebug, {&r});
  r.handle.reset();
  SetGlobalLog(LogHandle());
  EXPECT_FALSE(IMPL::GlobalLogInstalled());
  EXPECT_TRUE(r.seen->destroyed);
  // The log flushes its loggers before it releases them, so the journal already counts one flush
  // when the logger's destructor runs.
  EXPECT_EQ(r.seen->flushes_when_destroyed, 1);
}

// A logger may log again through the front functions on its own thread.
TEST_F(GlobalLog, FrontFunctionsAreReentrant) {
  recorder r;
  r.logger->on_write = [&r] {
    // The record is noted before on_write runs, so the size is 1 for the outer record and 2 for
    // the nested one. Without this test the logger would call itself without end.
    if (r.seen->records.size() == 1) LogInfoF("src", "nested");
  };
  Install(LogLevelDebug, {&r});
  LogInfoF("src", "outer");
  ASSERT_EQ(r.seen->records.size(), 2u);
  EXPECT_EQ(r.seen->records[1].text, "nested");
}

// Front functions hold the global lock across the whole call.
TEST_F(GlobalLog, FrontFunctionsHoldTheGlobalLock) {
  recorder r;
  std::atomic<bool> writing{false}, release{false};
  r.logger->on_write = [&] {
    // Keeps the writer inside its front function, and so inside the lock, until the test sets
    // release.
    writing = true;
    while (!release) std::this_thread::yield();
  };
  Install(LogLevelDebug, {&r});
  std::thread writer([] { LogInfoF("src", "slow"); });
  while (!writing) std::this_thread::yield();
  std::atomic<bool> done{false};
  std::thread other([&] {
    GetGlobalLogLevel();
    done = true;
  });
  // Gives the other thread time to reach the lock. It cannot set done while the writer is still
  // held in on_write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  // Must come before the joins: the writer spins until it is set and the other thread waits for
  // the writer, so joining first would hang.
  release = true;
  writer.join();
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace

// CLog: levels, the logger stack, the filter, delivery and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "failure_test_util.h"
#include "log/log.h"
#include "log_test_util.h"
#include "time/time_base.h"

namespace {

using namespace Velk;
using log_test::recorder;

TEST(LogLevels, NamesByLevel) {
  // Covers each level from 0 to 6, then values just outside and far outside the range, which share
  // one name instead of indexing past a table.
  const struct {
    int level;
    const char* name;
  } cases[] = {{0, "debug only"}, {1, "info"},        {2, "warning"}, {3, "error"},       {4, "important notice"},
               {5, "fatal error"}, {6, "disabled"},   {7, "unknown"}, {-1, "unknown"},    {INT32_MIN, "unknown"}};
  for (const auto& c : cases) {
    const stringEx name = GetLogLevelName(c.level);
    EXPECT_EQ(log_test::Text(name), c.name) << c.level;
    EXPECT_FALSE(name.is_view()) << "an owned copy";
  }
}

TEST(LogStack, FailuresHaveFixedTexts) {
  CLog log;
  const auto pop = failure_test::Thrown<logExp>([&] { log.PopLogger(); });
  EXPECT_EQ(pop.code, 1);
  EXPECT_EQ(pop.message, "CLog::PopLogger - nothing to pop");
  const auto push = failure_test::Thrown<logExp>([&] { log.PushLogger(LoggerHandle()); });
  EXPECT_EQ(push.code, 5);
  EXPECT_EQ(push.message, "CLog::PushLogger - invalid logger handle");
  EXPECT_FALSE(log.HasLoggers());
  // The lock was let go on the way out.
  log.PushLogger(recorder().handle);
  // The two failed calls left nothing on the stack, so this push is the only entry. Its recorder
  // was a temporary, and the log now holds the last handle to the logger.
  EXPECT_EQ(log.GetLoggerCount(), 1);
}

TEST(LogStack, PushPopRemoveAndCopies) {
  CLog log;
  recorder a, b;
  log.PushLogger(a.handle);
  log.PushLogger(b.handle);
  log.PushLogger(a.handle);
  EXPECT_EQ(log.GetLoggerCount(), 3);
  // The test's own handle plus two stack entries: the same logger may be pushed more than once,
  // and each entry holds a share.
  EXPECT_EQ(a.handle.use_count(), 3);
  EXPECT_TRUE(log.HasLogger(b.handle));
  // Loggers are told apart by identity, so a fresh recorder of the same type is not found, and
  // neither is an empty handle.
  EXPECT_FALSE(log.HasLogger(recorder().handle));
  EXPECT_FALSE(log.HasLogger(LoggerHandle()));

  // The bottom-most entry goes; the ones above move down.
  EXPECT_TRUE(log.RemoveLogger(a.handle));
  LoggerArray now;
  log.GetLoggers(now);
  // The stack a, b, a has become b, a. Had the top entry gone instead, the order would be a, b.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].get(), b.logger);
  EXPECT_EQ(now[1].get(), a.logger);
  EXPECT_FALSE(log.RemoveLogger(recorder().handle));

  const LoggerHandle top = log.PopLogger();
  EXPECT_EQ(top.get(), a.logger);
  EXPECT_EQ(log.GetLoggerCount(), 1);

  // Replaces the whole stack, here the single b left by the pop. Duplicates are kept, and the last
  // in the list ends up on top.
  log.SetLoggers({a.handle, a.handle, b.handle});
  log.GetLoggers(now);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2].get(), b.logger);
  log.SetLoggers({});
  EXPECT_FALSE(log.HasLoggers());
  // The array still holds handles from the last GetLoggers, which would keep b's count above 1.
  now.clear();
  EXPECT_EQ(b.handle.use_count(), 1);
  EXPECT_FALSE(b.seen->destroyed);
}

TEST(LogDelivery, ThresholdLoggersAndFormatting) {
  CLog log(LogLevelWarning);
  // No logger: nothing is formatted even for a passing level.
  const std::uint64_t before = IMPL::LogFormatCount();
  // Error (3) passes the threshold of 2, so only the empty stack can be what holds the formatting
  // back.
  log.Error("src", "%d", 1);
  EXPECT_EQ(IMPL::LogFormatCount(), before);

  recorder r;
  log.PushLogger(r.handle);
  log.Info("src", "%s", "below");
  EXPECT_EQ(IMPL::LogFormatCount(), before);
  // Taken just before and after the call, these two times enclose the record's own time, which can
  // then be checked without a fixed clock.
  const std::int64_t from = GetSysTime();
  log.Warning("util.test", "%s-%d", "passes", 2);
  const std::int64_t to = GetSysTime();
  EXPECT_EQ(IMPL::LogFormatCount(), before + 1);
  log.Log(LogLevelDebug, stringEx("util.test"), stringEx("below"));
  log.Notice(stringEx("util.test"), stringEx("text form"));
  // Of the five calls since the start, the Error had no logger and the two of levels 1 and 0 were
  // below the threshold, which leaves the warning and the notice.
  ASSERT_EQ(r.seen->records.size(), 2u);
  EXPECT_EQ(r.seen->records[0].level, 2);
  EXPECT_EQ(r.seen->records[0].source, "util.test");
  EXPECT_EQ(r.seen->records[0].text, "passes-2");
  EXPECT_GE(r.seen->records[0].time, from);
  EXPECT_LE(r.seen->records[0].time, to);
  EXPECT_EQ(r.seen->records[1].level, 4);

  // A threshold of 6 stops levels 0 to 5, not a record of level 6.
  EXPECT_EQ(log.SetLevel(LogLevelDisabled), LogLevelWarning);
  log.Fatal("src", "stopped");
  log.Log(6, "src", "level %d", 6);
  ASSERT_EQ(r.seen->records.size(), 3u);
  EXPECT_EQ(r.seen->records[2].text, "level 6");
}

// Every level member, in both forms, writes its own level with the text
// formatted or as given, and stops below the threshold.
TEST(LogDelivery, EachLevelMemberWritesItsLevel) {
  using member = void (*)(CLog&);
  // Lambdas without captures convert to plain function pointers, so the printf and text overloads,
  // whose parameters differ, fit one table and run through the same checks.
  const struct {
    int level;
    member printf_form;
    member text_form;
  } cases[] = {
      {LogLevelDebug, [](CLog& l) { l.Debug("a.b", "%s %d", "debug", 0); },
       [](CLog& l) { l.Debug(stringEx("a.b"), stringEx("debug 0")); }},
      {LogLevelInfo, [](CLog& l) { l.Info("a.b", "%s %d", "info", 1); },
       [](CLog& l) { l.Info(stringEx("a.b"), stringEx("info 1")); }},
      {LogLevelWarning, [](CLog& l) { l.Warning("a.b", "%s %d", "warning", 2); },
       [](CLog& l) { l.Warning(stringEx("a.b"), stringEx("warning 2")); }},
      {LogLevelError, [](CLog& l) { l.Error("a.b", "%s %d", "error", 3); },
       [](CLog& l) { l.Error(stringEx("a.b"), stringEx("error 3")); }},
      {LogLevelNotice, [](CLog& l) { l.Notice("a.b", "%s %d", "notice", 4); },
       [](CLog& l) { l.Notice(stringEx("a.b"), stringEx("notice 4")); }},
      {LogLevelFatal, [](CLog& l) { l.Fatal("a.b", "%s %d", "fatal", 5); },
       [](CLog& l) { l.Fatal(stringEx("a.b"), stringEx("fatal 5")); }},
  };
  // Indexed by level, so the cases must stay within 0 to 5. Both forms of a level have to produce
  // the same text.
  const char* texts[] = {"debug 0", "info 1", "warning 2", "error 3", "notice 4", "fatal 5"};
  for (const auto& c : cases) {
    for (const member form : {c.printf_form, c.text_form}) {
      // The threshold equals the level, the lowest rank that still passes. Raising it by one
      // further down must stop the same call, which pins the limit from both sides.
      CLog log(c.level);
      recorder r;
      log.PushLogger(r.handle);
      form(log);
      ASSERT_EQ(r.seen->records.size(), 1u) << c.level;
      EXPECT_EQ(r.seen->records[0].level, c.level);
      EXPECT_EQ(r.seen->records[0].source, "a.b");
      EXPECT_EQ(r.seen->records[0].text, texts[c.level]);
      EXPECT_EQ(r.seen->flushes, c.level == LogLevelFatal ? 1 : 0) << c.level;
      // One level higher stops it.
      log.SetLevel(c.level + 1);
      form(log);
      EXPECT_EQ(r.seen->records.size(), 1u) << c.level;
    }
  }
}

TEST(LogDelivery, MaximumLengthCutsTheText) {
  // The full text has 25 characters: 10 cuts it, 25 fits exactly, 1000 leaves room. Zero and
  // negative limits give an empty text, but the record is still written.
  const struct {
    int max;
    const char* expected;
  } cases[] = {{10, "0123456789"}, {25, "0123456789abcdefghijklmno"}, {1000, "0123456789abcdefghijklmno"},
               {0, ""},            {-3, ""}};
  for (const auto& c : cases) {
    CLog log(LogLevelDebug, c.max);
    // The limit is reported as it was given, -3 included, and not raised to 0.
    EXPECT_EQ(log.GetMaxMessageLength(), c.max);
    recorder r;
    log.PushLogger(r.handle);
    log.Info("src", "%s%s", "0123456789", "abcdefghijklmno");
    ASSERT_EQ(r.seen->records.size(), 1u) << c.max;
    EXPECT_EQ(r.seen->records[0].text, c.expected) << c.max;
  }
  EXPECT_EQ(CLog().GetMaxMessageLength(), CLog::DefaultMaxMessageLength);
}

TEST(LogDelivery, ThrowingLoggerDoesNotStopTheOthers) {
  CLog log;
  recorder bottom, thrower, top;
  // The recorder notes the record or the flush first and throws afterwards, so the thrower's own
  // journal is complete too.
  thrower.logger->throws = true;
  // The thrower sits in the middle, so there is a logger on either side of it that an escaping
  // exception could cut off.
  log.SetLoggers({bottom.handle, thrower.handle, top.handle});
  log.Error("src", "record");
  log.Flush();
  for (const recorder* r : {&bottom, &thrower, &top}) {
    EXPECT_EQ(r->seen->records.size(), 1u);
    EXPECT_EQ(r->seen->flushes, 1);
  }
}

TEST(LogDelivery, FatalFlushesEveryLoggerAndErrorDoesNot) {
  CLog log;
  recorder a, b;
  log.SetLoggers({a.handle, b.handle});
  log.Error("src", "e");
  log.Error(stringEx("src"), stringEx("e"));
  EXPECT_EQ(a.seen->flushes + b.seen->flushes, 0);
  log.Fatal("src", "f");
  EXPECT_EQ(a.seen->flushes, 1);
  EXPECT_EQ(b.seen->flushes, 1);
  log.Fatal(stringEx("src"), stringEx("f"));
  log.Log(LogLevelFatal, "src", "f");
  // Three flushes for three fatal records: the printf form, the text form and Log with the level
  // passed in.
  EXPECT_EQ(b.seen->flushes, 3);
  // Write itself never flushes.
  log.Write(LogLevelFatal, stringEx("src"), stringEx("w"));
  EXPECT_EQ(b.seen->flushes, 3);
  // Two errors, three fatal records and the one from Write, which is delivered although it flushes
  // nothing.
  EXPECT_EQ(b.seen->records.size(), 6u);
}

// A logger may change the stack while it writes: the end of the stack is
// read again after every call.
TEST(LogDelivery, LoggersMayPushAndPopWhileWriting) {
  CLog log;
  recorder pusher, pushed;
  // Runs while the log is delivering, so the log's lock must let the same thread in again. The
  // size check pushes only on the first record.
  pusher.logger->on_write = [&] {
    if (pusher.seen->records.size() == 1) log.PushLogger(pushed.handle);
  };
  log.PushLogger(pusher.handle);
  log.Info("src", "first");
  // The logger pushed during delivery lands above the running one and still receives that very
  // record.
  ASSERT_EQ(pushed.seen->records.size(), 1u);
  EXPECT_EQ(pushed.seen->records[0].text, "first");

  recorder popper, victim;
  CLog other;
  // Pops the top entry, which is the victim. A second record would make the popper remove itself.
  popper.logger->on_write = [&] { other.PopLogger(); };
  other.SetLoggers({popper.handle, victim.handle});
  other.Info("src", "x");
  EXPECT_EQ(popper.seen->records.size(), 1u);
  // The victim was gone before its turn came. Its own handle keeps the logger alive, so the
  // journal is silent because of the pop and not because of destruction.
  EXPECT_TRUE(victim.seen->records.empty());
}

// The printf forms reuse the calling thread's strings between records: a
// logger keeping a share of them, or logging from inside Write, must still
// see its own record whole.
class CKeepingLogger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx& source, const stringEx& text) override {
    // Logs before source and text are read below, so a nested record that overwrote the thread's
    // strings would show up in the outer one.
    if (nested) nested->Info("inner", "nested %d", ++depth);
    // Keeps copies of the string objects beyond the call. If they share their characters with the
    // thread's strings, the next record must not write into them.
    kept.push_back({source, text});
    seen_after_nested.push_back(log_test::Text(source) + ":" + log_test::Text(text));
  }
  void Flush() override {}

  // Not owned. Null means no nesting, as in the first half of the test.
  CLog* nested = nullptr;
  int depth = 0;
  std::vector<std::pair<stringEx, stringEx>> kept;
  std::vector<std::string> seen_after_nested;
};

TEST(LogDelivery, PrintfRecordsKeepTheirTextsAcrossReuse) {
  CLog log;
  // The log owns the logger through the handle, so this pointer is good for as long as the log
  // keeps it on its stack.
  auto* keeper = new CKeepingLogger;
  log.PushLogger(LoggerHandle(keeper));
  log.Info("first.src", "record %d of %s", 1, "a longer text than the next");
  log.Info("second", "r%d", 2);
  // Same source and same length as the record before, the easiest case for reuse in place. Had the
  // kept strings been written over, the second entry would read "r3".
  log.Info("second", "r%d", 3);
  ASSERT_EQ(keeper->kept.size(), 3u);
  const char* expected[][2] = {
      {"first.src", "record 1 of a longer text than the next"}, {"second", "r2"}, {"second", "r3"}};
  // Checked only after all three records, when any reuse has already taken place.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log_test::Text(keeper->kept[i].first), expected[i][0]) << i;
    EXPECT_EQ(log_test::Text(keeper->kept[i].second), expected[i][1]) << i;
  }

  // A record made while another is being written does not touch it.
  CLog inner;
  recorder r;
  inner.PushLogger(r.handle);
  keeper->nested = &inner;
  log.Warning("outer", "outer %s", "text");
  // Written down by the keeper after its nested call had returned, so the outer source and text
  // survived a whole record made on the same thread.
  EXPECT_EQ(keeper->seen_after_nested.back(), "outer:outer text");
  ASSERT_EQ(r.seen->records.size(), 1u);
  EXPECT_EQ(r.seen->records[0].source, "inner");
  EXPECT_EQ(r.seen->records[0].text, "nested 1");
}

class CountingFilter : public ILogFilter {
 public:
  // True lets a record through: it needs level 3 or higher and a source other than "quiet". Each
  // call is counted, whatever the answer.
  bool Filter(const CTime&, int level, const stringEx& source, const stringEx&) noexcept override {
    ++calls;
    return level >= 3 && log_test::Text(source) != "quiet";
  }
  int calls = 0;
};

TEST(LogFilter, DropsRecordsAndIsReplacedOnlyByAnother) {
  CLog log;
  recorder r;
  log.PushLogger(r.handle);
  EXPECT_FALSE(log.HasFilter());
  auto* filter = new CountingFilter;
  const LogFilterHandle handle(filter);
  log.SetFilter(handle);
  EXPECT_TRUE(log.HasFilter());
  EXPECT_EQ(log.GetFilter().get(), filter);
  // One share for the test and one for the log. Setting the same handle again must not add a
  // third.
  EXPECT_EQ(handle.use_count(), 2);
  log.SetFilter(handle);
  EXPECT_EQ(handle.use_count(), 2);

  log.Info("src", "dropped");
  log.Error("quiet", "dropped");
  log.Error("src", "kept");
  // Below the threshold the filter is not asked.
  log.SetLevel(LogLevelFatal);
  log.Error("src", "below");
  // The info, the quiet error and the kept error were asked about. The last error stopped at the
  // threshold of 5 before it reached the filter.
  EXPECT_EQ(filter->calls, 3);
  ASSERT_EQ(r.seen->records.size(), 1u);
  EXPECT_EQ(r.seen->records[0].text, "kept");

  // An empty handle takes the filter off, and the log gives up its share.
  log.SetFilter(LogFilterHandle());
  EXPECT_FALSE(log.HasFilter());
  EXPECT_EQ(handle.use_count(), 1);
}

TEST(LogLifecycle, DestructionFlushesThenReleases) {
  recorder a, b;
  // On the heap, so that the test chooses the moment of destruction and can look at the journals
  // afterwards.
  auto* log = new CLog;
  log->SetLoggers({a.handle, b.handle});
  const LogFilterHandle filter(new CountingFilter);
  log->SetFilter(filter);
  // With the test's handles gone the log is the last owner, and deleting it must destroy both
  // loggers.
  a.handle.reset();
  b.handle.reset();
  log->Info("src", "x");
  EXPECT_EQ(filter.use_count(), 2);
  delete log;
  EXPECT_TRUE(a.seen->destroyed);
  EXPECT_TRUE(b.seen->destroyed);
  // The journal copies its flush count in the logger's destructor. A 1 means the flush came first,
  // a 0 would mean the logger was released unflushed.
  EXPECT_EQ(a.seen->flushes_when_destroyed, 1);
  EXPECT_EQ(b.seen->flushes_when_destroyed, 1);
  EXPECT_EQ(filter.use_count(), 1);
}

TEST(LogLifecycle, IsSynchronous) {
  CLog log;
  // A new log has no logging thread, so records reach the loggers before the call returns. The
  // other tests here rely on that when they look at a journal right after logging.
  EXPECT_FALSE(log.IsAsync());
}

// Records from several threads reach a logger one at a time.
TEST(LogConcurrency, WritersAreSerialised) {
  CLog log;
  recorder r;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  r.logger->on_write = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means that another thread
    // was inside the logger at that moment. The yield below widens the window for such a meeting.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  log.PushLogger(r.handle);
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < per_thread; ++i) log.Info("src", "%d:%d", t, i);
    });
  for (std::thread& w : writers) w.join();
  EXPECT_FALSE(overlapped);
  // 4 threads with 500 records each give 2000. The journal is a plain vector without a lock of its
  // own, so it depends on the log letting in one writer at a time.
  EXPECT_EQ(r.seen->records.size(), std::size_t{threads * per_thread});
}

}  // namespace

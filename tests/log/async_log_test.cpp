// A log with its logging thread: records queued by the writers reach the
// filter and the loggers on that thread, in order; flushes wait for them;
// a full queue holds writers back; and a thread that fails hands delivery
// back to the writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../thread/lock_test_util.h"
#include "death_test_style.h"
#include "ends_in_time.h"
#include "fault_walk.h"
#include "log/async_log.h"
#include "log/file_logger.h"
#include "log/global_log.h"
#include "log/log.h"
#include "log_test_util.h"
#include "process/process.h"
#include "string/sanitizer_build.h"

// LeakSanitizer's check at exit, off in a child of fork that ends by
// exit(): what the parent's other threads held only on their stacks (the
// record a logging thread was delivering, a thread's start block) has no
// thread in the child to reach it, and no thread there can free it.
std::atomic<bool> forked_child_exits{false};
extern "C" int __lsan_is_turned_off() { return forked_child_exits.load() ? 1 : 0; }

namespace {

using namespace Velk;
using namespace log_test;
using lock_test::WaitUntil;

// Holds the logging thread inside a delivery until opened.
class Latch {
 public:
  void Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until a delivery waits on the latch.
  void AwaitHeld() {
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(5), [this] { return waiting_; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, open_ = false;
};

// A recording logger that also notes the thread of each delivery, and waits
// on a latch when it gets the text "hold".
struct delivery_recorder {
  recorder r;
  std::vector<pthread_t> threads;
  Latch latch;

  delivery_recorder() {
    r.logger->on_write = [this] {
      threads.push_back(pthread_self());
      if (r.seen->records.back().text == "hold") latch.Wait();
    };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const record& seen : r.seen->records) texts.push_back(seen.text);
    return texts;
  }
};

void Write(CLog& log, const char* text) { log.Write(LogLevelInfo, stringEx("src"), stringEx(text)); }

IMPL::log_queue& QueueOf(CLog& log) { return IMPL::log_inspector::Thread(log)->GetQueue(); }

// --- Delivery ---------------------------------------------------------------------------

// Every record of four producers reaches the logger once, each producer's
// in its own order; with and without spinning on the queue lock.
class AsyncLogStress : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(AsyncLogStress, FourProducersEveryRecordOnceInOrder) {
  const lock_test::MultiCpu flag(GetParam());
  CLog log;
  recorder r;
  log.PushLogger(r.handle);
  ASSERT_TRUE(log.SetAsync(true, 64));
  constexpr int producers = 4, per_producer = 10000;
  std::vector<std::thread> writers;
  for (int p = 0; p < producers; ++p)
    writers.emplace_back([&log, p] {
      for (int i = 0; i < per_producer; ++i) log.Info("src", "%d %d", p, i);
    });
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(log.SetAsync(false, 0));

  ASSERT_EQ(r.seen->records.size(), std::size_t{producers * per_producer});
  int next[producers] = {};
  for (const record& seen : r.seen->records) {
    int p = -1, i = -1;
    ASSERT_EQ(std::sscanf(seen.text.c_str(), "%d %d", &p, &i), 2);
    ASSERT_TRUE(p >= 0 && p < producers);
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
}

INSTANTIATE_TEST_SUITE_P(QueueLock, AsyncLogStress, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "MultiCpu" : "OneCpu"; });

TEST(AsyncLog, DeliversOnTheLoggingThreadSharingTheTexts) {
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  ASSERT_TRUE(log.SetAsync(true, 10));
  EXPECT_TRUE(log.IsAsync());
  const stringEx source("util.test"), text("shared, not copied");
  const char* const text_data = text.data();
  const char* delivered = nullptr;
  // Notes where the text it gets lies.
  struct pointer_logger : ILogger {
    const char** seen;
    explicit pointer_logger(const char** s) : seen(s) {}
    void Write(const CTime&, int, const stringEx&, const stringEx& t) override { *seen = t.data(); }
    void Flush() override {}
  };
  log.PushLogger(LoggerHandle(new pointer_logger(&delivered)));
  log.Write(LogLevelError, source, text);
  log.Flush();
  EXPECT_EQ(delivered, text_data);
  ASSERT_EQ(d.threads.size(), 1u);
  EXPECT_FALSE(pthread_equal(d.threads[0], pthread_self()));
  EXPECT_EQ(d.r.seen->records[0].level, LogLevelError);
  EXPECT_EQ(d.r.seen->records[0].source, "util.test");
  EXPECT_GT(d.r.seen->records[0].time, 0);
}

// A view into the writer's memory is copied when queued: the writer may
// change that memory once Write has returned.
TEST(AsyncLog, ViewsAreCopiedWhenQueued) {
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  ASSERT_TRUE(log.SetAsync(true, 10));
  Write(log, "hold");
  d.latch.AwaitHeld();
  char source[] = "util.view", text[] = "written";
  log.Write(LogLevelInfo, stringEx::view(source), stringEx::view(text));
  std::memset(source, 'x', sizeof source - 1);
  std::memset(text, 'x', sizeof text - 1);
  d.latch.Open();
  log.Flush();
  ASSERT_EQ(d.r.seen->records.size(), 2u);
  EXPECT_EQ(d.r.seen->records[1].source, "util.view");
  EXPECT_EQ(d.r.seen->records[1].text, "written");
}

// With the consumer held in a delivery: the second record is queued at
// once, the third waits for the slot; limit 0 counts as 1.
TEST(AsyncLog, FullQueueHoldsTheWriterBack) {
  for (const std::uint32_t limit : {1u, 0u}) {
    CLog log;
    delivery_recorder d;
    log.PushLogger(d.r.handle);
    ASSERT_TRUE(log.SetAsync(true, limit));
    IMPL::log_queue& queue = QueueOf(log);
    EXPECT_EQ(queue.GetLimit(), 1u);

    Write(log, "hold");  // the queue was empty: no wait
    d.latch.AwaitHeld();
    Write(log, "second");  // taken from an empty queue: no wait either
    EXPECT_EQ(queue.WaitingProducers(), 0);
    std::atomic<bool> written{false};
    std::thread third([&] {
      Write(log, "third");
      written = true;
    });
    WaitUntil([&] { return queue.WaitingProducers() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written);
    d.latch.Open();
    third.join();
    EXPECT_TRUE(written);
    log.Flush();
    EXPECT_EQ(d.Texts(), (std::vector<std::string>{"hold", "second", "third"})) << limit;
    EXPECT_EQ(queue.WaitingProducers(), 0);
  }
}

TEST(AsyncLog, DisablingDeliversEverythingQueuedFirst) {
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  ASSERT_TRUE(log.SetAsync(true, 1000));
  Write(log, "hold");
  d.latch.AwaitHeld();
  for (int i = 0; i < 500; ++i) log.Info("src", "%d", i);
  std::atomic<bool> disabled{false};
  std::thread disabler([&] { disabled = log.SetAsync(false, 7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(disabled) << "returned before the queued records went out";
  d.latch.Open();
  disabler.join();
  EXPECT_TRUE(disabled);
  EXPECT_FALSE(log.IsAsync());
  const std::vector<std::string> texts = d.Texts();
  ASSERT_EQ(texts.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(texts[i + 1], std::to_string(i));
  // Synchronous again: delivered on the writer's thread.
  Write(log, "after");
  EXPECT_TRUE(pthread_equal(d.threads.back(), pthread_self()));
}

// A logging thread the system refuses, at each call of its making (the
// fault seam): SetAsync says false, the log stays synchronous with its
// loggers and no thread is left; a thread made whose attribute could not
// be released is ended again. The next SetAsync starts one.
TEST(AsyncLog, AThreadTheSystemRefusesLeavesTheLogSynchronous) {
  if (!fault_walk::Preloaded()) return;
  // A sanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const int threads = fault_walk::Threads();
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  ASSERT_TRUE(log.SetAsync(true, 10));  // what the first logging thread makes once
  ASSERT_TRUE(log.SetAsync(false, 10));
  ASSERT_TRUE(WaitUntil([&] { return fault_walk::Threads() == threads; }));
  for (const char* plan : {"pthread_create@1:EAGAIN", "pthread_attr_init@1:ENOMEM", "pthread_attr_setguardsize@1:EINVAL",
                           "sem_init@1:ENOSPC", "pthread_attr_destroy@1:EINVAL"}) {
    bool enabled = true;
    EXPECT_TRUE(fault_walk::Planned(plan, [&] { enabled = log.SetAsync(true, 10); })) << plan;
    EXPECT_FALSE(enabled) << plan;
    EXPECT_FALSE(log.IsAsync()) << plan;
    EXPECT_EQ(IMPL::log_inspector::Thread(log), nullptr) << plan;
    EXPECT_TRUE(WaitUntil([&] { return fault_walk::Threads() == threads; })) << plan;
    Write(log, plan);
    ASSERT_FALSE(d.threads.empty());
    EXPECT_TRUE(pthread_equal(d.threads.back(), pthread_self())) << plan;
    EXPECT_EQ(d.Texts().back(), plan);
  }
  ASSERT_TRUE(log.SetAsync(true, 10));
  Write(log, "async");
  log.Flush();
  EXPECT_FALSE(pthread_equal(d.threads.back(), pthread_self()));
  EXPECT_TRUE(log.SetAsync(false, 10));
}

TEST(AsyncLog, NothingToDoGivesTrue) {
  CLog log;
  EXPECT_TRUE(log.SetAsync(false, 5));
  EXPECT_FALSE(log.IsAsync());
  ASSERT_TRUE(log.SetAsync(true, 5));
  IMPL::CLoggingThread* thread = IMPL::log_inspector::Thread(log);
  EXPECT_TRUE(log.SetAsync(true, 99));
  EXPECT_EQ(IMPL::log_inspector::Thread(log), thread);
  EXPECT_EQ(thread->GetQueue().GetLimit(), 5u);
  EXPECT_EQ(thread->GetState(), ThreadStateRunning);
  EXPECT_TRUE(log.SetAsync(false, 5));
  EXPECT_EQ(IMPL::log_inspector::Thread(log), nullptr);
}

// A huge limit is not reserved up front: the queue takes at most its
// largest ring.
TEST(AsyncLog, HugeLimitIsCappedAtTheLargestRing) {
  CLog log;
  ASSERT_TRUE(log.SetAsync(true, 2147483647));
  EXPECT_EQ(QueueOf(log).GetLimit(), IMPL::log_queue::MaxLimit);
  EXPECT_TRUE(log.SetAsync(false, 0));
}

TEST(AsyncLog, FlushRightAfterEnablingReturnsAtOnce) {
  CLog log;
  recorder r;
  log.PushLogger(r.handle);
  ASSERT_TRUE(log.SetAsync(true, 3));
  log.Flush();
  EXPECT_EQ(r.seen->flushes, 1);
  EXPECT_TRUE(r.seen->records.empty());
}

// Drops the records whose text is "drop"; notes its end.
class DroppingFilter : public ILogFilter {
 public:
  explicit DroppingFilter(std::vector<std::string>& ends) : ends_(ends) {}
  bool Filter(const CTime&, int, const stringEx&, const stringEx& text) noexcept override {
    return Text(text) != "drop";
  }
  void OnThreadEnd() noexcept override { ends_.push_back("filter"); }

 private:
  std::vector<std::string>& ends_;
};

TEST(AsyncLog, FilterDroppingTheLastRecordStillLetsFlushReturn) {
  std::vector<std::string> ends;  // outlives the log, whose thread ends with it
  CLog log;
  recorder r;
  log.PushLogger(r.handle);
  log.SetFilter(LogFilterHandle(new DroppingFilter(ends)));
  ASSERT_TRUE(log.SetAsync(true, 3));
  Write(log, "kept");
  Write(log, "drop");
  log.Flush();
  ASSERT_EQ(r.seen->records.size(), 1u);
  EXPECT_EQ(r.seen->records[0].text, "kept");
  EXPECT_EQ(r.seen->flushes, 1);
}

TEST(AsyncLog, ThrowingLoggerGetsTheNextRecordAndTheOthersThisOne) {
  CLog log;
  recorder thrower, above;
  log.PushLogger(thrower.handle);
  log.PushLogger(above.handle);
  ASSERT_TRUE(log.SetAsync(true, 3));
  thrower.logger->throws = true;
  Write(log, "first");
  log.Flush();
  thrower.logger->throws = false;
  Write(log, "second");
  ASSERT_TRUE(log.SetAsync(false, 3));
  EXPECT_EQ(thrower.seen->records.size(), 2u);
  EXPECT_EQ(above.seen->records.size(), 2u);
}

// A logger that notes, in a shared list, its name when its thread ends.
class EndNotingLogger : public ILogger {
 public:
  EndNotingLogger(const char* name, std::vector<std::string>& ends, pthread_t& ended_on)
      : name_(name), ends_(ends), ended_on_(ended_on) {}
  void Write(const CTime&, int, const stringEx&, const stringEx&) override {}
  void Flush() override {}
  void OnThreadEnd() noexcept override {
    ends_.push_back(name_);
    ended_on_ = pthread_self();
  }

 private:
  const char* name_;
  std::vector<std::string>& ends_;
  pthread_t& ended_on_;
};

TEST(AsyncLog, ThreadEndRunsOnTheLoggingThreadFilterFirst) {
  std::vector<std::string> ends;
  pthread_t ended_on{};
  CLog log;
  delivery_recorder d;
  log.PushLogger(LoggerHandle(new EndNotingLogger("bottom", ends, ended_on)));
  log.PushLogger(d.r.handle);
  log.PushLogger(LoggerHandle(new EndNotingLogger("top", ends, ended_on)));
  log.SetFilter(LogFilterHandle(new DroppingFilter(ends)));
  ASSERT_TRUE(log.SetAsync(true, 3));
  Write(log, "one");
  ASSERT_TRUE(log.SetAsync(false, 3));
  EXPECT_EQ(ends, (std::vector<std::string>{"filter", "bottom", "top"}));
  ASSERT_EQ(d.threads.size(), 1u);
  EXPECT_TRUE(pthread_equal(ended_on, d.threads[0]));
  EXPECT_FALSE(pthread_equal(ended_on, pthread_self()));
}

// A filter that keeps the base OnThreadEnd: the end of the thread passes
// it by and reaches the loggers all the same.
TEST(AsyncLog, AFilterWithoutAThreadEndOfItsOwnLetsTheLoggersEnd) {
  class KeepAll : public ILogFilter {
   public:
    bool Filter(const CTime&, int, const stringEx&, const stringEx&) noexcept override { return true; }
  };
  std::vector<std::string> ends;
  pthread_t ended_on{};
  CLog log;
  recorder r;
  log.PushLogger(r.handle);
  log.PushLogger(LoggerHandle(new EndNotingLogger("logger", ends, ended_on)));
  KeepAll* filter = new KeepAll;
  log.SetFilter(LogFilterHandle(filter));
  filter->OnThreadEnd();
  ASSERT_TRUE(log.SetAsync(true, 3));
  Write(log, "one");
  ASSERT_TRUE(log.SetAsync(false, 3));
  EXPECT_EQ(ends, (std::vector<std::string>{"logger"}));
  EXPECT_EQ(r.seen->records.size(), 1u);
}

// The members that change the stack or the filter wait for a delivery in
// progress.
TEST(AsyncLog, StackChangesWaitForTheDeliveryInProgress) {
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  ASSERT_TRUE(log.SetAsync(true, 3));
  Write(log, "hold");
  d.latch.AwaitHeld();
  recorder later;
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    log.PushLogger(later.handle);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed);
  d.latch.Open();
  pusher.join();
  Write(log, "after");
  log.Flush();
  EXPECT_EQ(later.seen->records.size(), 1u);
  EXPECT_EQ(d.r.seen->records.size(), 2u);
}

TEST(AsyncLog, DestroyingAnAsyncLogDeliversEverything) {
  recorder r;
  auto* log = new CLog;
  log->PushLogger(r.handle);
  ASSERT_TRUE(log->SetAsync(true, 16));
  for (int i = 0; i < 300; ++i) log->Info("src", "%d", i);
  delete log;
  ASSERT_EQ(r.seen->records.size(), 300u);
  EXPECT_EQ(r.seen->records.back().text, "299");
  EXPECT_EQ(r.seen->flushes, 1);
}

// --- At exit ------------------------------------------------------------------------

// A file logger whose first record waits until the process has begun to
// end, so that the queue is still full when exit() is called.
std::atomic<bool> exit_started{false};
void MarkExitStarted() {
  exit_started.store(true);
  exit_started.notify_all();
}
class exit_gated_logger : public CFileLogger<CSysFile> {
 public:
  using CFileLogger<CSysFile>::CFileLogger;
  void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) override {
    exit_started.wait(false);
    CFileLogger<CSysFile>::Write(time, level, source, text);
  }
};

std::string ExitLogPath(pid_t test_process) { return "/tmp/velk-async-exit-" + std::to_string(test_process) + ".log"; }

// exit() as a return from main: the global async log writes out its full
// queue before the process ends, though a handle of it is still held, and
// though another asynchronous log went before.
TEST(AsyncLogDeathTest, ExitWritesOutAFullQueue) {
  const scoped_death_test_style style("threadsafe");
  constexpr int records = 10000;
  EXPECT_EXIT(
      {
        CSysFile file;
        file.Open(stringEx(ExitLogPath(::getppid()).c_str()), O_WRONLY, O_CREAT | O_TRUNC);
        // Another asynchronous log, listed before and destroyed before the
        // exit: its going takes only its own place in the list.
        LogHandle gone(new CLog);
        if (!gone->SetAsync(true, 100)) std::_Exit(3);
        static const LogHandle* const held = new LogHandle(new CLog);  // never let go
        (*held)->PushLogger(LoggerHandle(new exit_gated_logger(file)));
        SetGlobalLog(*held);
        if (!(*held)->SetAsync(true, records)) std::_Exit(2);
        gone = LogHandle();
        // Runs first at exit: registered after the log went asynchronous.
        std::atexit(&MarkExitStarted);
        for (int i = 0; i < records; ++i) LogInfoF("app", "record %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  const std::string path = ExitLogPath(::getpid());
  std::ifstream in(path);
  int count = 0;
  std::string first_wrong;
  for (std::string line; std::getline(in, line); ++count)
    if (first_wrong.empty() && !line.ends_with("][Info]    (app) record " + std::to_string(count))) first_wrong = line;
  ::unlink(path.c_str());
  EXPECT_EQ(count, records);
  EXPECT_EQ(first_wrong, "");
}

// Records the exit writes out but the file refuses are counted and told on
// standard error as any file logger's losses, also after the losses told
// earlier in the exit (another logger's, told first here).
TEST(AsyncLogDeathTest, RecordsLostAtExitAreTold) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(
      {
        static const LogHandle* const held = new LogHandle(new CLog);  // never let go
        (*held)->PushLogger(LoggerHandle(new exit_gated_logger(CSysFile())));  // no descriptor: every write fails
        if (!(*held)->SetAsync(true, 100)) std::_Exit(2);
        // At exit, in the reverse order: the losses told so far, then the
        // gate opened, then the queue written out. Opened before the first
        // telling, the gate would let some of the 100 be told with it.
        std::atexit(&MarkExitStarted);
        static CFileLogger<CSysFile>* const other = new CFileLogger<CSysFile>(CSysFile());
        other->Write(CTime(0), LogLevelInfo, stringEx("s"), stringEx("lost first"));
        for (int i = 0; i < 100; ++i) (*held)->Info("app", "record %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[[-0-9 :.]+ UTC[-+][0-9]{4}\\]\\[Error\\]   \\(util\\.log\\) 1 log record lost: Bad file descriptor\n"
      "\\[[-0-9 :.]+ UTC[-+][0-9]{4}\\]\\[Error\\]   \\(util\\.log\\) 100 log records lost: Bad file descriptor\n$");
}

// Holds the first record it gets until its logging thread is asked to
// stop, which an exit's SetAsync(false) does: the records behind it stay
// queued until then, for the exit to write out.
class stop_gated_logger : public ILogger {
 public:
  explicit stop_gated_logger(TThread& thread) : thread_(thread) {}
  void Write(const CTime&, int, const stringEx&, const stringEx&) override {
    if (held_) return;
    held_ = true;
    if (!ends_in_time::Within(ends_in_time::patience, [this] { return thread_.ShouldStop(); })) std::_Exit(5);
  }
  void Flush() override {}

 private:
  TThread& thread_;
  bool held_ = false;
};

// Run at exit after the library's routine: a log made asynchronous then.
void LogAsynchronouslyAtExit() {
  CSysFile file;
  file.Open(stringEx(ExitLogPath(::getppid()).c_str()), O_WRONLY, O_CREAT | O_TRUNC);
  static const LogHandle* const late = new LogHandle(new CLog);  // never let go
  (*late)->PushLogger(LoggerHandle(new CFileLogger<CSysFile>(file)));
  if (!(*late)->SetAsync(true, 100)) std::_Exit(2);
  (*late)->PushLogger(LoggerHandle(new stop_gated_logger(*IMPL::log_inspector::Thread(**late))));
  for (int i = 0; i < 10; ++i) (*late)->Info("app", "record %d", i);
}

// A log made asynchronous while the process ends has its queue written
// out too, by the exit routine registered again.
TEST(AsyncLogDeathTest, ALogMadeAsynchronousDuringTheExitIsWrittenOut) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(&LogAsynchronouslyAtExit);  // runs after the routine registered below
        static const LogHandle* const first = new LogHandle(new CLog);  // never let go
        if (!(*first)->SetAsync(true, 10)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  const std::string path = ExitLogPath(::getpid());
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  ::unlink(path.c_str());
  EXPECT_EQ(count, 10);
}

// The texts of the records a file logger wrote, each line checked whole:
// the header, the level word and the source "app"; a line that is not is
// named in `wrong`.
std::vector<std::string> AppTexts(const std::string& path, std::string& wrong) {
  std::ifstream in(path);
  std::vector<std::string> texts;
  const std::string tag = "][Info]    (app) ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(tag);
    if (line.rfind("[", 0) != 0 || at == std::string::npos) {
      if (wrong.empty()) wrong = "not a whole record: " + line;
      continue;
    }
    texts.push_back(line.substr(at + tag.size()));
  }
  return texts;
}

// Whether each writer's records ("<writer> <n>") come in the order of n
// from `first` on, none missing or twice; the first that does not is named
// in `wrong`.
void CheckWritersOrder(const std::vector<std::string>& texts, std::size_t from, const std::string& writer, int first,
                       std::string& wrong) {
  int next = first;
  for (std::size_t i = from; i < texts.size(); ++i) {
    if (texts[i].rfind(writer + " ", 0) != 0) continue;
    if (texts[i] != writer + " " + std::to_string(next) && wrong.empty())
      wrong = "line " + std::to_string(i) + ": " + texts[i] + ", not " + writer + " " + std::to_string(next);
    ++next;
  }
}

// exit() called by a logger on the log's own thread while the main thread
// waits, holding the log's lock: for room in the full queue, or in a Flush.
// Held: the log outlives the exit and two more threads log into it
// throughout. Global only: the global log holds it alone, so the exit
// destroys it on its own thread, once the main thread let it go.
struct exit_on_thread_case {
  const char* name;
  bool global_only;
  bool flush;  // the main thread waits in a Flush, not for room
};

void PrintTo(const exit_on_thread_case& c, std::ostream* out) { *out << c.name; }

class AsyncLogExitDeathTest : public ::testing::TestWithParam<exit_on_thread_case> {};

constexpr int exit_queue_limit = 64;
std::atomic<IMPL::CLoggingThread*> exit_thread{nullptr};
std::atomic<bool> exit_main_flushes{false};
std::atomic<int> exit_others_started{0};

// The main thread waits with the queue full: for room, or in its Flush.
// It holds the log's lock, so nothing changes until the logging thread
// takes a record.
bool TheMainThreadWaits() {
  IMPL::CLoggingThread& thread = *exit_thread.load();
  const IMPL::log_queue& queue = thread.GetQueue();
  const bool waits = exit_main_flushes ? thread.FlushWaits() : queue.WaitingProducers() == 1;
  return waits && queue.Pushed() - queue.Taken() == exit_queue_limit;
}

// On the record "exit": once the main thread waits and the other writers
// have begun, ends the process with status 7.
class exiting_logger : public ILogger {
 public:
  explicit exiting_logger(int others) : others_(others) {}
  void Write(const CTime&, int, const stringEx&, const stringEx& text) override {
    if (Text(text) != "exit") return;
    if (!ends_in_time::Within(ends_in_time::patience,
                              [this] { return TheMainThreadWaits() && exit_others_started.load() == others_; }))
      std::_Exit(3);
    std::exit(7);
  }
  void Flush() override {}

 private:
  const int others_;
};

[[noreturn]] void ExitOnTheLoggingThread(const std::string& path, const exit_on_thread_case& c) {
  CSysFile file;
  file.Open(stringEx(path.c_str()), O_WRONLY | O_APPEND, O_CREAT | O_TRUNC);
  const int others = c.global_only ? 0 : 2;
  exit_main_flushes = c.flush;
  LogHandle log(new CLog);
  log->PushLogger(LoggerHandle(new CFileLogger<CSysFile>(file)));
  log->PushLogger(LoggerHandle(new exiting_logger(others)));
  if (!log->SetAsync(true, exit_queue_limit)) std::_Exit(2);
  exit_thread = IMPL::log_inspector::Thread(*log);
  if (c.global_only) {
    SetGlobalLog(log);
    log = LogHandle();
    LogInfo(stringEx("app"), stringEx("exit"));
    // The queue's last room; then one more waits for room, or the flush.
    for (int i = 0; i < exit_queue_limit; ++i) LogInfoF("app", "main %d", i);
    if (c.flush)
      FlushGlobalLog();
    else
      LogInfoF("app", "main %d", exit_queue_limit);
    for (;;) ::pause();
  }
  static const LogHandle* const held = new LogHandle(log);  // never let go
  for (int id = 0; id < others; ++id)
    std::thread([id] {
      if (!ends_in_time::Within(ends_in_time::patience, TheMainThreadWaits)) std::_Exit(4);
      ++exit_others_started;
      for (int i = 0;; ++i) (*held)->Info("app", "other%d %d", id, i);
    }).detach();
  (*held)->Info("app", "exit");
  for (int i = 0;; ++i) (*held)->Info("app", "main %d", i);
}

// The process ends with the status, and every record whose Write returned
// before the exit is written, in order; what the writers add meanwhile is
// written whole and in order too.
TEST_P(AsyncLogExitDeathTest, ExitOnTheLogsOwnThreadEndsTheProcess) {
  const scoped_death_test_style style("threadsafe");
  const exit_on_thread_case c = GetParam();
  EXPECT_EXIT(
      {
        int status = 0;
        const std::string path = ExitLogPath(::getppid());
        const ::testing::AssertionResult ended =
            ends_in_time::ExitsInChild([&] { ExitOnTheLoggingThread(path, c); }, status);
        if (!ended) std::fprintf(stderr, "%s\n", ended.message());
        std::_Exit(!ended ? 100 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      },
      ::testing::ExitedWithCode(7), "^$");
  const std::string path = ExitLogPath(::getpid());
  std::string wrong;
  const std::vector<std::string> texts = AppTexts(path, wrong);
  ::unlink(path.c_str());
  // "exit", then the records queued behind it; the main thread's waiting
  // one too where the exit waited for it to let the log go.
  const int promised = exit_queue_limit + (c.global_only && !c.flush ? 1 : 0);
  ASSERT_GE(texts.size(), std::size_t(1 + promised)) << wrong;
  EXPECT_EQ(texts[0], "exit");
  for (int i = 0; i < promised; ++i) ASSERT_EQ(texts[1 + i], "main " + std::to_string(i));
  CheckWritersOrder(texts, 1, "main", 0, wrong);
  CheckWritersOrder(texts, 1, "other0", 0, wrong);
  CheckWritersOrder(texts, 1, "other1", 0, wrong);
  EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Holder, AsyncLogExitDeathTest,
                         ::testing::Values(exit_on_thread_case{"Held", false, false},
                                           exit_on_thread_case{"GlobalOnly", true, false},
                                           exit_on_thread_case{"GlobalOnlyFlushing", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// For EXPECT_EXIT in the threadsafe style, a process with no thread of
// earlier tests, as ThreadSanitizer needs for a child that starts threads:
// runs the scenario there in a child of its own, bounded (a hang fails),
// and ends with 0, or 1 after telling what went wrong on standard error.
[[noreturn]] void EndsInAChildOfAFreshProcess(std::string (*scenario)()) {
  const ::testing::AssertionResult ended = ends_in_time::EndsInChild(scenario);
  if (!ended) std::fputs(ended.message(), stderr);
  std::_Exit(ended ? 0 : 1);
}

// A logger that turns its own log back to synchronous delivery, on the
// logging thread, which cannot wait for its own end: SetAsync says false
// and the log goes on delivering on that thread.
std::string DisableFromALoggerOfTheLog() {
  class disabling_logger : public ILogger {
   public:
    disabling_logger(CLog& log, std::atomic<int>& result) : log_(log), result_(result) {}
    void Write(const CTime&, int, const stringEx&, const stringEx& text) override {
      if (Text(text) == "off") result_ = log_.SetAsync(false, 0) ? 1 : 0;
    }
    void Flush() override {}

   private:
    CLog& log_;
    std::atomic<int>& result_;
  };
  std::atomic<int> result{-1};
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  log.PushLogger(LoggerHandle(new disabling_logger(log, result)));
  if (!log.SetAsync(true, 4)) return "not asynchronous";
  Write(log, "off");
  // Nothing holds the log's lock meanwhile: the logger takes it.
  if (!ends_in_time::Within(ends_in_time::patience, [&] { return result.load() != -1; })) return "no answer";
  Write(log, "after");
  log.Flush();
  std::string wrong;
  if (result != 0) wrong += "SetAsync(false) said true\n";
  if (!log.IsAsync()) wrong += "no longer asynchronous\n";
  if (d.Texts() != std::vector<std::string>{"off", "after"}) wrong += "records lost\n";
  for (const pthread_t thread : d.threads)
    if (pthread_equal(thread, pthread_self())) wrong += "delivered on the writer's thread\n";
  if (!log.SetAsync(false, 0)) wrong += "not disabled from the writer's thread\n";
  return wrong;
}

TEST(AsyncLogDeathTest, DisablingFromALoggerOnTheLogsThreadSaysFalse) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(EndsInAChildOfAFreshProcess(DisableFromALoggerOfTheLog), ::testing::ExitedWithCode(0), "^$");
}

// --- Fork ---------------------------------------------------------------------------

// A child made by fork has no logging thread: its records go out on its
// own thread, Flush returns, and the queue it found, full or not, holds
// nothing back; what the parent had queued is the parent's to write, once.
// Made asynchronous again, the log has a thread of the child's, whose
// records, held in its queue until then, the child's exit writes out.
struct fork_case {
  const char* name;
  std::uint32_t limit;  // the parent's records take 3 of it
  bool flush;           // the child flushes before its exit
  bool again;           // the child makes the log asynchronous again first
};

void PrintTo(const fork_case& c, std::ostream* out) { *out << c.name; }

class AsyncLogForkDeathTest : public ::testing::TestWithParam<fork_case> {};

// Holds the logging thread in the delivery of "hold" until opened.
std::atomic<bool> fork_gate_open{false}, fork_gate_held{false};
class gate_logger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx&, const stringEx& text) override {
    if (Text(text) != "hold") return;
    fork_gate_held = true;
    fork_gate_open.wait(false);
  }
  void Flush() override {}
};

// What went wrong, or nothing.
std::string ForkAndLog(const fork_case& c, const std::string& path) {
  constexpr int child_records = 100;
  CSysFile file;
  file.Open(stringEx(path.c_str()), O_WRONLY | O_APPEND, O_CREAT | O_TRUNC);
  CLog log;
  log.PushLogger(LoggerHandle(new CFileLogger<CSysFile>(file)));
  log.PushLogger(LoggerHandle(new gate_logger));
  if (!log.SetAsync(true, c.limit)) return "not asynchronous";
  log.Info("app", "hold");
  if (!ends_in_time::Within(ends_in_time::patience, [] { return fork_gate_held.load(); })) return "never held";
  for (int i = 0; i < 3; ++i) log.Info("app", "parent %d", i);
  int status = 0;
  const ::testing::AssertionResult ended = ends_in_time::ExitsInChild(
      [&] {
        if (c.again) {
          if (!log.SetAsync(true, c.limit) || !IMPL::log_inspector::Thread(log)) std::_Exit(3);
          log.PushLogger(LoggerHandle(new stop_gated_logger(*IMPL::log_inspector::Thread(log))));
        }
        for (int i = 0; i < child_records; ++i) log.Info("app", "child %d", i);
        if (c.flush) log.Flush();
        forked_child_exits = true;
        std::exit(0);
      },
      status);
  fork_gate_open = true;
  fork_gate_open.notify_all();
  log.Flush();
  if (!ended) return std::string("the child: ") + ended.message();
  if (status != 0) return "the child's status " + std::to_string(status);
  std::string wrong;
  const std::vector<std::string> texts = AppTexts(path, wrong);
  std::vector<std::string> expected{"hold"};
  for (int i = 0; i < child_records; ++i) expected.push_back("child " + std::to_string(i));
  for (int i = 0; i < 3; ++i) expected.push_back("parent " + std::to_string(i));
  if (texts != expected) {
    wrong += "\n" + std::to_string(texts.size()) + " records:";
    for (const std::string& text : texts) wrong += " [" + text + "]";
  }
  return wrong;
}

TEST_P(AsyncLogForkDeathTest, AChildDeliversOnItsOwnThread) {
#ifdef VELK_THREAD_SANITIZER
  if (GetParam().again) GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads once it starts one";
#endif
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(
      {
        const std::string path = "/tmp/velk-async-fork-" + std::to_string(::getpid()) + ".log";
        const std::string wrong = ForkAndLog(GetParam(), path);
        ::unlink(path.c_str());
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(Queue, AsyncLogForkDeathTest,
                         ::testing::Values(fork_case{"RecordsAtExit", 1000, false, false},
                                           fork_case{"Flush", 1000, true, false}, fork_case{"FullQueue", 8, true, false},
                                           fork_case{"AsyncAgain", 1000, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's own starts run the at-fork handler only on the fork path
// (vfork and posix_spawn run none), where the child has just the forking
// thread: whatever the logs' threads hold there, every path starts its
// child, and the parent's log is as it was. Here the logging thread is held
// inside a delivery and a writer waits for room in the full queue, holding
// the log's lock.
std::string StartOnEveryPathWhileALogIsBusy() {
  CLog log;
  delivery_recorder d;
  log.PushLogger(d.r.handle);
  if (!log.SetAsync(true, 1)) return "not asynchronous";
  Write(log, "hold");
  d.latch.AwaitHeld();
  Write(log, "queued");
  const IMPL::log_queue& queue = QueueOf(log);
  std::thread writer([&] { Write(log, "waited"); });
  if (!ends_in_time::Within(ends_in_time::patience, [&] { return queue.WaitingProducers() == 1; }))
    return "no writer waits";
  struct start {
    const char* path;
    const char* working_dir;
    bool suspended;
  };
  std::string wrong;
  for (const start& s : {start{"posix_spawnp", "", false}, start{"vfork", "/", false}, start{"fork", "", true}}) {
    CProcess child;
    child.Create(stringEx("true"), stringEx(s.working_dir), {}, -1, s.suspended, false);
    if (s.suspended) child.ResumeMainThread();
    if (!child.Wait() || child.GetExitCode() != 0)
      wrong += std::string(s.path) + ": exit code " + std::to_string(child.GetExitCode()) + "\n";
  }
  d.latch.Open();
  writer.join();
  log.Flush();
  if (!log.IsAsync() || IMPL::log_inspector::Thread(log) == nullptr) wrong += "the log is no longer asynchronous\n";
  if (d.Texts() != std::vector<std::string>{"hold", "queued", "waited"}) wrong += "records lost\n";
  for (const pthread_t thread : d.threads)
    if (pthread_equal(thread, pthread_self())) wrong += "delivered on a writer's thread\n";
  return wrong;
}

TEST(AsyncLogDeathTest, TheLibrarysStartsOnEveryPathWhileALogIsBusy) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(EndsInAChildOfAFreshProcess(StartOnEveryPathWhileALogIsBusy), ::testing::ExitedWithCode(0), "^$");
}

// --- Faults mended -------------------------------------------------------------------

// Counts the records it got before each flush.
class FlushCheckingLogger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx&, const stringEx&) override { ++written; }
  void Flush() override {
    ++flushes;
    if (written != flushes) ++early_flushes;
  }
  std::atomic<int> written{0}, flushes{0}, early_flushes{0};
};

// The queue that the consumer watches, awake, until a record comes.
std::atomic<IMPL::log_queue*> watched_queue{nullptr};

// The consumer stays awake between rounds, so that it takes each record
// the moment it is queued, ahead of the rest of the writer's Write.
TEST(AsyncLogFault, FlushAfterWriteFindsTheRecordDelivered) {
  const IMPL::log_consumer_fault previous = IMPL::SetLogConsumerFaultHook([] {
    if (IMPL::log_queue* queue = watched_queue.load())
      while (queue->IsEmpty()) std::this_thread::yield();
  });
  {
    CLog log;
    auto* logger = new FlushCheckingLogger;
    log.PushLogger(LoggerHandle(logger));
    ASSERT_TRUE(log.SetAsync(true, 4));
    watched_queue = &QueueOf(log);
    for (int i = 0; i < 10000; ++i) {
      Write(log, "record");
      log.Flush();
    }
    EXPECT_EQ(logger->early_flushes, 0);
    EXPECT_EQ(logger->flushes, 10000);
    watched_queue = nullptr;
  }
  IMPL::SetLogConsumerFaultHook(previous);
}

// A log whose logging thread fails, on request, before it takes its next
// record, held by the test inside the delivery of "hold" until then.
class FailingConsumer : public ::testing::Test {
 protected:
  static inline std::atomic<bool> fails{false};

  void SetUp() override {
    fails = false;
    previous_ = IMPL::SetLogConsumerFaultHook([] {
      if (fails) throw semExp(4, stringEx("CSem::P - failed"));
    });
  }
  void TearDown() override { IMPL::SetLogConsumerFaultHook(previous_); }

  // Enables the log and holds its thread in "hold".
  IMPL::CLoggingThread* Start(std::uint32_t limit) {
    log.PushLogger(d.r.handle);
    EXPECT_TRUE(log.SetAsync(true, limit));
    Write(log, "hold");
    d.latch.AwaitHeld();
    return IMPL::log_inspector::Thread(log);
  }
  // Lets the thread finish "hold" and fail.
  void Fail() {
    fails = true;
    d.latch.Open();
  }

  delivery_recorder d;
  CLog log;

 private:
  IMPL::log_consumer_fault previous_ = nullptr;
};

// A writer waiting for a slot goes on, the records left queued go out
// first, in order, on the writers' threads, and disabling returns.
TEST_F(FailingConsumer, DeliveryGoesBackToTheWriters) {
  IMPL::CLoggingThread* const thread = Start(1);
  Write(log, "queued");
  std::atomic<bool> written{false};
  std::thread waiting([&] {
    Write(log, "waited");
    written = true;
  });
  WaitUntil([&] { return thread->GetQueue().WaitingProducers() == 1; });
  Fail();
  waiting.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(thread->IsDead());
  Write(log, "later");
  log.Flush();
  EXPECT_EQ(d.Texts(), (std::vector<std::string>{"hold", "queued", "waited", "later"}));
  ASSERT_EQ(d.threads.size(), 4u);
  EXPECT_FALSE(pthread_equal(d.threads[0], d.threads[1])) << "the first on the logging thread";
  EXPECT_TRUE(pthread_equal(d.threads[3], pthread_self()));
  EXPECT_EQ(d.r.seen->flushes, 1);

  EXPECT_TRUE(log.IsAsync());
  EXPECT_TRUE(log.SetAsync(false, 1));
  EXPECT_FALSE(log.IsAsync());
  Write(log, "synchronous");
  EXPECT_EQ(d.r.seen->records.size(), 5u);
}

// Disabling delivers what the failed thread left queued.
TEST_F(FailingConsumer, DisablingDeliversWhatTheThreadLeft) {
  IMPL::CLoggingThread* const thread = Start(8);
  Write(log, "a");
  Write(log, "b");
  Fail();
  WaitUntil([&] { return thread->IsDead(); });
  EXPECT_TRUE(log.SetAsync(false, 8));
  EXPECT_EQ(d.Texts(), (std::vector<std::string>{"hold", "a", "b"}));
}

}  // namespace

// Logs: the level numbers and names, the sink and filter interfaces, and
// CLog, a stack of sinks behind a level threshold. A record carries its
// time, level, source category (a short dotted text such as "util.sysfile")
// and text; the loggers of a log get each record in the order in which the
// writers took the log's lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "os/log_levels.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_handle.h"
#include "thread/fast_lock.h"
#include "time/time.h"

namespace Velk {

// --- Levels ------------------------------------------------------------------
// LogLevelDebug .. LogLevelFatal and LogLevelDisabled: os/log_levels.h.

// "debug only", "info", ... "fatal error", "disabled"; "unknown" for any
// other value. An owned copy.
stringEx GetLogLevelName(int level);

// Codes of logExp, the exception class of logs.
inline constexpr int LogErrNothingToPop = 1;
inline constexpr int LogErrInvalidLogger = 5;

// --- Sinks and filters ---------------------------------------------------------
// A sink of records. Write and Flush may throw: the log swallows it and goes
// on with the next logger. Loggers need no lock of their own: the log's lock
// serialises the writers' calls, and an asynchronous log delivers from its
// one logging thread, flushing only once that thread is idle.
class ILogger {
 public:
  virtual ~ILogger() = default;
  // Writes one record: its time, level (LogLevel*), source category and
  // text.
  virtual void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) = 0;
  // Everything written so far down to where it goes.
  virtual void Flush() = 0;
  // On a logging thread, just before it ends. Must not throw.
  virtual void OnThreadEnd() noexcept {}
};

// Decides which records reach the loggers. Neither operation may throw: a
// throw ends the process through the terminate handler.
class ILogFilter {
 public:
  virtual ~ILogFilter() = default;
  // True to let the record through to the loggers.
  virtual bool Filter(const CTime& time, int level, const stringEx& source, const stringEx& text) noexcept = 0;
  // On a logging thread, just before it ends, ahead of the loggers'.
  virtual void OnThreadEnd() noexcept {}
};

// Shared handles of a logger and a filter (the last one deletes it), and a
// stack of loggers.
using LoggerHandle = CSharedObject<ILogger>;
using LogFilterHandle = CSharedObject<ILogFilter>;
using LoggerArray = std::vector<LoggerHandle>;

namespace IMPL {
class CLoggingThread;
struct log_inspector;
// Printf-style texts formatted by logs on the calling thread: tests.
std::uint64_t LogFormatCount() noexcept;
}  // namespace IMPL

// --- CLog ----------------------------------------------------------------------
// Every member takes the log's recursive lock, so a logger or filter may call
// back into its own log; the level members test the level without it.
// Shared through CSharedObject<CLog> wherever it is shared.
class CLog {
 public:
  // Characters a printf text keeps unless the log is told otherwise.
  static constexpr int DefaultMaxMessageLength = 4096;

  // A log without loggers or filter, writing on the writers' threads;
  // records below the threshold are dropped.
  explicit CLog(int threshold = LogLevelDebug, int max_message_length = DefaultMaxMessageLength);
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;
  // Flushes the loggers, then releases them and the filter.
  ~CLog();

  // --- The logger stack, bottom first ---
  // Appends at the top; an empty handle throws logExp code 5.
  void PushLogger(const LoggerHandle& logger);
  // Takes the top entry off; an empty stack throws logExp code 1.
  LoggerHandle PopLogger();
  // Removes the bottom-most entry holding the handle's logger; false when none.
  bool RemoveLogger(const LoggerHandle& logger);
  // Whether the stack holds the handle's logger (false for an empty handle).
  bool HasLogger(const LoggerHandle& logger);
  // Whether the stack holds any logger, and how many.
  bool HasLoggers();
  std::int32_t GetLoggerCount();
  // A copy of the stack, and replacing the whole stack.
  void GetLoggers(LoggerArray& out);
  void SetLoggers(const LoggerArray& loggers);

  // --- The filter ---
  // Puts in the filter (an empty handle: none).
  void SetFilter(const LogFilterHandle& filter);
  // Whether a filter is in place.
  bool HasFilter();
  // The stored handle itself.
  const LogFilterHandle& GetFilter();

  // Whether a logging thread delivers the records.
  bool IsAsync();
  // Hands the records to a logging thread of the log's own, through a
  // queue of at most `limit` waiting records (0 counts as 1, and more than
  // 65536 as 65536), or takes the
  // log back to delivering on the writers' threads once every queued record
  // has reached the loggers. True when done or nothing was to be done;
  // false when the thread could not be made, started or stopped (the log is
  // then synchronous, with its loggers). At normal exit (exit() as a return
  // from main) every asynchronous log is taken back so, its queue written
  // out, whoever still holds it; a kill or _exit loses what is queued. From
  // a logger or the filter on the log's own thread, which cannot wait for
  // its own end, disabling gives false and the log stays asynchronous; an
  // exit() there hands delivery to the writers' threads and writes the queue
  // out on that thread. In a child of fork, which has no logging thread,
  // each log delivers on the writers' threads.
  bool SetAsync(bool enable, std::uint32_t limit) noexcept;

  // --- Threshold and message length ---
  // The threshold: records below it are dropped.
  int GetLevel() const noexcept { return threshold_.load(std::memory_order_relaxed); }
  // Sets the threshold; returns the previous one. No range check.
  int SetLevel(int level) noexcept { return threshold_.exchange(level, std::memory_order_relaxed); }
  // The characters a printf text keeps.
  int GetMaxMessageLength() const noexcept { return max_message_length_; }

  // Whether a record of this level would be written now: the level passes
  // and there is a logger. Reads both without the lock.
  bool IsWritable(int level) const noexcept {
    return level >= threshold_.load(std::memory_order_relaxed) && has_loggers_.load(std::memory_order_relaxed);
  }

  // --- Records ---
  // Hands one record to the filter and the loggers, with no level test.
  void Write(int level, const stringEx& source, const stringEx& text) noexcept;
  // Flushes every logger, bottom first.
  void Flush() noexcept;

  // Level members: nothing is formatted or written below the threshold or
  // without loggers; printf texts are cut to the maximum message length; the
  // Fatal forms and level 5 also flush. They never throw.
  void Debug(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Info(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Warning(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Error(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Notice(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Fatal(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  void Log(int level, const char* source, const char* format, ...) noexcept __attribute__((format(printf, 4, 5)));
  void Debug(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelDebug, source, text); }
  void Info(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelInfo, source, text); }
  void Warning(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelWarning, source, text); }
  void Error(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelError, source, text); }
  void Notice(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelNotice, source, text); }
  void Fatal(const stringEx& source, const stringEx& text) noexcept { Log(LogLevelFatal, source, text); }
  void Log(int level, const stringEx& source, const stringEx& text) noexcept;

  // The printf form of every level member and front function.
  void VLog(int level, const char* source, const char* format, va_list args) noexcept;

 private:
  friend class IMPL::CLoggingThread;
  friend struct IMPL::log_inspector;

  // Mirrors the stack's emptiness for the lock-free level test.
  void _StackChanged() noexcept { has_loggers_.store(!loggers_.empty(), std::memory_order_relaxed); }
  // The filter, then every logger from the bottom; a logger's failure is
  // swallowed and the next one still called. Under the log's lock, or the
  // thread's delivery lock.
  void _Deliver(const CTime& time, int level, const stringEx& source, const stringEx& text);
  // Write, where `reusable`, when not null, is a string of the caller's
  // own that holds the text and that the caller is done with: an
  // asynchronous log queues it as it is and gives back a block to reuse.
  void _Write(int level, const stringEx& source, const stringEx& text, stringEx* reusable) noexcept;
  // Queues the record for the logging thread.
  void _WriteAsync(const CTime& time, int level, const stringEx& source, const stringEx& text, stringEx* reusable);
  // Waits until the logging thread has handled every queued record.
  void _WaitForDelivery() noexcept;

  LoggerArray loggers_;
  std::int32_t max_message_length_;
  std::atomic<std::int32_t> threshold_;
  LogFilterHandle filter_;
  IMPL::CLoggingThread* thread_ = nullptr;
  CFastLock lock_;
  std::atomic<bool> has_loggers_{false};
};

// A shared handle of a log; the last one deletes it.
using LogHandle = CSharedObject<CLog>;

}  // namespace Velk

// CLog: the logger stack, the filter and synchronous delivery.
#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "log/async_log.h"
#include "string/error_message.h"
#include "time/time_base.h"

namespace Velk {

namespace {

constexpr const char* level_names[] = {"debug only", "info", "warning", "error", "important notice", "fatal error",
                                       "disabled"};

thread_local std::uint64_t format_count = 0;

// The printf forms format into the calling thread's own strings, so that a
// record allocates nothing once they have grown: the text block is reused
// while no logger keeps a share of it (an asynchronous log takes the block
// with the record and gives back one that a handled record left in the
// queue), and the last source name is shared with each record. A log call made from inside a logger's Write, or after
// the thread's strings are gone, uses fresh strings.
struct FORMAT_SCRATCH {
  stringEx text;
  stringEx source;
  bool busy = false;
  ~FORMAT_SCRATCH();
};
thread_local bool format_scratch_gone = false;
thread_local FORMAT_SCRATCH format_scratch;
FORMAT_SCRATCH::~FORMAT_SCRATCH() { format_scratch_gone = true; }

}  // namespace

std::uint64_t IMPL::LogFormatCount() noexcept { return format_count; }

stringEx GetLogLevelName(int level) {
  const bool known = level >= 0 && level < static_cast<int>(std::size(level_names));
  return stringEx(known ? level_names[level] : "unknown");
}

CLog::CLog(int threshold, int max_message_length) : max_message_length_(max_message_length), threshold_(threshold) {}

// The destructor, which ends an asynchronous delivery: async_log.cpp.

// --- The logger stack ----------------------------------------------------------

void CLog::PushLogger(const LoggerHandle& logger) {
  CFastLockGuard guard(lock_);
  const IMPL::delivery_guard delivery(thread_);
  if (!logger) ThrowFixed<logExp>(LogErrInvalidLogger, "CLog::PushLogger - invalid logger handle");
  loggers_.push_back(logger);
  _StackChanged();
}

LoggerHandle CLog::PopLogger() {
  CFastLockGuard guard(lock_);
  const IMPL::delivery_guard delivery(thread_);
  if (loggers_.empty()) ThrowFixed<logExp>(LogErrNothingToPop, "CLog::PopLogger - nothing to pop");
  LoggerHandle top = std::move(loggers_.back());
  loggers_.pop_back();
  _StackChanged();
  return top;
}

bool CLog::RemoveLogger(const LoggerHandle& logger) {
  CFastLockGuard guard(lock_);
  const IMPL::delivery_guard delivery(thread_);
  const auto found = std::find_if(loggers_.begin(), loggers_.end(),
                                  [&logger](const LoggerHandle& entry) { return entry.get() == logger.get(); });
  if (found == loggers_.end()) return false;
  // Released once the stack is whole again, still under the lock.
  const LoggerHandle removed = std::move(*found);
  loggers_.erase(found);
  _StackChanged();
  return true;
}

bool CLog::HasLogger(const LoggerHandle& logger) {
  if (!logger) return false;
  CFastLockGuard guard(lock_);
  return std::any_of(loggers_.begin(), loggers_.end(),
                     [&logger](const LoggerHandle& entry) { return entry.get() == logger.get(); });
}

bool CLog::HasLoggers() {
  CFastLockGuard guard(lock_);
  return !loggers_.empty();
}

std::int32_t CLog::GetLoggerCount() {
  CFastLockGuard guard(lock_);
  return static_cast<std::int32_t>(loggers_.size());
}

void CLog::GetLoggers(LoggerArray& out) {
  CFastLockGuard guard(lock_);
  out = loggers_;
}

void CLog::SetLoggers(const LoggerArray& loggers) {
  CFastLockGuard guard(lock_);
  const IMPL::delivery_guard delivery(thread_);
  LoggerArray previous(loggers);
  loggers_.swap(previous);
  _StackChanged();
}

// --- The filter ------------------------------------------------------------------

void CLog::SetFilter(const LogFilterHandle& filter) {
  CFastLockGuard guard(lock_);
  const IMPL::delivery_guard delivery(thread_);
  if (filter.get() == filter_.get()) return;
  LogFilterHandle previous = std::exchange(filter_, filter);
}

bool CLog::HasFilter() {
  CFastLockGuard guard(lock_);
  return static_cast<bool>(filter_);
}

const LogFilterHandle& CLog::GetFilter() {
  CFastLockGuard guard(lock_);
  return filter_;
}

bool CLog::IsAsync() {
  CFastLockGuard guard(lock_);
  return thread_ != nullptr;
}

// --- Records -----------------------------------------------------------------------

void CLog::Write(int level, const stringEx& source, const stringEx& text) noexcept {
  _Write(level, source, text, nullptr);
}

void CLog::_Write(int level, const stringEx& source, const stringEx& text, stringEx* reusable) noexcept {
  try {
    CFastLockGuard guard(lock_);
    const CTime time = GetSysTime();
    if (thread_)
      _WriteAsync(time, level, source, text, reusable);
    else
      _Deliver(time, level, source, text);
  } catch (...) {  // logging never fails its caller
  }
}

void CLog::_Deliver(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  if (filter_ && !filter_->Filter(time, level, source, text)) return;
  // By index, and the end read again after every call: a logger may push
  // or pop through the recursive lock.
  for (std::size_t i = 0; i < loggers_.size(); ++i) {
    ILogger* logger = loggers_[i].get();
    if (!logger) continue;
    try {
      logger->Write(time, level, source, text);
    } catch (...) {  // this logger loses the record, the next still gets it
    }
  }
}

void CLog::Flush() noexcept {
  try {
    CFastLockGuard guard(lock_);
    // Writers cannot queue more meanwhile: they need the lock held here.
    if (thread_) _WaitForDelivery();
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      ILogger* logger = loggers_[i].get();
      if (!logger) continue;
      try {
        logger->Flush();
      } catch (...) {  // the next logger is still flushed
      }
    }
  } catch (...) {
  }
}

void CLog::Log(int level, const stringEx& source, const stringEx& text) noexcept {
  if (!IsWritable(level)) return;
  Write(level, source, text);
  if (level == LogLevelFatal) Flush();
}

void CLog::VLog(int level, const char* source, const char* format, va_list args) noexcept {
  if (!IsWritable(level)) return;
  FORMAT_SCRATCH* own = format_scratch_gone || format_scratch.busy ? nullptr : &format_scratch;
  try {
    stringEx fresh_text;
    stringEx fresh_source;
    stringEx& text = own ? own->text : fresh_text;
    stringEx& source_name = own ? own->source : fresh_source;
    if (own) own->busy = true;
    text.clear();
    if (max_message_length_ >= 1 && format) {
      ++format_count;
      try {
        text.vformat(static_cast<std::size_t>(max_message_length_), format, args);
      } catch (...) {  // a text that cannot be made is written empty
        text.clear();
      }
    }
    if (!source) source = "";
    if (source_name.empty() || std::strcmp(source_name.c_str(), source) != 0) source_name = stringEx(source);
    _Write(level, source_name, text, &text);
    if (level == LogLevelFatal) Flush();
  } catch (...) {
  }
  if (own) own->busy = false;
}

#define VELK_LOG_MEMBER(name, level)                          \
  void CLog::name(const char* source, const char* format, ...) noexcept { \
    va_list args;                                             \
    va_start(args, format);                                   \
    VLog(level, source, format, args);                        \
    va_end(args);                                             \
  }
VELK_LOG_MEMBER(Debug, LogLevelDebug)
VELK_LOG_MEMBER(Info, LogLevelInfo)
VELK_LOG_MEMBER(Warning, LogLevelWarning)
VELK_LOG_MEMBER(Error, LogLevelError)
VELK_LOG_MEMBER(Notice, LogLevelNotice)
VELK_LOG_MEMBER(Fatal, LogLevelFatal)
#undef VELK_LOG_MEMBER

void CLog::Log(int level, const char* source, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  VLog(level, source, format, args);
  va_end(args);
}

}  // namespace Velk

// The global log and its front functions; the logging unit's start-up.
#include "log/global_log.h"

#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace {

struct GLOBAL_LOG {
  LogHandle handle;
  CFastLock lock;
  std::int32_t saved_threshold = 0;
};

// Constant: front functions called before this unit's start-up find a free
// lock and no log, and so do those called after the exit release.
constinit IMPL::constant_global<GLOBAL_LOG> global_log;
constinit std::atomic<bool> global_log_installed{false};

// At normal exit: releases the log (the last handle destroys it) and the
// lock's semaphore, leaving an empty handle and a free lock for the
// globals released later, which may still log.
void ReleaseGlobalLog() noexcept {
  GLOBAL_LOG& record = global_log.value;
  try {
    CFastLockGuard guard(record.lock);
    const LogHandle released = std::move(record.handle);
    global_log_installed.store(false, std::memory_order_release);
  } catch (...) {  // nobody left to tell at exit
  }
  try {
    record.lock.Destroy();
  } catch (...) {
  }
}

const IMPL::lock_unit_modules modules;
const bool unit_started = (IMPL::RegisterExitRelease<'G', &ReleaseGlobalLog>(), true);

}  // namespace

void IMPL::VLogGlobal(int level, const char* source, const char* format, va_list args) noexcept {
  try {
    CFastLockGuard guard(global_log.value.lock);
    CLog* log = global_log.value.handle.get();
    if (log != nullptr && log->IsWritable(level)) log->VLog(level, source, format, args);
  } catch (...) {
  }
}

CFastLock& IMPL::GlobalLogLock() noexcept { return global_log.value.lock; }
CLog* IMPL::GlobalLogLocked() noexcept { return global_log.value.handle.get(); }
bool IMPL::GlobalLogInstalled() noexcept { return global_log_installed.load(std::memory_order_acquire); }

void SetGlobalLog(const LogHandle& log) {
  GLOBAL_LOG& record = global_log.value;
  CFastLockGuard guard(record.lock);
  if (log.get() == record.handle.get()) return;
  // Released still under the lock, once the record holds the new log.
  const LogHandle previous = std::exchange(record.handle, log);
  global_log_installed.store(static_cast<bool>(log), std::memory_order_release);
}

LogHandle GetGlobalLog() {
  CFastLockGuard guard(global_log.value.lock);
  return global_log.value.handle;
}

void DisableGlobalLog() {
  GLOBAL_LOG& record = global_log.value;
  CFastLockGuard guard(record.lock);
  if (CLog* log = record.handle.get()) record.saved_threshold = log->SetLevel(LogLevelDisabled);
}

void RestoreGlobalLog() {
  GLOBAL_LOG& record = global_log.value;
  CFastLockGuard guard(record.lock);
  CLog* log = record.handle.get();
  if (log && record.saved_threshold != LogLevelDisabled) log->SetLevel(record.saved_threshold);
}

void SetGlobalLogLevel(int level) {
  CFastLockGuard guard(global_log.value.lock);
  if (CLog* log = global_log.value.handle.get()) log->SetLevel(level);
}

int GetGlobalLogLevel() {
  CFastLockGuard guard(global_log.value.lock);
  const CLog* log = global_log.value.handle.get();
  return log ? log->GetLevel() : LogLevelDisabled;
}

bool IsLogLevelEnabled(int level) noexcept {
  try {
    CFastLockGuard guard(global_log.value.lock);
    const CLog* log = global_log.value.handle.get();
    return log && level >= log->GetLevel();
  } catch (...) {
    return false;
  }
}

void FlushGlobalLog() noexcept {
  try {
    CFastLockGuard guard(global_log.value.lock);
    if (CLog* log = global_log.value.handle.get()) log->Flush();
  } catch (...) {
  }
}

// A call below the threshold ends once it has read the installed log's
// threshold under the global lock, with no further call: the lock pair is
// then most of what it costs.
#define VELK_FRONT_FUNCTIONS(name, level)                                 \
  void name##F(const char* source, const char* format, ...) noexcept {    \
    try {                                                                 \
      CFastLockGuard guard(global_log.value.lock);                        \
      CLog* log = global_log.value.handle.get();                          \
      if (log == nullptr || !log->IsWritable(level)) return;              \
      va_list args;                                                       \
      va_start(args, format);                                             \
      log->VLog(level, source, format, args);                             \
      va_end(args);                                                       \
    } catch (...) {                                                       \
    }                                                                     \
  }                                                                       \
  void name(const stringEx& source, const stringEx& text) noexcept { Log(level, source, text); }
VELK_FRONT_FUNCTIONS(LogDebug, LogLevelDebug)
VELK_FRONT_FUNCTIONS(LogInfo, LogLevelInfo)
VELK_FRONT_FUNCTIONS(LogWarning, LogLevelWarning)
VELK_FRONT_FUNCTIONS(LogError, LogLevelError)
VELK_FRONT_FUNCTIONS(LogNotice, LogLevelNotice)
VELK_FRONT_FUNCTIONS(LogFatal, LogLevelFatal)
#undef VELK_FRONT_FUNCTIONS

void LogF(int level, const char* source, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  IMPL::VLogGlobal(level, source, format, args);
  va_end(args);
}

void Log(int level, const stringEx& source, const stringEx& text) noexcept {
  try {
    CFastLockGuard guard(global_log.value.lock);
    if (CLog* log = global_log.value.handle.get()) log->Log(level, source, text);
  } catch (...) {
  }
}

}  // namespace Velk

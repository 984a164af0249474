// The global log: one process-wide log handle, empty until a user installs a
// log, and the front functions through which library code logs. While the
// handle is empty every front function returns at once; nothing is
// formatted. Front functions hold the global log's lock across the level
// test, the formatting, the write and the Fatal flush, and never throw.
// Lock order: the global log's lock, then a log's own lock.
#pragma once

#include "log/log.h"

namespace Velk {

// Installs `log` (an empty handle uninstalls); the log given up is released.
void SetGlobalLog(const LogHandle& log);
// A copy of the handle; empty when none.
LogHandle GetGlobalLog();

// Disable saves the log's threshold and sets 6; Restore puts the saved one
// back unless it is 6. The saved threshold starts at 0 and is kept.
void DisableGlobalLog();
void RestoreGlobalLog();
// Sets the global log's threshold; nothing when there is no global log.
void SetGlobalLogLevel(int level);
// 6 when there is no global log.
int GetGlobalLogLevel();
// Whether a global log exists whose threshold lets the level pass; the
// logger stack is not consulted. False on any failure.
bool IsLogLevelEnabled(int level) noexcept;
// Flushes the global log's loggers; nothing when there is none, failures
// swallowed.
void FlushGlobalLog() noexcept;

// printf forms; the Fatal form (and LogF with level 5) also flushes.
void LogDebugF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogInfoF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogWarningF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogErrorF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogNoticeF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogFatalF(const char* source, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogF(int level, const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

// Text forms; LogFatal (and Log with level 5) also flushes.
void LogDebug(const stringEx& source, const stringEx& text) noexcept;
void LogInfo(const stringEx& source, const stringEx& text) noexcept;
void LogWarning(const stringEx& source, const stringEx& text) noexcept;
void LogError(const stringEx& source, const stringEx& text) noexcept;
void LogNotice(const stringEx& source, const stringEx& text) noexcept;
void LogFatal(const stringEx& source, const stringEx& text) noexcept;
void Log(int level, const stringEx& source, const stringEx& text) noexcept;

namespace IMPL {

// The global log's lock, for the fatal-error handler and tests.
CFastLock& GlobalLogLock() noexcept;
// The installed log, or null; the caller holds the global log's lock.
CLog* GlobalLogLocked() noexcept;
// Whether a log is installed, read without lock or allocation: the crash
// handlers consult it before anything else.
bool GlobalLogInstalled() noexcept;
// The front functions' one path: level test, formatting, write and the
// Fatal flush, all under the global lock.
void VLogGlobal(int level, const char* source, const char* format, va_list args) noexcept;

}  // namespace IMPL

}  // namespace Velk

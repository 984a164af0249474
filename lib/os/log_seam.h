// How the layers below logging reach the global log and the fatal-error
// handler: a failed open's record, a thread that cannot start. The
// fatal-error module installs the calls when it sets itself up, which every
// unit asks for first, so they are in place from the first unit on. With
// nothing installed a record goes nowhere and a fatal end says why on
// standard error (os/fatal_line.h), then is _exit(255).
#pragma once

#include <cstdarg>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

class fatal_line;

// What a fatal end says on standard error where no logger takes its
// record: the line's text after "## [FATAL ERROR]: " (os/fatal_line.h).
using fatal_saying = void (*)(fatal_line& line) noexcept;

// The size of the alternate signal stack of the initial thread and of the
// library's threads, on which the crash handler runs.
inline constexpr unsigned AlternateSignalStackSize = 64 * 1024;

struct log_seam_calls {
  // Whether a record of the level would be written (IsLogLevelEnabled), and
  // a record on the global log, as Log and LogF write it.
  bool (*enabled)(int level) noexcept;
  void (*log)(int level, const stringEx& source, const stringEx& text) noexcept;
  void (*log_v)(int level, const char* source, const char* format, va_list args) noexcept;
  // The process's end with status 255 and no exit-time clean-up (flushing
  // the global log first when asked), saying why on standard error where no
  // logger takes Fatal records; and the out-of-memory end. Neither returns.
  void (*fatal_end)(bool flush, fatal_saying say) noexcept;
  void (*new_failure)() noexcept;
  // What a library thread tells the handler as it starts.
  void (*thread_started)() noexcept;
};

void InstallLogSeam(const log_seam_calls& calls) noexcept;

bool SeamLogEnabled(int level) noexcept;
void SeamLog(int level, const stringEx& source, const stringEx& text) noexcept;
void SeamLogF(int level, const char* source, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
[[noreturn]] void SeamFatalEnd(bool flush, fatal_saying say) noexcept;
[[noreturn]] void SeamNewFailure() noexcept;
void SeamThreadStarted() noexcept;

}  // namespace Velk::IMPL

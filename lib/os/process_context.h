// Facts about the running process and its calling thread that need nothing
// but the C library: errno and its text, the call stack as text, and the
// user signals' dispositions.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk {

// --- Errors ------------------------------------------------------------------

// The calling thread's errno.
int GetErrno() noexcept;

// The C library's text for an errno (strerror_r, GNU form, 256-byte
// buffer) as an owned string, without one trailing line feed and then one
// trailing carriage return; empty when the library has no text for it.
stringEx GetErrnoText(int error);

namespace IMPL {
// GetErrnoText's last step: drops one trailing LF, then one trailing CR.
stringEx TrimErrnoText(const char* text, std::size_t length);
}  // namespace IMPL

// --- Call stack --------------------------------------------------------------

// The calling thread's call stack, innermost frame (this function's own)
// first, at most 32 frames: one line per frame, two blanks, the C library's
// symbol text and a line feed. The global empty string when the frames
// cannot be described; never throws.
stringEx GetBacktraceText() noexcept;

// --- Signals -----------------------------------------------------------------

// Sets SIGUSR1 and/or SIGUSR2 to be ignored, process-wide. The previous
// dispositions are not kept and failures are not reported.
void IgnoreUserSignals(bool usr1, bool usr2) noexcept;

}  // namespace Velk

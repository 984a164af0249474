// Facts about the running process and its calling thread, as text.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// The calling thread's errno.
int GetErrno() noexcept;

// The C library's text for an errno (strerror_r, GNU form, 256-byte
// buffer) as an owned string, without one trailing line feed and then one
// trailing carriage return; empty when the library has no text for it.
stringEx GetErrnoText(int error);

// The calling thread's call stack, innermost frame (this function's own)
// first, at most 32 frames: one line per frame, two blanks, the C library's
// symbol text and a line feed. The global empty string when the frames
// cannot be described; never throws.
stringEx GetBacktraceText() noexcept;

}  // namespace Velk

// Facts about the running process and its calling thread, as text.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// The calling thread's call stack, innermost frame (this function's own)
// first, at most 32 frames: one line per frame, two blanks, the C library's
// symbol text and a line feed. The global empty string when the frames
// cannot be described; never throws.
stringEx GetBacktraceText() noexcept;

}  // namespace Velk

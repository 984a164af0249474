// Facts about the running process and its calling thread, as text.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk {

class TSeekableSource;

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

// --- Line breaks ------------------------------------------------------------
// Each result is a borrowed view of a static literal: "\n", "\r\n" or "\r".

// The platform line end: "\n".
stringEx GetLineBreak() noexcept;

// The line end a text uses: counting CRs, LFs and CR LF pairs, "\r\n" when
// every CR and every LF belongs to a pair, "\r" when the CRs outnumber both
// the LFs and the pairs, else "\n" (also for a text without line breaks).
stringEx DetectLineBreak(const stringEx& text) noexcept;
// The same over up to `probe` bytes (0: 8192) read once from the source's
// position, which is put back afterwards. Nothing read, or any failure,
// gives "\n".
stringEx DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept;

}  // namespace Velk

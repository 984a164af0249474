// The one line a fatal end writes to standard error where no logger takes
// its record: "## [FATAL ERROR]: ", what ended the process, and a line
// feed. It is made in a fixed buffer and written with write(2) alone: no
// heap, no lock, nothing but async-signal-safe calls, so that it serves in
// a signal handler on the alternate stack, when memory has run out, and
// before main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Velk::IMPL {

class fatal_line {
 public:
  // Starts the line with "## [FATAL ERROR]: ".
  fatal_line() noexcept;
  fatal_line(const fatal_line&) = delete;
  fatal_line& operator=(const fatal_line&) = delete;

  // The library's own text, as it is.
  fatal_line& Text(std::string_view text) noexcept;
  // A number in decimal.
  fatal_line& Unsigned(std::uint64_t value) noexcept;
  // "\n@ " and a message from outside (an exception's, which may quote
  // names): each control byte as \xHH and a backslash doubled, as the
  // tool writes names, but for the line feeds that start the message's
  // detail lines ("  ", "@ ") or end it, which stay; inside a text the
  // message quoted (IMPL::QuotedLengthAt) no control byte stays.
  fatal_line& Cause(std::string_view message) noexcept;
  // Cause with what the exception being handled says (see
  // CurrentExceptionMessage).
  fatal_line& CurrentException() noexcept;
  // Ends the line with its line feed and writes out what is left of it
  // (a long line goes out in pieces as its buffer fills), and marks the
  // process's fatal line written. A write that fails for any cause but
  // EINTR ends the writing.
  void End() noexcept;

 private:
  void Put(char c) noexcept;
  void Flush() noexcept;

  char buffer_[256];
  std::size_t length_ = 0;
  bool failed_ = false;
};

// A process writes one fatal line: the first, this class's or a program's
// own report of the failure that ends it, which marks it written too. An
// end that comes later, on the way out, ends without one.
void MarkFatalLineWritten() noexcept;
bool FatalLineWritten() noexcept;

// What the exception being handled says, read where it lies: a library
// exception's message, "not enough memory" for std::bad_alloc, a standard
// exception's what(), else "unknown system error", also when none is being
// handled (nothing is re-thrown then). It stays valid while the exception
// is being handled. Allocates nothing.
std::string_view CurrentExceptionMessage() noexcept;

}  // namespace Velk::IMPL

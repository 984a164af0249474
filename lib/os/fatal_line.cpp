// The line of a fatal end on standard error (see fatal_line.h).
#include "os/fatal_line.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <new>

#include "string/error_message.h"
#include "string/exceptions.h"

namespace Velk {

namespace {

constexpr std::string_view unknown_error = "unknown system error";
constexpr std::string_view no_memory = "not enough memory";

constinit std::atomic<bool> line_written{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool IsControl(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

// A line feed that the tool's report keeps: one that ends the message or
// starts a detail line.
bool KeptLineFeed(std::string_view rest) noexcept {
  return rest.empty() || rest.starts_with("  ") || rest.starts_with("@ ");
}

}  // namespace

IMPL::fatal_line::fatal_line() noexcept { Text("## [FATAL ERROR]: "); }

void IMPL::fatal_line::Put(char c) noexcept {
  if (length_ == sizeof buffer_) Flush();
  buffer_[length_++] = c;
}

void IMPL::fatal_line::Flush() noexcept {
  // A handler leaves errno as it found it.
  const int saved = errno;
  const char* data = buffer_;
  std::size_t left = failed_ ? 0 : length_;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed_ = true;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  length_ = 0;
  errno = saved;
}

IMPL::fatal_line& IMPL::fatal_line::Text(std::string_view text) noexcept {
  for (const char c : text) Put(c);
  return *this;
}

IMPL::fatal_line& IMPL::fatal_line::Unsigned(std::uint64_t value) noexcept {
  char digits[20];
  int count = 0;
  do digits[count++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (count > 0) Put(digits[--count]);
  return *this;
}

IMPL::fatal_line& IMPL::fatal_line::Cause(std::string_view message) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  Text("\n@ ");
  // The end of a quoted text under way: no line feed inside it is the
  // message's own.
  std::size_t quoted_end = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i >= quoted_end) quoted_end = i + QuotedLengthAt(message.substr(i));
    const char c = message[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      Text("\\\\");
    } else if (!IsControl(byte) || (c == '\n' && i >= quoted_end && KeptLineFeed(message.substr(i + 1)))) {
      Put(c);
    } else {
      Text("\\x");
      Put(hex[byte >> 4]);
      Put(hex[byte & 0xf]);
    }
  }
  return *this;
}

IMPL::fatal_line& IMPL::fatal_line::CurrentException() noexcept { return Cause(CurrentExceptionMessage()); }

void IMPL::fatal_line::End() noexcept {
  Put('\n');
  Flush();
  MarkFatalLineWritten();
}

void IMPL::MarkFatalLineWritten() noexcept { line_written.store(true); }

bool IMPL::FatalLineWritten() noexcept { return line_written.load(); }

std::string_view IMPL::CurrentExceptionMessage() noexcept {
  // With none being handled a re-throw would call std::terminate, from
  // inside the terminate handler perhaps.
  if (!std::current_exception()) return unknown_error;
  try {
    throw;
  } catch (const vkExp& e) {
    return e.message.data() ? std::string_view(e.message.data(), e.message.length()) : std::string_view();
  } catch (const std::bad_alloc&) {
    return no_memory;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return unknown_error;
}

}  // namespace Velk

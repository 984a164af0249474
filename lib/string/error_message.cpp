// Failure messages in the library's one layout (see error_message.h).
#include "string/error_message.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace Velk {

namespace {

// One remembered text: its bytes, published by its length, and a sequence
// that is odd while the slot is rewritten, so that a reader (a signal
// handler perhaps) can tell a text that changed under it.
struct quoted_slot {
  // Starts at 0 and moves by two per rewrite: 4 means stable, 5 being rewritten, 6 stable with a
  // new text.
  std::atomic<std::uint32_t> sequence{0};
  // 0 marks a slot that was never filled, which MatchAt skips.
  std::atomic<std::uint32_t> length{0};
  std::atomic<char> bytes[IMPL::QuotedRoom] = {};
};
// A lock inside these atomics could deadlock a signal handler that interrupted its holder.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<char>::is_always_lock_free);

constinit quoted_slot quoted_slots[IMPL::QuotedSlots];
// Counts claims, not texts; its remainder by QuotedSlots picks the slot, so the oldest claim is
// overwritten first.
constinit std::atomic<std::uint32_t> quoted_next{0};

// The cast keeps bytes from 0x80 up, as in UTF-8, from comparing as negative and passing for
// control bytes where char is signed.
bool HoldsControl(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The slot's text when `text` starts with it and it stayed as it was
// meanwhile: its length, else 0.
std::size_t MatchAt(const quoted_slot& slot, std::string_view text) noexcept {
  const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
  if (before & 1) return 0;
  const std::size_t length = slot.length.load(std::memory_order_relaxed);
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 0; i < length; ++i)
    if (slot.bytes[i].load(std::memory_order_relaxed) != text[i]) return 0;
  // Keeps the byte loads above ahead of the second sequence load; without it a text mixed from two
  // rewrites could pass as unchanged.
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.sequence.load(std::memory_order_relaxed) == before ? length : 0;
}

// The messages' own texts need no remembering; those from outside with a
// control byte do.
void Remember(std::string_view text) noexcept {
  if (HoldsControl(text)) IMPL::RememberQuoted(text);
}

}  // namespace

// Stores a text unless a slot already holds exactly it. A match of the full length means equality,
// while a slot holding only a prefix returns a smaller length and does not stop the store. When
// the claimed slot is busy the text is dropped instead of waiting, so a signal handler cannot hang
// here.
void IMPL::RememberQuoted(std::string_view text) noexcept {
  text = text.substr(0, QuotedRoom);
  if (text.empty()) return;
  for (const quoted_slot& slot : quoted_slots)
    if (MatchAt(slot, text) == text.size()) return;
  quoted_slot& slot = quoted_slots[quoted_next.fetch_add(1, std::memory_order_relaxed) % QuotedSlots];
  std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  // A slot another thread is rewriting is left to it.
  if ((sequence & 1) || !slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
    return;
  // Orders the odd sequence before the new bytes: a reader that picked up one of them finds the
  // sequence changed at its second look.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < text.size(); ++i) slot.bytes[i].store(text[i], std::memory_order_relaxed);
  slot.length.store(static_cast<std::uint32_t>(text.size()), std::memory_order_relaxed);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

std::size_t IMPL::QuotedLengthAt(std::string_view text) noexcept {
  std::size_t longest = 0;
  for (const quoted_slot& slot : quoted_slots) longest = std::max(longest, MatchAt(slot, text));
  return longest;
}

// The column counts the operation's bytes plus the three of " - ": for "open" it is 7, so
// ContinueWhat indents by 7 blanks.
CErrorMessage::CErrorMessage(std::string_view operation, std::string_view what)
    : what_column_(operation.size() + 3) {
  Remember(operation);
  Remember(what);
  first_line_.reserve(what_column_ + what.size());
  first_line_.append(operation).append(" - ").append(what);
}

CErrorMessage& CErrorMessage::ContinueWhat(std::string_view more) {
  Remember(more);
  // Goes into the head text, so it stands above the details even when called after them.
  first_line_.append(1, '\n').append(what_column_, ' ').append(more);
  return *this;
}

CErrorMessage& CErrorMessage::Detail(std::string_view name, std::string_view value) {
  Remember(name);
  Remember(value);
  details_.push_back({std::string(name), std::string(value), true});
  return *this;
}

CErrorMessage& CErrorMessage::Line(std::string_view text) {
  Remember(text);
  details_.push_back({std::string(text), std::string(), false});
  return *this;
}

CErrorMessage& CErrorMessage::SysError(int error, std::initializer_list<SysErrorText> expected) {
  return SysError("error code", error, expected);
}

CErrorMessage& CErrorMessage::SysError(std::string_view code_label, int error,
                                       std::initializer_list<SysErrorText> expected) {
  return SysError(code_label, error, std::span<const SysErrorText>(expected.begin(), expected.size()));
}

CErrorMessage& CErrorMessage::SysError(int error, std::span<const SysErrorText> expected) {
  return SysError("error code", error, expected);
}

// The number line must come directly before "error desc", since ErrnoIn reads the errno back from
// that pair.
CErrorMessage& CErrorMessage::SysError(std::string_view code_label, int error, std::span<const SysErrorText> expected) {
  Detail(code_label, error);
  return Detail("error desc", DescribeError(error, expected));
}

CErrorMessage& CErrorMessage::SysError(int error, std::initializer_list<SysErrorText> expected,
                                       std::string_view unexpected) {
  Detail("error code", error);
  for (const SysErrorText& known : expected)
    if (known.error == error) return Detail("error desc", known.text);
  return Detail("error desc", unexpected);
}

CErrorMessage& CErrorMessage::Errno(std::string_view number_label, std::string_view text_label, int error) {
  Detail(number_label, error);
  return Detail(text_label, ErrorText(error));
}

CErrorMessage& CErrorMessage::LabelWidth(std::size_t width) {
  label_width_ = width;
  return *this;
}

CErrorMessage& CErrorMessage::FinalLineFeed() {
  final_line_feed_ = true;
  return *this;
}

// The lower message is not passed to Remember, as its line feeds are layout and not quoted text. A
// second call replaces the first cause.
CErrorMessage& CErrorMessage::Cause(const stringEx& lower_message) {
  cause_.assign(lower_message.data() ? lower_message.data() : "", lower_message.length());
  has_cause_ = true;
  return *this;
}

std::string CErrorMessage::DescribeError(int error, std::initializer_list<SysErrorText> expected) {
  return DescribeError(error, std::span<const SysErrorText>(expected.begin(), expected.size()));
}

// The first entry with the errno wins, so order matters if a table lists one twice.
std::string CErrorMessage::DescribeError(int error, std::span<const SysErrorText> expected) {
  for (const SysErrorText& known : expected)
    if (known.error == error) return std::string(known.text);
  return "unexpect system error: " + ErrorText(error);
}

std::string CErrorMessage::ErrorText(int error) {
  char buffer[256];
  // The GNU form may return a constant text and leave the buffer untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(error, buffer, sizeof buffer);  // GNU form
  buffer[sizeof buffer - 1] = '\0';  // in case a text written there was cut short
  return text ? std::string(text) : std::string();
}

int CErrorMessage::ErrnoIn(std::string_view message) {
  // SysError's number line comes right before its "error desc" line,
  // whatever its own label.
  constexpr std::string_view desc = "\n  error desc";
  for (std::size_t at = message.find(desc); at != std::string_view::npos; at = message.find(desc, at + 1)) {
    const std::string_view line = message.substr(0, at);
    const std::size_t equals = line.rfind(" = ");
    // Here the nearest " = " is missing or belongs to an earlier line, so the search goes on to
    // the next "error desc".
    if (equals == std::string_view::npos || line.find('\n', equals) != std::string_view::npos) continue;
    const std::string_view digits = line.substr(equals + 3);
    int value = 0;
    for (const char c : digits) {
      // Checked before multiplying, the bound keeps value at 1000009 or less, so int cannot
      // overflow. A sign or other non-digit ends the whole search with 0.
      if (c < '0' || c > '9' || value > 100000) return 0;
      value = value * 10 + (c - '0');
    }
    return digits.empty() ? 0 : value;
  }
  return 0;
}

stringEx CErrorMessage::Text() const {
  std::size_t width = label_width_;
  // Makes width at least every valued name's size, so the padding subtraction below cannot wrap.
  // With "error code" and "path" it is 10, and "path" gets 6 blanks before " = ".
  for (const detail& line : details_)
    if (line.has_value) width = std::max(width, line.name.size());
  std::string text = first_line_;
  for (const detail& line : details_) {
    text.append("\n  ").append(line.name);
    if (line.has_value) text.append(width - line.name.size(), ' ').append(" = ").append(line.value);
  }
  // Tested by the flag, so an empty lower message still gets its "@ " line.
  if (has_cause_) text.append("\n@ ").append(cause_);
  if (final_line_feed_) text.push_back('\n');
  return stringEx(text.data(), text.size());
}

}  // namespace Velk

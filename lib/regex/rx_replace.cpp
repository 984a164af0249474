// Regex replace and the searches with a compiled pattern (see
// rx_replace.h).
#include "regex/rx_replace.h"

#include <algorithm>

#include "regex/rx_thread_cache.h"
#include "string/heap_calls.h"

namespace Velk {

namespace IMPL {

namespace {

bool NewlineMode(const RxCompiled& compiled) noexcept { return (compiled.cflags & RX_NEWLINE) != 0; }

// What an appending call reads while it writes target: a copy of a view
// into target's block, else a share (target unshares before it writes).
template <class T>
basic_buffer<T> HeldApart(const basic_buffer<T>& target, const basic_buffer<T>& arg) {
  if (arg.is_view() && target.contains_pointer(arg.data())) return basic_buffer<T>(arg.data(), arg.length());
  return arg;
}

// The one replacement walk: every pass searches the original text from
// its position, so beginning of line is decided on the original (at 0,
// or in newline mode after a line feed), and appends the text since the
// last match and the processed template to out. `reserve` runs before the
// first append. Returns the number of replacements; a pass that stops at
// the bound throws (rxExp), and the callers drop what out gained.
template <class T, class Reserve>
std::int64_t ReplaceWalk(const basic_buffer<T>& text, basic_buffer<T>& out, const RxCompiled& compiled,
                         const basic_buffer<T>& tpl, unsigned eflags, bool not_eol, Reserve reserve) {
  const T* const data = text.data();
  const std::size_t length = text.length();
  const bool newline = NewlineMode(compiled);
  const std::size_t pairs = 1 + std::min<std::size_t>(compiled.record.subexp_count, 9);
  const int base_flags = RxExecuteFlags(eflags, not_eol);
  RxRecord* const record = const_cast<RxRecord*>(&compiled.record);
  RxMatch matches[10];
  std::int64_t count = 0;
  std::size_t pos = 0, copied = 0;
  while (pos < length) {
    const int flags = pos == 0 ? base_flags : RxLineStartFlags(base_flags, data, pos, newline);
    matches[0] = {-1, -1};
    const std::uint64_t failures = HeapFailures();
    const int rc = RxExecute(record, data + pos, length - pos, nullptr, 10, matches, flags);
    RxThrowIfNoAnswer<T>(rc, failures, "regex_replace", length);
    if (rc != RX_OK || matches[0].start < 0) break;
    const std::size_t at = pos + static_cast<std::size_t>(matches[0].start);
    const std::size_t end = std::min(pos + static_cast<std::size_t>(matches[0].end), length);
    if (count == 0) reserve();
    out.append(data + copied, at - copied);
    RxAppendTemplate(out, tpl, data, length, pos, matches, pairs);
    ++count;
    copied = end;
    pos = end == at ? end + 1 : end;
  }
  if (count != 0) out.append(data + copied, length - copied);
  return count;
}

template <class T>
void UnescapeTemplate(basic_buffer<T>& tpl) {
  tpl.unescape(T('\\'), CEscapeTable<T>(), false, true);
}

// In place: the walk writes a scratch string that replaces the text once
// the walk has ended.
template <class T>
std::int64_t ReplaceInPlace(basic_buffer<T>& text, const RxCompiled& compiled, const basic_buffer<T>& tpl,
                            unsigned eflags, bool not_eol) {
  basic_buffer<T> result;
  const std::size_t n = text.length();
  const std::int64_t count = ReplaceWalk(text, result, compiled, tpl, eflags, not_eol,
                                         [&] { result.reserve(n + n / 8 + 1); });
  if (count != 0) text.swap(result);
  return count;
}

// Appending: one exact reservation of `room` more elements in target. A
// failure on the way (memory running out, a search stopped at the bound)
// takes back what was appended.
template <class T>
std::int64_t ReplaceAppend(const basic_buffer<T>& text, basic_buffer<T>& target, const RxCompiled& compiled,
                           const basic_buffer<T>& tpl, unsigned eflags, bool not_eol, std::size_t room) {
  const basic_buffer<T> source = HeldApart(target, text), own_tpl = HeldApart(target, tpl);
  if (room > basic_buffer<T>::max_size() - target.length()) throw std::bad_alloc();
  target.reserve_exact(target.length() + room);
  const std::size_t kept = target.length();
  try {
    const std::int64_t count = ReplaceWalk(source, target, compiled, own_tpl, eflags, not_eol, [] {});
    if (count == 0) target.append(source);
    return count;
  } catch (...) {
    target.set_length_terminated(kept);  // the block is target's own by now: nothing to allocate
    throw;
  }
}

// a + b, or std::bad_alloc when that is no size at all.
std::size_t AddRoom(std::size_t a, std::size_t b) {
  if (b > SIZE_MAX - a) throw std::bad_alloc();
  return a + b;
}

}  // namespace

template <class T>
bool RxSearchWith(const basic_buffer<T>& text, range_vector& out, const RxHandle& handle, std::size_t nth,
                  std::size_t start, unsigned eflags, bool not_eol, bool start_not_bol, const char* member) {
  out.clear();
  RxSetLastSearchStopped(false);
  RxCompiled* const compiled = handle.get();
  if (!compiled || start >= text.length()) return false;
  return RxSearchPasses(text, &compiled->record, nth, start, RxExecuteFlags(eflags, not_eol), start_not_bol,
                        [compiled] { return NewlineMode(*compiled); }, out, member);
}

template <class T>
std::int64_t RxReplaceInPlace(basic_buffer<T>& text, const basic_buffer<T>& pattern, basic_buffer<T>& tpl, bool icase,
                              bool newline, unsigned cflags, unsigned eflags, bool not_eol, bool expand) {
  RxSetLastSearchStopped(false);
  basic_buffer<T> copy = pattern;  // expansion copies it on write
  const RxHandle handle = RxCompilePattern(copy, icase, newline, cflags, expand);
  if (!handle) return 0;
  if (expand) UnescapeTemplate(tpl);
  return ReplaceInPlace(text, *handle.get(), tpl, eflags, not_eol);
}

template <class T>
std::int64_t RxReplaceInPlace(basic_buffer<T>& text, const RxHandle& handle, basic_buffer<T>& tpl, unsigned eflags,
                              bool not_eol, bool expand) {
  RxSetLastSearchStopped(false);
  if (expand) UnescapeTemplate(tpl);
  if (!handle) return 0;
  return ReplaceInPlace(text, *handle.get(), tpl, eflags, not_eol);
}

template <class T>
std::int64_t RxReplaceAppend(const basic_buffer<T>& text, basic_buffer<T>& target, const basic_buffer<T>& pattern,
                             basic_buffer<T>& tpl, bool icase, bool newline, unsigned cflags, unsigned eflags,
                             bool not_eol, bool expand) {
  RxSetLastSearchStopped(false);
  basic_buffer<T> copy = pattern;
  const RxHandle handle = RxCompilePattern(copy, icase, newline, cflags, expand);
  if (!handle) return 0;
  if (expand) UnescapeTemplate(tpl);
  // The text and its terminator, and room for sixteen matches that each
  // grow it when the template is long against the pattern.
  const std::size_t twice = AddRoom(tpl.length(), tpl.length());
  const std::size_t growth = twice > pattern.length() ? twice - pattern.length() : 0;
  if (growth > SIZE_MAX / 16) throw std::bad_alloc();
  const std::size_t room = AddRoom(AddRoom(text.length(), 1), 16 * growth);
  return ReplaceAppend(text, target, *handle.get(), tpl, eflags, not_eol, room);
}

template <class T>
std::int64_t RxReplaceAppend(const basic_buffer<T>& text, basic_buffer<T>& target, const RxHandle& handle,
                             basic_buffer<T>& tpl, unsigned eflags, bool not_eol, bool expand) {
  RxSetLastSearchStopped(false);
  if (!handle) return 0;
  if (expand) UnescapeTemplate(tpl);
  const std::size_t n = text.length();
  return ReplaceAppend(text, target, *handle.get(), tpl, eflags, not_eol, AddRoom(n, n / 8 + 1));
}

template bool RxSearchWith(const stringEx&, range_vector&, const RxHandle&, std::size_t, std::size_t, unsigned, bool,
                           bool, const char*);
template std::int64_t RxReplaceInPlace(stringEx&, const stringEx&, stringEx&, bool, bool, unsigned, unsigned, bool,
                                       bool);
template std::int64_t RxReplaceInPlace(stringEx&, const RxHandle&, stringEx&, unsigned, bool, bool);
template std::int64_t RxReplaceAppend(const stringEx&, stringEx&, const stringEx&, stringEx&, bool, bool, unsigned,
                                      unsigned, bool, bool);
template std::int64_t RxReplaceAppend(const stringEx&, stringEx&, const RxHandle&, stringEx&, unsigned, bool, bool);
template bool RxSearchWith(const wstringEx&, range_vector&, const RxHandle&, std::size_t, std::size_t, unsigned, bool,
                           bool, const char*);
template std::int64_t RxReplaceInPlace(wstringEx&, const wstringEx&, wstringEx&, bool, bool, unsigned, unsigned, bool,
                                       bool);
template std::int64_t RxReplaceInPlace(wstringEx&, const RxHandle&, wstringEx&, unsigned, bool, bool);
template std::int64_t RxReplaceAppend(const wstringEx&, wstringEx&, const wstringEx&, wstringEx&, bool, bool, unsigned,
                                      unsigned, bool, bool);
template std::int64_t RxReplaceAppend(const wstringEx&, wstringEx&, const RxHandle&, wstringEx&, unsigned, bool, bool);

}  // namespace IMPL

}  // namespace Velk

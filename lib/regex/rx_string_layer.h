// The string classes' regex layer: the compiled pattern that RxHandle
// shares, and what compiling and matching through the strings share with
// the cached search and replace. The string members (regex_compile,
// regex_match, ...) are declared with basic_buffer; include this header to
// use them. The layer turns every engine code into an empty handle or a
// failed match, but memory running out: std::bad_alloc, as for the strings'
// own buffers, from every member that may throw. A search that passes the
// engine's bound on its steps (RxSetSearchSteps in regex/rx_engine.h) finds
// no match: regex_match, regex_find, regex_test, regex_search and the
// compiled searches return false, and regex_replace stops there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regex/rx_engine.h"
#include "string/basic_buffer.h"
#include "string/escape_tables.h"
#include "string/shared_handle.h"

namespace Velk {

// One compiled pattern, owned by the handles that share it.
struct RxCompiled {
  // The engine's record.
  RxRecord record;
  int cflags;  // as passed to RxCompile, 0 to 255
};

namespace IMPL {

// The letters of the director's option group, for each character type.
template <class T>
struct rx_layer_texts;
template <>
struct rx_layer_texts<char> {
  static constexpr const char* option_group = "***:(?";
  static constexpr const char* group_end = ")";
  static constexpr const char* option_letters = "beqcinmpwsxt";
};
template <>
struct rx_layer_texts<wchar_t> {
  static constexpr const wchar_t* option_group = L"***:(?";
  static constexpr const wchar_t* group_end = L")";
  static constexpr const wchar_t* option_letters = L"beqcinmpwsxt";
};

// A pattern that begins with the regex director is in the engine's own
// syntax and is never expanded.
template <class T>
bool RxIsDirected(const basic_buffer<T>& pattern) noexcept {
  return pattern.starts_with(basic_buffer<T>::regex_director());
}

// Newline sensitivity of a directed pattern: "***:(?" and an option text
// whose first letter is an option letter and that holds 'n', 'm' or 'w'.
template <class T>
bool RxDirectorAsksNewline(const basic_buffer<T>& pattern) noexcept {
  using text = rx_layer_texts<T>;
  const basic_buffer<T> group = basic_buffer<T>::view(text::option_group);
  if (!pattern.starts_with(group)) return false;
  const basic_buffer<T> options = pattern.between_view(group, basic_buffer<T>::view(text::group_end), 0);
  if (options.empty() || basic_buffer<T>::view(text::option_letters).find_char(options[0]) == npos) return false;
  return options.find_char('n') != npos || options.find_char('m') != npos || options.find_char('w') != npos;
}

// RxCompile into `record`; true on RX_OK. The string members report memory
// running out as the strings' own buffers do, by std::bad_alloc: thrown
// when a heap call failed on the way (the engine's size limits, which give
// RX_ERR_MEMORY too, refuse the pattern), the record then holding nothing.
template <class T>
bool RxCompileOrThrow(RxRecord* record, const T* pattern, std::size_t length, int cflags);

// std::bad_alloc for RX_ERR_MEMORY from RxExecute when a heap call failed
// on the way (`failures` is HeapFailures() before the call): the members
// that may throw report it so. A search that passed its bound on steps
// gives RX_ERR_MEMORY too, and reads as no match.
void RxThrowIfOutOfMemory(int rc, std::uint64_t failures);

// regex_match's test for a caller that must not read memory running out
// as no match: std::bad_alloc then. The empty handle matches nothing.
template <class T>
bool RxMatchTextOrThrow(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol);

// Compiled patterns that the calling thread has freed: a test hook.
std::uint64_t RxFreedPatterns() noexcept;

// The flags RxCompile receives: the caller's byte with the switches added.
inline int RxComposeFlags(unsigned cflags, bool icase, bool newline) noexcept {
  return static_cast<int>(cflags & 0xFFu) | (icase ? RX_ICASE : 0) | (newline ? RX_NEWLINE : 0);
}

// The flags RxExecute receives.
inline int RxExecuteFlags(unsigned eflags, bool not_eol) noexcept {
  return static_cast<int>(eflags & 0xFFu) | RX_COUNTED | (not_eol ? RX_NOT_EOL : 0);
}

// Expands the backslash abbreviations of a pattern in place, after giving
// a borrowed pattern a buffer of its own.
template <class T>
void RxExpandPattern(basic_buffer<T>& pattern) {
  pattern.make_owned();
  pattern.unescape(T('\\'), RegexAbbreviationTable<T>(), false, true);
}

}  // namespace IMPL

}  // namespace Velk

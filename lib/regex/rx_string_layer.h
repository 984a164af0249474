// The string classes' regex layer: the compiled pattern that RxHandle
// shares, and what compiling and matching through the strings share with
// the cached search and replace. The string members (regex_compile,
// regex_match, ...) are declared with basic_buffer; include this header to
// use them. The layer turns every engine code into an empty handle or a
// failed match, but two: memory running out, std::bad_alloc as for the
// strings' own buffers, and a search that stopped at the engine's bound
// on its steps (RxSetSearchSteps in regex/rx_engine.h) before it knew
// whether the text matches, which is never read as no match:
// RxLastSearchStopped below tells it after regex_match and regex_find, and
// the members that may throw throw rxExp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regex/rx_engine.h"
#include "string/basic_buffer.h"
#include "string/escape_tables.h"
#include "string/exceptions.h"  // rxExp, which the members throw
#include "string/shared_handle.h"

namespace Velk {

// One compiled pattern, owned by the handles that share it.
struct RxCompiled {
  // The engine's record.
  RxRecord record;
  int cflags;  // as passed to RxCompile, 0 to 255
};

// Whether the calling thread's last search through a string member stopped
// at the engine's bound before it knew whether its text matches. Every
// member of the regex layer sets it (false when it found its answer or did
// not search), so it speaks of the last call only.
// - regex_match and regex_find, whose only answers are true and false,
//   give false for a stopped search: after a false, this tells "no match"
//   (false) from "could not tell" (true). They never give opposite
//   answers on one text: where one finds a match, the other finds it too
//   or stopped (but a pattern compiled with RX_NOSUB, which has no span
//   for regex_find to give).
// - regex_search, regex_test, regex_search_compiled,
//   regex_search_nth_compiled and regex_replace throw rxExp instead, with
//   code RX_ERR_STOPPED and the message "<class>::<member> - search stopped
//   at its bound" and the text's length ("  text length = 300"); a replace
//   then leaves its text and target as they were, and a search its list
//   empty.
bool RxLastSearchStopped() noexcept;

namespace IMPL {

// The owner in the messages of the members of each character type.
template <class T>
struct rx_layer_owner;
template <>
struct rx_layer_owner<char> {
  static constexpr const char* name = "stringEx";
};
template <>
struct rx_layer_owner<wchar_t> {
  static constexpr const char* name = "wstringEx";
};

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

// Sets what RxLastSearchStopped tells the calling thread.
void RxSetLastSearchStopped(bool stopped) noexcept;

// What the members that may throw make of RxExecute's code `rc` for a
// text of `length` elements: std::bad_alloc for RX_ERR_MEMORY when a heap
// call failed on the way (`failures` is HeapFailures() before the call);
// for RX_ERR_STOPPED, the stop noted for RxLastSearchStopped and rxExp
// naming the member (as "regex_search") of the character type T. Any
// other code is left to the caller.
template <class T>
void RxThrowIfNoAnswer(int rc, std::uint64_t failures, const char* member, std::size_t length);

// regex_match's test for a caller that must not read memory running out,
// or a search stopped at its bound, as no match: std::bad_alloc, or rxExp
// as regex_match's. The empty handle matches nothing.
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

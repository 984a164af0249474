// The escape-pair tables that the stringEx and wstringEx units build at
// start-up, read-only until normal exit: the regex abbreviation table (a
// backslash before a short form in a pattern stands for a character class
// or a control character) and the C escape table (the control characters
// and quotes of a regex replacement text).
#pragma once

#include <array>
#include <cstddef>

#include "string/basic_buffer.h"
#include "string/unit_startup.h"

namespace Velk {

// The rows of each table.
inline constexpr std::size_t regex_abbreviation_rows = 28;
inline constexpr std::size_t c_escape_rows = 8;

namespace IMPL {
template <class T>
using regex_abbreviation_table = std::array<escape_pair<T>, regex_abbreviation_rows>;
template <class T>
using c_escape_table = std::array<escape_pair<T>, c_escape_rows>;

// Defined in the stringEx and wstringEx units. Every string is a borrowed
// view of a literal.
extern constinit unit_global<regex_abbreviation_table<char>> regex_abbreviations_narrow;
extern constinit unit_global<regex_abbreviation_table<wchar_t>> regex_abbreviations_wide;
extern constinit unit_global<c_escape_table<char>> c_escapes_narrow;
extern constinit unit_global<c_escape_table<wchar_t>> c_escapes_wide;
}  // namespace IMPL

// The first row of the instance's table.
template <class T>
  requires text_element<T>
const escape_pair<T>* RegexAbbreviationTable() noexcept {
  if constexpr (std::is_same_v<T, char>)
    return IMPL::regex_abbreviations_narrow.get().data();
  else
    return IMPL::regex_abbreviations_wide.get().data();
}

// The first row of the instance's C escape table.
template <class T>
  requires text_element<T>
const escape_pair<T>* CEscapeTable() noexcept {
  if constexpr (std::is_same_v<T, char>)
    return IMPL::c_escapes_narrow.get().data();
  else
    return IMPL::c_escapes_wide.get().data();
}

}  // namespace Velk

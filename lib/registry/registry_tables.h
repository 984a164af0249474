// The registry's start-up tables, set by the registry unit before main and
// only read afterwards (registry persistence and its text forms): the key
// path separator, the type keywords, the true letters of boolean text and
// the three escape tables of the INI form. Every string is a read-only
// view of a literal.
#pragma once

#include <array>
#include <cstddef>

#include "string/basic_buffer.h"
#include "string/escape_tables.h"
#include "string/unit_startup.h"

namespace Velk {

// Separator of key names in paths, listings and text forms.
inline constexpr char reg_path_separator = '\\';
// Marker of the INI escapes: the marker and a short form stand for the
// long form; a marker in the text is doubled.
inline constexpr char reg_ini_escape_marker = '~';

// The registry's constant tables: type keywords, separator and the INI escapes.
struct REG_TABLES {
  stringEx separator;
  // "KEY" (a key row of the text forms), then the type keywords in the
  // order STRING, STRING_EXP, BLOB, DWORD, QWORD, FLOAT, BOOL, STRING_SET.
  std::array<stringEx, 9> keywords;
  // A boolean text is true when it starts (after white space) with one.
  stringEx true_letters;
  // Rows {long form, short form}, each table closed by two empty strings.
  std::array<escape_pair<char>, 4> ini_name_escapes;    // ":", CR, LF
  std::array<escape_pair<char>, 3> ini_string_escapes;  // CR, LF
  std::array<escape_pair<char>, 4> ini_set_escapes;     // CR, LF, "|"
};

namespace IMPL {
extern constinit unit_global<REG_TABLES> registry_tables;
}  // namespace IMPL

inline const REG_TABLES& RegistryTables() noexcept { return IMPL::registry_tables.get(); }

}  // namespace Velk

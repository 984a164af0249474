// The stringEx unit: the global empty strings of both text instances, and
// the narrow regex director and escape tables.
#include "string/basic_buffer.h"
#include "string/escape_table_rows.h"
#include "string/escape_tables.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace IMPL {
constinit empty_buffer_storage<char> global_empty_string{};
constinit empty_buffer_storage<wchar_t> global_empty_wstring{};
constinit unit_global<stringEx> regex_director_narrow;
constinit unit_global<regex_abbreviation_table<char>> regex_abbreviations_narrow;
constinit unit_global<c_escape_table<char>> c_escapes_narrow;
}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

#define VELK_NARROW_ROW(long_form, short_form) {long_form, short_form},
constexpr IMPL::escape_literal<char> escape_rows[] = {VELK_REGEX_ABBREVIATION_ROWS(VELK_NARROW_ROW)};
#undef VELK_NARROW_ROW

void ReleaseDirector() noexcept { IMPL::regex_director_narrow.release(); }
void ReleaseAbbreviations() noexcept { IMPL::regex_abbreviations_narrow.release(); }
void ReleaseCEscapes() noexcept { IMPL::c_escapes_narrow.release(); }
void ReleaseEmptyString() noexcept { const_cast<stringEx&>(stringEx::global_empty()).~stringEx(); }
void ReleaseEmptyWString() noexcept { const_cast<wstringEx&>(wstringEx::global_empty()).~wstringEx(); }

// Each global's release is registered right after it is built; the C
// library runs them in reverse, so the empties outlive the tables.
const bool unit_started = [] {
  IMPL::regex_director_narrow.build(stringEx::view("***"));
  IMPL::RegisterExitRelease<'d', &ReleaseDirector>();
  IMPL::BuildEscapeTable<0>(IMPL::regex_abbreviations_narrow.build(), escape_rows, "");
  IMPL::RegisterExitRelease<'a', &ReleaseAbbreviations>();
  IMPL::BuildEscapeTable<regex_abbreviation_rows - c_escape_rows>(IMPL::c_escapes_narrow.build(), escape_rows, "");
  IMPL::RegisterExitRelease<'c', &ReleaseCEscapes>();
  IMPL::RegisterExitRelease<'s', &ReleaseEmptyString>();
  IMPL::RegisterExitRelease<'w', &ReleaseEmptyWString>();
  return true;
}();

}  // namespace

}  // namespace Velk

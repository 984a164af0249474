// The wstringEx unit: the wide regex director and escape tables.
#include "string/basic_buffer.h"
#include "string/escape_table_rows.h"
#include "string/escape_tables.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace IMPL {
// constinit keeps these three out of dynamic initialisation; unit_started below builds their
// contents and registers the functions that release them.
constinit unit_global<wstringEx> regex_director_wide;
constinit unit_global<regex_abbreviation_table<wchar_t>> regex_abbreviations_wide;
constinit unit_global<c_escape_table<wchar_t>> c_escapes_wide;
}  // namespace IMPL

namespace {

const IMPL::lock_unit_modules modules;

// The empty wide literal in front makes the whole concatenation wide, so rows written as narrow
// literals serve here unchanged.
#define VELK_WIDE_ROW(long_form, short_form) {L"" long_form, L"" short_form},
constexpr IMPL::escape_literal<wchar_t> escape_rows[] = {VELK_REGEX_ABBREVIATION_ROWS(VELK_WIDE_ROW)};
#undef VELK_WIDE_ROW

void ReleaseDirector() noexcept { IMPL::regex_director_wide.release(); }
void ReleaseAbbreviations() noexcept { IMPL::regex_abbreviations_wide.release(); }
void ReleaseCEscapes() noexcept { IMPL::c_escapes_wide.release(); }

// The views' lengths are taken with wcslen here, at start-up.
const bool unit_started = [] {
  IMPL::regex_director_wide.build(wstringEx::view(L"***"));
  // Registered only once the build has returned, so a build that throws leaves no release behind
  // for an object that was never made.
  IMPL::RegisterExitRelease<'D', &ReleaseDirector>();
  IMPL::BuildEscapeTable<0>(IMPL::regex_abbreviations_wide.build(), escape_rows, L"");
  IMPL::RegisterExitRelease<'A', &ReleaseAbbreviations>();
  // Takes the same rows as the table above, but with the difference of the two row counts as
  // template argument instead of 0.
  IMPL::BuildEscapeTable<regex_abbreviation_rows - c_escape_rows>(IMPL::c_escapes_wide.build(), escape_rows, L"");
  IMPL::RegisterExitRelease<'C', &ReleaseCEscapes>();
  return true;
}();

}  // namespace

}  // namespace Velk

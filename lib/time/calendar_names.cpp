// CTime's names: weekdays and months to text and back, and zone texts.
#include <string>
#include <string_view>

#include "string/basic_buffer.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/time.h"

namespace Velk {

namespace {

// Turns weekday and month numbers into three-letter names and back, and zone offsets in minutes
// into texts and back. Parsing works on a trimmed, case-folded copy, so the caller's text stays
// unchanged and can be quoted as passed when a name is rejected. Weekdays and months share one row
// search, and their failures in both directions end in the same throwing helper. Zone parsing does
// not use that helper: a text it cannot read as an offset gives 0 or LocalZoneMark.
const IMPL::time_unit_modules modules;

constexpr const char* week_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A name a parser accepts: the short and the long form, lower case, or
// the number.
struct NAME_ROW {
  int value;
  std::string_view short_name;
  std::string_view long_name;
  // Never 0 in the tables, because a text without leading digits converts to 0 and would then
  // match that row. Sunday is therefore value 0 but number 7.
  std::int64_t number;
};

constexpr NAME_ROW week_day_rows[] = {
    {0, "sun", "sunday", 7},   {1, "mon", "monday", 1}, {2, "tue", "tuesday", 2},  {3, "wed", "wednesday", 3},
    {4, "thu", "thursday", 4}, {5, "fri", "friday", 5}, {6, "sat", "saturday", 6},
};

constexpr NAME_ROW month_rows[] = {
    {1, "jan", "january", 1},   {2, "feb", "february", 2},  {3, "mar", "march", 3},      {4, "apr", "april", 4},
    {5, "may", "may", 5},       {6, "jun", "june", 6},      {7, "jul", "july", 7},       {8, "aug", "august", 8},
    {9, "sep", "september", 9}, {10, "oct", "october", 10}, {11, "nov", "november", 11}, {12, "dec", "december", 12},
};

std::string_view View(const stringEx& text) noexcept { return {text.data(), text.length()}; }

stringEx Trimmed(const stringEx& text) {
  stringEx trimmed(text);
  trimmed.trim_left();
  trimmed.trim_right();
  return trimmed;
}

// The value of the first row that the text names, else -1.
template <std::size_t N>
int FindName(const NAME_ROW (&rows)[N], const stringEx& text) {
  stringEx folded = Trimmed(text);
  folded.to_lower();
  // Borrows the characters of `folded`, so it is taken after the folding, and `folded` must stay
  // unchanged while the rows are compared.
  const std::string_view name = View(folded);
  const std::int64_t number = folded.to_int();  // leading digits; 0 for none
  for (const NAME_ROW& row : rows)
    if (name == row.short_name || name == row.long_name || number == row.number) return row.value;
  return -1;
}

// "<operation> - <what><subject>"; a text comes as the caller passed it.
[[noreturn]] void ThrowUnknown(std::string_view operation, std::string_view what, std::string_view subject, int code) {
  std::string message(what);
  message.append(subject);
  CErrorMessage(operation, message).Throw<timeExp>(code);
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

stringEx CTime::WeekDayToStr(int weekday) {
  // The check must come before the table access; the helper does not return, so no bad index
  // reaches the array.
  if (weekday < 0 || weekday > 6) ThrowUnknown("CTime::WeekDayToStr", "Unknown Weekday : ", std::to_string(weekday), 4);
  return stringEx::view(week_day_names[weekday], 3);
}

stringEx CTime::MonthToStr(int month) {
  if (month < 1 || month > 12) ThrowUnknown("CTime::MonthToStr", "Unknown Month : ", std::to_string(month), 4);
  return stringEx::view(month_names[month - 1], 3);
}

int CTime::StrToWeekDay(const stringEx& text) {
  const int weekday = FindName(week_day_rows, text);
  if (weekday < 0) ThrowUnknown("CTime::StrToWeekDay", "Unknown Weekday : ", View(text), 3);
  return weekday;
}

int CTime::StrToMonth(const stringEx& text) {
  const int month = FindName(month_rows, text);
  if (month < 0) ThrowUnknown("CTime::StrToMonth", "Unknown Month : ", View(text), 3);
  return month;
}

int CTime::StrToZone(const stringEx& text) {
  stringEx zone = Trimmed(text);
  if (zone.empty()) return LocalZoneMark;
  zone.to_upper();
  const std::string_view z = View(zone);
  if (z.starts_with("NOTZ")) return 0;
  std::size_t pos;
  // "UTC" has to be tried before "UT": with the shorter prefix first, "UTC+5" would leave "C+5",
  // which has no sign or digit in front, and give 0.
  if (z.starts_with("UTC") || z.starts_with("GMT") || z.starts_with("CUT") || z.starts_with("TAI"))
    pos = 3;
  else if (z.starts_with("UT"))
    pos = 2;
  else if (IsDigit(z[0]) || z[0] == '+' || z[0] == '-')
    pos = 0;
  else
    return LocalZoneMark;  // a zone name, not an offset
  if (pos == z.size()) return 0;
  const bool west = z[pos] == '-';
  if (z[pos] == '+' || z[pos] == '-') ++pos;
  // A known prefix without a readable offset, such as "UTC+", counts as UTC, not as the local
  // zone.
  if (pos == z.size() || !IsDigit(z[pos])) return 0;
  std::size_t end = pos;
  // Takes at most two digits, so "+0530" gives 5 hours and leaves `end` at the "30"; "+5:30" stops
  // at the colon.
  const auto hours = static_cast<int>(zone.to_uint(pos, 2, 10, &end));
  // Minutes after the first ':' that follows, else right after the hours.
  const std::size_t colon = z.find(':', end);
  const std::size_t at = colon != std::string_view::npos ? colon + 1 : end;
  const int minutes = at < z.size() && IsDigit(z[at]) ? static_cast<int>(zone.to_uint(at, 2, 10)) : 0;
  const int minutes_east = hours * 60 + minutes;
  // The sign covers hours and minutes together: "-03:30" is -(180 + 30) = -210.
  return west ? -minutes_east : minutes_east;
}

stringEx CTime::ZoneToStr(int zone) {
  // Only the low 16 bits count, so the mark and zero are tested after the narrowing.
  const auto minutes = static_cast<std::int16_t>(zone);
  if (minutes == LocalZoneMark) return stringEx::view("Local", 5);
  if (minutes == 0) return stringEx::view("UTC", 3);
  const int magnitude = minutes < 0 ? -minutes : minutes;
  stringEx text;
  // The sign comes from `minutes`, not from the hours, so -30 still prints as "UTC-0030"; -330
  // splits into 5 and 30 for "UTC-0530".
  text.format("UTC%c%02hu%02hu", minutes < 0 ? '-' : '+', static_cast<unsigned short>(magnitude / 60),
              static_cast<unsigned short>(magnitude % 60));
  return text;
}

}  // namespace Velk

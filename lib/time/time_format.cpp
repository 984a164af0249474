// Formatting of times and spans: spans through the substitution walk with
// '%', times by the same rules written straight into the target.
#include "time/time_format.h"

#include "string/unit_modules.h"
#include "time/calendar.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

// The values are written as printf would write them with the formats in
// the comments ("%02hu" and the like), but straight: a printf call per
// escape would cost several times the rest of the formatting.

// `value` in decimal with at least `width` digits ("%0*lu", "%.*lu") at p;
// returns the end.
template <class T>
T* PutDecimal(T* p, std::uint64_t value, unsigned width = 1) noexcept {
  const unsigned digits = IMPL::DigitCount(value, 10);
  for (unsigned i = digits; i < width; ++i) *p++ = T('0');
  p += digits;
  IMPL::PutDigits(p, value, 10);
  return p;
}

// "%li", "%hi".
template <class T>
T* PutSigned(T* p, std::int64_t value) noexcept {
  if (value < 0) *p++ = T('-');
  return PutDecimal(p, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

// "%02hu" of a calendar field, from the two-digit table when below 100.
template <class T>
T* PutTwoDigits(T* p, unsigned value) noexcept {
  if (value >= 100) return PutDecimal(p, value, 2);
  p[0] = static_cast<T>(IMPL::decimal_pairs[2 * value]);
  p[1] = static_cast<T>(IMPL::decimal_pairs[2 * value + 1]);
  return p + 2;
}

// A name from the calendar (ASCII).
template <class T>
T* PutName(T* p, const stringEx& name) noexcept {
  for (char c : name) *p++ = static_cast<T>(c);
  return p;
}

template <class Text>
void AssignDigits(Text& out, std::uint64_t value, unsigned width = 1) {
  typename Text::value_type digits[24];
  out.assign(digits, static_cast<std::size_t>(PutDecimal(digits, value, width) - digits));
}

// The entries of a table by their first letter, in table order: the first
// entry for each ASCII letter, and after each entry the next one that
// begins with the same letter (N: none).
template <std::size_t N>
struct ESCAPE_INDEX {
  unsigned char first[128];
  unsigned char next[N];
};

template <class Escape, std::size_t N>
constexpr ESCAPE_INDEX<N> IndexEscapes(const IMPL::FORMAT_ESCAPE<Escape> (&table)[N]) {
  ESCAPE_INDEX<N> index{};
  for (auto& first : index.first) first = N;
  for (std::size_t i = N; i-- > 0;) {
    const auto letter = static_cast<unsigned char>(table[i].name[0]);
    index.next[i] = index.first[letter];
    index.first[letter] = static_cast<unsigned char>(i);
  }
  return index;
}

template <class T, class Escape>
bool StartsWith(const T* token, std::size_t n, const IMPL::FORMAT_ESCAPE<Escape>& entry) noexcept {
  if (n < entry.length) return false;
  for (std::size_t i = 0; i < entry.length; ++i)
    if (token[i] != static_cast<T>(entry.name[i])) return false;
  return true;
}

template <class Text>
using element_of = typename Text::value_type;

}  // namespace

namespace IMPL {

constexpr FORMAT_ESCAPE<time_escape> TimeEscapeTable[time_escape_count] = {
    {"Y", 1, time_escape::year},           {"y", 1, time_escape::year_2},
    {"M", 1, time_escape::month},          {"A", 1, time_escape::month_name},
    {"d", 1, time_escape::day},            {"D", 1, time_escape::day_of_year},
    {"W", 1, time_escape::weekday},        {"B", 1, time_escape::weekday_name},
    {"wm", 2, time_escape::week_monday},   {"ws", 2, time_escape::week_sunday},
    {"H", 1, time_escape::hour},           {"h", 1, time_escape::hour_12},
    {"T", 1, time_escape::minute},         {"S", 1, time_escape::second},
    {"ms", 2, time_escape::millisecond},   {"us", 2, time_escape::microsecond},
    {"P", 1, time_escape::am_pm},          {"p", 1, time_escape::am_pm_lower},
    {"Z", 1, time_escape::zone},           {"z", 1, time_escape::zone_minutes},
    {"C", 1, time_escape::century},
};

constexpr FORMAT_ESCAPE<span_escape> SpanEscapeTable[span_escape_count] = {
    {"W", 1, span_escape::weeks},
    {"TD", 2, span_escape::days},
    {"PD", 2, span_escape::week_days},
    {"TH", 2, span_escape::hours_padded},
    {"sTH", 3, span_escape::hours},
    {"PH", 2, span_escape::day_hours},
    {"TM", 2, span_escape::minutes},
    {"PM", 2, span_escape::hour_minutes},
    {"TS", 2, span_escape::seconds},
    {"PS", 2, span_escape::minute_seconds},
    {"Tms", 3, span_escape::milliseconds},
    {"Pms", 3, span_escape::second_milliseconds},
    {"Tus", 3, span_escape::microseconds},
    {"Pus", 3, span_escape::millisecond_microseconds},
};

}  // namespace IMPL

namespace {
constexpr auto time_escape_index = IndexEscapes(IMPL::TimeEscapeTable);
constexpr auto span_escape_index = IndexEscapes(IMPL::SpanEscapeTable);

// The first entry of the table that begins the n elements at `token`, or N.
template <class T, class Escape, std::size_t N>
std::size_t FindEscape(const T* token, std::size_t n, const IMPL::FORMAT_ESCAPE<Escape>* table,
                       const ESCAPE_INDEX<N>& index) noexcept {
  if (n == 0 || token[0] < 0 || token[0] >= 128) return N;
  for (std::size_t i = index.first[static_cast<unsigned char>(token[0])]; i != N; i = index.next[i])
    if (StartsWith(token, n, table[i])) return i;
  return N;
}

// The Match of both commands: `write` writes the escape found at the
// token's start; with none, the '%' alone goes (nothing written, length 0).
template <class Text, class Escape, std::size_t N, class Write>
int MatchEscape(const Text& token, Text& out, const IMPL::FORMAT_ESCAPE<Escape>* table, const ESCAPE_INDEX<N>& index,
                std::int64_t& match_length, Write write) {
  const std::size_t i = FindEscape(token.data(), token.length(), table, index);
  if (i == N) {
    out.clear();
    match_length = 0;
    return 1;
  }
  match_length = table[i].length;
  write(table[i].escape);
  return 1;
}
}  // namespace

// --- Times -------------------------------------------------------------------------

template <class Text>
int CTimeStrEscapeCmd<Text>::Match(const Text& token, Text& out) {
  return MatchEscape(token, out, table_, time_escape_index, match_length_,
                     [&](IMPL::time_escape escape) { Write(escape, out); });
}

namespace {

// Room for the value of one time escape: the longest are a year or a
// century with its sign and a 16-bit zone in minutes ("-32768").
constexpr std::size_t max_time_value = 12;

// The value of one escape at p; returns the end.
template <class T>
T* PutTimeValue(IMPL::time_escape escape, const TIME_RECORD& r, const CTime& time, T* p) {
  using IMPL::time_escape;
  switch (escape) {
    case time_escape::year: return PutSigned(p, r.year);  // "%li"
    case time_escape::year_2: {                          // "%02li"
      const std::int32_t year = r.year >= 1970 && r.year <= 2038 ? r.year % 100 : r.year;
      return year < 0 ? PutSigned(p, year) : PutDecimal(p, static_cast<std::uint64_t>(year), 2);
    }
    case time_escape::month: return PutTwoDigits(p, static_cast<unsigned>(r.month));  // "%02hu"
    case time_escape::month_name: return PutName(p, CTime::MonthToStr(r.month));
    case time_escape::day: return PutTwoDigits(p, r.day_of_month);       // "%02hu"
    case time_escape::day_of_year: return PutDecimal(p, r.day_of_year, 3);  // "%03hu"
    case time_escape::weekday: return PutDecimal(p, r.weekday == 0 ? 7u : static_cast<unsigned>(r.weekday));
    case time_escape::weekday_name: return PutName(p, CTime::WeekDayToStr(r.weekday));
    case time_escape::week_monday:  // "%02hu"
      return PutTwoDigits(p, static_cast<unsigned>(time.GetWeekOfYear(1, r.zone)));
    case time_escape::week_sunday: return PutTwoDigits(p, static_cast<unsigned>(time.GetWeekOfYear(0, r.zone)));
    case time_escape::hour: return PutTwoDigits(p, r.hour);  // "%02hu"
    case time_escape::hour_12:                               // "%hu"
      return PutDecimal(p, r.hour == 0 ? 12u : r.hour > 12 ? r.hour - 12u : r.hour);
    case time_escape::minute: return PutTwoDigits(p, r.minute);                                          // "%02hu"
    case time_escape::second: return PutTwoDigits(p, r.second);                                          // "%02hu"
    case time_escape::millisecond: return PutDecimal(p, static_cast<std::uint64_t>(r.microsecond / 1000), 3);  // "%.3lu"
    case time_escape::microsecond: return PutDecimal(p, static_cast<std::uint64_t>(r.microsecond), 6);        // "%.6lu"
    case time_escape::am_pm:
    case time_escape::am_pm_lower: {
      const char first = escape == time_escape::am_pm ? 'A' : 'a';
      p[0] = static_cast<T>(r.hour < 12 ? first : first + ('P' - 'A'));
      p[1] = static_cast<T>(escape == time_escape::am_pm ? 'M' : 'm');
      return p + 2;
    }
    case time_escape::zone: {  // "%c%02u%02u"
      const unsigned minutes = static_cast<unsigned>(r.zone < 0 ? -r.zone : r.zone);
      *p++ = T(r.zone < 0 ? '-' : '+');
      return PutDecimal(p, minutes / 60 * 100 + minutes % 60, 4);
    }
    case time_escape::zone_minutes: return PutSigned(p, r.zone);  // "%hi"
    case time_escape::century:                                   // "%hi"
      return PutSigned(p, r.year > 0 ? r.year / 100 + 1 : r.year / 100 - 1);
  }
  return p;
}

}  // namespace

template <class Text>
void CTimeStrEscapeCmd<Text>::Write(IMPL::time_escape escape, Text& out) const {
  element_of<Text> value[max_time_value];
  out.assign(value, static_cast<std::size_t>(PutTimeValue(escape, *record_, *time_, value) - value));
}

template class CTimeStrEscapeCmd<stringEx>;
template class CTimeStrEscapeCmd<wstringEx>;

namespace {

// The walk of CTimeStrEscapeCmd through the substitution engine, done
// straight: the text gathers in a buffer on the stack, each value written
// into it where it belongs, and goes to the target in one append (more
// for a long format), so a call costs the split and the copying.
template <class Text>
void FormatTime(const CTime& time, Text& target, const Text& format, int zone) {
  using T = element_of<Text>;
  const std::size_t n = format.length();
  if (n == 0) return;
  TIME_RECORD record;
  time.GetTimeRecord(record, zone);
  const T* const f = format.data();
  constexpr std::size_t room = 128;
  T buffer[room];
  std::size_t used = 0;
  for (std::size_t i = 0;;) {
    std::size_t m = i;  // the next '%'
    while (m < n && f[m] != T('%')) ++m;
    if (m - i > room - used) {
      target.append(buffer, used);
      used = 0;
      if (m - i > room) {
        target.append(f + i, m - i);
        i = m;
      }
    }
    for (; i < m; ++i) buffer[used++] = f[i];
    // No '%' left, or one that ends the format and is dropped.
    if (m + 1 >= n) break;
    if (room - used < max_time_value) {
      target.append(buffer, used);
      used = 0;
    }
    if (f[m + 1] == T('%')) {  // "%%"
      buffer[used++] = T('%');
      i = m + 2;
      continue;
    }
    const std::size_t k = FindEscape(f + m + 1, n - m - 1, IMPL::TimeEscapeTable, time_escape_index);
    i = m + 1;  // not an escape: the '%' alone goes
    if (k == IMPL::time_escape_count) continue;
    used = static_cast<std::size_t>(PutTimeValue(IMPL::TimeEscapeTable[k].escape, record, time, buffer + used) - buffer);
    i += IMPL::TimeEscapeTable[k].length;
  }
  target.append(buffer, used);
}

}  // namespace

void CTime::Format(stringEx& target, const stringEx& format, int zone) const {
  FormatTime(*this, target, format, zone);
}

void CTime::Format(wstringEx& target, const wstringEx& format, int zone) const {
  FormatTime(*this, target, format, zone);
}

void CTime::Format(stringEx& target, const stringEx& format, int zone, stringEx&) const {
  FormatTime(*this, target, format, zone);
}

void CTime::Format(wstringEx& target, const wstringEx& format, int zone, wstringEx&) const {
  FormatTime(*this, target, format, zone);
}

// --- Spans -------------------------------------------------------------------------

template <class Text>
CTimeSpanStrEscapeCmd<Text>::CTimeSpanStrEscapeCmd(const CTimeSpan& span) noexcept {
  const std::int64_t value = span;
  microseconds_ = value >= 0 ? value : value == INT64_MIN ? INT64_MAX : -value;
}

template <class Text>
int CTimeSpanStrEscapeCmd<Text>::Match(const Text& token, Text& out) {
  return MatchEscape(token, out, table_, span_escape_index, match_length_,
                     [&](IMPL::span_escape escape) { Write(escape, out); });
}

template <class Text>
void CTimeSpanStrEscapeCmd<Text>::Write(IMPL::span_escape escape, Text& out) const {
  using IMPL::OneDay;
  using IMPL::OneHour;
  using IMPL::OneMinute;
  using IMPL::OneSecond;
  using IMPL::span_escape;
  const auto v = static_cast<std::uint64_t>(microseconds_);
  const auto days = static_cast<std::uint32_t>(v / OneDay);
  switch (escape) {
    case span_escape::weeks: AssignDigits(out, days / 7); break;      // "%lu"
    case span_escape::days: AssignDigits(out, v / OneDay); break;     // "%lu"
    case span_escape::week_days: AssignDigits(out, days % 7); break;  // "%lu"
    case span_escape::hours_padded: AssignDigits(out, v / OneHour, 2); break;  // a single digit after "0"
    case span_escape::hours: AssignDigits(out, v / OneHour); break;
    case span_escape::day_hours: AssignDigits(out, v % OneDay / OneHour, 2); break;  // "%02hu"
    case span_escape::minutes: AssignDigits(out, v / OneMinute); break;
    case span_escape::hour_minutes: AssignDigits(out, v % OneHour / OneMinute, 2); break;  // "%02hu"
    case span_escape::seconds: AssignDigits(out, v / OneSecond); break;
    case span_escape::minute_seconds: AssignDigits(out, v % OneMinute / OneSecond, 2); break;  // "%02hu"
    case span_escape::milliseconds: AssignDigits(out, v / 1000); break;
    case span_escape::second_milliseconds: AssignDigits(out, v % OneSecond / 1000, 3); break;  // "%03hu"
    case span_escape::microseconds: AssignDigits(out, v); break;
    case span_escape::millisecond_microseconds: AssignDigits(out, v % 1000, 3); break;  // "%03hu"
  }
}

template class CTimeSpanStrEscapeCmd<stringEx>;
template class CTimeSpanStrEscapeCmd<wstringEx>;

namespace {

template <class Text>
void FormatSpan(const CTimeSpan& span, Text& target, const Text& format) {
  CTimeSpanStrEscapeCmd<Text> cmd(span);
  format.substitute_append_to(target, static_cast<element_of<Text>>('%'), cmd, true, false);
}

}  // namespace

void CTimeSpan::Format(stringEx& target, const stringEx& format) const { FormatSpan(*this, target, format); }

void CTimeSpan::Format(wstringEx& target, const wstringEx& format) const { FormatSpan(*this, target, format); }

}  // namespace Velk

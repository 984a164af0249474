// Formatting of times and spans through the substitution walk with '%'.
#include "thread/time_format.h"

#include "string/text_literal.h"
#include "string/unit_modules.h"
#include "subst/int_text.h"
#include "thread/calendar.h"

namespace Velk {

namespace {

// Expands '%' escapes in a format into the fields of a time or the parts of a span, for narrow and
// wide text alike. A Format call builds a command object on its stack, a time being split into its
// calendar fields first, and hands it to the text's substitution. The command's Match looks up the
// text after the '%' in a constant escape table through an index by first letter, records how much
// of it the escape takes up, and has Write produce the replacement. The tables and indexes are
// fixed at compile time, so calls share no changing state here.
const IMPL::time_unit_modules modules;

// The values are written as printf would write them with the formats in
// the comments ("%02hu" and the like), but straight: a printf call per
// escape would cost several times the rest of the formatting.

// `value` in decimal with at least `width` digits ("%0*lu", "%.*lu").
template <class Text>
void AssignDigits(Text& out, std::uint64_t value, unsigned width = 1) {
  using T = typename Text::value_type;
  // The largest 64-bit value has 20 digits, so the buffer holds every number. The padding loop has
  // no bound of its own: `width` must not exceed 24.
  T digits[24];
  T* const end = digits + 24;
  T* p = end;
  // Digits are filled in from the end backwards, and the loop runs at least once so that 0 gives
  // "0". With value 7 and width 3 it writes '7', then the padding puts two zeros before it: "007".
  // A longer number is never cut.
  do {
    *--p = static_cast<T>('0' + value % 10);
    value /= 10;
  } while (value);
  while (end - p < static_cast<std::ptrdiff_t>(width)) *--p = T('0');
  out.assign(p, static_cast<std::size_t>(end - p));
}

// The entries of a table by their first letter, in table order: the first
// entry for each ASCII letter, and after each entry the next one that
// begins with the same letter (N: none).
template <std::size_t N>
struct ESCAPE_INDEX {
  // Positions are stored as bytes, and N itself serves as the end mark, so a table may have at
  // most 255 entries.
  unsigned char first[128];
  unsigned char next[N];
};

template <class Escape, std::size_t N>
constexpr ESCAPE_INDEX<N> IndexEscapes(const IMPL::FORMAT_ESCAPE<Escape> (&table)[N]) {
  ESCAPE_INDEX<N> index{};
  for (auto& first : index.first) first = N;
  // Going from the last entry to the first and putting each at the head of its letter's chain
  // leaves the chains in table order. In the time table "wm" is entry 8 and "ws" entry 9:
  // first['w'] ends as 8, next[8] as 9 and next[9] as N.
  for (std::size_t i = N; i-- > 0;) {
    // The letter indexes first[128] directly, so each name must begin with an ASCII character.
    const auto letter = static_cast<unsigned char>(table[i].name[0]);
    index.next[i] = index.first[letter];
    index.first[letter] = static_cast<unsigned char>(i);
  }
  return index;
}

template <class Text, class Escape>
bool StartsWith(const Text& token, const IMPL::FORMAT_ESCAPE<Escape>& entry) noexcept {
  // The length is tested first so that the loop never reads past the end of a short token, such as
  // a lone "T" compared with "TD".
  if (token.length() < entry.length) return false;
  for (std::size_t i = 0; i < entry.length; ++i)
    if (token[i] != static_cast<typename Text::value_type>(entry.name[i])) return false;
  return true;
}

// A name from the calendar (ASCII) as the target's text class.
template <class Text>
void AssignName(Text& out, const stringEx& name) {
  // Decided at compile time for each text class. Widening one character at a time is correct only
  // because the names are ASCII.
  if constexpr (std::is_same_v<Text, stringEx>) {
    out = name;
  } else {
    out.clear();
    for (char c : name) out.push_back(static_cast<wchar_t>(c));
  }
}

template <class Text>
using element_of = typename Text::value_type;

}  // namespace

namespace IMPL {

// Names are case-sensitive: "M" is the month, "T" the minute and "ms" the milliseconds. The number
// beside each name must be its length, since it decides both how much is compared and how much of
// the format is consumed. The first match wins, so a name that begins another one would have to
// stand after the longer one.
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

// In the pairs, T takes the whole span in that unit and P only what is left over from the next
// larger unit. The same rules on length and order hold as for the time table.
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
// An index holds positions in the table it was built from, so it may only be used with that
// table's entries in that order.
constexpr auto time_escape_index = IndexEscapes(IMPL::TimeEscapeTable);
constexpr auto span_escape_index = IndexEscapes(IMPL::SpanEscapeTable);

// The first entry of the table that begins the token, or N.
template <class Text, class Escape, std::size_t N>
std::size_t FindEscape(const Text& token, const IMPL::FORMAT_ESCAPE<Escape>* table,
                       const ESCAPE_INDEX<N>& index) noexcept {
  // A byte above 127 is negative where char is signed, and a wide character can be far larger;
  // either would index outside first[128].
  if (token.empty() || token[0] < 0 || token[0] >= 128) return N;
  // Only names sharing the first letter are compared. For "Tms" in a span format the chain tries
  // TD, TH, TM and TS before it reaches Tms.
  for (std::size_t i = index.first[static_cast<unsigned char>(token[0])]; i != N; i = index.next[i])
    if (StartsWith(token, table[i])) return i;
  return N;
}

// The Match of both commands: `write` writes the escape found at the
// token's start; with none, the '%' alone goes (nothing written, length 0).
template <class Text, class Escape, std::size_t N, class Write>
int MatchEscape(const Text& token, Text& out, const IMPL::FORMAT_ESCAPE<Escape>* table, const ESCAPE_INDEX<N>& index,
                std::int64_t& match_length, Write write) {
  const std::size_t i = FindEscape(token, table, index);
  if (i == N) {
    // The output is cleared so that text left in it by an earlier escape is not written again.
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

template <class Text>
void CTimeStrEscapeCmd<Text>::Write(IMPL::time_escape escape, Text& out) const {
  using T = element_of<Text>;
  using IMPL::time_escape;
  const TIME_RECORD& r = *record_;
  switch (escape) {
    case time_escape::year: AssignIntToStr(r.year, out, 10); break;  // "%li"
    case time_escape::year_2: {                                       // "%02li"
      // Only years from 1970 to 2038 are shortened: 2005 gives "05", while 2040 is written in
      // full.
      const std::int32_t year = r.year >= 1970 && r.year <= 2038 ? r.year % 100 : r.year;
      // A negative year must not reach AssignDigits, where the cast to unsigned would turn it into
      // a huge number.
      if (year < 0)
        AssignIntToStr(year, out, 10);
      else
        AssignDigits(out, static_cast<std::uint64_t>(year), 2);
      break;
    }
    case time_escape::month: AssignDigits(out, static_cast<std::uint64_t>(r.month), 2); break;  // "%02hu"
    case time_escape::month_name: AssignName(out, CTime::MonthToStr(r.month)); break;
    case time_escape::day: AssignDigits(out, r.day_of_month, 2); break;                          // "%02hu"
    case time_escape::day_of_year: AssignDigits(out, r.day_of_year, 3); break;                   // "%03hu"
    // Weekday 0 is written as 7, so it sorts after the other days.
    case time_escape::weekday: AssignDigits(out, r.weekday == 0 ? 7u : static_cast<unsigned>(r.weekday)); break;
    case time_escape::weekday_name: AssignName(out, CTime::WeekDayToStr(r.weekday)); break;
    case time_escape::week_monday:  // "%02hu"
      // The record has no week number used here, so the time itself is asked, with the record's
      // zone so that the week agrees with the other fields.
      AssignDigits(out, static_cast<std::uint64_t>(time_->GetWeekOfYear(1, r.zone)), 2);
      break;
    case time_escape::week_sunday:
      AssignDigits(out, static_cast<std::uint64_t>(time_->GetWeekOfYear(0, r.zone)), 2);
      break;
    case time_escape::hour: AssignDigits(out, r.hour, 2); break;  // "%02hu"
    case time_escape::hour_12:                                    // "%hu"
      // Midnight and noon both give 12, and 13 gives 1, without padding.
      AssignDigits(out, r.hour == 0 ? 12u : r.hour > 12 ? r.hour - 12u : r.hour);
      break;
    case time_escape::minute: AssignDigits(out, r.minute, 2); break;                                    // "%02hu"
    case time_escape::second: AssignDigits(out, r.second, 2); break;                                    // "%02hu"
    // Truncated, not rounded: 1999 microseconds give "001".
    case time_escape::millisecond: AssignDigits(out, static_cast<std::uint64_t>(r.microsecond / 1000), 3); break;  // "%.3lu"
    // The whole fraction of the second, not the part below the millisecond: 1999 gives "001999".
    case time_escape::microsecond: AssignDigits(out, static_cast<std::uint64_t>(r.microsecond), 6); break;        // "%.6lu"
    case time_escape::am_pm:
      out = r.hour < 12 ? IMPL::TextLiteral<T, "AM">() : IMPL::TextLiteral<T, "PM">();
      break;
    case time_escape::am_pm_lower:
      out = r.hour < 12 ? IMPL::TextLiteral<T, "am">() : IMPL::TextLiteral<T, "pm">();
      break;
    case time_escape::zone: {  // "%c%02u%02u"
      const unsigned minutes = static_cast<unsigned>(r.zone < 0 ? -r.zone : r.zone);
      // Packs hours and minutes into one four-digit number: a zone of 330 minutes becomes 5 * 100
      // + 30 = 530, padded to "0530". The sign goes in afterwards, since AssignDigits replaces the
      // text, giving "+0530"; -90 gives "-0130".
      AssignDigits(out, minutes / 60 * 100 + minutes % 60, 4);
      out.insert(0, 1, r.zone < 0 ? '-' : '+');
      break;
    }
    case time_escape::zone_minutes: AssignIntToStr(r.zone, out, 10); break;  // "%hi"
    case time_escape::century:                                               // "%hi"
      AssignIntToStr(r.year > 0 ? r.year / 100 + 1 : r.year / 100 - 1, out, 10);
      break;
  }
}

// The members are defined in this source file, so both text classes are instantiated here for
// other units to link against.
template class CTimeStrEscapeCmd<stringEx>;
template class CTimeStrEscapeCmd<wstringEx>;

namespace {

template <class Text>
void FormatTime(const CTime& time, Text& target, const Text& format, int zone, Text& scratch) {
  TIME_RECORD record;
  // The time is split once for the whole format, so all its escapes describe the same moment in
  // the same zone. The record has to outlive the command, which reads it during the substitution.
  time.GetTimeRecord(record, zone);
  CTimeStrEscapeCmd<Text> cmd(record, time);
  format.substitute_append_to(target, static_cast<element_of<Text>>('%'), cmd, true, false, scratch);
}

}  // namespace

void CTime::Format(stringEx& target, const stringEx& format, int zone) const {
  stringEx scratch;
  FormatTime(*this, target, format, zone, scratch);
}

void CTime::Format(wstringEx& target, const wstringEx& format, int zone) const {
  wstringEx scratch;
  FormatTime(*this, target, format, zone, scratch);
}

// Lets the caller provide the working text, where the overloads without it make a new one on each
// call.
void CTime::Format(stringEx& target, const stringEx& format, int zone, stringEx& scratch) const {
  FormatTime(*this, target, format, zone, scratch);
}

void CTime::Format(wstringEx& target, const wstringEx& format, int zone, wstringEx& scratch) const {
  FormatTime(*this, target, format, zone, scratch);
}

// --- Spans -------------------------------------------------------------------------

template <class Text>
CTimeSpanStrEscapeCmd<Text>::CTimeSpanStrEscapeCmd(const CTimeSpan& span) noexcept {
  const std::int64_t value = span;
  // Spans are formatted by magnitude and no escape writes a sign, so -90 seconds reads like 90.
  // The smallest value has no positive counterpart in 64 bits, and negating it would overflow; the
  // largest one stands in for it.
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
  // Even the largest span is under 107 million days, so 32 bits are enough.
  const auto days = static_cast<std::uint32_t>(v / OneDay);
  switch (escape) {
    // Weeks and week_days split the day count between them: 10 days give 1 and 3.
    case span_escape::weeks: AssignDigits(out, days / 7); break;      // "%lu"
    case span_escape::days: AssignDigits(out, v / OneDay); break;     // "%lu"
    case span_escape::week_days: AssignDigits(out, days % 7); break;  // "%lu"
    case span_escape::hours_padded: AssignDigits(out, v / OneHour, 2); break;  // a single digit after "0"
    case span_escape::hours: AssignDigits(out, v / OneHour); break;
    // % and / group from the left: first the remainder of the day, then its hours. A span of 1
    // day, 1 hour, 1 minute and 1 second gives "01" here but 25 for the total hours; likewise "01"
    // against 1501 for the minutes.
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
  // The command takes the span's magnitude once, and every escape in the format is computed from
  // it.
  CTimeSpanStrEscapeCmd<Text> cmd(span);
  format.substitute_append_to(target, static_cast<element_of<Text>>('%'), cmd, true, false);
}

}  // namespace

void CTimeSpan::Format(stringEx& target, const stringEx& format) const { FormatSpan(*this, target, format); }

void CTimeSpan::Format(wstringEx& target, const wstringEx& format) const { FormatSpan(*this, target, format); }

}  // namespace Velk

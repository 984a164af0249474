// Formatting of times and spans through the substitution walk with '%'.
#include "thread/time_format.h"

#include "log/fatal_error.h"
#include "string/text_literal.h"
#include "string/unit_startup.h"
#include "subst/int_text.h"
#include "subst/limit_constants.h"
#include "thread/calendar.h"
#include "thread/time_module.h"

namespace Velk {

namespace {

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;
const IMPL::module_use<&InitTimeModule, IMPL::module_tag::time> time_use;

// Every value text is cut at this length.
constexpr std::size_t value_max = 12;

template <class Text, class Escape>
bool StartsWith(const Text& token, const IMPL::FORMAT_ESCAPE<Escape>& entry) noexcept {
  if (token.length() < entry.length) return false;
  for (std::size_t i = 0; i < entry.length; ++i)
    if (token[i] != static_cast<typename Text::value_type>(entry.name[i])) return false;
  return true;
}

// A name from the calendar (ASCII) as the target's text class.
template <class Text>
void AssignName(Text& out, const stringEx& name) {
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

// --- Times -------------------------------------------------------------------------

template <class Text>
int CTimeStrEscapeCmd<Text>::Match(const Text& token, Text& out) {
  for (std::size_t i = 0; i < IMPL::time_escape_count; ++i) {
    if (StartsWith(token, table_[i])) {
      match_length_ = table_[i].length;
      Write(table_[i].escape, out);
      return 1;
    }
  }
  // No escape: the '%' alone goes.
  out.clear();
  match_length_ = 0;
  return 1;
}

template <class Text>
void CTimeStrEscapeCmd<Text>::Write(IMPL::time_escape escape, Text& out) const {
  using T = element_of<Text>;
  using IMPL::LiteralData;
  using IMPL::time_escape;
  const TIME_RECORD& r = *record_;
  const auto two_digits = [&](unsigned value) { out.format(value_max, LiteralData<T, "%02hu">(), value); };
  switch (escape) {
    case time_escape::year:
      out.format(value_max, LiteralData<T, "%li">(), static_cast<long>(r.year));
      break;
    case time_escape::year_2:
      out.format(value_max, LiteralData<T, "%02li">(),
                 static_cast<long>(r.year >= 1970 && r.year <= 2038 ? r.year % 100 : r.year));
      break;
    case time_escape::month: two_digits(static_cast<unsigned>(r.month)); break;
    case time_escape::month_name: AssignName(out, CTime::MonthToStr(r.month)); break;
    case time_escape::day: two_digits(r.day_of_month); break;
    case time_escape::day_of_year: out.format(value_max, LiteralData<T, "%03hu">(), unsigned{r.day_of_year}); break;
    case time_escape::weekday:
      out.format(value_max, LiteralData<T, "%hu">(), static_cast<unsigned>(r.weekday == 0 ? 7 : r.weekday));
      break;
    case time_escape::weekday_name: AssignName(out, CTime::WeekDayToStr(r.weekday)); break;
    case time_escape::week_monday: two_digits(static_cast<unsigned>(time_->GetWeekOfYear(1, r.zone))); break;
    case time_escape::week_sunday: two_digits(static_cast<unsigned>(time_->GetWeekOfYear(0, r.zone))); break;
    case time_escape::hour: two_digits(r.hour); break;
    case time_escape::hour_12: {
      const unsigned hour = r.hour == 0 ? 12 : r.hour > 12 ? r.hour - 12u : r.hour;
      out.format(value_max, LiteralData<T, "%hu">(), hour);
      break;
    }
    case time_escape::minute: two_digits(r.minute); break;
    case time_escape::second: two_digits(r.second); break;
    case time_escape::millisecond:
      out.format(value_max, LiteralData<T, "%.3lu">(), static_cast<unsigned long>(r.microsecond / 1000));
      break;
    case time_escape::microsecond:
      out.format(value_max, LiteralData<T, "%.6lu">(), static_cast<unsigned long>(r.microsecond));
      break;
    case time_escape::am_pm:
      out = r.hour < 12 ? IMPL::TextLiteral<T, "AM">() : IMPL::TextLiteral<T, "PM">();
      break;
    case time_escape::am_pm_lower:
      out = r.hour < 12 ? IMPL::TextLiteral<T, "am">() : IMPL::TextLiteral<T, "pm">();
      break;
    case time_escape::zone: {
      const int zone = r.zone;
      const unsigned minutes = static_cast<unsigned>(zone < 0 ? -zone : zone);
      out.format(value_max, LiteralData<T, "%c%02u%02u">(), zone < 0 ? '-' : '+', minutes / 60, minutes % 60);
      break;
    }
    case time_escape::zone_minutes: out.format(value_max, LiteralData<T, "%hi">(), int{r.zone}); break;
    case time_escape::century:
      out.format(value_max, LiteralData<T, "%hi">(), r.year > 0 ? r.year / 100 + 1 : r.year / 100 - 1);
      break;
  }
}

template class CTimeStrEscapeCmd<stringEx>;
template class CTimeStrEscapeCmd<wstringEx>;

namespace {

template <class Text>
void FormatTime(const CTime& time, Text& target, const Text& format, int zone) {
  TIME_RECORD record;
  time.GetTimeRecord(record, zone);
  CTimeStrEscapeCmd<Text> cmd(record, time);
  format.substitute_append_to(target, static_cast<element_of<Text>>('%'), cmd, true, false);
}

}  // namespace

void CTime::Format(stringEx& target, const stringEx& format, int zone) const {
  FormatTime(*this, target, format, zone);
}

void CTime::Format(wstringEx& target, const wstringEx& format, int zone) const {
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
  for (std::size_t i = 0; i < IMPL::span_escape_count; ++i) {
    if (StartsWith(token, table_[i])) {
      match_length_ = table_[i].length;
      Write(table_[i].escape, out);
      return 1;
    }
  }
  out.clear();
  match_length_ = 0;
  return 1;
}

template <class Text>
void CTimeSpanStrEscapeCmd<Text>::Write(IMPL::span_escape escape, Text& out) const {
  using T = element_of<Text>;
  using IMPL::LiteralData;
  using IMPL::OneDay;
  using IMPL::OneHour;
  using IMPL::OneMinute;
  using IMPL::OneSecond;
  using IMPL::span_escape;
  const std::int64_t v = microseconds_;
  const auto days = static_cast<std::int32_t>(v / OneDay);
  const auto part = [&](std::int64_t value, const T* format) { out.format(value_max, format, unsigned(value)); };
  switch (escape) {
    case span_escape::weeks:
      out.format(value_max, LiteralData<T, "%lu">(), static_cast<unsigned long>(days / 7));
      break;
    case span_escape::days:
      out.format(value_max, LiteralData<T, "%lu">(), static_cast<unsigned long>(v / OneDay));
      break;
    case span_escape::week_days:
      out.format(value_max, LiteralData<T, "%lu">(), static_cast<unsigned long>(days % 7));
      break;
    case span_escape::hours_padded:
      AssignIntToStr(v / OneHour, out, 10);
      if (out.length() == 1) out.insert(0, 1, '0');
      break;
    case span_escape::hours: AssignIntToStr(v / OneHour, out, 10); break;
    case span_escape::day_hours: part(v % OneDay / OneHour, LiteralData<T, "%02hu">()); break;
    case span_escape::minutes: AssignIntToStr(v / OneMinute, out, 10); break;
    case span_escape::hour_minutes: part(v % OneHour / OneMinute, LiteralData<T, "%02hu">()); break;
    case span_escape::seconds: AssignIntToStr(v / OneSecond, out, 10); break;
    case span_escape::minute_seconds: part(v % OneMinute / OneSecond, LiteralData<T, "%02hu">()); break;
    case span_escape::milliseconds: AssignIntToStr(v / 1000, out, 10); break;
    case span_escape::second_milliseconds: part(v % OneSecond / 1000, LiteralData<T, "%03hu">()); break;
    case span_escape::microseconds: AssignIntToStr(v, out, 10); break;
    case span_escape::millisecond_microseconds: part(v % 1000, LiteralData<T, "%03hu">()); break;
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

// Formatting of times and spans: the format text is copied to the target,
// and each '%' with the escape after it becomes a value ("%Y-%M-%d %H:%T"
// for a time, "%TD Days %PH:%PM:%PS" for a span). "%%" writes '%', a '%'
// ending the format is dropped, and a '%' before anything that is no
// escape is dropped alone ("%Q" gives "Q"). Escapes are case-sensitive.
//
// Time escapes: Y year, y two-digit year for 1970-2038 (else the year), M
// month, A month name, d day, D day of year, W weekday (Monday 1 to Sunday
// 7), B weekday name, wm / ws week of the year (weeks from Monday / from
// Sunday), H hour, h hour 1-12, T minute, S second, ms milliseconds, us
// microseconds, P AM/PM, p am/pm, Z zone as +hhmm, z zone in minutes, C
// century.
//
// Span escapes (of the absolute value): W weeks, TD days, PD days of the
// week, TH hours (at least two digits), sTH hours, PH hours of the day, TM
// minutes, PM minutes of the hour, TS seconds, PS seconds of the minute,
// Tms milliseconds, Pms milliseconds of the second, Tus microseconds, Pus
// microseconds of the millisecond.
#pragma once

#include <cstdint>

#include "string/basic_buffer.h"
#include "string/str_match_cmd.h"
#include "time/time.h"
#include "time/time_span.h"

namespace Velk {

namespace IMPL {

enum class time_escape : unsigned char {
  year, year_2, month, month_name, day, day_of_year, weekday, weekday_name, week_monday, week_sunday,
  hour, hour_12, minute, second, millisecond, microsecond, am_pm, am_pm_lower, zone, zone_minutes, century
};

enum class span_escape : unsigned char {
  weeks, days, week_days, hours_padded, hours, day_hours, minutes, hour_minutes, seconds, minute_seconds,
  milliseconds, second_milliseconds, microseconds, millisecond_microseconds
};

// One escape: its letters (ASCII, compared with either text class) and
// what it writes.
template <class Escape>
struct FORMAT_ESCAPE {
  const char* name;
  unsigned char length;
  Escape escape;
};

// The escapes in the order the commands try them; constants.
inline constexpr std::size_t time_escape_count = 21;
inline constexpr std::size_t span_escape_count = 14;
extern const FORMAT_ESCAPE<time_escape> TimeEscapeTable[time_escape_count];
extern const FORMAT_ESCAPE<span_escape> SpanEscapeTable[span_escape_count];

}  // namespace IMPL

// The command of CTime::Format: answers the escape at the start of a token
// with the value from the split time.
template <class Text>
class CTimeStrEscapeCmd final : public IStrMatchCmd<Text> {
 public:
  // On the time and its record split in the format's zone; both must
  // outlive the command.
  CTimeStrEscapeCmd(const TIME_RECORD& record, const CTime& time) noexcept : record_(&record), time_(&time) {}

  int Match(const Text& token, Text& out) override;
  std::int64_t GetMatchLen() override { return match_length_; }

 private:
  void Write(IMPL::time_escape escape, Text& out) const;

  const TIME_RECORD* record_;
  const CTime* time_;
  std::int64_t match_length_ = 0;
  const IMPL::FORMAT_ESCAPE<IMPL::time_escape>* table_ = IMPL::TimeEscapeTable;
};

// The command of CTimeSpan::Format, on the span's absolute value (the
// most negative span, which has none, counts as the largest one).
template <class Text>
class CTimeSpanStrEscapeCmd final : public IStrMatchCmd<Text> {
 public:
  // On the span's absolute value, kept.
  explicit CTimeSpanStrEscapeCmd(const CTimeSpan& span) noexcept;

  int Match(const Text& token, Text& out) override;
  std::int64_t GetMatchLen() override { return match_length_; }

 private:
  void Write(IMPL::span_escape escape, Text& out) const;

  std::int64_t microseconds_;
  std::int64_t match_length_ = 0;
  const IMPL::FORMAT_ESCAPE<IMPL::span_escape>* table_ = IMPL::SpanEscapeTable;
};

extern template class CTimeStrEscapeCmd<stringEx>;
extern template class CTimeStrEscapeCmd<wstringEx>;
extern template class CTimeSpanStrEscapeCmd<stringEx>;
extern template class CTimeSpanStrEscapeCmd<wstringEx>;

}  // namespace Velk

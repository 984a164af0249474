// CTime's names: weekday and month texts both ways, zone texts both ways,
// and parsers fed any text at all.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdint>
#include <random>
#include <string>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "time/time.h"

namespace {

using namespace Velk;

// Copies by length, not up to a terminator, so a text with a zero byte inside compares whole.
std::string Str(const stringEx& s) { return std::string(s.data(), s.length()); }
// The size is passed on its own, so zero bytes and an empty text reach the parser exactly as the
// test wrote them.
stringEx Ex(const std::string& s) { return stringEx(s.data(), s.size()); }

// The parser's result, or "throws <code>: <message>".
template <class Parse>
std::string Outcome(Parse parse, const std::string& text) {
  // Only timeExp becomes text; an exception of another type leaves here and fails the test that
  // called.
  try {
    return std::to_string(parse(Ex(text)));
  } catch (const timeExp& e) {
    return "throws " + std::to_string(e.code) + ": " + Str(e.message);
  }
}

TEST(CalendarNames, NamesOfNumbers) {
  const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) {
    const stringEx name = CTime::WeekDayToStr(i);
    EXPECT_EQ(Str(name), weekdays[i]);
    EXPECT_TRUE(name.is_view());  // a borrowed literal
  }
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1 and weekdays from 0, hence the i - 1 into the table here and the plain i
  // above.
  for (int i = 1; i <= 12; ++i) {
    const stringEx name = CTime::MonthToStr(i);
    EXPECT_EQ(Str(name), months[i - 1]);
    EXPECT_TRUE(name.is_view());
  }
  // Outcome needs a parser that takes text and gives a number, so the text is turned into the
  // argument and the name into its size. Only the throw matters: if 7 gave a three-letter name,
  // the outcome would be "3" and the comparison would fail.
  const auto weekday = [](const stringEx& text) { return Str(CTime::WeekDayToStr(std::stoi(Str(text)))).size(); };
  const auto month = [](const stringEx& text) { return Str(CTime::MonthToStr(std::stoi(Str(text)))).size(); };
  EXPECT_EQ(Outcome(weekday, "7"), "throws 4: CTime::WeekDayToStr - Unknown Weekday : 7");
  EXPECT_EQ(Outcome(weekday, "-1"), "throws 4: CTime::WeekDayToStr - Unknown Weekday : -1");
  EXPECT_EQ(Outcome(month, "0"), "throws 4: CTime::MonthToStr - Unknown Month : 0");
  EXPECT_EQ(Outcome(month, "13"), "throws 4: CTime::MonthToStr - Unknown Month : 13");
}

TEST(CalendarNames, WeekdaysAndMonthsFromText) {
  const auto weekday = [](const stringEx& text) { return CTime::StrToWeekDay(text); };
  const auto month = [](const stringEx& text) { return CTime::StrToMonth(text); };
  // As text, Sunday is 7 and "0" is refused, although WeekDayToStr takes 0 for Sunday. A name must
  // match whole, in its short or long form and in any case, with blanks around it ignored. The
  // zero-byte row gives its length, 7, because the bare literal would end at "mon", which is a
  // valid name.
  const std::pair<std::string, std::string> weekdays[] = {
      {" Monday ", "1"},
      {"7", "0"},
      {"sun", "0"},
      {"SUNDAY", "0"},
      {"\tsAt\r\n", "6"},
      {"wednesday", "3"},
      {"6", "6"},
      {"+3", "3"},
      {"5th", "5"},  // a number's leading digits
      {"0", "throws 3: CTime::StrToWeekDay - Unknown Weekday : 0"},
      {"8", "throws 3: CTime::StrToWeekDay - Unknown Weekday : 8"},
      {"4294967297", "throws 3: CTime::StrToWeekDay - Unknown Weekday : 4294967297"},  // not 1 in 32 bits
      {"mo", "throws 3: CTime::StrToWeekDay - Unknown Weekday : mo"},
      {"mondays", "throws 3: CTime::StrToWeekDay - Unknown Weekday : mondays"},
      {" Tues ", "throws 3: CTime::StrToWeekDay - Unknown Weekday :  Tues "},  // as passed, untrimmed
      {"", "throws 3: CTime::StrToWeekDay - Unknown Weekday : "},
      {" \t ", "throws 3: CTime::StrToWeekDay - Unknown Weekday :  \t "},
      {std::string("mon\0day", 7), "throws 3: CTime::StrToWeekDay - Unknown Weekday : " + std::string("mon\0day", 7)},
  };
  for (const auto& [text, outcome] : weekdays) EXPECT_EQ(Outcome(weekday, text), outcome) << '"' << text << '"';

  // Month numbers stand for themselves, with no wrap such as 7 to 0. "SEPT" fails because it is
  // neither the short nor the long name.
  const std::pair<std::string, std::string> months[] = {
      {"September", "9"},
      {"sep", "9"},
      {" jan ", "1"},
      {"MAY", "5"},
      {"12", "12"},
      {"1", "1"},
      {"SEPT", "throws 3: CTime::StrToMonth - Unknown Month : SEPT"},
      {"0", "throws 3: CTime::StrToMonth - Unknown Month : 0"},
      {"13", "throws 3: CTime::StrToMonth - Unknown Month : 13"},
      {"-1", "throws 3: CTime::StrToMonth - Unknown Month : -1"},
      {"", "throws 3: CTime::StrToMonth - Unknown Month : "},
  };
  for (const auto& [text, outcome] : months) EXPECT_EQ(Outcome(month, text), outcome) << '"' << text << '"';

  // A megabyte of digits is a number out of range, reported whole.
  const std::string digits(1 << 20, '7');
  // The value must not wrap into the valid range while over a million digits are read, and the
  // message must hold all of them.
  EXPECT_EQ(Outcome(weekday, digits), "throws 3: CTime::StrToWeekDay - Unknown Weekday : " + digits);
  EXPECT_EQ(Outcome(month, digits), "throws 3: CTime::StrToMonth - Unknown Month : " + digits);
}

// Every weekday and month both ways against the C library's names in the
// "C" locale: the short name each number gives, and the number the short
// and the long name give back in any case, as does the number itself.
TEST(CalendarNames, EveryNameOfTheCLibrary) {
  // A locale object of its own keeps the expected names independent of the locale the process runs
  // in.
  const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(c_locale, locale_t(nullptr));
  // Shifts ASCII letters only, by the 32 between the cases ('a' 97 to 'A' 65), so the current
  // locale plays no part.
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return text;
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
  };
  const nl_item short_days[] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  const nl_item long_days[] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  for (int day = 0; day < 7; ++day) {  // Sunday first
    // Copied at once, since a later nl_langinfo_l call may overwrite the text it returned.
    const std::string short_name = nl_langinfo_l(short_days[day], c_locale);
    const std::string long_name = nl_langinfo_l(long_days[day], c_locale);
    EXPECT_EQ(Str(CTime::WeekDayToStr(day)), short_name);
    // Sunday's number goes in as "7" and must come back as 0, because the parser refuses "0".
    for (const std::string& text : {short_name, long_name, upper(long_name), lower(short_name),
                                    std::to_string(day == 0 ? 7 : day)})
      EXPECT_EQ(CTime::StrToWeekDay(Ex(text)), day) << text;
  }
  const nl_item short_months[] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                  ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  const nl_item long_months[] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                 MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  for (int month = 1; month <= 12; ++month) {
    const std::string short_name = nl_langinfo_l(short_months[month - 1], c_locale);
    const std::string long_name = nl_langinfo_l(long_months[month - 1], c_locale);
    EXPECT_EQ(Str(CTime::MonthToStr(month)), short_name);
    for (const std::string& text :
         {short_name, long_name, upper(long_name), lower(short_name), std::to_string(month)})
      EXPECT_EQ(CTime::StrToMonth(Ex(text)), month) << text;
  }
  freelocale(c_locale);
}

TEST(CalendarNames, ZonesFromText) {
  // A zone is in minutes, sign * (hours * 60 + minutes): "-0130" is -(60 + 30) = -90. Three digits
  // split as two and one, so "123" is 12 * 60 + 3 = 723. Reading stops at the first character that
  // does not fit: "1:2:3" gives 62 and "+5 30" gives 300. Text that starts with no known prefix,
  // sign or digit gives -32768, the local mark, as does blank text.
  const std::pair<std::string, int> cases[] = {
      {"", -32768},       {" \t ", -32768},     {"EST", -32768},     {"Local", -32768},   {"Z", -32768},
      {"NOTZ", 0},        {"notz+5", 0},        {"UTC", 0},          {"utc", 0},          {"UT", 0},
      {"GMT", 0},         {"UTC+", 0},          {"UTC-", 0},         {"UTCX", 0},         {"UTC+X", 0},
      {"UTX", 0},         {"UTC+5:30", 330},    {"+0530", 330},      {" utc+05:30 ", 330}, {"GMT-03", -180},
      {"UT+1", 60},       {"CUT-2", -120},      {"TAI+0100", 60},    {"5", 300},          {"-0130", -90},
      {"-1:30", -90},     {"UTC+99:99", 6039},  {"123", 723},        {"1:2:3", 62},       {"+5:", 300},
      {"+5 30", 300},     {"UTC+5-30", 300},    {"UTC-12:45", -765}, {"-", 0},            {"+", 0},
  };
  for (const auto& [text, zone] : cases) EXPECT_EQ(CTime::StrToZone(Ex(text)), zone) << '"' << text << '"';
  // At most two digits count for the hours and two for the minutes, so the rest of a long run can
  // neither overflow nor change the result.
  EXPECT_EQ(CTime::StrToZone(Ex(std::string(1 << 20, '9'))), 99 * 60 + 99);
  EXPECT_EQ(CTime::StrToZone(Ex("UTC+" + std::string(1 << 20, '0'))), 0);
}

TEST(CalendarNames, ZonesToText) {
  // Hours are padded to two digits but not cut to them: 32767 is 546 * 60 + 7, written as 54607.
  const std::pair<int, const char*> cases[] = {
      {-32768, "Local"}, {0, "UTC"},  {330, "UTC+0530"}, {-90, "UTC-0130"}, {1, "UTC+0001"},
      {-1, "UTC-0001"},  {5999, "UTC+9959"}, {32767, "UTC+54607"}, {-32767, "UTC-54607"},
      {0x8000, "Local"},  // the mark's 16-bit pattern
  };
  for (const auto& [zone, text] : cases) EXPECT_EQ(Str(CTime::ZoneToStr(zone)), text) << zone;
  // The round trip holds only while the hours fit two digits, and 5999 is 99:59. One more, 6000,
  // would be written as 10000 and read back as 10:00, or 600.
  for (int zone = -5999; zone <= 5999; ++zone) ASSERT_EQ(CTime::StrToZone(CTime::ZoneToStr(zone)), zone);
}

// Any text: a zone within reach of two-digit hours and minutes or the
// mark; a name or the exception that quotes the text.
TEST(CalendarNames, AnyTextIsHandled) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(13);
  // Holds letters of zone, weekday and month names so that some texts parse, and two bytes above
  // 127, which are negative where char is signed.
  const std::string alphabet = "0123456789+-:UTCGMAINOZsunmondecSUNMay \t\r\n\x80\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    const int zone = CTime::StrToZone(Ex(text));
    // 6039 is 99 * 60 + 99, the largest value that two-digit fields can give.
    EXPECT_TRUE(zone == -32768 || (zone >= -6039 && zone <= 6039)) << '"' << text << '"';
    for (const auto parse : {&CTime::StrToWeekDay, &CTime::StrToMonth}) {
      try {
        const int value = parse(Ex(text));
        // One bound serves both parsers, the widest of weekdays 0 to 6 and months 1 to 12.
        EXPECT_TRUE(value >= 0 && value <= 12) << '"' << text << '"';
      } catch (const timeExp& e) {
        EXPECT_EQ(e.code, 3);
        const std::string message = Str(e.message);
        // Must hold before the next line: with a shorter message the unsigned subtraction would
        // wrap and substr would throw.
        ASSERT_GE(message.size(), text.size());
        EXPECT_EQ(message.substr(message.size() - text.size()), text);
      }
    }
  }
}

}  // namespace

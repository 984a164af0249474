// CTime::Format on random format texts (every escape, "%%", stray and
// trailing '%', letters that begin no escape, long literals) at random
// times and zones, against two oracles: each escape's value from gmtime_r,
// strftime and snprintf, and the escape command walked by the substitution
// engine, narrow and wide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <random>
#include <string>

#include "string/basic_buffer.h"
#include "time/time.h"
#include "time/time_format.h"
#include "time_oracle_util.h"

namespace {

using namespace Velk;
using namespace time_oracle;

// The escapes, and texts after a '%' that are none ("%m" gives "m").
const char* const escapes[] = {"Y", "y", "M", "A", "d", "D", "W", "B", "wm", "ws", "H",
                               "h", "T", "S", "ms", "us", "P", "p", "Z", "z", "C"};
const char* const non_escapes[] = {"m", "w", "wx", "u", "Q", "s", "", "0", "-", "[", "%"};

std::string Printf(const char* format, long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One escape's value in the C library's terms, for years 1 to 9999.
std::string Expected(const std::string& escape, const tm& f, long micro, int zone) {
  const long year = f.tm_year + 1900L;
  const int z = zone < 0 ? -zone : zone;
  const auto week = [&](const char* format) { return Printf("%02ld", std::max(1, std::atoi(Strftime(format, f).c_str()))); };
  if (escape == "Y") return Printf("%ld", year);
  if (escape == "y") return Printf("%02ld", year >= 1970 && year <= 2038 ? year % 100 : year);
  if (escape == "M") return Strftime("%m", f);
  if (escape == "A") return Strftime("%b", f);
  if (escape == "d") return Strftime("%d", f);
  if (escape == "D") return Strftime("%j", f);
  if (escape == "W") return Strftime("%u", f);
  if (escape == "B") return Strftime("%a", f);
  // strftime's weeks before the first Monday (Sunday) are week 0, ours 1.
  if (escape == "wm") return week("%W");
  if (escape == "ws") return week("%U");
  if (escape == "H") return Strftime("%H", f);
  if (escape == "h") return Printf("%ld", std::atol(Strftime("%I", f).c_str()));
  if (escape == "T") return Strftime("%M", f);
  if (escape == "S") return Strftime("%S", f);
  if (escape == "ms") return Printf("%.3ld", micro / 1000);
  if (escape == "us") return Printf("%.6ld", micro);
  if (escape == "P") return Strftime("%p", f);
  if (escape == "p") return Strftime("%P", f);
  if (escape == "Z") return (zone < 0 ? "-" : "+") + Printf("%02ld", z / 60) + Printf("%02ld", z % 60);
  if (escape == "z") return Printf("%ld", zone);
  if (escape == "C") return Printf("%ld", std::atol(Strftime("%C", f).c_str()) + 1);  // years 1 to 9999
  ADD_FAILURE() << escape;
  return {};
}

// The format's text with each escape replaced, read the way the walk reads
// it: "%%" is '%', a '%' at the end goes, an escape is the longest one its
// letters begin (escapes of one first letter never begin each other), and
// a '%' before anything else goes alone.
std::string ExpectedText(const std::string& format, const tm& f, long micro, int zone) {
  std::string text;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      text += format[i++];
      continue;
    }
    if (i + 1 == format.size()) break;
    if (format[i + 1] == '%') {
      text += '%';
      i += 2;
      continue;
    }
    std::string found;
    for (const char* escape : escapes)
      if (format.compare(i + 1, std::char_traits<char>::length(escape), escape) == 0) found = escape;
    if (!found.empty()) text += Expected(found, f, micro, zone);
    i += 1 + found.size();
  }
  return text;
}

std::string RandomFormat(std::mt19937_64& random) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string letters = "abcdemsuwxyzABMQ-:. [](%";
  std::string format;
  const std::size_t pieces = pick(24);
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(5)) {
      case 0:
      case 1: format += std::string("%") + escapes[pick(std::size(escapes))]; break;
      case 2: format += std::string("%") + non_escapes[pick(std::size(non_escapes))]; break;
      case 3: format += letters[pick(letters.size())]; break;
      default: format.append(pick(4) == 0 ? 60 + pick(200) : pick(4), letters[pick(letters.size() - 1)]); break;
    }
  }
  return format;
}

wstringEx Wide(const std::string& text) {
  wstringEx wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

std::string Narrow(const wstringEx& wide) {
  std::string text;
  for (wchar_t c : wide) text += static_cast<char>(c);
  return text;
}

TEST(TimeFormatOracle, RandomFormatsAgainstTheCLibraryAndTheEscapeCommand) {
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 4000; ++round) {
    const std::int64_t t = RandomTime(random);
    const int zone = static_cast<int>(random() % 1681) - 840;  // -14:00 .. +14:00
    tm fields;
    long micro;
    if (!LocalFields(t, zone, fields, micro)) continue;
    const std::string format = RandomFormat(random);
    const std::string expected = ExpectedText(format, fields, micro, zone);

    stringEx target("pre:");
    CTime(t).Format(target, stringEx(format.c_str()), zone);
    ASSERT_EQ(std::string(target.c_str(), target.length()), "pre:" + expected) << t << " " << zone << " " << format;

    wstringEx wide(L"pre:");
    CTime(t).Format(wide, Wide(format), zone);
    ASSERT_EQ(Narrow(wide), "pre:" + expected) << t << " " << zone << " " << format;

    TIME_RECORD record;
    CTime(t).GetTimeRecord(record, zone);
    const CTime time(t);
    CTimeStrEscapeCmd<stringEx> cmd(record, time);
    stringEx walked("pre:");
    stringEx(format.c_str()).substitute_append_to(walked, '%', cmd, true, false);
    ASSERT_EQ(std::string(walked.c_str(), walked.length()), "pre:" + expected) << format;
  }
}

// The fields the C library cannot check: years around 0 and far out, and
// zones beyond whole hours, against the escape command.
TEST(TimeFormatOracle, FarYearsAgainstTheEscapeCommand) {
  std::mt19937_64 random(7);
  const stringEx format("[%Y %y %C %M %A %d %D %W %B %wm %ws %h%p %H:%T:%S.%ms.%us %Z %z]%");
  const wstringEx wide_format(L"[%Y %y %C %M %A %d %D %W %B %wm %ws %h%p %H:%T:%S.%ms.%us %Z %z]%");
  const std::int64_t times[] = {INT64_MIN + 1, INT64_MAX, -62135596800000001, -62135596800000000, 0, -1};
  for (int round = 0; round < 2000; ++round) {
    const std::int64_t t = round < 6 ? times[round] : static_cast<std::int64_t>(random());
    const int zone = static_cast<std::int16_t>(random());
    if (zone == LocalZoneMark) continue;
    TIME_RECORD record;
    CTime(t).GetTimeRecord(record, zone);
    const CTime time(t);
    CTimeStrEscapeCmd<stringEx> cmd(record, time);
    stringEx walked, formatted;
    format.substitute_append_to(walked, '%', cmd, true, false);
    time.Format(formatted, format, zone);
    ASSERT_EQ(std::string(formatted.c_str(), formatted.length()), std::string(walked.c_str(), walked.length()))
        << t << " " << zone;
    CTimeStrEscapeCmd<wstringEx> wide_cmd(record, time);
    wstringEx wide_walked, wide_formatted;
    wide_format.substitute_append_to(wide_walked, L'%', wide_cmd, true, false);
    time.Format(wide_formatted, wide_format, zone);
    ASSERT_EQ(Narrow(wide_formatted), Narrow(wide_walked)) << t << " " << zone;
  }
}

}  // namespace

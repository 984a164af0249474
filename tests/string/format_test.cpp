// Printf-style formatting of stringEx and wstringEx, and the wide formatter.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include "string/basic_buffer.h"
#include "string/narrow_format.h"
#include "string/wide_format.h"

namespace {

using namespace Velk;

template <class T>
std::basic_string<T> Str(const basic_buffer<T>& s) {
  return std::basic_string<T>(s.c_str(), s.length());
}

int Wide(wchar_t* out, std::size_t size, const wchar_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int r = wide_vsnprintf(out, size, fmt, args);
  va_end(args);
  return r;
}

int Narrow(char* out, std::size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int r = IMPL::NarrowFormat(out, size, fmt, args);
  va_end(args);
  return r;
}

// The logger's way in: a va_list and a maximum.
stringEx Record(std::size_t max, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stringEx text;
  text.vformat(max, fmt, args);
  va_end(args);
  return text;
}

stringEx AppendRecord(stringEx text, std::size_t max, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  text.append_vformat(max, fmt, args);
  va_end(args);
  return text;
}

wstringEx WideRecord(std::size_t max, const wchar_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  wstringEx text;
  text.vformat(max, fmt, args);
  va_end(args);
  return text;
}

// --- Narrow ----------------------------------------------------------------------------

TEST(Format, WindowOf256) {
  const std::string a300(300, 'a');
  stringEx s("old content");
  s.format("%s", a300.c_str());
  EXPECT_EQ(Str(s), std::string(256, 'a'));
  EXPECT_TRUE(s.has_terminator());
  stringEx t("xy");
  t.append_format("%s", a300.c_str());
  EXPECT_EQ(Str(t), "xy" + std::string(256, 'a'));
}

TEST(Format, Maximum) {
  stringEx s("old");
  EXPECT_EQ(Str(s.format(5, "%d", 1234567)), "12345");
  EXPECT_EQ(Str(s.format(0, "%d", 1)), "");
  EXPECT_EQ(Str(s.format(5, "%s", "")), "");
  EXPECT_EQ(Str(s.format(7, "%d", 1234567)), "1234567");
  stringEx n("n=");
  EXPECT_EQ(Str(n.append_format(3, "%d", 12345)), "n=123");
  EXPECT_EQ(Str(n.append_format(0, "%d", 12345)), "n=123");
  EXPECT_EQ(Str(n.append_format(10, "%s", "")), "n=123");
  EXPECT_TRUE(n.has_terminator());
  EXPECT_EQ(Str(s.format(64, "%.*Lf", 2, 1234.5678L)), "1234.57");
}

// Maxima of 2^31 and more keep the output; the text's block is the
// output's size, not the maximum's.
TEST(Format, LargeMaximaKeepOutputAndAllocateWhatItNeeds) {
  for (const std::size_t max : {npos, std::size_t{1} << 31, (std::size_t{1} << 32) | 3, std::size_t{1} << 40}) {
    SCOPED_TRACE(max);
    stringEx s;
    s.format(max, "%s", "abcdef");
    EXPECT_EQ(Str(s), "abcdef");
    EXPECT_EQ(s.capacity(), 7u);
    s.append_format(max, "%d", 5);
    EXPECT_EQ(Str(s), "abcdef5");
    EXPECT_EQ(Str(Record(max, "%d-%s", 12, "x")), "12-x");
    wstringEx w;
    w.format(max, L"%s|%d", L"abc", 5);
    EXPECT_EQ(Str(w), L"abc|5");
    EXPECT_EQ(w.capacity(), 6u);
  }
  stringEx small;
  small.format("%d", 5);
  EXPECT_EQ(small.capacity(), 2u);
}

TEST(Format, OutputLongerThanTheStackWindow) {
  const std::string long_text(3000, 'q');
  stringEx s("old");
  s.format(5000, "%s", long_text.c_str());
  EXPECT_EQ(Str(s), long_text);
  EXPECT_EQ(s.capacity(), 3001u);
  s.format(2000, "<%s>", long_text.c_str());
  EXPECT_EQ(Str(s), std::string("<").append(long_text, 0, 1999));
  EXPECT_EQ(Str(AppendRecord(stringEx("ab"), 5000, "%s-%d", long_text.c_str(), 7)), "ab" + long_text + "-7");
  EXPECT_EQ(Str(AppendRecord(stringEx("ab"), 1500, "%s", long_text.c_str())), "ab" + long_text.substr(0, 1500));
  EXPECT_EQ(Str(Record(4096, "%s", long_text.c_str())), long_text);
  EXPECT_EQ(Str(Record(1023, "%s", long_text.c_str())), long_text.substr(0, 1023));
  EXPECT_EQ(Str(Record(1024, "%s", long_text.c_str())), long_text.substr(0, 1024));

}

TEST(Format, OutputErrorEmptiesOrLeavesUnchanged) {
  // The C locale cannot write U+00E9 as a narrow character.
  stringEx s("old");
  s.append_format("%ls", L"\u00E9");
  EXPECT_EQ(Str(s), "old");
  s.format("%ls", L"\u00E9");
  EXPECT_EQ(Str(s), "");
}

TEST(Format, NarrowRawBuffer) {
  char buf[5];
  EXPECT_EQ(stringEx::text_snprintf(buf, 4, "%d", 123456), 4);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(stringEx::text_snprintf(buf, 4, "%d", 12), 2);
  EXPECT_STREQ(buf, "12");
  EXPECT_EQ(stringEx::text_snprintf(buf, 4, "%s", ""), 0);
}

// Several conversions in one format, those written by the library and
// those handed to the C library side by side.
TEST(Format, NarrowMixedConversions) {
  char ours[128], theirs[128];
  const auto check = [&](int a, int b) {
    EXPECT_EQ(a, b);
    EXPECT_STREQ(ours, theirs);
  };
  check(Narrow(ours, sizeof ours, "request %d served in %s", 42, "12.5 ms"),
        std::snprintf(theirs, sizeof theirs, "request %d served in %s", 42, "12.5 ms"));
  check(Narrow(ours, sizeof ours, "%5.1f|%-6lu|%#x|%%|%c", 3.14159, 7ul, 255u, 'z'),
        std::snprintf(theirs, sizeof theirs, "%5.1f|%-6lu|%#x|%%|%c", 3.14159, 7ul, 255u, 'z'));
  check(Narrow(ours, sizeof ours, "%s=%p %lld", "ptr", static_cast<void*>(ours), -5ll),
        std::snprintf(theirs, sizeof theirs, "%s=%p %lld", "ptr", static_cast<void*>(ours), -5ll));
  const char* volatile null_text = nullptr;  // hidden from the compiler's format checks
  check(Narrow(ours, sizeof ours, "[%s] [%.3s] [%10s]", null_text, null_text, null_text),
        std::snprintf(theirs, sizeof theirs, "[%s] [%.3s] [%10s]", null_text, null_text, null_text));
  check(Narrow(ours, sizeof ours, "%2$s %1$s", "a", "b"), std::snprintf(theirs, sizeof theirs, "%2$s %1$s", "a", "b"));
  check(Narrow(ours, sizeof ours, "%'d %-5s %hhd %zu", 1234567, "ab", static_cast<signed char>(-3), std::size_t{9}),
        std::snprintf(theirs, sizeof theirs, "%'d %-5s %hhd %zu", 1234567, "ab", static_cast<signed char>(-3), std::size_t{9}));
  const char* volatile wide_field = "%9000d|";  // cut on purpose
  check(Narrow(ours, sizeof ours, wide_field, 1), std::snprintf(theirs, sizeof theirs, wide_field, 1));
  check(Narrow(ours, sizeof ours, "%*d|%-*d|%.*d", -4, 1, 3, 2, -1, 3),
        std::snprintf(theirs, sizeof theirs, "%*d|%-*d|%.*d", -4, 1, 3, 2, -1, 3));
  EXPECT_EQ(Narrow(nullptr, 0, "%s-%d", "abc", 12345), 9);
  EXPECT_EQ(Narrow(ours, 1, "%s", "abc"), 3);
  EXPECT_STREQ(ours, "");
}

// Random flags, width and precision after a '%' (the values of '*' in
// `stars`); `small_precisions` adds precisions below 7, the usual ones of
// floating conversions.
void AddRandomField(std::string& fmt, std::vector<int>& stars, std::mt19937_64& random, bool zero_flag,
                    bool small_precisions) {
  for (const char flag : std::string(" +-#0"))
    if (random() % 4 == 0 && (flag != '0' || zero_flag)) fmt += flag;
  switch (random() % 3) {
    case 0: break;
    case 1: fmt += std::to_string(random() % 31); break;
    case 2:
      fmt += '*';
      stars.push_back(static_cast<int>(random() % 61) - 30);
      break;
  }
  auto precision = random() % (small_precisions ? 5 : 4);
  if (!small_precisions && precision >= 2) ++precision;
  switch (precision) {
    case 0: break;
    case 1: fmt += '.' + std::to_string(random() % 25); break;
    case 2: fmt += '.' + std::to_string(random() % 7); break;
    case 3: fmt += '.'; break;
    case 4:
      fmt += ".*";
      stars.push_back(static_cast<int>(random() % 29) - 4);
      break;
  }
}

// c s d i u o x X p with flags, width and precision (given or by '*') and
// every integer length modifier, in windows of every size, against the C
// library's snprintf.
TEST(Format, NarrowMatchesSnprintf) {
  std::mt19937_64 random(64);
  const std::string conversions = "cdiuoxXsp";
  const char* const modifiers[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
  const char* const texts[] = {"", "a", "12.5 ms", "util.sysfile", "a somewhat longer text of forty-one chars"};
  for (int round = 0; round < 20000; ++round) {
    const char conversion = conversions[random() % conversions.size()];
    std::string fmt = random() % 2 ? "<%" : "%";
    std::vector<int> stars;
    AddRandomField(fmt, stars, random, conversion != 'c' && conversion != 's', false);
    const bool integer = conversion != 'c' && conversion != 's' && conversion != 'p';
    const std::string modifier = integer ? modifiers[random() % std::size(modifiers)] : "";
    fmt += modifier;
    fmt += conversion;
    if (random() % 2) fmt += "> %%";
    SCOPED_TRACE(testing::Message() << fmt);

    const std::size_t size = random() % 4 == 0 ? random() % 12 : 256;
    char ours[256], theirs[256];
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    const auto compare = [&](auto value) {
      int a = 0, b = 0;
      switch (stars.size()) {
        case 0:
          a = Narrow(ours, size, fmt.c_str(), value);
          b = std::snprintf(theirs, size, fmt.c_str(), value);
          break;
        case 1:
          a = Narrow(ours, size, fmt.c_str(), stars[0], value);
          b = std::snprintf(theirs, size, fmt.c_str(), stars[0], value);
          break;
        default:
          a = Narrow(ours, size, fmt.c_str(), stars[0], stars[1], value);
          b = std::snprintf(theirs, size, fmt.c_str(), stars[0], stars[1], value);
          break;
      }
      ASSERT_EQ(a, b);
      ASSERT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs));
    };
    const std::uint64_t bits = random() >> (random() % 64);
    if (conversion == 'c') {
      compare(static_cast<int>(bits));
    } else if (conversion == 'p') {
      compare(reinterpret_cast<void*>(random() % 4 == 0 ? 0 : bits));
    } else if (conversion == 's') {
      compare(texts[random() % std::size(texts)]);
    } else if (modifier == "l" || modifier == "ll" || modifier == "j" || modifier == "z" || modifier == "t") {
      compare(static_cast<long long>(bits));
    } else {
      compare(static_cast<int>(bits));
    }
  }
}

// --- Floating point ---------------------------------------------------------------------

// Doubles of every kind: any bit pattern (subnormals, huge values, inf and
// nan of either sign among them), values that look decimal, and binary
// fractions such as 0.125 and 2.5 that sit on rounding ties.
double RandomDouble(std::mt19937_64& random) {
  static const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, DBL_MIN, DBL_TRUE_MIN, DBL_MAX,
                                    0.5, 2.5, 9.5, 99.5, 0.05, 0.125, 1e21, 1e-21, 18446744073709551616.0, 1e19};
  const double sign = random() % 2 ? -1.0 : 1.0;
  switch (random() % 6) {
    case 0: return std::bit_cast<double>(static_cast<std::uint64_t>(random()));
    case 1: return sign * specials[random() % std::size(specials)];
    case 2: return sign * static_cast<double>(random() % 1000000000) / std::pow(10.0, static_cast<int>(random() % 12));
    case 3: return sign * std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 14));
    case 4: return sign * std::ldexp(1.0 + static_cast<double>(random() % (1u << 30)) / (1u << 30), static_cast<int>(random() % 161) - 80);
    default: return sign * std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 80));
  }
}

// The same kinds as long double, and values with all 64 mantissa bits over
// the whole exponent range.
long double RandomLongDouble(std::mt19937_64& random) {
  const long double sign = random() % 2 ? -1.0L : 1.0L;
  switch (random() % 4) {
    case 0:
    case 1: return RandomDouble(random);
    case 2: return sign * std::ldexp(static_cast<long double>(random() | 1ull << 63), static_cast<int>(random() % 32830) - 16509);
    default: return sign * std::ldexp(static_cast<long double>(random() | 1ull << 63), static_cast<int>(random() % 301) - 200);
  }
}

// A random floating conversion: "fFeEgG" with flags, width and precision
// (given or by '*') and the modifiers none, l and L; sometimes after a
// conversion written by the library or by the C library, sometimes before
// one of either.
struct random_float_format {
  std::string fmt;
  std::vector<int> stars;
  bool long_double = false;
  // "%ls", a wide string, is the C library's: the rest of the format goes
  // to it from there.
  int lead = 0;  // 0 none, 1 "%s ", 2 "%ls "
  int tail = 0;  // 0 none, 1 "%d%%", 2 " %ls"

  // `wide`: no lead and no "%ls", whose wide forms differ from swprintf's.
  random_float_format(std::mt19937_64& random, bool wide) {
    lead = static_cast<int>(!wide && random() % 4 == 0 ? 1 + random() % 2 : 0);
    fmt = lead == 1 ? "%s <%" : lead == 2 ? "%ls <%" : "<%";
    AddRandomField(fmt, stars, random, true, true);
    switch (random() % 3) {
      case 0: break;
      case 1: fmt += 'l'; break;
      case 2:
        fmt += 'L';
        long_double = true;
        break;
    }
    fmt += "fFeEgG"[random() % 6];
    fmt += '>';
    tail = static_cast<int>(random() % 4 == 0 ? 1 + (wide ? 0 : random() % 2) : 0);
    fmt += tail == 1 ? "%d%%" : tail == 2 ? " %ls" : "";
  }

  // Calls f with the arguments of the format: the lead's, the stars, the
  // value, the tail's.
  template <class F, class V>
  auto Apply(F&& f, V value) const {
    const auto with_tail = [&](auto... args) {
      return tail == 1 ? f(args..., 77) : tail == 2 ? f(args..., L"tail") : f(args...);
    };
    const auto with_lead = [&](auto... args) {
      return lead == 1 ? with_tail("lead", args...) : lead == 2 ? with_tail(L"lead", args...) : with_tail(args...);
    };
    switch (stars.size()) {
      case 0: return with_lead(value);
      case 1: return with_lead(stars[0], value);
      default: return with_lead(stars[0], stars[1], value);
    }
  }
};

// f F e E g G of double and long double in windows of 0..11 and 256 bytes,
// against the C library's snprintf.
TEST(Format, NarrowFloatMatchesSnprintf) {
  std::mt19937_64 random(1111);
  for (int round = 0; round < 30000; ++round) {
    const random_float_format format(random, false);
    SCOPED_TRACE(testing::Message() << format.fmt);
    const std::size_t size = random() % 3 == 0 ? random() % 12 : 256;
    char ours[256], theirs[256];
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    const auto compare = [&](auto value) {
      SCOPED_TRACE(testing::Message() << std::hexfloat << value);
      const int a = format.Apply([&](auto... args) { return Narrow(ours, size, format.fmt.c_str(), args...); }, value);
      const int b = format.Apply([&](auto... args) { return std::snprintf(theirs, size, format.fmt.c_str(), args...); }, value);
      ASSERT_EQ(a, b);
      ASSERT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs));
    };
    if (format.long_double)
      compare(RandomLongDouble(random));
    else
      compare(RandomDouble(random));
    if (HasFatalFailure()) return;
  }
}

TEST(Format, FloatTiesAndSpecialValues) {
  struct float_case {
    const char* fmt;
    double value;
    const char* text;
  };
  const float_case cases[] = {
      {"%.2f", 0.125, "0.12"},     {"%.2f", 0.375, "0.38"},      {"%.0f", 2.5, "2"},
      {"%.0f", 3.5, "4"},          {"%.0f", -0.5, "-0"},         {"%f", -0.0, "-0.000000"},
      {"%08.3f", -1.5, "-001.500"}, {"%-8.1f|", 1.25, "1.2     |"}, {"%+.1f", 0.25, "+0.2"},
      {"% f", 1.0, " 1.000000"},   {"%#.0f", 7.0, "7."},         {"%#.0e", 7.0, "7.e+00"},
      {"%08f", -INFINITY, "    -inf"}, {"%F", NAN, "NAN"},       {"%-6e|", -NAN, "-nan  |"},
      {"%+E", INFINITY, "+INF"},   {"%.3g", 0.0001234, "0.000123"}, {"%G", 1e-10, "1E-10"},
      {"%.0g", 25.0, "2e+01"},     {"%g", 100000.0, "100000"},   {"%g", 1000000.0, "1e+06"},
      {"%.3f", 1e19, "10000000000000000000.000"}, {"%.1f", 5e-324, "0.0"}, {"%.25f", 0.1, "0.1000000000000000055511151"},
  };
  char text[512];
  for (const float_case& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(Narrow(text, sizeof text, c.fmt, c.value), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
    stringEx s("old");
    EXPECT_EQ(Str(s.format(c.fmt, c.value)), c.text);
  }
  char theirs[512];
  for (const char* fmt : {"%f", "%.3f", "%e", "%g", "%.40f", "%.17g"}) {
    for (const double value : {DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 1e300, 123456789.987654321}) {
      SCOPED_TRACE(testing::Message() << fmt << " " << value);
      EXPECT_EQ(Narrow(text, sizeof text, fmt, value), std::snprintf(theirs, sizeof theirs, fmt, value));
      EXPECT_STREQ(text, theirs);
    }
  }
  stringEx s;
  EXPECT_EQ(Str(s.format(64, "%.*Lf", 3, 123.4565L)), "123.457");
  EXPECT_EQ(Str(s.format(64, "%.*Lf", 2, 0.125L)), "0.12");
  EXPECT_EQ(Str(s.format(64, "%Lf|%Le", -0.0L, 1e4000L)), "-0.000000|1.000000e+4000");
}

// A conversion left to the C library after some written here: the rest of
// the format is its, but "%n" still counts from the format's start.
TEST(Format, HandOverKeepsTheWholeCount) {
  char ours[64], theirs[64];
  int n_ours = -1, n_theirs = -1;
  EXPECT_EQ(Narrow(ours, sizeof ours, "%s=%.2f %ls|%d%n.", "key", 2.5, L"w", 7, &n_ours),
            std::snprintf(theirs, sizeof theirs, "%s=%.2f %ls|%d%n.", "key", 2.5, L"w", 7, &n_theirs));
  EXPECT_STREQ(ours, theirs);
  EXPECT_EQ(n_ours, n_theirs);
  EXPECT_EQ(n_ours, 12);
  for (const std::size_t size : {0, 1, 5, 9, 12, 20}) {
    SCOPED_TRACE(size);
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    EXPECT_EQ(Narrow(ours, size, "%d %s %ls %g", 12345, "abc", L"wide", 0.5),
              std::snprintf(theirs, size, "%d %s %ls %g", 12345, "abc", L"wide", 0.5));
    EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs));
  }
}

// Restores the numeric locale and the rounding mode a test changes.
struct float_settings_guard {
  std::string locale = std::setlocale(LC_NUMERIC, nullptr);
  int rounding = std::fegetround();
  ~float_settings_guard() {
    std::setlocale(LC_NUMERIC, locale.c_str());
    std::fesetround(rounding);
  }
};

// Formats whose bytes depend on the decimal point or the rounding mode,
// with values that round differently in each mode.
const char* const settings_formats[] = {"%f", "%.2f", "%.0f", "%+08.3f|%d", "%e", "%.1e", "%g", "%.3G", "%#.0f", "%.2Lf"};
const double settings_values[] = {0.125, -0.125, 2.5, -2.5, 1.0 / 3, -2.0 / 3, 99.995, 1e-7, 123456.5, 0.0};

void ExpectFloatsMatchTheCLibrary() {
  char ours[128], theirs[128];
  wchar_t wide_ours[128], wide_theirs[128];
  for (const char* fmt : settings_formats) {
    const bool long_double = std::strchr(fmt, 'L') != nullptr;
    const std::wstring wide_fmt(fmt, fmt + std::strlen(fmt));
    for (const double value : settings_values) {
      SCOPED_TRACE(testing::Message() << fmt << " " << value);
      if (long_double) {
        const long double v = value;
        EXPECT_EQ(Narrow(ours, sizeof ours, fmt, v, 5), std::snprintf(theirs, sizeof theirs, fmt, v, 5));
        EXPECT_EQ(Wide(wide_ours, 128, wide_fmt.c_str(), v, 5), std::swprintf(wide_theirs, 128, wide_fmt.c_str(), v, 5));
      } else {
        EXPECT_EQ(Narrow(ours, sizeof ours, fmt, value, 5), std::snprintf(theirs, sizeof theirs, fmt, value, 5));
        EXPECT_EQ(Wide(wide_ours, 128, wide_fmt.c_str(), value, 5), std::swprintf(wide_theirs, 128, wide_fmt.c_str(), value, 5));
      }
      EXPECT_STREQ(ours, theirs);
      EXPECT_STREQ(wide_ours, wide_theirs);
    }
  }
}

TEST(Format, FloatsFollowTheLocalesDecimalPoint) {
  const float_settings_guard guard;
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE.ISO-8859-1", "de_DE", "fr_FR.UTF-8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      comma_locale = name;
      break;
    }
  if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma is installed";
  SCOPED_TRACE(comma_locale);
  ExpectFloatsMatchTheCLibrary();
  char text[32];
  EXPECT_EQ(Narrow(text, sizeof text, "%.2f", 0.5), 4);
  EXPECT_STREQ(text, "0,50");
}

TEST(Format, FloatsFollowTheRoundingMode) {
  const float_settings_guard guard;
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    ExpectFloatsMatchTheCLibrary();
  }
  std::fesetround(FE_UPWARD);
  char text[32];
  EXPECT_EQ(Narrow(text, sizeof text, "%.2f", 0.125), 4);
  EXPECT_STREQ(text, "0.13");
}

// --- Both forms --------------------------------------------------------------------------

template <class T>
std::basic_string<T> Lit(const char* ascii) {
  return std::basic_string<T>(ascii, ascii + std::strlen(ascii));
}

template <class T>
class FormatForms : public testing::Test {};
using TextInstances = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(FormatForms, TextInstances);

TYPED_TEST(FormatForms, SharedTextGetsItsOwnBlock) {
  using T = TypeParam;
  basic_buffer<T> s(Lit<T>("shared").c_str());
  const basic_buffer<T> other = s;
  s.format(Lit<T>("%d").c_str(), 42);
  EXPECT_EQ(Str(s), Lit<T>("42"));
  EXPECT_EQ(Str(other), Lit<T>("shared"));
  EXPECT_EQ(other.use_count(), 1);

  basic_buffer<T> t(Lit<T>("shared").c_str());
  const basic_buffer<T> holder = t;
  t.append_format(Lit<T>("+%d").c_str(), 1);
  EXPECT_EQ(Str(t), Lit<T>("shared+1"));
  EXPECT_EQ(Str(holder), Lit<T>("shared"));

  static const T literal[] = {T('v'), T('i'), T('e'), T('w'), T(0)};
  basic_buffer<T> view = basic_buffer<T>::view(literal);
  view.append_format(Lit<T>("%d").c_str(), 7);
  EXPECT_EQ(Str(view), Lit<T>("view7"));
  EXPECT_EQ(std::basic_string<T>(literal), Lit<T>("view"));
}

// Arguments may point into the text itself, past the stack window.
TYPED_TEST(FormatForms, ArgumentsMayPointIntoTheTextItself) {
  using T = TypeParam;
  const std::basic_string<T> long_text(3000, T('q'));
  basic_buffer<T> self(long_text.c_str());
  self.append_format(10000, Lit<T>("%s").c_str(), self.c_str());
  EXPECT_EQ(Str(self), long_text + long_text);
  self.format(10000, Lit<T>("[%s]").c_str(), self.c_str());
  EXPECT_EQ(Str(self), Lit<T>("[") + long_text + long_text + Lit<T>("]"));
  EXPECT_TRUE(self.has_terminator());
}

// --- Wide --------------------------------------------------------------------------------

TEST(WideFormat, Table) {
  wstringEx w;
  EXPECT_EQ(Str(w.format(L"%5.2f|%-4d|%c|%s", 3.14159, 7, L'x', L"abc")), L" 3.14|7   |x|abc");
  EXPECT_EQ(Str(w.format(L"%s", static_cast<const wchar_t*>(nullptr))), L"(null)");
  EXPECT_EQ(Str(w.format(L"%p", reinterpret_cast<void*>(0x1234))), L"00001234");
  EXPECT_EQ(Str(w.format(L"%p", reinterpret_cast<void*>(0x123456789A))), L"123456789A");
  EXPECT_EQ(Str(w.format(L"%*d", 5, 42)), L"   42");
  EXPECT_EQ(Str(w.format(L"%*d|", -5, 42)), L"42   |");
  EXPECT_EQ(Str(w.format(L"%.*f", 2, 1.0)), L"1.00");
  EXPECT_EQ(Str(w.format(L"%.*f", -2, 1.0)), L"1.000000");  // a negative precision is none
  EXPECT_EQ(Str(w.format(L"%%")), L"%");
  EXPECT_EQ(Str(w.format(L"%ld", -5L)), L"-5");
  EXPECT_EQ(Str(w.format(L"%s%s", L"", L"\u4E2D")), L"\u4E2D");
  EXPECT_EQ(Str(w.format(L"%c", 0x1F600)), L"\U0001F600");
  EXPECT_EQ(Str(w.format(L"")), L"");
  EXPECT_EQ(Str(w.format(3, L"%d", 12345)), L"123");
  EXPECT_EQ(Str(w.format(5, L"%d", 12345)), L"12345");
  EXPECT_EQ(Str(w.format(0, L"%d", 12345)), L"");
  wstringEx n(L"n=");
  EXPECT_EQ(Str(n.append_format(3, L"%d", 12345)), L"n=123");
  EXPECT_EQ(Str(n.append_format(0, L"%d", 1)), L"n=123");
  EXPECT_EQ(Str(n.append_format(L"%s", std::wstring(300, L'w').c_str())), L"n=123" + std::wstring(256, L'w'));
}

// Specifications that printf itself would not write: a '*' takes its int
// and copies its digits, whatever stands beside it, so that "%**f" with 5
// and 7 is "%57f", a flag after a '*' joins the digits ("%*0f" with 3 is
// "%30f") and so does a width after it; the narrow text the C library gets
// decides, never a field read on the side.
TEST(WideFormat, StarsBesideOtherFieldPartsBuildTheNarrowText) {
  char narrow[512];
  const auto expect = [&](const std::wstring& got, const char* spec, auto value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(narrow, sizeof narrow, spec, value);
#pragma GCC diagnostic pop
    ASSERT_GT(n, 0);
    EXPECT_EQ(got, std::wstring(narrow, narrow + n)) << spec;
  };
  wstringEx w;
  expect(Str(w.format(L"%**f", 5, 7, 1.5)), "%57f", 1.5);
  expect(Str(w.format(L"%**f", -5, 7, 1.5)), "%-57f", 1.5);
  expect(Str(w.format(L"%**e", 2, 0, 1.5)), "%20e", 1.5);
  expect(Str(w.format(L"%*5f", 3, 1.5)), "%35f", 1.5);
  expect(Str(w.format(L"%*0f", 3, 1.5)), "%30f", 1.5);
  expect(Str(w.format(L"%*0.2f", 1, 1.5)), "%10.2f", 1.5);
  expect(Str(w.format(L"%**.*f", 1, 2, 3, 1.5)), "%12.3f", 1.5);
  expect(Str(w.format(L"%**d", 5, 7, 42)), "%57d", 42);
  expect(Str(w.format(L"%*0d", 3, 42)), "%30d", 42);
  // The same through the raw buffer, counted.
  wchar_t out[128];
  EXPECT_EQ(Wide(out, 128, L"%**f|", 1, 2, 2.5), 13);
  EXPECT_EQ(std::wstring(out), L"    2.500000|");
}

TEST(WideFormat, ArgumentsAreReadWithTheirModifiersType) {
  wstringEx w;
  EXPECT_EQ(Str(w.format(L"%d|%d|%s", -1, 2, L"x")), L"-1|2|x");
  EXPECT_EQ(Str(w.format(L"%x|%u", -1, 3u)), L"ffffffff|3");
  EXPECT_EQ(Str(w.format(L"%lx", -1L)), L"ffffffffffffffff");
  EXPECT_EQ(Str(w.format(L"%ld|%lu", LONG_MIN, ULONG_MAX)), L"-9223372036854775808|18446744073709551615");
  EXPECT_EQ(Str(w.format(L"%hd|%hhu", 70000, 257)), L"4464|1");
  EXPECT_EQ(Str(w.format(L"%lld|%zu|%jd", LLONG_MAX, SIZE_MAX, INTMAX_MIN)),
            L"9223372036854775807|18446744073709551615|-9223372036854775808");
  EXPECT_EQ(Str(w.format(L"%Lf|%e|%.3G", 1.5L, 12345.678, 0.000012345)), L"1.500000|1.234568e+04|1.23E-05");
  EXPECT_EQ(Str(w.format(L"%#o|%#X|%+d|% d|%05d", 8, 255, 3, 4, -42)), L"010|0XFF|+3| 4|-0042");
}

// A number's field is as long in wide text as in narrow text, however wide
// or precise: the same characters, widened, in every form.
TEST(WideFormat, LongFieldsAreTheNarrowText) {
  struct Case {
    const char* narrow;
    const wchar_t* wide;
    double value;
  };
  const Case floats[] = {
      {"%.300f", L"%.300f", 1.0},        {"%.100f", L"%.100f", 1e308},     {"%f", L"%f", 1e300},
      {"%-400.2f|", L"%-400.2f|", -2.5}, {"%+.300e", L"%+.300e", 1.0 / 3}, {"%0600.1f", L"%0600.1f", -7.25},
      {"%.2000f", L"%.2000f", 1e-300},   {"% 300g", L"% 300g", 5e-5},       {"%#.260G", L"%#.260G", 1e200},
  };
  const Case integers[] = {
      {"%500d", L"%500d", 1}, {"%-500i|", L"%-500i|", -42}, {"%0600x", L"%0600x", 0xbeef},
      {"%#.400o", L"%#.400o", 8}, {"%+.1500d", L"%+.1500d", 7}, {"%*u", L"%*u", 0},
  };
  const auto same = [](const stringEx& narrow, const wstringEx& wide, const char* fmt) {
    EXPECT_EQ(Str(wide), std::wstring(narrow.c_str(), narrow.c_str() + narrow.length())) << fmt;
  };
  for (const Case& c : floats) {
    SCOPED_TRACE(c.narrow);
    const stringEx narrow = stringEx().format(stringEx::npos, c.narrow, c.value);
    ASSERT_GT(narrow.length(), 256u);
    same(narrow, wstringEx().format(wstringEx::npos, c.wide, c.value), c.narrow);
    same(stringEx().format(300, c.narrow, c.value), wstringEx().format(300, c.wide, c.value), c.narrow);
    same(stringEx().format(c.narrow, c.value), wstringEx().format(c.wide, c.value), c.narrow);
    same(stringEx("ab").append_format(5000, c.narrow, c.value), wstringEx(L"ab").append_format(5000, c.wide, c.value), c.narrow);
  }
  for (const Case& c : integers) {
    SCOPED_TRACE(c.narrow);
    const int value = static_cast<int>(c.value);
    const bool star = std::strchr(c.narrow, '*') != nullptr;
    const stringEx narrow = star ? stringEx().format(stringEx::npos, c.narrow, 900, value)
                                 : stringEx().format(stringEx::npos, c.narrow, value);
    ASSERT_GT(narrow.length(), 256u);
    same(narrow, star ? wstringEx().format(wstringEx::npos, c.wide, 900, value) : wstringEx().format(wstringEx::npos, c.wide, value), c.narrow);
    if (!star) {
      same(stringEx().format(300, c.narrow, value), wstringEx().format(300, c.wide, value), c.narrow);
      same(stringEx("ab").append_format(c.narrow, value), wstringEx(L"ab").append_format(c.wide, value), c.narrow);
    }
  }

  // The raw formatter: the whole field when the window holds it, else cut.
  wchar_t out[1024];
  EXPECT_EQ(Wide(out, 1024, L"ab%500dcd", 1), 504);
  EXPECT_EQ(std::wstring(out), L"ab" + std::wstring(499, L' ') + L"1cd");
  std::wmemset(out, L'Z', 1024);
  EXPECT_EQ(Wide(out, 400, L"%.500f", 1.0), -1);
  EXPECT_EQ(std::wstring(out, 400), L"1." + std::wstring(398, L'0'));
  EXPECT_EQ(out[400], L'Z');
  wchar_t buf[16];
  EXPECT_EQ(wstringEx::text_snprintf(buf, 10, L"ab%500d", 1), 10);
  EXPECT_EQ(std::wstring(buf), L"ab" + std::wstring(8, L' '));
}

// Repeated flags and a precision's leading zeros say nothing: the narrow
// text handed on stays short, and the field is written as the narrow one.
TEST(WideFormat, LongSpecificationsAreWritten) {
  const std::wstring zeros(70, L'0');
  const std::string narrow_zeros(70, '0');
  wstringEx w;
  stringEx n;
  EXPECT_EQ(Str(w.format((L"%" + zeros + L"5d").c_str(), 1)), L"00001");
  EXPECT_EQ(Str(n.format(("%" + narrow_zeros + "5d").c_str(), 1)), "00001");
  EXPECT_EQ(Str(w.format((L"%" + std::wstring(70, L'-') + L"3d|").c_str(), 1)), L"1  |");
  EXPECT_EQ(Str(w.format((L"%." + zeros + L"3f").c_str(), 1.0)), L"1.000");
  EXPECT_EQ(Str(n.format(("%." + narrow_zeros + "3f").c_str(), 1.0)), "1.000");
  EXPECT_EQ(Str(w.format((L"%." + zeros + L"f").c_str(), 1.5)), L"2");
}

// A conversion the formatter cannot write stops the raw output, and fails a
// string's whole format as an output error of the narrow form does: an
// assigned text becomes empty, an appended one stays as it was. Nothing is
// written past the caller's window or the formatter's own buffers.
TEST(WideFormat, UnwritableConversionsFail) {
  wchar_t out[1024];
  EXPECT_EQ(Wide(out, 1024, L"abc%", 1), -1);
  EXPECT_EQ(Wide(out, 1024, L"%n", nullptr), -1);
  EXPECT_EQ(Wide(out, 1024, L"%q", 1), -1);
  // ':' follows '9' and is no digit: neither a width nor a precision.
  EXPECT_EQ(Wide(out, 1024, L"ab%1:d", 1), -1);
  EXPECT_EQ(std::wstring(out, 2), L"ab");
  EXPECT_EQ(Wide(out, 1024, L"ab%.1:f", 1.0), -1);
  EXPECT_EQ(std::wstring(out, 2), L"ab");

  wstringEx w(L"old");
  EXPECT_EQ(Str(w.format(1000, L"x%qy", 1)), L"");
  w = L"old";
  EXPECT_EQ(Str(w.format(L"x%qy", 1)), L"");
  EXPECT_EQ(Str(w.append_format(L"ab%qcd", 1)), L"");
  w = L"keep";
  EXPECT_EQ(Str(w.append_format(2000, L"%s%q", std::wstring(600, L'z').c_str(), 1)), L"keep");
  EXPECT_EQ(Str(w.append_format(L"%s%q", std::wstring(600, L'z').c_str(), 1)), L"keep");
  EXPECT_TRUE(w.has_terminator());

  wchar_t buf[16];
  std::wmemset(buf, L'Z', 16);
  EXPECT_EQ(wstringEx::text_snprintf(buf, 10, L"ab%q", 1), -1);
  EXPECT_STREQ(buf, L"ab");
}

TEST(WideFormat, WindowEdges) {
  wchar_t out[8];
  std::wmemset(out, L'Z', 8);
  EXPECT_EQ(Wide(out, 6, L"%d", 12345), 5);
  EXPECT_STREQ(out, L"12345");
  std::wmemset(out, L'Z', 8);
  EXPECT_EQ(Wide(out, 5, L"%d", 12345), -1);  // no room for the 0 element
  EXPECT_EQ(std::wstring(out, 6), L"12345Z");
  EXPECT_EQ(Wide(out, 0, L"", 0), -1);
  EXPECT_EQ(Wide(out, 1, L"", 0), 0);
}

TEST(WideFormat, RawBufferIsAlwaysTerminated) {
  wchar_t buf[5];
  std::wmemset(buf, L'Z', 5);
  EXPECT_EQ(wstringEx::text_snprintf(buf, 4, L"%d", 123456), 4);
  EXPECT_STREQ(buf, L"1234");
  EXPECT_EQ(wstringEx::text_snprintf(buf, 4, L"%s", L"abcd"), 4);
  EXPECT_STREQ(buf, L"abcd");
  EXPECT_EQ(wstringEx::text_snprintf(buf, 4, L"%d", 12), 2);
  EXPECT_STREQ(buf, L"12");
}

TEST(WideFormat, LongerThanTheStackWindow) {
  const std::wstring long_text(1000, L'q');
  EXPECT_EQ(Str(WideRecord(5000, L"%s|%d", long_text.c_str(), 3)), long_text + L"|3");
  EXPECT_EQ(Str(WideRecord(700, L"%s|%d", long_text.c_str(), 3)), long_text.substr(0, 700));
  EXPECT_EQ(Str(WideRecord(1001, L"%s|%d", long_text.c_str(), 3)), long_text + L"|");
  wstringEx w(L"ab");
  w.append_format(5000, L"%d%s", 1, long_text.c_str());
  EXPECT_EQ(Str(w), L"ab1" + long_text);
  EXPECT_TRUE(w.has_terminator());
}

// d i u o x X c f with flags, width and precision (given or by '*') against
// the C library's swprintf.
TEST(WideFormat, MatchesSwprintf) {
  std::mt19937_64 random(99);
  const std::wstring conversions = L"diuoxXcf";
  for (int round = 0; round < 20000; ++round) {
    const wchar_t conversion = conversions[random() % conversions.size()];
    std::wstring fmt = L"<%";
    std::vector<int> stars;
    if (conversion != L'c') {
      const std::wstring flags = conversion == L'd' || conversion == L'i' ? L" +-0"
                                 : conversion == L'f'                     ? L" +-0#"
                                 : conversion == L'u'                     ? L"-0"
                                                                          : L"#-0";
      for (wchar_t flag : flags)
        if (random() % 3 == 0) fmt += flag;
      switch (random() % 3) {
        case 0: break;
        case 1: fmt += std::to_wstring(random() % 31); break;
        case 2:
          fmt += L'*';
          stars.push_back(static_cast<int>(random() % 61) - 30);
          break;
      }
      switch (random() % 3) {
        case 0: break;
        case 1: fmt += L'.' + std::to_wstring(random() % 21); break;
        case 2:
          fmt += L".*";
          stars.push_back(static_cast<int>(random() % 25) - 4);
          break;
      }
    }
    const bool long_value = conversion != L'c' && conversion != L'f' && random() % 2;
    const bool short_value = conversion != L'c' && conversion != L'f' && !long_value && random() % 4 == 0;
    if (long_value) fmt += L'l';
    if (short_value) fmt += L'h';
    fmt += conversion;
    fmt += L'>';
    SCOPED_TRACE(testing::Message() << std::string(fmt.begin(), fmt.end()));

    wchar_t ours[512], theirs[512];
    const auto compare = [&](auto value) {
      int a = 0, b = 0;
      switch (stars.size()) {
        case 0:
          a = Wide(ours, 512, fmt.c_str(), value);
          b = std::swprintf(theirs, 512, fmt.c_str(), value);
          break;
        case 1:
          a = Wide(ours, 512, fmt.c_str(), stars[0], value);
          b = std::swprintf(theirs, 512, fmt.c_str(), stars[0], value);
          break;
        default:
          a = Wide(ours, 512, fmt.c_str(), stars[0], stars[1], value);
          b = std::swprintf(theirs, 512, fmt.c_str(), stars[0], stars[1], value);
          break;
      }
      ASSERT_EQ(a, b);
      ASSERT_EQ(std::wstring(ours), std::wstring(theirs));
    };
    const std::uint64_t bits = random() >> (random() % 64);
    if (conversion == L'c') {
      compare(static_cast<int>('!' + random() % 94));
    } else if (conversion == L'f') {
      const double magnitude = static_cast<double>(bits % 1000000007) / 1000.0 * std::pow(10.0, static_cast<int>(random() % 24) - 12);
      compare(random() % 2 ? -magnitude : magnitude);
    } else if (long_value) {
      compare(static_cast<long>(bits));
    } else {
      compare(static_cast<int>(bits));
    }
  }
}

// s and c with flags, width and precision (given or by '*') in windows of
// every size, character for character as the narrow form writes the same
// text (a null string among them), and as the C library's swprintf writes
// "%ls" and "%lc", also of text beyond ASCII.
TEST(WideFormat, TextFieldsAreTheNarrowForms) {
  std::mt19937_64 random(777);
  const char* const texts[] = {"", "a", "12.5 ms", "util.sysfile", "a somewhat longer text of forty-one chars", nullptr};
  const wchar_t* const wide_texts[] = {L"\u4E2D\u6587", L"caf\u00E9 \U0001F600", L"\u00DF"};
  for (int round = 0; round < 3000; ++round) {
    const char conversion = random() % 2 ? 's' : 'c';
    std::string fmt = random() % 2 ? "<%" : "%";
    std::vector<int> stars;
    AddRandomField(fmt, stars, random, true, false);
    std::string oracle = fmt + 'l' + conversion + '>';
    fmt += conversion;
    fmt += '>';
    SCOPED_TRACE(testing::Message() << fmt);
    const std::wstring wide_fmt(fmt.begin(), fmt.end()), wide_oracle(oracle.begin(), oracle.end());
    // Every form with the stars, then the value.
    const auto call = [&](auto&& f, auto value) {
      switch (stars.size()) {
        case 0: return f(value);
        case 1: return f(stars[0], value);
        default: return f(stars[0], stars[1], value);
      }
    };
    wchar_t whole[512], theirs[512];
    const auto compare = [&](auto narrow_value, auto wide_value, bool narrow_too) {
      const int n = call([&](auto... args) { return std::swprintf(theirs, 512, wide_oracle.c_str(), args...); },
                         wide_value);
      ASSERT_GE(n, 0);
      ASSERT_EQ(call([&](auto... args) { return Wide(whole, 512, wide_fmt.c_str(), args...); }, wide_value), n);
      ASSERT_EQ(std::wstring(whole), std::wstring(theirs));
      if (narrow_too) {
        char narrow[512];
        ASSERT_EQ(call([&](auto... args) { return Narrow(narrow, 512, fmt.c_str(), args...); }, narrow_value), n);
        ASSERT_EQ(std::wstring(whole), std::wstring(narrow, narrow + n));
      }
      // A window of a random size takes the output's start, and no more.
      const std::size_t size = random() % 4 == 0 ? random() % 512 : random() % 12;
      wchar_t ours[513];
      std::wmemset(ours, L'#', 513);
      const int got = call([&](auto... args) { return Wide(ours, size, wide_fmt.c_str(), args...); }, wide_value);
      const std::size_t length = static_cast<std::size_t>(n);
      ASSERT_EQ(got, length < size ? n : -1) << size;
      ASSERT_EQ(std::wstring(ours, std::min(size, length)), std::wstring(whole, std::min(size, length))) << size;
      for (std::size_t i = std::min(size, length + 1); i < 513; ++i) ASSERT_EQ(ours[i], L'#') << size << " at " << i;
    };
    if (conversion == 'c') {
      const int c = '!' + static_cast<int>(random() % 94);
      compare(c, c, true);
    } else if (random() % 8 == 0) {
      compare(nullptr, wide_texts[random() % std::size(wide_texts)], false);
    } else {
      const char* text = texts[random() % std::size(texts)];
      const std::wstring wide = text ? std::wstring(text, text + std::strlen(text)) : std::wstring();
      compare(text, text ? wide.c_str() : static_cast<const wchar_t*>(nullptr), true);
    }
    if (HasFatalFailure()) return;
  }
  // Fields that the '*' forms reach only by chance.
  wstringEx w;
  EXPECT_EQ(Str(w.format(L"%10s|%-6s|%.3s|%5.1s|%-5.2s|", L"abc", L"de", L"truncated", L"xyz", L"uvw")),
            L"       abc|de    |tru|    x|uv   |");
  EXPECT_EQ(Str(w.format(L"%3c|%-3c|%03c|%.0c|%*c|", L'a', L'b', L'c', L'd', -2, L'e')), L"  a|b  |  c|d|e |");
  EXPECT_EQ(Str(w.format(L"%.5s|%.6s|%8s", nullptr, nullptr, nullptr)), L"|(null)|  (null)");
  EXPECT_EQ(Str(w.format(L"%.*s|%.*s", 2, L"abc", -1, L"abc")), L"ab|abc");
  EXPECT_EQ(Str(w.format(L"%**s", 1, 2, L"x")), std::wstring(11, L' ') + L"x");  // "%12s", as for numbers
  // A maximum that cuts the blanks keeps those before it, as the narrow
  // form keeps them, assigned or appended.
  const struct {
    const wchar_t* wide;
    const char* narrow;
    bool character;
  } cut_fields[] = {{L"ab%10s|", "ab%10s|", false}, {L"ab%-10s|", "ab%-10s|", false}, {L"ab%6c|", "ab%6c|", true}};
  for (const auto& f : cut_fields) {
    for (const std::size_t max : {3u, 5u, 12u, 13u}) {
      SCOPED_TRACE(testing::Message() << f.narrow << " in " << max);
      const stringEx narrow =
          f.character ? stringEx().format(max, f.narrow, 'x') : stringEx().format(max, f.narrow, "x");
      const std::wstring expected(narrow.c_str(), narrow.c_str() + narrow.length());
      const wstringEx wide =
          f.character ? wstringEx().format(max, f.wide, L'x') : wstringEx().format(max, f.wide, L"x");
      EXPECT_EQ(Str(wide), expected);
      const wstringEx appended = f.character ? wstringEx(L"<").append_format(max, f.wide, L'x')
                                             : wstringEx(L"<").append_format(max, f.wide, L"x");
      EXPECT_EQ(Str(appended), L"<" + expected);
    }
  }
}

// Every size of window from nothing to past the whole output, for each way
// the formatter stores (literal text, "%%", a character, a wide string, a
// plain decimal, a number of the C library's, the own floating path, a
// pointer, a field's blanks, a long field): what it stores is the output's
// start, then its 0 element when that fits, and the element after the
// window is never touched. The whole output is the C library's swprintf's
// (its "%ls" and "%lc" for the wide string and character), but for the
// pointer, whose form is the formatter's own.
TEST(WideFormat, EveryWindowSizeStaysInsideItsBuffer) {
  struct Case {
    const wchar_t* fmt;
    const wchar_t* oracle;  // swprintf's directives; null: none
    // The formatter, or swprintf (`theirs`), with the case's arguments.
    std::function<int(bool theirs, wchar_t*, std::size_t, const wchar_t*)> call;
  };
  const auto with = [](auto... args) {
    return [=](bool theirs, wchar_t* out, std::size_t size, const wchar_t* fmt) {
      return theirs ? std::swprintf(out, size, fmt, args...) : Wide(out, size, fmt, args...);
    };
  };
  const Case cases[] = {
      {L"abcd", L"abcd", with(0)},
      {L"ab%%cd%%", L"ab%%cd%%", with(0)},
      {L"abcd%x", L"abcd%x", with(0xfe)},
      {L"%x|%X|%o", L"%x|%X|%o", with(0xbeef, 0xcafe, 8)},
      {L"ab%dcd", L"ab%dcd", with(-12345)},
      {L"%c%c%c", L"%lc%lc%lc", with(L'x', L'y', L'z')},
      {L"<%s>", L"<%ls>", with(L"wide text")},
      {L"%5.2f|%e", L"%5.2f|%e", with(3.14159, 12345.678)},
      {L"%p", nullptr, with(reinterpret_cast<void*>(0x123456789A))},
      {L"%8s|%-6c|%.2s", L"%8ls|%-6lc|%.2ls", with(L"ab", L'q', L"cut")},
      {L"%40d|%-30s|", L"%40d|%-30ls|", with(7, L"left")},
  };
  constexpr wchar_t guard = L'\x7F7F';
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.fmt, c.fmt + std::wcslen(c.fmt)));
    wchar_t whole[256];
    const int n = c.call(false, whole, 256, c.fmt);
    ASSERT_GT(n, 0);
    if (c.oracle) {
      wchar_t theirs[256];
      ASSERT_EQ(c.call(true, theirs, 256, c.oracle), n);
      ASSERT_EQ(std::wstring(whole), std::wstring(theirs));
    }
    const std::size_t length = static_cast<std::size_t>(n);
    for (std::size_t size = 0; size <= length + 2; ++size) {
      std::vector<wchar_t> buffer(length + 4, guard);
      const int got = c.call(false, buffer.data(), size, c.fmt);
      ASSERT_EQ(got, length < size ? n : -1) << size;
      const std::size_t kept = std::min(size, length);
      EXPECT_EQ(std::wstring(buffer.data(), kept), std::wstring(whole, kept)) << size;
      if (length < size) {
        EXPECT_EQ(buffer[length], 0) << size;
      }
      for (std::size_t i = std::min(size, length + 1); i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], guard) << "window " << size << ", element " << i;
    }
  }
}

// f F e E g G of double and long double against the C library's swprintf,
// however long the conversion's text.
TEST(WideFormat, FloatMatchesSwprintf) {
  std::mt19937_64 random(2222);
  for (int round = 0; round < 20000; ++round) {
    const random_float_format format(random, true);
    const std::wstring fmt(format.fmt.begin(), format.fmt.end());
    SCOPED_TRACE(testing::Message() << format.fmt);
    wchar_t ours[1024], theirs[1024];
    const auto compare = [&](auto value) {
      SCOPED_TRACE(testing::Message() << std::hexfloat << value);
      const int a = format.Apply([&](auto... args) { return Wide(ours, 1024, fmt.c_str(), args...); }, value);
      const int b = format.Apply([&](auto... args) { return std::swprintf(theirs, 1024, fmt.c_str(), args...); }, value);
      // swprintf fails when the output passes the 1024 elements; the
      // formatter then reports the window cut.
      if (b < 0) {
        ASSERT_EQ(a, -1);
        return;
      }
      ASSERT_EQ(a, b);
      ASSERT_EQ(std::wstring(ours), std::wstring(theirs));
    };
    if (format.long_double)
      compare(RandomLongDouble(random));
    else
      compare(RandomDouble(random));
    if (HasFatalFailure()) return;
  }
}

}  // namespace

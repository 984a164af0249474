// Printf-style formatting of stringEx and wstringEx, and the wide formatter.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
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

TEST(Format, SharedTextGetsItsOwnBlock) {
  stringEx s("shared");
  const stringEx other = s;
  s.format("%d", 42);
  EXPECT_EQ(Str(s), "42");
  EXPECT_EQ(Str(other), "shared");
  EXPECT_EQ(other.use_count(), 1);

  stringEx t("shared");
  const stringEx holder = t;
  t.append_format("+%d", 1);
  EXPECT_EQ(Str(t), "shared+1");
  EXPECT_EQ(Str(holder), "shared");

  static const char literal[] = "view";
  stringEx view = stringEx::view(literal);
  view.append_format("%d", 7);
  EXPECT_EQ(Str(view), "view7");
  EXPECT_STREQ(literal, "view");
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

  // Arguments may point into the text itself.
  stringEx self(long_text.c_str());
  self.append_format(10000, "%s", self.c_str());
  EXPECT_EQ(Str(self), long_text + long_text);
  self.format(10000, "[%s]", self.c_str());
  EXPECT_EQ(Str(self), "[" + long_text + long_text + "]");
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

// c s d i u o x X with flags, width and precision (given or by '*') and
// every integer length modifier, in windows of every size, against the C
// library's snprintf.
TEST(Format, NarrowMatchesSnprintf) {
  std::mt19937_64 random(64);
  const std::string conversions = "cdiuoxXs";
  const char* const modifiers[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
  const char* const texts[] = {"", "a", "12.5 ms", "util.sysfile", "a somewhat longer text of forty-one chars"};
  for (int round = 0; round < 20000; ++round) {
    const char conversion = conversions[random() % conversions.size()];
    std::string fmt = random() % 2 ? "<%" : "%";
    std::vector<int> stars;
    for (const char flag : std::string(" +-#0"))
      if (random() % 4 == 0 && !(flag == '0' && (conversion == 'c' || conversion == 's'))) fmt += flag;
    switch (random() % 3) {
      case 0: break;
      case 1: fmt += std::to_string(random() % 31); break;
      case 2:
        fmt += '*';
        stars.push_back(static_cast<int>(random() % 61) - 30);
        break;
    }
    switch (random() % 4) {
      case 0: break;
      case 1: fmt += '.' + std::to_string(random() % 25); break;
      case 2: fmt += '.'; break;
      case 3:
        fmt += ".*";
        stars.push_back(static_cast<int>(random() % 29) - 4);
        break;
    }
    const bool integer = conversion != 'c' && conversion != 's';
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
    } else if (conversion == 's') {
      compare(texts[random() % std::size(texts)]);
    } else if (modifier == "l" || modifier == "ll" || modifier == "j" || modifier == "z" || modifier == "t") {
      compare(static_cast<long long>(bits));
    } else {
      compare(static_cast<int>(bits));
    }
  }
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

// A conversion whose text would not fit stops the output: nothing is
// written past the caller's window or the formatter's own buffers.
TEST(WideFormat, OversizedConversionsStop) {
  wchar_t out[1024];
  EXPECT_EQ(Wide(out, 1024, L"%255d", 1), 255);
  EXPECT_EQ(Wide(out, 1024, L"ab%500dcd", 1), -1);
  EXPECT_EQ(std::wstring(out, 2), L"ab");
  EXPECT_EQ(Wide(out, 1024, L"%f", 1e300), -1);
  EXPECT_EQ(Wide(out, 1024, L"%.300f", 1.0), -1);
  const std::wstring long_spec = L"%" + std::wstring(70, L'0') + L"d";
  EXPECT_EQ(Wide(out, 1024, long_spec.c_str(), 1), -1);
  EXPECT_EQ(Wide(out, 1024, L"abc%", 1), -1);
  EXPECT_EQ(Wide(out, 1024, L"%n", nullptr), -1);
  EXPECT_EQ(Wide(out, 1024, L"%q", 1), -1);

  wstringEx w(L"old");
  EXPECT_EQ(Str(w.format(1000, L"x%500dy", 1)), L"x");
  EXPECT_EQ(Str(w.format(L"%f", 1e300)), L"");
  EXPECT_EQ(Str(w.append_format(L"ab%fcd", 1e300)), L"ab");
  EXPECT_EQ(Str(w.append_format(2000, L"%s%500d", std::wstring(600, L'z').c_str(), 1)), L"ab" + std::wstring(600, L'z'));

  wchar_t buf[16];
  std::wmemset(buf, L'Z', 16);
  EXPECT_EQ(wstringEx::text_snprintf(buf, 10, L"ab%500d", 1), -1);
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

}  // namespace

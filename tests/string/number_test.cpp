// Number parsing and writing of stringEx and wstringEx.
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "string/basic_buffer.h"
#include "string/sanitizer_build.h"

// realloc that the allocation-failure tests can make fail on this thread.
// The real one is the C library's, or the sanitizer's when it has its own
// allocator (every sanitizer here: the C library's realloc of a block the
// sanitizer gave out aborts).

namespace {
thread_local bool realloc_fails = false;
}  // namespace

#ifdef VELK_SANITIZED
extern "C" void* __interceptor_realloc(void* block, std::size_t size);
#define VELK_TEST_REAL_REALLOC __interceptor_realloc
#else
extern "C" void* __libc_realloc(void* block, std::size_t size);
#define VELK_TEST_REAL_REALLOC __libc_realloc
#endif

extern "C" void* realloc(void* block, std::size_t size) {
  if (realloc_fails) return nullptr;
  return VELK_TEST_REAL_REALLOC(block, size);
}

namespace {

using namespace Velk;

template <class T>
std::basic_string<T> Str(const basic_buffer<T>& s) {
  return std::basic_string<T>(s.c_str(), s.length());
}

template <class T>
basic_buffer<T> Text(const std::string& ascii) {
  std::basic_string<T> text(ascii.begin(), ascii.end());
  return basic_buffer<T>(text.data(), text.size());
}

struct FailingRealloc {
  FailingRealloc() { realloc_fails = true; }
  ~FailingRealloc() { realloc_fails = false; }
};

constexpr std::size_t kUntouched = 777;

// --- Integer parsing -------------------------------------------------------------

struct IntCase {
  const char* text;
  int radix;
  std::int64_t value;
  std::size_t end;
  bool range_error;
};

const IntCase kToInt[] = {
    {" \t-42x", 10, -42, 5, false},
    {"+", 10, 0, 0, false},
    {"   ", 10, 0, 0, false},
    {"-x", 10, 0, 1, false},
    {"- 7", 10, 0, 1, false},
    {"\f5", 10, 0, 0, false},  // form feed is no narrow whitespace
    {"0x1F", -1, 31, 4, false},
    {"0X1f", -1, 31, 4, false},
    {"x1F", -1, 31, 3, false},
    {"0b101", -1, 5, 5, false},
    {"b101", -1, 5, 4, false},
    {"B101", -1, 5, 4, false},
    {"017", -1, 15, 3, false},
    {"09", -1, 0, 1, false},
    {"08", -1, 0, 1, false},
    {"0", -1, 0, 0, false},
    {"0x", -1, 0, 0, false},
    {"x", -1, 0, 0, false},
    {"-0x10", -1, -16, 5, false},
    {"-x5", -1, -5, 3, false},
    {"12", -1, 12, 2, false},
    {"ff", -1, 0, 0, false},
    {"0x1F", 16, 0, 1, false},
    {"zZ", 36, 35 * 36 + 35, 2, false},
    {"12", 0, 0, 0, false},
    {"12", 1, 0, 0, false},
    {"12", 37, 0, 0, false},
    {"12", -2, 0, 0, false},
    {"9223372036854775807", 10, INT64_MAX, 19, false},
    {"9223372036854775808", 10, INT64_MAX, 19, true},
    {"-9223372036854775808", 10, INT64_MIN, 20, false},
    {"-9223372036854775809", 10, INT64_MIN, 20, true},
    {"18446744073709551616", 10, INT64_MAX, 19, true},  // the last digit is not consumed
    {"-18446744073709551616", 10, INT64_MIN, 20, true},
    {"7FFFFFFFFFFFFFFF", 16, INT64_MAX, 16, false},
    {"10000000000000000", 16, INT64_MAX, 16, true},
};

template <class T>
void CheckToInt(const IntCase& c) {
  SCOPED_TRACE(testing::Message() << '"' << c.text << "\" radix " << c.radix << (sizeof(T) > 1 ? " wide" : ""));
  const basic_buffer<T> s = Text<T>(c.text);
  errno = 0;
  std::size_t end = kUntouched;
  EXPECT_EQ(s.to_int(0, npos, c.radix, &end), c.value);
  EXPECT_EQ(end, c.end);
  EXPECT_EQ(errno == ERANGE, c.range_error);
}

TEST(NumberParse, ToIntTable) {
  for (const IntCase& c : kToInt) {
    CheckToInt<char>(c);
    if (c.text[0] != '\f') CheckToInt<wchar_t>(c);
  }
}

struct UIntCase {
  const char* text;
  int radix;
  std::uint64_t value;
  std::size_t end;
  bool range_error;
};

TEST(NumberParse, ToUIntTable) {
  const UIntCase cases[] = {
      {"1234", 10, 1234, 4, false},
      {"  42 GB", 10, 42, 4, false},
      {"", 10, 0, kUntouched, false},  // pos 0 is at the length
      {"abc", 10, 0, 0, false},
      {"-1", 10, UINT64_MAX, 2, false},
      {"-5", 10, 18446744073709551611u, 2, false},
      {"18446744073709551615", 10, UINT64_MAX, 20, false},
      {"18446744073709551616", 10, UINT64_MAX, 19, true},
      {"-9223372036854775808", 10, 9223372036854775808u, 20, false},
      {"-9223372036854775809", 10, 9223372036854775808u, 20, true},
      {"-18446744073709551616", 10, 9223372036854775808u, 20, true},
      {"0x10", 10, 0, 1, false},
      {"010", 10, 10, 3, false},
      {"+7", 10, 7, 2, false},
      {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX, 16, false},
      {"0b" "1111111111111111111111111111111111111111111111111111111111111111", -1, UINT64_MAX, 66, false},
      {"3W5E11264SGSG", 36, UINT64_MAX, 12, true},
  };
  for (const UIntCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" radix " << c.radix);
    for (int wide = 0; wide < 2; ++wide) {
      errno = 0;
      std::size_t end = kUntouched;
      const std::uint64_t value =
          wide ? Text<wchar_t>(c.text).to_uint(0, npos, c.radix, &end) : Text<char>(c.text).to_uint(0, npos, c.radix, &end);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(end, c.end);
      EXPECT_EQ(errno == ERANGE, c.range_error);
    }
  }
}

TEST(NumberParse, RangeAndEndPositions) {
  const stringEx s("x=12:34:567");
  std::size_t end = kUntouched;
  // Two-digit fields one after the other, as the time readers read them.
  std::size_t p = 2;
  EXPECT_EQ(s.to_int(p, 2, 10, &p), 12);
  EXPECT_EQ(p, 4u);
  EXPECT_EQ(s.to_int(p + 1, 2, 10, &p), 34);
  EXPECT_EQ(p, 7u);
  EXPECT_EQ(s.to_int(p + 1, 2, 10, &p), 56);  // the count stops the read
  EXPECT_EQ(p, 10u);
  // A count of 0 reads nothing and ends at pos; a pos at or past the length
  // leaves end alone.
  EXPECT_EQ(s.to_int(2, 0, 10, &end), 0);
  EXPECT_EQ(end, 2u);
  end = kUntouched;
  EXPECT_EQ(s.to_int(11, npos, 10, &end), 0);
  EXPECT_EQ(s.to_uint(50, npos, 10, &end), 0u);
  EXPECT_EQ(s.to_double(11, npos, &end), 0.0);
  EXPECT_EQ(end, kUntouched);
  // Nothing but errno reports a range error, and nothing clears it.
  errno = EINVAL;
  EXPECT_EQ(stringEx("5").to_int(0, npos, 10, nullptr), 5);
  EXPECT_EQ(errno, EINVAL);
}

TEST(NumberParse, WideWhitespaceAndDigits) {
  // U+00A0 and form feed are wide whitespace; non-ASCII digits are not digits.
  EXPECT_EQ(wstringEx(L"\u00A0\f-17").to_int(0, npos, 10, nullptr), -17);
  std::size_t end = kUntouched;
  EXPECT_EQ(wstringEx(L"4\u0663").to_int(0, npos, 10, &end), 4);
  EXPECT_EQ(end, 1u);
  // An element whose low byte is a digit is no digit.
  EXPECT_EQ(wstringEx(L"7\u0135").to_int(0, npos, 36, &end), 7);
  EXPECT_EQ(end, 1u);
}

// Decimal and hexadecimal text against the C library, outside the forms
// where the two differ by design: the prefix choice (the C parser takes
// "0x" in radix 16), form feed as whitespace, the end position after an
// overflow (the C parser consumes every digit) or when no digit is read,
// and a negative text out of the signed range read as unsigned.
TEST(NumberParse, MatchesStrtollAndStrtoull) {
  std::mt19937_64 random(20240611);
  const char blanks[] = {' ', '\t', '\n', '\v', '\r'};
  // After the digits, up to a dozen bytes of these, digits among them:
  // eight bytes read at once must stop at the first that is no digit.
  const char tails[] = {' ', 'g', 'G', ':', '/', '.', 'z', '-', '7'};
  for (int round = 0; round < 20000; ++round) {
    const int radix = round % 2 ? 16 : 10;
    std::string text(random() % 3, ' ');
    for (char& c : text) c = blanks[random() % std::size(blanks)];
    const int sign = static_cast<int>(random() % 3);
    if (sign) text += sign == 1 ? '-' : '+';
    const std::size_t digits = random() % 24;
    for (std::size_t i = 0; i < digits; ++i) {
      const unsigned d = static_cast<unsigned>(random() % radix);
      text += d < 10 ? static_cast<char>('0' + d) : static_cast<char>((random() % 2 ? 'a' : 'A') + d - 10);
    }
    for (std::size_t i = random() % 13; i != 0; --i) text += tails[random() % std::size(tails)];
    SCOPED_TRACE(testing::Message() << '"' << text << "\" radix " << radix);

    const stringEx s(text.c_str(), text.size());
    char* c_end;
    errno = 0;
    const long long expected = std::strtoll(text.c_str(), &c_end, radix);
    const bool expected_range = errno == ERANGE;
    errno = 0;
    std::size_t end = kUntouched;
    EXPECT_EQ(s.to_int(0, npos, radix, &end), expected);
    EXPECT_EQ(errno == ERANGE, expected_range);
    if (!expected_range && c_end != text.c_str()) {
      EXPECT_EQ(end, static_cast<std::size_t>(c_end - text.c_str()));
    }

    // Read as unsigned, "-n" agrees while n fits in the signed range.
    if (sign == 1 && expected_range) continue;
    errno = 0;
    const unsigned long long expected_u = std::strtoull(text.c_str(), &c_end, radix);
    const bool expected_u_range = errno == ERANGE;
    errno = 0;
    end = kUntouched;
    EXPECT_EQ(s.to_uint(0, npos, radix, &end), expected_u);
    EXPECT_EQ(errno == ERANGE, expected_u_range);
    if (!expected_u_range && c_end != text.c_str()) {
      EXPECT_EQ(end, static_cast<std::size_t>(c_end - text.c_str()));
    }
  }
}

// --- Floating-point parsing ----------------------------------------------------------

struct DoubleCase {
  const char* text;
  double value;
  std::size_t end;
  bool range_error;
};

TEST(NumberParse, ToDoubleTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const DoubleCase cases[] = {
      {"  -12.5e2x", -1250, 9, false},
      {".5", 0.5, 2, false},
      {"5.", 5, 2, false},
      {"5.e3", 5000, 4, false},
      {"1e", 1, 2, false},
      {"1e+", 1, 3, false},
      {"1e-x", 1, 3, false},
      {".", 0, 1, false},
      {"-.", 0, 2, false},
      {".x", 0, 0, false},
      {"-", 0, 0, false},
      {"  ", 0, 0, false},
      {"x1", 0, 0, false},
      {"1e309", inf, 5, true},
      {"-1e309", -inf, 6, true},
      {"1e-320", 0, 6, true},
      {"0e5", 0, 3, false},
      // A zero mantissa is exact under any exponent.
      {"0e-1", 0, 4, false},
      {"0.000e-99999", 0, 12, false},
      // The exponent saturates instead of wrapping (2^32 + 1 is no 1).
      {"1e4294967297", inf, 12, true},
      {"1e4294967296", inf, 12, true},
      {"1e99999999999999999999", inf, 22, true},
      {"1e-4294967297", 0, 13, true},
      {"2.5e-3", 0.0025, 6, false},
      {"123456789", 123456789, 9, false},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    for (int wide = 0; wide < 2; ++wide) {
      errno = 0;
      std::size_t end = kUntouched;
      const double value = wide ? Text<wchar_t>(c.text).to_double(0, npos, &end) : Text<char>(c.text).to_double(0, npos, &end);
      EXPECT_DOUBLE_EQ(value, c.value);
      EXPECT_EQ(end, c.end);
      EXPECT_EQ(errno == ERANGE, c.range_error);
    }
  }
}

TEST(NumberParse, ToDoubleLongMantissas) {
  // Beyond the double range without an exponent: infinity, no range error.
  errno = 0;
  const std::string big = "1" + std::string(400, '0');
  EXPECT_EQ(stringEx(big.c_str()).to_double(0, npos, nullptr), std::numeric_limits<double>::infinity());
  EXPECT_EQ(errno, 0);
  // Scaling a huge mantissa by a huge negative exponent ends.
  const std::string huge = std::string(5000, '9') + "e-4294967295";
  std::size_t end = 0;
  stringEx(huge.c_str()).to_double(0, npos, &end);
  EXPECT_EQ(end, huge.size());
  EXPECT_DOUBLE_EQ(stringEx(("0." + std::string(300, '0') + "1e310").c_str()).to_double(0, npos, nullptr), 1e9);
}

// --- Writing --------------------------------------------------------------------------

struct WriteCase {
  std::int64_t value;
  int radix;
  const char* text;
};

TEST(NumberWrite, AppendIntTable) {
  const WriteCase cases[] = {
      {0, 10, "0"},          {-1, 10, "-1"},          {-1, 16, "1"},     {255, 16, "FF"},
      {-255, 16, "FF"},      {35, 36, "Z"},           {-5, 2, "101"},    {12345, 1, "0"},
      {12345, 37, "0"},      {-7, 0, "0"},            {-7, -1, "0"},     {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MAX, 10, "9223372036854775807"},         {INT64_MIN, 16, "8000000000000000"},
      {INT64_MIN, 2, "1000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " radix " << c.radix);
    stringEx s("n=");
    s.append_int(c.value, c.radix);
    EXPECT_EQ(Str(s), std::string("n=") + c.text);
    EXPECT_TRUE(s.has_terminator());
    wstringEx w;
    w.append_int(c.value, c.radix);
    const std::string text = c.text;
    EXPECT_EQ(Str(w), std::wstring(text.begin(), text.end()));
  }
}

TEST(NumberWrite, AppendUIntAndAssign) {
  stringEx s("abc");
  s.append_uint(UINT64_MAX, 16);
  EXPECT_EQ(Str(s), "abcFFFFFFFFFFFFFFFF");
  s.assign_uint(0, 2);
  EXPECT_EQ(Str(s), "0");
  s.assign_int(-42, 10);
  EXPECT_EQ(Str(s), "-42");
  s.assign_uint(UINT64_MAX, 36);
  EXPECT_EQ(Str(s), "3W5E11264SGSF");
  s.assign_uint(UINT64_MAX, 10);
  EXPECT_EQ(Str(s), "18446744073709551615");

  // Assigning to a shared text lets the share go; the other holder keeps it.
  stringEx other = s;
  s.assign_int(7, 10);
  EXPECT_EQ(Str(s), "7");
  EXPECT_EQ(Str(other), "18446744073709551615");
  EXPECT_EQ(other.use_count(), 1);

  // A borrowed view is copied, not written.
  static const char literal[] = "view:";
  stringEx view = stringEx::view(literal);
  view.append_int(5, 10);
  EXPECT_EQ(Str(view), "view:5");
  EXPECT_STREQ(literal, "view:");
}

// Every radix and value against std::to_chars (which writes lower case).
TEST(NumberWrite, MatchesToChars) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20000; ++round) {
    const int radix = 2 + round % 35;
    std::uint64_t value = random() >> (random() % 64);
    if (round % 7 == 0) value = round % 14 ? 0 : UINT64_MAX;
    char expected[80];
    char* end = std::to_chars(expected, expected + sizeof expected, value, radix).ptr;
    for (char* p = expected; p != end; ++p)
      if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
    stringEx s;
    s.append_uint(value, radix);
    ASSERT_EQ(Str(s), std::string(expected, end)) << value << " radix " << radix;

    const auto signed_value = static_cast<std::int64_t>(value);
    end = std::to_chars(expected, expected + sizeof expected, signed_value, 10).ptr;
    s.assign_int(signed_value, 10);
    ASSERT_EQ(Str(s), std::string(expected, end));
  }
  // Around each power of ten, where the digits' groups of eight split.
  for (std::uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10)
    for (const std::uint64_t value : {power - 1, power, power + 1, power * 10 - 1}) {
      const std::string expected = std::to_string(value);
      stringEx s;
      s.append_uint(value, 10);
      EXPECT_EQ(Str(s), expected);
      wstringEx w;
      w.append_uint(value, 10);
      EXPECT_EQ(w, wstringEx(std::wstring(expected.begin(), expected.end()).c_str())) << value;
    }
}

// Decimal and hexadecimal digits written in place behind texts of every
// length and room (the hexadecimal ones by a 16-byte store where the room
// allows), against snprintf; the text before them, their terminator and
// the length must come out as if written one by one.
TEST(NumberWrite, InPlaceDigitsMatchSnprintf) {
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t value = random() >> (random() % 64);
    if (round % 11 == 0) value = round % 22 ? 0 : UINT64_MAX;
    const auto signed_value = static_cast<std::int64_t>(random() % 2 ? value : 0 - value);
    const std::string before(random() % 48, 'p');
    stringEx s(before.c_str());
    s.reserve(before.size() + random() % 48);
    const std::size_t capacity = s.capacity();
    char expected[32];
    const int radix = round % 3 == 0 ? 16 : 10;
    if (radix == 16 && round % 2) {
      std::snprintf(expected, sizeof expected, "%llX", static_cast<unsigned long long>(value));
      s.append_uint(value, 16);
    } else if (radix == 16) {
      // A negative value in radix 16 is its magnitude.
      const auto bits = static_cast<std::uint64_t>(signed_value);
      const std::uint64_t magnitude = signed_value < 0 ? 0 - bits : bits;
      std::snprintf(expected, sizeof expected, "%llX", static_cast<unsigned long long>(magnitude));
      s.append_int(signed_value, 16);
    } else if (round % 2) {
      std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
      s.append_uint(value, 10);
    } else {
      std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(signed_value));
      s.append_int(signed_value, 10);
    }
    ASSERT_EQ(Str(s), before + expected) << value << " radix " << radix << " room " << capacity - before.size();
    ASSERT_EQ(s.data()[s.length()], '\0');
  }
}

TEST(NumberWrite, AllocationFailureLeavesTextUnchanged) {
  // 28 elements in a block of exactly 29: the number needs the block to grow.
  const std::string before(28, 'a');
  stringEx s(before.c_str());
  wstringEx w(std::wstring(28, L'a').c_str());
  {
    const FailingRealloc failing;
    EXPECT_THROW(s.append_int(INT64_MIN, 10), std::bad_alloc);
    EXPECT_THROW(s.append_uint(UINT64_MAX, 2), std::bad_alloc);
    EXPECT_THROW(w.append_int(INT64_MIN, 10), std::bad_alloc);
  }
  EXPECT_EQ(Str(s), before);
  EXPECT_TRUE(s.has_terminator());
  EXPECT_EQ(Str(w), std::wstring(28, L'a'));
  s.append_int(INT64_MIN, 10);
  EXPECT_EQ(Str(s), before + "-9223372036854775808");
}

}  // namespace

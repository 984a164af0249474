// Integers as text and back, raw value bytes, and the limit constants'
// module counter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "string/buffer_test_util.h"
#include "string/int_text.h"
#include "string/limit_constants.h"

namespace {

using namespace Velk;

// Checks that 64-bit integers come back unchanged from text and from raw bytes. The writing tests
// run fixed values through the returning, appending and assigning functions. The parsing tests
// take each row of one shared table through the signed or the unsigned parser, in narrow and in
// wide text, and compare the result's bits, the end position and errno. The last test changes
// Int64Max, which outlives the test, and puts it back before it ends. Str turns a stringEx into a
// std::string so that expected texts can be plain literals.
std::string Str(const stringEx& s) { return std::string(s.c_str(), s.length()); }

TEST(IntText, Table) {
  struct Case {
    std::int64_t value;
    int radix;
    const char* text;
  };
  // In these rows a minus sign appears in radix 10 only; elsewhere the magnitude stands alone, so
  // -255 and 255 both give "FF" in radix 16. A radix outside 2 to 36 gives "0" whatever the value,
  // as 7 does with 37 and with 1.
  const Case cases[] = {
      {0, 10, "0"},    {INT64_MIN, 10, "-9223372036854775808"}, {-255, 16, "FF"}, {255, 16, "FF"}, {35, 36, "Z"},
      {7, 37, "0"},    {7, 1, "0"},                             {-5, 2, "101"},   {-1, 8, "1"},    {INT64_MAX, 36, "1Y2P0IJ32E8E7"},
  };
  for (const Case& c : cases) {
    const stringEx text = IntToStr(c.value, c.radix);
    EXPECT_EQ(Str(text), c.text) << c.value << " radix " << c.radix;
    EXPECT_TRUE(text.has_terminator());
  }
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, 16)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(Str(UIntToStr(5, 2)), "101");
  EXPECT_EQ(Str(UIntToStr(0, 2)), "0");
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, 10)), "18446744073709551615");
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, -1)), "0");
}

// Appending keeps the target's text and leaves a sharing copy alone;
// assigning leaves only the number.
template <class T>
void CheckWriters() {
  using buffer_test::Make;
  using buffer_test::Text;
  basic_buffer<T> target = Make<T>("abc");
  const basic_buffer<T> shared = target;
  AppendIntToStr(-255, target, 16);
  AppendIntToStr(-42, target, 10);
  AppendUIntToStr(UINT64_MAX, target, 16);
  // A bad radix still appends one "0", the last character of the text expected below.
  AppendUIntToStr(7, target, 37);
  EXPECT_EQ(Text(target), "abcFF-42FFFFFFFFFFFFFFFF0");
  EXPECT_EQ(Text(shared), "abc");
  EXPECT_TRUE(target.has_terminator());

  basic_buffer<T> assigned = Make<T>("abc");
  AssignIntToStr(INT64_MIN, assigned, 10);
  EXPECT_EQ(Text(assigned), "-9223372036854775808");
  // The buffer holds 20 characters here and the new text has one, so anything left over from the
  // old number would show.
  AssignUIntToStr(35, assigned, 36);
  EXPECT_EQ(Text(assigned), "Z");
  AssignIntToStr(-5, assigned, 2);
  EXPECT_EQ(Text(assigned), "101");
}

TEST(IntText, AppendAndAssignNarrowAndWide) {
  CheckWriters<char>();
  CheckWriters<wchar_t>();
}

struct ParseCase {
  const char* text;
  int radix;
  bool is_signed;
  std::uint64_t value;  // the result's bits
  // Counted from the start of the text, blanks and sign included: "  42 GB" ends at 4. A lone "-"
  // ends at 0, but "- 7" ends at 1.
  std::size_t end;
  bool range_error;
};

// 2^63, the bit pattern of INT64_MIN. It is also what the unsigned parser gives for a negative
// text below that limit.
constexpr std::uint64_t kSignedMin = std::uint64_t{1} << 63;

// A range error clamps the value, and the end shows how far the digits were read. A digit that
// would carry the magnitude past 64 bits is not consumed: 18446744073709551616 is
// 1844674407370955161 * 10 + 6, one more than UINT64_MAX, so the end is 19 of 20. Signed
// 9223372036854775808 still fits 64 bits, so all 19 digits are read before the value is clamped to
// INT64_MAX.
const ParseCase parse_cases[] = {
    // Unsigned radix 10, as the statistics tool reads its column.
    {"1234", 10, false, 1234, 4, false},
    {"  42 GB", 10, false, 42, 4, false},
    {"", 10, false, 0, 0, false},
    {"   ", 10, false, 0, 0, false},
    {"abc", 10, false, 0, 0, false},
    {"-1", 10, false, UINT64_MAX, 2, false},
    {"18446744073709551615", 10, false, UINT64_MAX, 20, false},
    {"18446744073709551616", 10, false, UINT64_MAX, 19, true},
    {"0x10", 10, false, 0, 1, false},
    {"010", 10, false, 10, 3, false},
    {"+7", 10, false, 7, 2, false},
    {"- 7", 10, false, 0, 1, false},
    {"-", 10, false, 0, 0, false},
    {"-9223372036854775808", 10, false, kSignedMin, 20, false},
    {"-9223372036854775809", 10, false, kSignedMin, 20, true},
    // Signed radix 10.
    {"9223372036854775807", 10, true, INT64_MAX, 19, false},
    {"9223372036854775808", 10, true, INT64_MAX, 19, true},
    {"-9223372036854775808", 10, true, kSignedMin, 20, false},
    {"-9223372036854775809", 10, true, kSignedMin, 20, true},
    {"-99999999999999999999", 10, true, kSignedMin, 20, true},
    // Automatic radix.
    {"0x1F", -1, true, 31, 4, false},
    {"x1F", -1, true, 31, 3, false},
    {"0b101", -1, true, 5, 5, false},
    {"b101", -1, true, 5, 4, false},
    {"B101", -1, false, 5, 4, false},
    {"017", -1, true, 15, 3, false},
    {"08", -1, true, 0, 1, false},
    {"0", -1, true, 0, 0, false},
    {"0x", -1, true, 0, 0, false},
    {"-x5", -1, true, static_cast<std::uint64_t>(-5), 3, false},
    {"ff", -1, true, 0, 0, false},
    // Prefixes only in automatic mode; bad radices read nothing.
    {"0x1F", 16, true, 0, 1, false},
    {"zZ", 36, true, 35 * 36 + 35, 2, false},
    {"12", 1, true, 0, 0, false},
    {"12", 37, true, 0, 0, false},
    {"12", -2, false, 0, 0, false},
};

// Every row, through the narrow or the wide form.
template <class T>
void CheckParseTable() {
  for (const ParseCase& c : parse_cases) {
    const basic_buffer<T> text = buffer_test::Make<T>(c.text);
    SCOPED_TRACE(std::string(c.text) + " radix " + std::to_string(c.radix) + (sizeof(T) == 1 ? " narrow" : " wide"));
    errno = EDOM;  // only ever set, never cleared
    // No row expects an end of 99 or a value of 1, so a parser that left its outputs unwritten
    // would fail.
    std::size_t end = 99;
    std::uint64_t bits;
    if (c.is_signed) {
      std::int64_t result = 1;
      // The parser returns its first argument by reference, so the address is compared as well as
      // the value.
      std::int64_t& returned = StrToInt(result, text, c.radix, &end);
      EXPECT_EQ(&returned, &result);
      // The cast keeps the bits, so -5 becomes 2^64 - 5, the form in which the table holds
      // negative results.
      bits = static_cast<std::uint64_t>(result);
      std::int64_t again = 1;
      // The end pointer may be null. This second read also runs before errno is checked, so
      // neither call may disturb it.
      EXPECT_EQ(StrToInt(again, text, c.radix, nullptr), result);
    } else {
      std::uint64_t result = 1;
      std::uint64_t& returned = StrToUInt(result, text, c.radix, &end);
      EXPECT_EQ(&returned, &result);
      bits = result;
      std::uint64_t again = 1;
      EXPECT_EQ(StrToUInt(again, text, c.radix, nullptr), result);
    }
    EXPECT_EQ(bits, c.value);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(errno, c.range_error ? ERANGE : EDOM);
  }
}

TEST(IntText, ParseTableNarrowAndWide) {
  CheckParseTable<char>();
  CheckParseTable<wchar_t>();
}

TEST(IntText, WhitespaceIsTheStringClassesOwn) {
  std::size_t end = 99;
  std::uint64_t value = 1;
  EXPECT_EQ(StrToUInt(value, stringEx("\f5"), 10, &end), 0u);  // form feed is no blank in narrow text
  EXPECT_EQ(end, 0u);
  // The explicit length of 7 carries the leading NUL into the text, where it counts as a blank.
  // Six blanks precede the digit at index 6, so the end is 7.
  EXPECT_EQ(StrToUInt(value, stringEx(std::string_view("\0\t\n\v\r 5", 7).data(), 7), 10, &end), 5u);
  EXPECT_EQ(end, 7u);
  EXPECT_EQ(StrToUInt(value, wstringEx(L"\u3000\u00A09"), 10, &end), 9u);  // wide: Unicode spaces
  EXPECT_EQ(end, 3u);
}

TEST(IntText, ValueBytes) {
  const byteEx bytes = ValueToBytes(std::uint64_t{0x0102030405060708});
  ASSERT_EQ(bytes.length(), 8u);
  EXPECT_EQ(bytes.capacity(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 8 - i) << i;  // least significant first
  EXPECT_EQ(ValueToBytes(std::int64_t{-2})[0], 0xFE);

  std::uint64_t unsigned_value = 0;
  BytesToValue(unsigned_value, bytes);
  EXPECT_EQ(unsigned_value, 0x0102030405060708u);
  std::int64_t signed_value = 0;
  BytesToValue(signed_value, ValueToBytes(std::int64_t{INT64_MIN}));
  EXPECT_EQ(signed_value, INT64_MIN);
  // A short buffer gives the bytes it has.
  const unsigned char two[] = {0x34, 0x12};
  // The target still holds 0x0102030405060708, so getting 0x1234 shows that the six bytes the
  // buffer lacks become zero and are not left as they were.
  BytesToValue(unsigned_value, byteEx(two, 2));
  EXPECT_EQ(unsigned_value, 0x1234u);
  BytesToValue(signed_value, byteEx());
  EXPECT_EQ(signed_value, 0);

  // Copies bits between types of different sign: the 64 one-bits of -1 read as UINT64_MAX.
  CopyValueBytes(unsigned_value, std::int64_t{-1});
  EXPECT_EQ(unsigned_value, UINT64_MAX);
  CopyValueBytes(signed_value, std::uint64_t{kSignedMin});
  EXPECT_EQ(signed_value, INT64_MIN);
}

TEST(LimitConstants, SetAtStartUpAndOnlyByTheFirstCall) {
  EXPECT_EQ(Int64MinusOne, -1);
  EXPECT_EQ(Int64Zero, 0);
  EXPECT_EQ(Int64Max, INT64_MAX);
  EXPECT_EQ(Int64Min, INT64_MIN);
  // The unit's own start-up has counted itself in: later calls only count.
  const int before = IMPL::LimitConstantsCount();
  EXPECT_GE(before, 1);
  // A marker value: a call that set the constants again would turn it back into INT64_MAX.
  Int64Max = 5;
  InitLimitConstants();
  char unit_initialiser = 0;
  InitLimitConstants(&unit_initialiser);
  EXPECT_EQ(IMPL::LimitConstantsCount(), before + 2);
  EXPECT_EQ(Int64Max, 5);
  // Put back by hand, since tests that run later in this process would otherwise see 5.
  Int64Max = INT64_MAX;
}

}  // namespace

// The value text shared by the text forms: keywords, the texts written for
// each type and how texts are read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "registry/reg_text_value.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using namespace Velk::IMPL;

// An empty blob gives an empty string, and the separator stands only between bytes, so the two
// bytes 0A FF read "0A FF".
std::string Hex(const byteEx& bytes) {
  stringEx text;
  bytes.hex_append_to(text, stringEx::view(" "), true);
  return Text(text);
}

// The value goes through SetRegValueText into an empty string, so the result is exactly what that
// call appends. The scratch buffer is declared before the reg_utf8 built on it and so is destroyed
// after it.
std::string Written(const REG_VALUE& value) {
  wstringEx scratch;
  reg_utf8 utf8(scratch);
  stringEx out;
  SetRegValueText(value, out, utf8);
  return Text(out);
}

TEST(RegTextValue, Keywords) {
  // A code of -1 means no keyword matched. The match is exact: a different case, as in "Dword", or
  // a single blank before or after the word is enough to miss.
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"KEY", reg_key_keyword}, {"STRING", T_STRING}, {"STRING_EXP", T_EXP_STR}, {"BLOB", T_BLOB},
      {"DWORD", T_DWORD},       {"QWORD", T_QWORD},   {"FLOAT", T_FLOAT8},       {"BOOL", T_BOOL},
      {"STRING_SET", T_STRING_SET}, {"string", -1},   {" STRING", -1},           {"STRING ", -1},
      {"", -1},                 {"Dword", -1}};
  for (const auto& [text, code] : cases) EXPECT_EQ(FindRegKeyword(stringEx(text)), code) << text;
  EXPECT_EQ(RegKeywordOf(T_NONE), nullptr);
  EXPECT_EQ(RegKeywordOf(9), nullptr);
  EXPECT_EQ(RegKeywordOf(-1), nullptr);
  // Going from code to keyword and back must give the same code, so two types sharing one keyword
  // would fail here. The codes tried above, T_NONE, 9 and -1, have no keyword.
  for (std::int32_t code = 1; code <= 8; ++code) EXPECT_EQ(FindRegKeyword(*RegKeywordOf(code)), code);
}

TEST(RegTextValue, WrittenTexts) {
  REG_VALUE value;
  value.SetDword(0);
  EXPECT_EQ(Written(value), "0");
  // The largest 32-bit value has to come out unsigned; written as a signed number it would read
  // -1.
  value.SetDword(4294967295u);
  EXPECT_EQ(Written(value), "4294967295");
  value.SetQword(18446744073709551615ull);
  EXPECT_EQ(Written(value), "18446744073709551615");
  value.SetFloat8(0.1);
  EXPECT_EQ(Written(value), "0.1");
  // Sixteen digits are enough for this double to read back unchanged, and 0.1 above needs just
  // one. A fixed 17 digits would turn that one into 0.10000000000000001.
  value.SetFloat8(1.0 / 3.0);
  EXPECT_EQ(Written(value), "0.3333333333333333");
  value.SetFloat8(-1.0e-300);
  EXPECT_EQ(Written(value), "-1e-300");
  value.SetBool(true);
  EXPECT_EQ(Written(value), "yes");
  value.SetBool(false);
  EXPECT_EQ(Written(value), "no");
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
  value.SetBytes(T_BLOB, byteEx(bytes, 3));
  EXPECT_EQ(Written(value), "0AFF00");
  value.SetBytes(T_BLOB, byteEx());
  EXPECT_EQ(Written(value), "");
  // The variable reference is written as it stands; expanding it here would store the result of
  // one environment in the text.
  value.SetText(T_EXP_STR, stringEx("$HOME/x"));
  EXPECT_EQ(Written(value), "$HOME/x");
}

TEST(RegTextValue, Numbers) {
  // The prefix picks the base, so "020" is octal, 2 * 8 = 16, and "X10" is hexadecimal even
  // without its 0. Reading stops at the first character that is no digit. The cast then keeps the
  // low 32 bits: 4294967296 is 2^32 and leaves 0, while the twenty nines are clamped to the
  // largest 64-bit value, whose low half is 4294967295.
  const std::vector<std::pair<const char*, std::uint32_t>> dwords = {
      {"16", 16},       {"0x10", 16},      {"020", 16},          {"0b10000", 16}, {" +16", 16},
      {"16abc", 16},    {"abc", 0},        {"4294967296", 0},    {"-1", 4294967295u},
      {"99999999999999999999", 4294967295u}, {"", 0},           {"  ", 0},       {"X10", 16}};
  for (const auto& [text, expected] : dwords)
    EXPECT_EQ(static_cast<std::uint32_t>(ParseRegNumber(stringEx(text))), expected) << text;
  EXPECT_EQ(ParseRegNumber(stringEx("18446744073709551615")), 18446744073709551615ull);
  // One above the 64-bit maximum stays at the maximum and does not wrap to 0.
  EXPECT_EQ(ParseRegNumber(stringEx("18446744073709551616")), 18446744073709551615ull);
}

TEST(RegTextValue, Floats) {
  // Too large a number becomes infinity and too small a one becomes 0, but the words "inf" and
  // "nan" are not accepted as numbers and give 0.
  EXPECT_TRUE(std::isinf(ParseRegFloat(stringEx("1e400"))));
  EXPECT_EQ(ParseRegFloat(stringEx("1e-400")), 0.0);
  EXPECT_EQ(ParseRegFloat(stringEx("-.5")), -0.5);
  EXPECT_EQ(ParseRegFloat(stringEx("x")), 0.0);
  EXPECT_EQ(ParseRegFloat(stringEx("inf")), 0.0);
  EXPECT_EQ(ParseRegFloat(stringEx("nan")), 0.0);
  EXPECT_EQ(ParseRegFloat(stringEx("")), 0.0);
  EXPECT_EQ(ParseRegFloat(stringEx(" 2.5e1z")), 25.0);
}

TEST(RegTextValue, Blobs) {
  // Without a blank after the first pair, digits are taken two by two: "0A-FF" splits into "0A",
  // "-F" and "F". A character that is no hex digit counts as 0, giving 0F, and a lone last
  // character gives 00. In "0A FF-01" the pairs are set apart, and the dash is passed over like
  // the blank.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0aff", "0A FF"},        {"0A FF", "0A FF"},    {"  0AFF  ", "0A FF"}, {"0A FF-01", "0A FF 01"},
      {"0A-FF", "0A 0F 00"},    {"0AF", "0A 00"},      {"ZZ", "00"},          {"", ""},
      {" \t\r\n", ""},          {"0a", "0A"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(Hex(ParseRegBlob(stringEx(text))), expected) << text;
}

TEST(RegTextValue, Booleans) {
  for (const char* text : {"yes", "Yes", "true", "T", "y"}) EXPECT_TRUE(ParseRegBool(stringEx(text), false)) << text;
  for (const char* text : {"no", "false", "1", "on", ""}) EXPECT_FALSE(ParseRegBool(stringEx(text), false)) << text;
  // With the last argument true, leading blanks and tabs are skipped before the word is judged;
  // with false, the blank itself is judged and the answer is no. A text of blanks alone is false
  // either way.
  EXPECT_TRUE(ParseRegBool(stringEx(" \tyes"), true));
  EXPECT_FALSE(ParseRegBool(stringEx(" yes"), false));
  EXPECT_FALSE(ParseRegBool(stringEx("   "), true));
}

TEST(RegTextValue, StoresByKeyword) {
  CFakeRegistry key;
  wstringEx scratch;
  reg_utf8 utf8(scratch);
  StoreRegValueText(key, "d", T_DWORD, "0x10", true, utf8);
  StoreRegValueText(key, "e", T_EXP_STR, "$X", true, utf8);
  StoreRegValueText(key, "b", T_BOOL, " yes", true, utf8);
  // The minus sign wraps in 64 bits, so "-1" is stored as 2^64 - 1.
  StoreRegValueText(key, "q", T_QWORD, "-1", true, utf8);
  std::uint32_t d = 0;
  key.ReadValue("d", d);
  EXPECT_EQ(d, 16u);
  EXPECT_EQ(key.GetValueType("e"), T_EXP_STR);
  stringEx e;
  key.ReadValue("e", e);
  EXPECT_EQ(Text(e), "$X");
  bool b = false;
  key.ReadValueEx("b", b);
  EXPECT_TRUE(b);
  std::uint64_t q = 0;
  key.ReadValue("q", q);
  EXPECT_EQ(q, 18446744073709551615ull);
}

}  // namespace

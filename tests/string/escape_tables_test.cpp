// The escape tables the string units build at start-up, narrow and wide
// alike: every row of the regex abbreviation table and of the C escape
// table against the rows stated here, and the closing row of each.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"
#include "string/escape_tables.h"

namespace {

using namespace Velk;

using buffer_test::Text;

// The abbreviations in table order: the short form after a backslash, and
// the text it stands for.
constexpr struct {
  const char* short_form;
  const char* long_form;
} abbreviations[] = {
    {"a", "[[:alpha:]]"},    {"l", "[[:lower:]]"},     {"u", "[[:upper:]]"},     {"s", "[[:space:]]"},
    {"d", "[[:digit:]]"},    {"x", "[[:xdigit:]]"},    {"p", "[[:print:]]"},     {"o", "[0-7]"},
    {"O", "[^0-7]"},         {"w", "[[:alnum:]_]"},    {"W", "[^[:alnum:]_]"},   {"A", "[^[:alpha:]]"},
    {"L", "[^[:lower:]]"},   {"U", "[^[:upper:]]"},    {"S", "[^[:space:]]"},    {"D", "[^[:digit:]]"},
    {"X", "[^[:xdigit:]]"},  {"P", "[^[:print:]]"},    {"<", "[^[:alpha:]_]"},   {">", "[^[:alnum:]_]"},
    {"r", "\x0D"},           {"n", "\x0A"},            {"b", "\x08"},            {"t", "\x09"},
    {"v", "\x0B"},           {"\x22", "\x22"},         {"\x27", "\x27"},
};
// The C escapes are the last seven abbreviations.
constexpr std::size_t first_c_escape = 20;

template <class T>
class EscapeTables : public testing::Test {};
using TextInstances = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(EscapeTables, TextInstances);

template <class T>
void ExpectClosingRow(const escape_pair<T>& row) {
  for (const basic_buffer<T>* form : {&row.long_form, &row.short_form}) {
    EXPECT_EQ(form->length(), 0u);
    ASSERT_NE(form->data(), nullptr);  // an empty literal, not null
    EXPECT_EQ(form->data()[0], T(0));
  }
}

TYPED_TEST(EscapeTables, AbbreviationsRowByRow) {
  using T = TypeParam;
  static_assert(std::size(abbreviations) + 1 == regex_abbreviation_rows);
  const escape_pair<T>* table = RegexAbbreviationTable<T>();
  for (std::size_t i = 0; i < std::size(abbreviations); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Text(table[i].short_form), abbreviations[i].short_form);
    EXPECT_EQ(Text(table[i].long_form), abbreviations[i].long_form);
    // Views of literals that keep their zero behind them.
    EXPECT_TRUE(table[i].short_form.is_view() && table[i].long_form.is_view());
    EXPECT_EQ(table[i].long_form.data()[table[i].long_form.length()], T(0));
  }
  ExpectClosingRow(table[std::size(abbreviations)]);
}

TYPED_TEST(EscapeTables, CEscapesRowByRow) {
  using T = TypeParam;
  static_assert(std::size(abbreviations) - first_c_escape + 1 == c_escape_rows);
  const escape_pair<T>* table = CEscapeTable<T>();
  for (std::size_t i = 0; i + 1 < c_escape_rows; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Text(table[i].short_form), abbreviations[first_c_escape + i].short_form);
    EXPECT_EQ(Text(table[i].long_form), abbreviations[first_c_escape + i].long_form);
  }
  ExpectClosingRow(table[c_escape_rows - 1]);
}

// What the tables are for: unescaping with them, the backslash before each
// short form gives its long form.
TYPED_TEST(EscapeTables, UnescapeExpandsEveryRow) {
  using T = TypeParam;
  for (const bool c_escapes : {false, true}) {
    const escape_pair<T>* table = c_escapes ? CEscapeTable<T>() : RegexAbbreviationTable<T>();
    for (std::size_t i = c_escapes ? first_c_escape : 0; i < std::size(abbreviations); ++i) {
      basic_buffer<T> text = buffer_test::Make<T>(std::string("<\\") + abbreviations[i].short_form + ">");
      text.unescape(T('\\'), table, false, false);
      EXPECT_EQ(Text(text), std::string("<") + abbreviations[i].long_form + ">") << i + 1;
    }
  }
}

}  // namespace

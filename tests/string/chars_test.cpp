// Character classes, case mapping and trimming of stringEx and wstringEx.
#include <gtest/gtest.h>

#include <clocale>
#include <cctype>
#include <random>
#include <string>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

// Checks character classes, case mapping and trimming of narrow and wide text against fixed
// tables, the C library and std::basic_string. Str copies a result out by its length, so zero
// elements inside a text are compared too. The in-place operations are then checked for where they
// wrote: use_count and data show whether a shared block was left alone, and viewed memory is
// compared afterwards. The view forms must point into their source, which therefore has to outlive
// them. One random test runs the trim forms on char and wchar_t alike.
template <class T>
std::basic_string<T> Str(const basic_buffer<T>& s) {
  // An object in the empty state has a null data(), which must not reach the std::basic_string
  // constructor, so c_str() stands in for it.
  return std::basic_string<T>(s.data() ? s.data() : s.c_str(), s.length());
}

// --- Whitespace ----------------------------------------------------------------

TEST(Chars, NarrowWhitespaceIsExactlySixBytes) {
  // The range covers the negative values a signed char gives for bytes from 0x80 up. Unlike
  // isspace of the C library, the set contains 0 and leaves out the form feed, 12.
  for (int c = -128; c < 128; ++c) {
    const bool expected = c == 0 || c == 9 || c == 10 || c == 11 || c == 13 || c == 32;
    EXPECT_EQ(stringEx::is_space(c), expected) << c;
  }
}

TEST(Chars, WideWhitespaceIsMcZsZlZpAndCc) {
  for (wchar_t c : {0x0000, 0x0009, 0x000C, 0x0020, 0x0085, 0x00A0, 0x0903, 0x2000, 0x2028, 0x2029, 0x3000}) {
    EXPECT_TRUE(wstringEx::is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // The element stands on both sides of an 'x', so one text tests both trims. The length is
    // passed along because the first case is 0 and would end a C string at once.
    const std::wstring text{c, L'x', c};
    wstringEx s(text.data(), text.size());
    s.trim_right().trim_left();
    EXPECT_EQ(Str(s), L"x") << std::hex << static_cast<std::uint32_t>(c);
  }
  // Non-spacing and enclosing marks, format characters, and values above
  // U+FFFF whose low 16 bits would name a control or a separator.
  for (wchar_t c : {0x0300, 0x20DD, 0xFEFF, 0x200D, 0x2000A, 0x10020, 0x12028}) {
    // Cut to 16 bits, 0x2000A would become 0x000A, a line feed, and the trims would remove it. The
    // text has to come back unchanged.
    EXPECT_FALSE(wstringEx::is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    const std::wstring text{c, L'x', c};
    wstringEx s(text.data(), text.size());
    s.trim_right().trim_left();
    EXPECT_EQ(Str(s), text) << std::hex << static_cast<std::uint32_t>(c);
  }
}

// --- Class tests -----------------------------------------------------------------

// The narrow tests agree with the C library given the unsigned byte, in
// every locale this machine has among a few likely ones.
TEST(Chars, NarrowClassesFollowTheCLibraryOnUnsignedBytes) {
  // The name is copied into a string because a later setlocale call may overwrite the buffer it
  // returned. It is needed at the end to put the locale back for the tests that follow.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  int tried = 0;
  for (const char* locale : {"C", "C.UTF-8", "en_US.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1", "de_DE@euro"}) {
    // A locale that is not installed is skipped. "C" exists everywhere, so at least one pass is
    // made.
    if (!std::setlocale(LC_CTYPE, locale)) continue;
    ++tried;
    for (int b = 0; b < 256; ++b) {
      // Where char is signed, byte 0xE9 arrives here as -23, while the C functions are defined
      // only for unsigned char values and EOF and so get 233. The class tests must turn the one
      // into the other.
      const int c = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << locale << " byte " << b);
      EXPECT_EQ(stringEx::is_alnum(c), std::isalnum(b) != 0);
      EXPECT_EQ(stringEx::is_alpha(c), std::isalpha(b) != 0);
      EXPECT_EQ(stringEx::is_xdigit(c), std::isxdigit(b) != 0);
      EXPECT_EQ(stringEx::is_upper(c), std::isupper(b) != 0);
      EXPECT_EQ(stringEx::is_lower(c), std::islower(b) != 0);
      EXPECT_EQ(stringEx::is_graph(c), std::isgraph(b) != 0);
      EXPECT_EQ(stringEx::is_print(c), std::isprint(b) != 0);
      EXPECT_EQ(stringEx::is_cntrl(c), std::iscntrl(b) != 0);
      EXPECT_EQ(stringEx::is_punct(c), std::ispunct(b) != 0);
      // These expectations do not ask the C library: digits and the ASCII range must stay the same
      // in each locale.
      EXPECT_EQ(stringEx::is_digit(c), b >= '0' && b <= '9');
      EXPECT_EQ(stringEx::is_ascii(c), b < 128);
      EXPECT_TRUE(stringEx::is_char(c));
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_GE(tried, 1);
}

// One row of the table. A letter missing from yes counts as well: the test it stands for must
// return false for that element.
struct WideClassCase {
  wchar_t c;
  const char* yes;  // the tests that hold, by letter
};

// a alnum, l alpha, d digit, x xdigit, U upper, L lower, g graph, p print,
// s space, c cntrl, P punct, D defined, J cjk, A ascii
TEST(Chars, WideClassesFollowTheGeneralCategory) {
  // The rows are chosen where classes part. 0x0663 is a digit outside ASCII, 0x0903 prints but
  // also counts as space, and 0x2A6DF is in the cjk class without being defined. An empty list
  // means that no test holds.
  const WideClassCase cases[] = {
      {L'A', "alxUgpDA"},   {L'f', "alxLgpDA"},   {L'7', "adxgpDA"},   {0x0663, "adxgpD"},  {L'$', "gpPDA"},
      {L'_', "gpPDA"},      {0x0000, "pscDA"},    {0x00A0, "psD"},     {0x0903, "psD"},     {0x0300, "gpD"},
      {0x20DD, "gpD"},      {0xFEFF, "cD"},       {0x2160, "algpD"},   {0x00B2, "agpD"},    {0x01C5, "algpD"},
      {0x02B0, "algpD"},    {0x4E00, "algpDJ"},   {0xAC00, "algpDJ"},  {0xE000, "gpD"},     {0x0220, ""},
      {0x2000A, "algpDJ"},  {0x1D400, "alUgpD"},  {0x2A6DF, "J"},      {0x2FA1F, "J"},      {0xF0000, "gpD"},
      {0x10428, "alLgpD"},  {0x1D7CE, "adxgpD"},  {0x1D165, "psD"},    {0xE0001, "cD"},     {0x1D455, ""},
  };
  for (const auto& t : cases) {
    const std::string yes = t.yes;
    const auto has = [&](char letter) { return yes.find(letter) != std::string::npos; };
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<std::uint32_t>(t.c));
    EXPECT_EQ(wstringEx::is_alnum(t.c), has('a'));
    EXPECT_EQ(wstringEx::is_alpha(t.c), has('l'));
    EXPECT_EQ(wstringEx::is_digit(t.c), has('d'));
    EXPECT_EQ(wstringEx::is_xdigit(t.c), has('x'));
    EXPECT_EQ(wstringEx::is_upper(t.c), has('U'));
    EXPECT_EQ(wstringEx::is_lower(t.c), has('L'));
    EXPECT_EQ(wstringEx::is_graph(t.c), has('g'));
    EXPECT_EQ(wstringEx::is_print(t.c), has('p'));
    EXPECT_EQ(wstringEx::is_space(t.c), has('s'));
    EXPECT_EQ(wstringEx::is_cntrl(t.c), has('c'));
    EXPECT_EQ(wstringEx::is_punct(t.c), has('P'));
    EXPECT_EQ(wstringEx::is_defined(t.c), has('D'));
    EXPECT_EQ(wstringEx::is_cjk(t.c), has('J'));
    EXPECT_EQ(wstringEx::is_ascii(t.c), has('A'));
  }
  // As a signed value -1 is below 0x80, so a plain upper bound would accept it.
  EXPECT_FALSE(wstringEx::is_ascii(static_cast<wchar_t>(-1)));
  EXPECT_EQ(wstringEx::category(0x0903), 8);
}

// --- Case of one element -------------------------------------------------------------

TEST(Chars, ElementCaseAndFolding) {
  EXPECT_EQ(stringEx::to_upper_char('a'), 'A');
  EXPECT_EQ(stringEx::to_lower_char('Z'), 'z');
  EXPECT_EQ(stringEx::to_upper_char(static_cast<char>(0xE9)), 0xE9) << "the byte, unsigned, unchanged";
  EXPECT_EQ(stringEx::to_lower_char(0x141), 'a') << "only the low 8 bits count";
  EXPECT_EQ(stringEx::compare_no_case_char('a', 'B'), -1);
  EXPECT_EQ(stringEx::compare_no_case_char('b', 'B'), 0);
  // The narrow mapping leaves bytes above 0x7F alone, so these two stay 233 and 201 and compare as
  // greater. The wide mapping below folds the same two values and finds them equal.
  EXPECT_EQ(stringEx::compare_no_case_char(static_cast<char>(0xE9), static_cast<char>(0xC9)), 1);
  EXPECT_EQ(stringEx::compare_no_case_char(static_cast<char>(0x80), 'z'), 1) << "bytes compare unsigned";

  // The upper case of a value that fits in one byte may not fit itself: 0xFF maps to 0x178. The
  // cases with 0x10400 go beyond 16 bits in the same way.
  EXPECT_EQ(wstringEx::to_upper_char(0x00FF), 0x0178);
  EXPECT_EQ(wstringEx::to_lower_char(0x212A), L'k');
  EXPECT_EQ(wstringEx::to_lower_char(0x10400), 0x10428);
  EXPECT_EQ(wstringEx::to_upper_char(0x1044D), 0x10425);
  EXPECT_EQ(wstringEx::compare_no_case_char(0x10400, 0x10428), 0);
  EXPECT_EQ(wstringEx::compare_no_case_char(L'a', L'B'), -1);
  EXPECT_EQ(wstringEx::compare_no_case_char(0x00E9, 0x00C9), 0);
  EXPECT_EQ(wstringEx::compare_no_case_char(static_cast<wchar_t>(-5), L'a'), -1) << "wide values compare signed";
}

// --- Case conversion in place -----------------------------------------------------------

TEST(Chars, ToUpperAndToLowerOfARange) {
  struct Case {
    const char* text;
    std::size_t pos, count;
    bool upper;
    const char* expected;
  } cases[] = {
      {"stra\xC3\x9F" "e 1a", 0, npos, true, "STRA\xC3\x9F" "E 1A"},
      {"abcdef", 2, 3, true, "abCDEf"},
      {"abcdef", 4, npos, true, "abcdEF"},
      {"abcdef", 4, npos - 1, true, "abcdEF"},
      {"abc", 10, 1, true, "abc"},
      {"ABC\xC9", 0, npos, false, "abc\xC9"},
  };
  // The rows cover a count that runs past the end, which is clipped, a position behind the text,
  // which changes nothing, and bytes above 0x7F, which keep their value in both directions.
  for (const auto& c : cases) {
    stringEx s = c.text;
    if (c.upper)
      s.to_upper(c.pos, c.count);
    else
      s.to_lower(c.pos, c.count);
    EXPECT_EQ(Str(s), c.expected);
    // The result must be terminated even when the range was empty and no element changed.
    EXPECT_TRUE(s.is_c_string());
  }

  // Each element maps to one element, so U+00DF, whose upper case would be two letters, stays.
  // U+20041 stays as well: its low 16 bits are those of 'A', but the whole value decides.
  wstringEx w = L"stra\u00DFe \u00FF \u01C6 \u0131 \u2170 \U00010428 \U00020041";
  w.to_upper();
  EXPECT_EQ(Str(w), L"STRA\u00DFE \u0178 \u01C4 I \u2160 \U00010400 \U00020041");
  w.to_lower();
  EXPECT_EQ(Str(w), L"stra\u00DFe \u00FF \u01C6 i \u2170 \U00010428 \U00020041");
}

TEST(Chars, CaseConversionTakesAPrivateBlock) {
  stringEx empty;
  empty.to_lower();
  ASSERT_NE(empty.data(), nullptr) << "an empty object gets a block of one element";
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(empty.capacity(), 1u);
  EXPECT_EQ(empty.data()[0], '\0');

  // Both objects start on one block. to_upper must take a copy before its first write, after which
  // each of them is the only holder of its own block.
  stringEx original = "Shared Text";
  stringEx copy = original;
  copy.to_upper();
  EXPECT_EQ(Str(original), "Shared Text");
  EXPECT_EQ(Str(copy), "SHARED TEXT");
  EXPECT_EQ(original.use_count(), 1);
  EXPECT_EQ(copy.use_count(), 1);

  // A view is copied before it is written; the viewed memory stays.
  wchar_t memory[] = L"view me";
  // The view ends after four elements, and memory has a space there, not a 0. Both the new letters
  // and the terminator therefore need a private block.
  wstringEx view = wstringEx::view(memory, 4);
  view.to_upper();
  EXPECT_EQ(std::wstring(memory), L"view me");
  EXPECT_EQ(Str(view), L"VIEW");
  EXPECT_EQ(view.use_count(), 1);
  EXPECT_TRUE(view.is_c_string());
}

// --- Trimming -----------------------------------------------------------------------------

TEST(Chars, NarrowTrimExamples) {
  stringEx feed = "\f abc";
  feed.trim_left();
  EXPECT_EQ(Str(feed), "\f abc") << "form feed is no whitespace";

  stringEx mix = "\t\n\v\r abc \r\n";
  mix.trim_left().trim_right();
  EXPECT_EQ(Str(mix), "abc");

  // The length 5 is given because the text begins with a 0. Zeros and spaces both count as
  // whitespace, so nothing remains.
  stringEx blanks("\0 \0\0 ", 5);
  blanks.trim_left();
  EXPECT_EQ(blanks.length(), 0u);

  stringEx slashes = "a///";
  slashes.trim_right('/');
  EXPECT_EQ(Str(slashes), "a");
  slashes = "///";
  // Even when the whole text goes, what is left is a terminated string of length 0.
  slashes.trim_right('/');
  EXPECT_EQ(slashes.length(), 0u);
  EXPECT_TRUE(slashes.is_c_string());
}

TEST(Chars, WhatTheTrimsOfAllMatchingElementsReturn) {
  stringEx spaces = "   ";
  // left shares the block of spaces. Trimming it to nothing still writes a terminator, so it must
  // leave the shared block first.
  stringEx left = spaces;
  left.trim_left();
  EXPECT_EQ(left.length(), 0u);
  ASSERT_NE(left.data(), nullptr) << "an owned empty string";
  EXPECT_EQ(left.data()[0], '\0');
  EXPECT_EQ(left.use_count(), 1);
  EXPECT_EQ(Str(spaces), "   ") << "the other holder keeps its text";

  // With nothing left, the left view falls back to the empty state, while the right view keeps the
  // source's address with length 0.
  const stringEx left_view = spaces.trim_left_view();
  EXPECT_EQ(left_view.data(), nullptr) << "the empty state";
  EXPECT_EQ(left_view.capacity(), 0u);

  const stringEx right_view = spaces.trim_right_view();
  EXPECT_EQ(right_view.length(), 0u);
  EXPECT_EQ(right_view.data(), spaces.data());
  EXPECT_TRUE(right_view.is_view());

  const stringEx none;
  EXPECT_EQ(none.trim_left_view(none).data(), nullptr);
  // Of the all-zero object the right view is the empty state too, so that
  // make_owned and a later write work on it as on any empty string.
  stringEx right_of_none = none.trim_right_view();
  EXPECT_EQ(right_of_none.length(), 0u);
  EXPECT_EQ(right_of_none.capacity(), 0u);
  right_of_none.make_owned();
  right_of_none.reserve_text(4);
  ASSERT_NE(right_of_none.data(), nullptr);

  // This source has length 0 but owns a block, so its right view is a real view at that address.
  // The data pointer makes the difference to the object without a block above, not the length.
  stringEx owned_empty = " ";
  owned_empty.trim_left();
  const stringEx right_of_owned_empty = owned_empty.trim_right_view();
  EXPECT_TRUE(right_of_owned_empty.is_view());
  EXPECT_EQ(right_of_owned_empty.data(), owned_empty.data());
  EXPECT_EQ(right_of_owned_empty.length(), 0u);
}

TEST(Chars, TrimViewsPointIntoTheSource) {
  const wstringEx source = L"  ab  ";
  const wstringEx left = source.trim_left_view();
  EXPECT_TRUE(left.is_view());
  EXPECT_EQ(left.data(), source.data() + 2);
  EXPECT_EQ(left.length(), 4u);
  const wstringEx right = source.trim_right_view();
  EXPECT_EQ(right.data(), source.data());
  EXPECT_EQ(right.length(), 4u);
  // The first view is a temporary that is gone after this statement. The second stays valid
  // because it points into the memory of source and not into that view.
  const wstringEx both = source.trim_right_view().trim_left_view();
  EXPECT_EQ(Str(both), L"ab");
  EXPECT_EQ(source.use_count(), 1) << "views take no reference";

  // An empty set matches no element, so the view covers the whole text.
  const wstringEx empty_set;
  const wstringEx whole = source.trim_left_view(empty_set);
  EXPECT_TRUE(whole.is_view());
  EXPECT_EQ(whole.data(), source.data());
  EXPECT_EQ(whole.length(), source.length());
  EXPECT_EQ(source.trim_right_view(empty_set).length(), source.length());
}

TEST(Chars, TrimsThatRemoveNothingKeepABlockShared) {
  // Nothing can be cut here: the spaces are inside the text and the set shares no element with it.
  // A single trim that copied without need would give a another block than b and drop the count to
  // 1.
  stringEx a = "x  y";
  stringEx b = a;
  const stringEx set = "ab";
  a.trim_left();
  a.trim_right();
  a.trim_left(' ');
  a.trim_right(' ');
  a.trim_left(set);
  a.trim_right(set);
  a.trim_left(stringEx());
  a.trim_right(stringEx());
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2);
}

TEST(Chars, TrimInPlaceCopiesAViewFirst) {
  char memory[] = "  view  ";
  stringEx view = stringEx::view(memory);
  view.trim_left();
  EXPECT_EQ(std::string(memory), "  view  ");
  EXPECT_EQ(Str(view), "view  ");
  EXPECT_EQ(view.use_count(), 1);

  // Trimming the right end writes a 0 behind the last kept element. In place that would land on
  // memory[6], so the view has to be copied first.
  stringEx right = stringEx::view(memory);
  right.trim_right();
  EXPECT_EQ(std::string(memory), "  view  ");
  EXPECT_EQ(Str(right), "  view");
  EXPECT_TRUE(right.is_c_string());
}

TEST(Chars, TrimBySetOfTheOwnText) {
  stringEx s = "xyabcyx";
  const stringEx other = s;
  // The trim moves s to a private block. The set stays readable because other still holds the old
  // one.
  s.trim_left(stringEx::view(s.data(), 2));  // the set lies in the shared block
  EXPECT_EQ(Str(s), "abcyx");
  EXPECT_EQ(Str(other), "xyabcyx");
  // The set is the "yx" that is about to be cut, and the new terminator lands on its first
  // element. The end to cut at has to be found before that write.
  s.trim_right(stringEx::view(s.data() + 3, 2));  // and now in the own block
  EXPECT_EQ(Str(s), "abc");
  // Used as its own set, the text contains each of its elements, so all of it goes.
  s.trim_left(s);
  EXPECT_EQ(s.length(), 0u);
}

// Every trim form against std::basic_string's find_first_not_of and
// find_last_not_of, on shared blocks, with random text.
template <class T>
void RandomTrimDifferential(const std::basic_string<T>& alphabet, const std::basic_string<T>& spaces) {
  // The fixed seed makes a failing round repeatable; the trace below names the round and the form.
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::basic_string<T> text(random() % 10, T(0));
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    // Sets of zero to two elements include the empty one, which must remove nothing.
    std::basic_string<T> set(random() % 3, T(0));
    for (auto& c : set) c = alphabet[random() % alphabet.size()];
    const T element = alphabet[random() % alphabet.size()];
    // The single element is also written as a set of one, so the same two reference functions
    // serve the three kinds of trim.
    const std::basic_string<T> element_set(1, element);
    const basic_buffer<T> source(text.data(), text.size());
    const basic_buffer<T> set_buffer(set.data(), set.size());

    // npos means that each element matched or the text was empty. It has to be handled apart,
    // because substr throws on a position past the end.
    const auto left_of = [&](const std::basic_string<T>& chars) {
      const auto at = text.find_first_not_of(chars);
      return at == std::basic_string<T>::npos ? std::basic_string<T>() : text.substr(at);
    };
    // The position found is that of the last element kept, so the length to keep is one more.
    const auto right_of = [&](const std::basic_string<T>& chars) {
      const auto at = text.find_last_not_of(chars);
      return at == std::basic_string<T>::npos ? std::basic_string<T>() : text.substr(0, at + 1);
    };
    // The order here is also that of in_place and views, so one index names the same form in all
    // three arrays: left and right by whitespace, by element, by set.
    const std::basic_string<T> expected[6] = {left_of(spaces),      right_of(spaces),  left_of(element_set),
                                              right_of(element_set), left_of(set),      right_of(set)};
    // The six copies share one block with source. A trim that wrote to it without copying would
    // damage the others, and the last check of the round compares source with the original text.
    basic_buffer<T> in_place[6] = {source, source, source, source, source, source};
    in_place[0].trim_left();
    in_place[1].trim_right();
    in_place[2].trim_left(element);
    in_place[3].trim_right(element);
    in_place[4].trim_left(set_buffer);
    in_place[5].trim_right(set_buffer);
    const basic_buffer<T> views[6] = {source.trim_left_view(),         source.trim_right_view(),
                                      source.trim_left_view(element),  source.trim_right_view(element),
                                      source.trim_left_view(set_buffer), source.trim_right_view(set_buffer)};
    for (int form = 0; form < 6; ++form) {
      SCOPED_TRACE(testing::Message() << "round " << round << " form " << form);
      ASSERT_EQ(Str(in_place[form]), expected[form]);
      ASSERT_TRUE(in_place[form].is_c_string());
      ASSERT_EQ(Str(views[form]), expected[form]);
      // A view holds no reference, also when it is in the empty state.
      ASSERT_EQ(views[form].use_count(), 0);
    }
    ASSERT_EQ(Str(source), text);
  }
}

TEST(Chars, RandomTrimsAgreeWithStdString) {
  using namespace std::string_literals;
  // The s suffix keeps the zeros inside the literals. Each alphabet mixes whitespace with elements
  // that merely resemble it: form feed and 0xA0 for narrow text, U+0300 and U+2000A for wide text.
  RandomTrimDifferential<char>(" \t\f\0\n\v\ra/\xA0"s, " \t\0\n\v\r"s);
  RandomTrimDifferential<wchar_t>(L" \t\f\0a/\u00A0\u0300\u2028\U0002000A\u0903"s, L" \t\f\0\u00A0\u2028\u0903"s);
}

// --- Other traits -----------------------------------------------------------------------------

TEST(Chars, WideAllAscii) {
  EXPECT_TRUE(wstringEx().all_ascii());
  EXPECT_TRUE(wstringEx(L"abc\x7F").all_ascii());
  EXPECT_FALSE(wstringEx(L"abc\x80").all_ascii());
  EXPECT_FALSE(wstringEx(L"\U00010000").all_ascii());
  // The negative element would pass a signed comparison with 0x80, so the test must not rest on
  // that alone.
  const wchar_t negative[] = {L'a', static_cast<wchar_t>(-1), 0};
  EXPECT_FALSE(wstringEx(negative).all_ascii());
  std::wstring long_text(200, L'a');
  EXPECT_TRUE(wstringEx(long_text.c_str()).all_ascii());
  // The only element outside ASCII is the last of 200, so the scan has to reach the very end.
  long_text.back() = 0x00E9;
  EXPECT_FALSE(wstringEx(long_text.c_str()).all_ascii());
}

TEST(Chars, ByteOrderMarks) {
  // The narrow mark is three bytes, the wide one a single element.
  const stringEx bom = stringEx::utf8_bom();
  EXPECT_TRUE(bom.is_view());
  EXPECT_EQ(Str(bom), "\xEF\xBB\xBF");
  const wstringEx wide_bom = wstringEx::utf8_bom();
  EXPECT_TRUE(wide_bom.is_view());
  EXPECT_EQ(Str(wide_bom), L"\uFEFF");
}

TEST(Chars, RawTextOperations) {
  EXPECT_EQ(stringEx::text_length("four"), 4u);
  EXPECT_LT(stringEx::text_compare("abc", "abd", npos), 0);
  // A result of 0 with npos means only that the shorter text is a prefix of the longer one, not
  // that the two are equal.
  EXPECT_EQ(stringEx::text_compare("abc", "abcd", npos), 0) << "npos compares the shorter length";
  EXPECT_EQ(stringEx::text_compare(nullptr, nullptr, 0), 0);
  EXPECT_GT(wstringEx::text_compare(L"b", L"a", 1), 0);

  char buffer[16] = "..........";
  // npos copies the length of the source and no terminator: the dots behind "hello" stay.
  EXPECT_EQ(stringEx::text_copy(buffer, "hello", npos), buffer);
  EXPECT_EQ(std::string(buffer), "hello.....");
  // Source and target overlap by four chars. Copying forward one char at a time would spread the
  // first 'h' over the rest.
  stringEx::text_move(buffer + 1, buffer, 5);
  EXPECT_EQ(std::string(buffer), "hhello....");
  stringEx::text_copy(buffer, nullptr, 0);
  wchar_t wide[8] = L"abcdefg";
  // With npos the five elements from "cdefg" move to the front. Only those five are compared,
  // since the old elements behind them may still be there.
  wstringEx::text_move(wide, wide + 2, npos);
  EXPECT_EQ(std::wstring(wide, 5), L"cdefg");
}

}  // namespace

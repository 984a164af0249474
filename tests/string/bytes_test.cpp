// Byte buffers: raw appends, the substring constructor, range replacement,
// trims, hex text both ways, C-array source and sharing one block with the
// text instances.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {
namespace {

using Bytes = std::vector<unsigned char>;

// Exercises byte buffers against literal byte lists and expected text. Make builds an owned
// buffer, the operation under test runs on it, and Content or Text copies the result out by its
// length, so zero bytes inside the content count. Beside the content, the tests read capacity to
// check how much was reserved, use_count and data to check whether a block is shared or private,
// and is_view to check whether memory is merely borrowed. Several tests keep a second holder of a
// block alive only to watch for writes that leak into it. Expected sizes take a wide element as
// four bytes.
byteEx Make(const Bytes& bytes) { return byteEx(bytes.data(), bytes.size()); }

// Length 0 is answered without reading data(), which is null in the all-zero state and may still
// point at a block after a trim.
Bytes Content(const byteEx& b) { return b.length() ? Bytes(b.data(), b.data() + b.length()) : Bytes(); }

std::string Text(const stringEx& s) { return std::string(s.c_str(), s.length()); }
std::wstring Text(const wstringEx& s) { return std::wstring(s.c_str(), s.length()); }

// The empty state is stricter than length 0: no block, no reference and no capacity either. A
// zero-length view at a real address does not pass, and some tests below depend on that
// difference.
template <class T>
bool AllZero(const basic_buffer<T>& b) {
  return !b.data() && b.use_count() == 0 && b.length() == 0 && b.capacity() == 0;
}

// --- Hex text --------------------------------------------------------------------------

TEST(ByteHex, ToHexFormats) {
  const byteEx bytes = Make({0x01, 0xAB});
  struct Case {
    const char* separator;
    bool upper;
    const char* expected;
  };
  for (const Case& c :
       {Case{":", true, "01:AB"}, Case{":", false, "01:ab"}, Case{"", true, "01AB"}, Case{", ", true, "01, AB"}}) {
    // Both forms must agree: the one that returns a new text, and the one below that fills an
    // existing text. The latter starts from other content, so a result that was appended instead
    // of replaced would show.
    EXPECT_EQ(Text(bytes.to_hex(stringEx(c.separator), c.upper)), c.expected) << c.separator;
    stringEx out("old text");
    bytes.to_hex(out, c.separator, c.upper);
    EXPECT_EQ(Text(out), c.expected);
    EXPECT_EQ(out.c_str()[out.length()], '\0');
    // The test data is plain ASCII, so widening it element by element through the iterators gives
    // the exact wide text.
    const std::string narrow = c.expected, separator = c.separator;
    const std::wstring wide_separator(separator.begin(), separator.end());
    EXPECT_EQ(Text(bytes.to_hex(wstringEx(wide_separator.c_str()), c.upper)),
              std::wstring(narrow.begin(), narrow.end()));
  }
  // With no second argument the digits are upper case.
  EXPECT_EQ(Text(bytes.to_hex("")), "01AB");
  EXPECT_EQ(byteEx().to_hex(":").length(), 0u);
}

TEST(ByteHex, ReservesOnceExactly) {
  const byteEx bytes = Make({0x01, 0xAB, 0xFF});
  // (n + 1) separators and two more digits than the text needs.
  const stringEx hex = bytes.to_hex(", ");
  EXPECT_EQ(Text(hex), "01, AB, FF");
  // For three bytes and a separator of two this is 8 + 6 + 2 = 16, while the text itself takes 6
  // digits and two separators, 10 elements.
  EXPECT_EQ(hex.capacity(), 4u * 2 + 3 * 2 + 2);

  // A shared out gets a private block of that size, with nothing copied.
  stringEx out("abc");
  // The second holder makes the block shared, so to_hex has to leave it before writing. Afterwards
  // other is the sole owner of the old block and still reads "abc".
  const stringEx other = out;
  bytes.to_hex(out, ":", true);
  EXPECT_EQ(Text(out), "01:AB:FF");
  EXPECT_EQ(out.capacity(), 4u + 6 + 2);
  EXPECT_EQ(Text(other), "abc");
  EXPECT_EQ(other.use_count(), 1);
}

TEST(ByteHex, AppendTo) {
  stringEx out("x=");
  Make({0x01, 0xAB}).hex_append_to(out, ":");
  EXPECT_EQ(Text(out), "x=01:AB");
  // No bytes means no digits and no separator, and the text stays terminated.
  byteEx().hex_append_to(out, ":");
  EXPECT_EQ(Text(out), "x=01:AB");
  EXPECT_EQ(out.c_str()[out.length()], '\0');

  wstringEx wide(L"x=");
  Make({0x0F, 0xA0}).hex_append_to(wide, L"-", false);
  EXPECT_EQ(Text(wide), L"x=0f-a0");

  // A borrowed view as out is copied before it is written.
  const char literal[] = "view";
  // The view covers only "vi". Writing the digits in place would overwrite the rest of the
  // literal, so the result has to live in a block of its own.
  stringEx view = stringEx::view(literal, 2);
  Make({0x7E}).hex_append_to(view, "");
  EXPECT_EQ(Text(view), "vi7E");
  EXPECT_FALSE(view.is_view());
  EXPECT_STREQ(literal, "view");
}

// A separator or a byte buffer that views out's own block: out grows and
// moves (to_hex also overwrites its content), and they are read as they were
// when the call began (the sanitizer build reports any read of freed memory).
TEST(ByteHex, SourcesViewingTheOutput) {
  const byteEx bytes = Make({0x01, 0x02, 0x03});
  stringEx out("::");
  // shrink_to_fit takes away the spare capacity, so the append must move the block while the
  // separator still points into the old one.
  out.shrink_to_fit();
  bytes.hex_append_to(out, stringEx::view(out, 0, 1));
  EXPECT_EQ(Text(out), "::01:02:03");

  out = stringEx("--");
  out.shrink_to_fit();
  bytes.to_hex(out, stringEx::view(out, 0, 1), true);
  EXPECT_EQ(Text(out), "01-02-03");

  out = stringEx("/");
  // The output is its own separator here: "/" has to survive until the last byte is written,
  // although the output is replaced from its start.
  bytes.to_hex(out, out, true);
  EXPECT_EQ(Text(out), "01/02/03");

  wstringEx wide(L"x");
  wide.shrink_to_fit();
  bytes.hex_append_to(wide, wide, false);
  EXPECT_EQ(Text(wide), L"x01x02x03");

  out = stringEx("AB");
  out.shrink_to_fit();
  // The source is the text's own two chars read as bytes 0x41 and 0x42. The append keeps "AB" in
  // front, so the next call can view the same two chars again and then overwrite them.
  byteEx(stringEx::view(out, 0, 2)).hex_append_to(out, ", ");
  EXPECT_EQ(Text(out), "AB41, 42");
  byteEx(stringEx::view(out, 0, 2)).to_hex(out, "", true);
  EXPECT_EQ(Text(out), "4142");
}

TEST(ByteHex, AppendHex) {
  struct Case {
    const char* text;
    const char* separator;
    Bytes expected;
  };
  // The separator is skipped by its length and not compared, so "01-AB" parses with ":" as well.
  // An element that is no digit counts as 0, which makes "G1" the byte 0x01. A last digit without
  // a partner gives a 0 byte: "ABC" becomes 0xAB, 0x00.
  const std::vector<Case> cases = {
      {"01:AB", ":", {0x01, 0xAB}}, {"01-AB", ":", {0x01, 0xAB}}, {"01:AB:", ":", {0x01, 0xAB}},
      {"01AB", "", {0x01, 0xAB}},   {"ABC", "", {0xAB, 0x00}},    {"G1", "", {0x01}},
      {"ff", "", {0xFF}},           {"0a1B", "", {0x0A, 0x1B}},   {"01, AB, ", ", ", {0x01, 0xAB}},
      {"1", ":", {0x00}},
  };
  for (const Case& c : cases) {
    // The byte already present shows that parsing appends. The wide run below starts from an empty
    // object instead and must decode the same bytes.
    byteEx bytes = Make({0x55});
    bytes.append_hex(c.text, c.separator);
    Bytes expected = {0x55};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(Content(bytes), expected) << c.text;

    byteEx wide_bytes;
    const std::string narrow = c.text, separator = c.separator;
    wide_bytes.append_hex(wstringEx(std::wstring(narrow.begin(), narrow.end()).c_str()),
                          wstringEx(std::wstring(separator.begin(), separator.end()).c_str()));
    EXPECT_EQ(Content(wide_bytes), c.expected) << c.text;
  }
  // A wide element is a digit only as a whole: U+0131 is not '1'.
  byteEx wide_bytes;
  // Cut to its low byte, 0x131 would be 0x31, the digit '1', and the pair would give 0x11. Taken
  // whole it is no digit and counts as 0, hence 0x01.
  const wchar_t text[] = {wchar_t(0x131), L'1', 0};
  wide_bytes.append_hex(wstringEx(text), wstringEx());
  EXPECT_EQ(Content(wide_bytes), Bytes({0x01}));
}

TEST(ByteHex, AppendHexReservesOnceAndLeavesSharedBlocksAloneForNothing) {
  byteEx bytes = Make({1, 2});
  const byteEx other = bytes;
  // Empty text must return before a private block is taken, or the count would drop to 1.
  bytes.append_hex("", ":");
  EXPECT_EQ(bytes.use_count(), 2);

  // length + L / (s + 2) + 1, exactly.
  bytes.append_hex("0A:0B:0C", ":");
  EXPECT_EQ(Content(bytes), Bytes({1, 2, 0x0A, 0x0B, 0x0C}));
  // Here L is 8 and s is 1, so 2 + 2 + 1 = 5, just the five bytes held. The added 1 covers the
  // last pair, which has no separator after it.
  EXPECT_EQ(bytes.capacity(), 2u + 8 / 3 + 1);
  EXPECT_EQ(Content(other), Bytes({1, 2}));
}

TEST(ByteHex, RandomRoundTripAgainstPrintf) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes(random() % 40);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    // The separator is zero to two copies of one char, so the joined form without any separator is
    // covered too.
    const std::string separator = std::string(random() % 3, "-:, "[random() % 4]);
    const bool upper = random() % 2;
    std::string expected;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Two digits and the terminating 0 of snprintf.
      char digits[3];
      std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", bytes[i]);
      if (i) expected += separator;
      expected += digits;
    }
    const stringEx hex = Make(bytes).to_hex(separator.c_str(), upper);
    ASSERT_EQ(Text(hex), expected);
    byteEx back;
    back.append_hex(hex, separator.c_str());
    ASSERT_EQ(Content(back), bytes);
  }
}

// --- C-array source --------------------------------------------------------------------

TEST(ByteCArray, ExactText) {
  const byteEx bytes = Make({0x01, 0xAB});
  EXPECT_EQ(Text(bytes.to_c_array("tbl", true)), "const unsigned char tbl[] = {\n\t0X01, 0XAB\n};\n");
  EXPECT_EQ(Text(bytes.to_c_array("tbl", false)), "unsigned char tbl[] = {\n\t0X01, 0XAB\n};\n");
  EXPECT_EQ(Text(byteEx().to_c_array("tbl", false)), "unsigned char tbl[] = {\n};\n");
  // An empty name gives the empty state and no source text at all, even though there are bytes to
  // print.
  EXPECT_TRUE(AllZero(bytes.to_c_array("", true)));
}

TEST(ByteCArray, TwelveItemsPerLine) {
  // Thirteen is the first count that needs a second row. The twelfth item keeps its comma and
  // space before the line break, because another item follows.
  Bytes thirteen;
  for (unsigned char b = 0; b < 13; ++b) thirteen.push_back(b);
  EXPECT_EQ(Text(Make(thirteen).to_c_array("t", true)),
            "const unsigned char t[] = {\n"
            "\t0X00, 0X01, 0X02, 0X03, 0X04, 0X05, 0X06, 0X07, 0X08, 0X09, 0X0A, 0X0B, \n"
            "\t0X0C\n"
            "};\n");
  // With exactly twelve items the last one ends the row without a comma, and no empty second row
  // is opened.
  thirteen.pop_back();
  EXPECT_EQ(Text(Make(thirteen).to_c_array("t", false)),
            "unsigned char t[] = {\n"
            "\t0X00, 0X01, 0X02, 0X03, 0X04, 0X05, 0X06, 0X07, 0X08, 0X09, 0X0A, 0X0B\n"
            "};\n");
}

TEST(ByteCArray, OneReservationHoldsEveryLength) {
  // The counts sit on both sides of the row breaks at 12 and 24, and include 0, where no row is
  // written.
  for (std::size_t n : {0, 1, 5, 11, 12, 13, 24, 25, 100, 1000}) {
    const byteEx bytes(n, 0xC3);
    const stringEx name("data_name");
    const stringEx text = bytes.to_c_array(name, true);
    // Each item takes up to six elements, "0XC3" and ", ", and each row of twelve adds a tab and a
    // line break, which n / 6 covers. For n = 13 the text has 119 elements and the capacity is 9 +
    // 78 + 2 + 33 = 122.
    EXPECT_EQ(text.capacity(), name.length() + 6 * n + n / 6 + 33) << n;
    EXPECT_LT(text.length(), text.capacity());
    EXPECT_EQ(text.c_str()[text.length()], '\0');
  }
}

// --- Sharing with the text instances -------------------------------------------------

TEST(ByteSharing, WideFromBytesAndBack) {
  // Ten bytes hold two whole wide elements. The last two bytes stay in the block but outside the
  // wide length.
  const byteEx ten(10, 0x41);
  const wstringEx wide(ten);
  EXPECT_EQ(wide.length(), 2u);
  EXPECT_EQ(wide.capacity(), ten.capacity() / 4);
  EXPECT_EQ(static_cast<const void*>(wide.data()), static_cast<const void*>(ten.data()));
  EXPECT_EQ(ten.use_count(), 2);

  const wstringEx text(L"abc");
  // Going the other way, length and capacity are multiplied by 4, and the terminating element is
  // not counted: 3 elements are 12 bytes.
  byteEx bytes(text);
  EXPECT_EQ(bytes.length(), 12u);
  EXPECT_EQ(bytes.capacity(), 4 * text.capacity());
  EXPECT_EQ(text.use_count(), 2);
  // The append must move bytes to a private block first, since the text still reads the shared
  // one.
  bytes.append(Make({0xEE}));
  EXPECT_EQ(bytes.length(), 13u);
  EXPECT_EQ(text.use_count(), 1);
  EXPECT_EQ(Text(text), L"abc");
  // Byte 4 is the first byte of the second element. It equals 'b' where the low byte is stored
  // first.
  EXPECT_EQ(bytes.data()[4], static_cast<unsigned char>('b'));
}

TEST(ByteSharing, NarrowFromBytesAndBack) {
  byteEx bytes = Make({'h', 'i'});
  stringEx text(bytes);
  EXPECT_EQ(text.length(), 2u);
  EXPECT_EQ(text.capacity(), bytes.capacity());
  EXPECT_EQ(bytes.use_count(), 2);
  // terminate() gives the text its 0 element, through a private copy.
  text.terminate();
  EXPECT_EQ(Text(text), "hi");
  EXPECT_EQ(text.c_str()[2], '\0');
  EXPECT_EQ(bytes.use_count(), 1);

  const stringEx source("abc");
  const byteEx shared(source);
  EXPECT_EQ(shared.length(), 3u);
  EXPECT_EQ(shared.capacity(), source.capacity());
  EXPECT_EQ(source.use_count(), 2);
}

TEST(ByteSharing, ViewsAndTheEmptyState) {
  const char literal[] = "12345678";
  // A conversion of borrowed memory stays borrowed. Its capacity is the max_size of the target
  // instance, not a scaled value, while the length is converted as usual: 8 bytes, 2 wide
  // elements, 8 bytes.
  const byteEx view(stringEx::view(literal, 8));
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.capacity(), byteEx::max_size());
  const wstringEx wide(view);
  EXPECT_TRUE(wide.is_view());
  EXPECT_EQ(wide.length(), 2u);
  EXPECT_EQ(wide.capacity(), wstringEx::max_size());
  const byteEx back(wide);
  EXPECT_EQ(back.capacity(), byteEx::max_size());
  EXPECT_EQ(back.length(), 8u);

  EXPECT_TRUE(AllZero(wstringEx(byteEx())));
  EXPECT_TRUE(AllZero(byteEx(stringEx())));
}

// --- Substring constructor -----------------------------------------------------------

TEST(ByteSubstring, SharesAnyPrefixCopiesTheRest) {
  const byteEx source = Make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  {
    // A prefix needs only a shorter length on the same block, so it takes a reference and keeps
    // the full capacity. The inner scope drops that reference before the later check of use_count.
    const byteEx prefix(source, 0, 4);
    EXPECT_EQ(prefix.data(), source.data());
    EXPECT_EQ(prefix.length(), 4u);
    EXPECT_EQ(prefix.capacity(), source.capacity());
    EXPECT_EQ(source.use_count(), 2);
  }
  // A part that does not begin at 0 gets its own block of exactly its length.
  const byteEx middle(source, 2, 4);
  EXPECT_EQ(Content(middle), Bytes({2, 3, 4, 5}));
  EXPECT_EQ(middle.capacity(), 4u);
  EXPECT_EQ(middle.use_count(), 1);
  // The count is clipped to what is left, 7 bytes from position 3. A position at the very end
  // leaves nothing and gives the empty state.
  EXPECT_EQ(Content(byteEx(source, 3, 100)), Bytes({3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(AllZero(byteEx(source, 10, 5)));
  EXPECT_EQ(source.use_count(), 1);

  // A view's prefix is a view.
  const byteEx view = byteEx::view(source.data(), 6);
  const byteEx view_prefix(view, 0, 3);
  EXPECT_TRUE(view_prefix.is_view());
  EXPECT_EQ(view_prefix.length(), 3u);
}

// --- Raw appends -----------------------------------------------------------------------

TEST(ByteAppend, RawSources) {
  byteEx bytes = Make({0xFF});
  bytes.append(stringEx("ab"));
  bytes.append("cd");
  bytes.append(wstringEx(L"A"));
  bytes.append(L"B");
  // The wide sources add the raw four bytes of each element, without a terminating 0. The expected
  // bytes are read from real elements in memory, so the check does not depend on byte order.
  const wchar_t A = L'A', B = L'B';
  Bytes expected = {0xFF, 'a', 'b', 'c', 'd'};
  expected.insert(expected.end(), reinterpret_cast<const unsigned char*>(&A),
                  reinterpret_cast<const unsigned char*>(&A) + 4);
  expected.insert(expected.end(), reinterpret_cast<const unsigned char*>(&B),
                  reinterpret_cast<const unsigned char*>(&B) + 4);
  EXPECT_EQ(Content(bytes), expected);
}

TEST(ByteAppend, ReservesTheLengthAloneAndNothingForNothing) {
  byteEx bytes;
  bytes.append(Make(Bytes(31, 7)));
  EXPECT_EQ(bytes.capacity(), 31u);  // a text would need 32 and get 63
  // The second holder is a probe: if one of the four empty appends below took a private block, the
  // count would fall to 1.
  const byteEx other = bytes;
  bytes.append(byteEx());
  bytes.append(stringEx());
  bytes.append("");
  bytes.append(L"");
  EXPECT_EQ(bytes.use_count(), 2);
  bytes.append("x");
  EXPECT_EQ(bytes.use_count(), 1);
  EXPECT_EQ(other.length(), 31u);
}

TEST(ByteAppend, SourcesInsideTheOwnContent) {
  byteEx bytes = Make({1, 2, 3, 4});
  bytes.append(bytes);
  EXPECT_EQ(Content(bytes), Bytes({1, 2, 3, 4, 1, 2, 3, 4}));

  // A view of the second half, longer than the content behind it.
  byteEx half = Make({1, 2, 3, 4});
  // The view claims 10 bytes from offset 2, but only two of the own content lie there, so the
  // source is cut at the content's end.
  half.append(byteEx::view(half.data() + 2, 10));
  EXPECT_EQ(Content(half), Bytes({1, 2, 3, 4, 3, 4}));

  // A C string that runs on behind the content, in a block that another
  // holder keeps longer.
  const byteEx full = Make({'a', 'b', 'c', 'd', 'e', 'f', 0});
  // By its terminator the C string would be "bcdef". It starts inside the content of chars, which
  // ends after 'c', so only "bc" is appended.
  byteEx chars(full, 0, 3);
  chars.append(reinterpret_cast<const char*>(chars.data()) + 1);
  EXPECT_EQ(Content(chars), Bytes({'a', 'b', 'c', 'b', 'c'}));
  EXPECT_EQ(Content(full), Bytes({'a', 'b', 'c', 'd', 'e', 'f', 0}));
}

TEST(ByteAppend, APrefixThatSharesTheBlockTakesTheWholeSource) {
  const byteEx source = Make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Source and prefix begin at the same address, yet the source is a holder of its own with length
  // 10. It must not be cut to the prefix's 4 bytes as a view into the own content would be.
  byteEx prefix(source, 0, 4);
  prefix.append(source);
  EXPECT_EQ(Content(prefix), Bytes({0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Content(source).size(), 10u);
  EXPECT_EQ(source.use_count(), 1);

  // The same across instances: a text whose block a longer byte buffer holds.
  byteEx bytes = Make({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  stringEx text(byteEx(bytes, 0, 4));
  text.append(bytes);
  EXPECT_EQ(Text(text), "abcdabcdefgh");
}

TEST(ByteAppend, WideTextTakesBytesAsElements) {
  const wchar_t elements[] = {L'x', L'y', 0};
  byteEx bytes(reinterpret_cast<const unsigned char*>(elements), 2 * sizeof(wchar_t) + 3);  // 3 bytes left over
  wstringEx wide(L"w");
  wide.append(bytes);
  EXPECT_EQ(Text(wide), L"wxy");
  EXPECT_EQ(wide.c_str()[3], L'\0');

  // Fewer than 4 bytes: nothing, and a shared text stays shared.
  const wstringEx other = wide;
  wide.append(Make({1, 2, 3}));
  EXPECT_EQ(wide.use_count(), 2);

  // Bytes that begin inside the text's own content are cut at its end.
  wstringEx self(L"abcd");
  // The view starts at the third element and claims 100 bytes. Two elements of content remain
  // there, so "cd" is appended.
  const byteEx inside = byteEx::view(reinterpret_cast<const unsigned char*>(self.data() + 2), 100);
  self.append(inside);
  EXPECT_EQ(Text(self), L"abcdcd");
}

// --- Range replacement, trims, views -----------------------------------------------

TEST(ByteEdit, ReplaceRange) {
  byteEx bytes = Make({1, 2, 3, 4, 5, 6});
  const byteEx other = bytes;
  // Two bytes from position 1 give way to two bytes of the source from its position 1. The shared
  // block forces a private copy, with the rounded capacity 6 | 31 = 31 instead of an exact one.
  bytes.replace_range(1, 2, Make({9, 9, 9, 9}), 1, 2);
  EXPECT_EQ(Content(bytes), Bytes({1, 9, 9, 4, 5, 6}));
  EXPECT_EQ(Content(other), Bytes({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bytes.capacity(), 6u | 31);

  // The source inside the own content, growing.
  byteEx self = Make({'a', 'b', 'c', 'd', 'e', 'f'});
  // The source range 1 to 3 includes the 'd' that is being replaced, so it has to be read before
  // the tail moves or the range is overwritten.
  self.replace_range(3, 1, self, 1, 3);
  EXPECT_EQ(Content(self), Bytes({'a', 'b', 'c', 'b', 'c', 'd', 'e', 'f'}));

  // A borrowed view is copied before it is written.
  unsigned char memory[] = {1, 2, 3};
  byteEx view = byteEx::view(memory, 3);
  view.replace_range(0, 1, Make({7}), 0, 1);
  EXPECT_EQ(Content(view), Bytes({7, 2, 3}));
  EXPECT_EQ(memory[0], 1);
  EXPECT_FALSE(view.is_view());
}

TEST(ByteTrim, OneByteAtEitherEnd) {
  byteEx bytes = Make({0x61, 0, 0});
  const byteEx other = bytes;
  // Cutting the end of a byte buffer changes only its length. Nothing is written to the block, so
  // it may stay shared.
  bytes.trim_right(0);
  EXPECT_EQ(Content(bytes), Bytes({0x61}));
  EXPECT_EQ(bytes.use_count(), 2);

  byteEx all = Make({5, 5, 5});
  const byteEx all_other = all;
  // Removing everything is also just a length of 0, so the block stays shared here too.
  all.trim_left(5);
  EXPECT_EQ(all.length(), 0u);
  EXPECT_EQ(all.use_count(), 2);

  byteEx left = Make({5, 5, 1, 2});
  const byteEx left_other = left;
  // When something remains it has to move to the front of the block, and that write needs a
  // private copy.
  left.trim_left(5);
  EXPECT_EQ(Content(left), Bytes({1, 2}));
  EXPECT_EQ(Content(left_other), Bytes({5, 5, 1, 2}));
  EXPECT_EQ(left.use_count(), 1);

  unsigned char memory[] = {5, 1, 5};
  byteEx view = byteEx::view(memory, 3);
  view.trim_left(5);
  EXPECT_EQ(Content(view), Bytes({1, 5}));
  EXPECT_EQ(memory[0], 5);
  EXPECT_EQ(memory[1], 1);
  view.trim_right(5);
  EXPECT_EQ(Content(view), Bytes({1}));
}

TEST(ByteTrim, Views) {
  const byteEx bytes = Make({0, 0, 7, 0});
  // The views only describe a part of the source: they copy nothing and take no reference, so the
  // source must outlive them. Zeros are dropped at the named end only.
  const byteEx left = bytes.trim_left_view(0);
  EXPECT_TRUE(left.is_view());
  EXPECT_EQ(left.data(), bytes.data() + 2);
  EXPECT_EQ(Content(left), Bytes({7, 0}));
  const byteEx right = bytes.trim_right_view(0);
  EXPECT_EQ(right.data(), bytes.data());
  EXPECT_EQ(Content(right), Bytes({0, 0, 7}));
  EXPECT_EQ(bytes.use_count(), 1);

  // When all bytes match, the two ends differ: the left view is the empty state, while the right
  // view keeps the source's address with length 0.
  const byteEx zeros = Make({0, 0});
  EXPECT_TRUE(AllZero(zeros.trim_left_view(0)));
  const byteEx none = zeros.trim_right_view(0);
  EXPECT_EQ(none.data(), zeros.data());
  EXPECT_EQ(none.length(), 0u);
}

}  // namespace
}  // namespace Velk

// split and extract_between into (offset, length) pairs, for all three
// instances and with case folding.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

struct SplitCase {
  const char* text;
  const char* separator;
  range_vector pairs;
  bool found;
};

TEST(Split, Table) {
  const SplitCase cases[] = {
      {"a,,b", ",", {{0, 1}, {2, 0}, {3, 1}}, true},
      {"a,b,", ",", {{0, 1}, {2, 1}, {4, 0}}, true},
      {",a", ",", {{0, 0}, {1, 1}}, true},
      {"x", "x", {{0, 0}, {1, 0}}, true},
      {"abc", ",", {{0, 3}}, false},
      {"", ",", {{0, 0}}, false},
      {"ab", "abc", {{0, 2}}, false},
      {"aaa", "aa", {{0, 0}, {2, 1}}, true},  // occurrences do not overlap
      {"l1\r\nl2\r\n", "\r\n", {{0, 2}, {4, 2}, {8, 0}}, true},
      // An empty separator ends at once with the whole text.
      {"abc", "", {{0, 3}}, false},
      {"", "", {{0, 0}}, false},
  };
  range_vector out{{7, 7}, {8, 8}, {9, 9}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" at \"" << c.separator << '"');
    EXPECT_EQ(stringEx(c.text).split(out, stringEx(c.separator)), c.found);
    EXPECT_EQ(out, c.pairs);
    EXPECT_EQ(wstringEx(std::wstring(c.text, c.text + std::strlen(c.text)).c_str())
                  .split(out, wstringEx(std::wstring(c.separator, c.separator + std::strlen(c.separator)).c_str())),
              c.found);
    EXPECT_EQ(out, c.pairs);
  }
}

TEST(Split, ReusesTheVector) {
  range_vector out;
  stringEx(std::string(100, ',').c_str()).split(out, stringEx(","));
  const auto capacity = out.capacity();
  EXPECT_FALSE(stringEx("abc").split(out, stringEx(",")));
  EXPECT_EQ(out, (range_vector{{0, 3}}));
  EXPECT_EQ(out.capacity(), capacity);
}

TEST(Split, NoCaseAndBytes) {
  range_vector out;
  EXPECT_TRUE(stringEx("aXbxc").split_no_case(out, stringEx("x")));
  EXPECT_EQ(out, (range_vector{{0, 1}, {2, 1}, {4, 1}}));
  EXPECT_TRUE(wstringEx(L"1\u03A3\u03A32\u03C3\u03C23").split_no_case(out, wstringEx(L"\u03C3\u03C3")));
  EXPECT_EQ(out, (range_vector{{0, 1}, {3, 4}}));  // final sigma has its own lower case
  EXPECT_FALSE(stringEx("a\xC4" "b").split_no_case(out, stringEx("\xE4")));

  const unsigned char bytes[] = {0x61, 0x00, 0x62, 0x00};
  const unsigned char zero = 0;
  EXPECT_TRUE(byteEx(bytes, 4).split(out, byteEx(&zero, 1)));
  EXPECT_EQ(out, (range_vector{{0, 1}, {2, 1}, {4, 0}}));
  EXPECT_FALSE(byteEx().split(out, byteEx(&zero, 1)));
  EXPECT_EQ(out, (range_vector{{0, 0}}));
}

// Against pieces cut with std::string::find, over texts and separators
// that make occurrences touch and overlap; texts long enough for the
// one-byte separators' scan of 64 bytes at a time.
TEST(Split, AgreesWithPiecesCutByStdFind) {
  std::mt19937 random(5);
  range_vector out;
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 200, 'a'), separator(random() % 5 + 1, 'a');
    for (char& c : text) c = "ab"[random() % 2];
    for (char& c : separator) c = "ab"[random() % 2];
    range_vector expected;
    for (std::size_t from = 0;;) {
      const std::size_t at = text.find(separator, from);
      if (at == std::string::npos) {
        expected.emplace_back(from, text.size() - from);
        break;
      }
      expected.emplace_back(from, at - from);
      from = at + separator.size();
      if (from == text.size()) {
        expected.emplace_back(from, 0);
        break;
      }
    }
    SCOPED_TRACE(testing::Message() << '"' << text << "\" at \"" << separator << '"');
    EXPECT_EQ(stringEx(text.data(), text.size()).split(out, stringEx(separator.c_str())), expected.size() > 1);
    EXPECT_EQ(out, expected);
  }
}

struct BetweenCase {
  const char* text;
  const char* open;
  const char* close;
  range_vector pairs;
};

TEST(ExtractBetween, Table) {
  const BetweenCase cases[] = {
      {"x<a>y<b>z", "<", ">", {{2, 1}, {6, 1}}},
      {"<>", "<", ">", {{1, 0}}},
      {"<a", "<", ">", {}},
      {"a>", "<", ">", {}},
      {"[a[b]c]", "[", "]", {{1, 3}, {3, 1}}},  // an open inside a piece starts another
      {"|a| |b|", "|", "|", {{1, 1}, {3, 1}, {5, 1}}},
      {"((((x)", "(", ")", {{1, 4}, {2, 3}, {3, 2}, {4, 1}}},
      {"<<a>><<b>>", "<<", ">>", {{2, 1}, {7, 1}}},
      {"<a>", "", ">", {}},
      {"<a>", "<", "", {}},
  };
  range_vector out{{5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" between \"" << c.open << "\" and \"" << c.close << '"');
    EXPECT_EQ(stringEx(c.text).extract_between(out, stringEx(c.open), stringEx(c.close)), !c.pairs.empty());
    EXPECT_EQ(out, c.pairs);
  }
}

TEST(ExtractBetween, NoCaseWideAndBytes) {
  range_vector out;
  EXPECT_TRUE(stringEx("xSTARTaENDy").extract_between_no_case(out, stringEx("start"), stringEx("end")));
  EXPECT_EQ(out, (range_vector{{6, 1}}));
  EXPECT_FALSE(stringEx("xSTARTaENDy").extract_between(out, stringEx("start"), stringEx("end")));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(wstringEx(L"\u03A3a\u03A3").extract_between_no_case(out, wstringEx(L"\u03C3"), wstringEx(L"\u03C3")));
  EXPECT_EQ(out, (range_vector{{1, 1}}));
  const unsigned char bytes[] = {1, 9, 2, 1, 2};
  const unsigned char one = 1, two = 2;
  EXPECT_TRUE(byteEx(bytes, 5).extract_between(out, byteEx(&one, 1), byteEx(&two, 1)));
  EXPECT_EQ(out, (range_vector{{1, 1}, {4, 0}}));
}

}  // namespace

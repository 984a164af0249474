// Narrow and wide text by element cast, the byte append of stringEx and the
// whole-text helpers all_ascii, pass_through and swap_byte_order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {
namespace {

std::string Text(const stringEx& s) { return std::string(s.c_str(), s.length()); }
std::wstring Text(const wstringEx& s) { return std::wstring(s.c_str(), s.length()); }

template <class T>
bool AllZero(const basic_buffer<T>& b) {
  return !b.data() && b.use_count() == 0 && b.length() == 0 && b.capacity() == 0;
}

TEST(ElementCast, WideningTakesTheSign) {
  const wstringEx wide = stringEx("\x41\xE4").to_wide();
  EXPECT_EQ(Text(wide), std::wstring({L'A', wchar_t(-28)}));
  EXPECT_EQ(Text(wide.to_narrow()), "\x41\xE4");
}

TEST(ElementCast, NarrowingKeepsTheLowByte) {
  const wchar_t euro[] = {0x20AC, 0};
  EXPECT_EQ(Text(wstringEx(euro).to_narrow()), "\xAC");
  const wchar_t wide[] = {0x100, 0};
  const stringEx narrow = wstringEx(wide).to_narrow();
  EXPECT_EQ(narrow.length(), 1u);
  EXPECT_EQ(narrow[0], '\0');
}

TEST(ElementCast, NewObjectsAreExact) {
  EXPECT_TRUE(AllZero(stringEx().to_wide()));
  EXPECT_TRUE(AllZero(wstringEx(L"").to_narrow()));
  const wstringEx wide = stringEx("abc").to_wide();
  EXPECT_EQ(wide.length(), 3u);
  EXPECT_EQ(wide.capacity(), 4u);
  EXPECT_EQ(wide.c_str()[3], L'\0');
  EXPECT_EQ(wide.use_count(), 1);
}

TEST(ElementCast, RandomRoundTrip) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(random() % 50, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const stringEx narrow(bytes.data(), bytes.size());
    const wstringEx wide = narrow.to_wide();
    ASSERT_EQ(wide.length(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
      ASSERT_EQ(wide[i], static_cast<wchar_t>(static_cast<signed char>(bytes[i])));
    ASSERT_EQ(Text(wide.to_narrow()), bytes);
    stringEx appended("<");
    appended.append_wide(wide);
    ASSERT_EQ(Text(appended), "<" + bytes);
  }
}

TEST(ElementCast, AppendReservesExactlyOnce) {
  stringEx text("ab");
  const stringEx other = text;
  text.append_wide(wstringEx(L"xyz"));
  EXPECT_EQ(Text(text), "abxyz");
  EXPECT_EQ(text.capacity(), 6u);
  EXPECT_EQ(Text(other), "ab");
  EXPECT_EQ(other.use_count(), 1);

  wstringEx wide(L"a");
  wide.append_narrow(stringEx("\x61\xFF"));
  EXPECT_EQ(Text(wide), std::wstring({L'a', L'a', wchar_t(-1)}));
  EXPECT_EQ(wide.capacity(), 4u);

  // Standard strings: their data and length, zeros included.
  text.append_wide(std::wstring(L"!\0?", 3));
  EXPECT_EQ(Text(text), std::string("abxyz!\0?", 8));
  wide.append_narrow(std::string("b"));
  EXPECT_EQ(wide.back(), L'b');
}

TEST(ElementCast, AppendOfNothingStillTerminates) {
  stringEx text("ab");
  text.append_wide(wstringEx());
  EXPECT_EQ(Text(text), "ab");
  EXPECT_EQ(text.c_str()[2], '\0');

  // A view is copied before its 0 element is written.
  const char literal[] = "abcd";
  stringEx view = stringEx::view(literal, 2);
  view.append_wide(wstringEx());
  EXPECT_FALSE(view.is_view());
  EXPECT_EQ(Text(view), "ab");
  EXPECT_EQ(literal[2], 'c');
}

TEST(ElementCast, CStrings) {
  stringEx text("ab");
  const stringEx other = text;
  text.append_wide_cstr(nullptr);
  text.append_wide_cstr(L"");
  EXPECT_EQ(text.use_count(), 2);
  text.append_wide_cstr(L"cd");
  EXPECT_EQ(Text(text), "abcd");
  EXPECT_EQ(text.capacity(), 31u);  // one push_back at a time: the rounded growth

  wstringEx wide;
  wide.append_narrow_cstr(nullptr);
  wide.append_narrow_cstr("");
  EXPECT_TRUE(AllZero(wide));
  wide.append_narrow_cstr("\x61\xFF");
  EXPECT_EQ(Text(wide), std::wstring({L'a', wchar_t(-1)}));
}

TEST(ElementCast, AppendBytesAsChars) {
  stringEx text("ab");
  const unsigned char raw[] = {'c', 0, 0xFF};
  text.append(byteEx(raw, 3));
  EXPECT_EQ(Text(text), std::string("abc\0\xFF", 5));
  EXPECT_EQ(text.c_str()[5], '\0');

  // Nothing to append: a shared text stays shared.
  const stringEx other = text;
  text.append(byteEx());
  EXPECT_EQ(text.use_count(), 2);
}

TEST(ElementCast, AppendBytesFromTheOwnBlock) {
  // A byte buffer viewing the text's own block from its third char on: the
  // growth may move the block, the chars still come from the text.
  stringEx text("abcdef");
  text.shrink_to_fit();
  const byteEx tail = byteEx::view(reinterpret_cast<const unsigned char*>(text.data()) + 2, 4);
  text.append(tail);
  EXPECT_EQ(Text(text), "abcdefcdef");

  // A byte buffer that shares the whole block.
  stringEx shared("xyz");
  const byteEx bytes(shared);
  shared.append(bytes);
  EXPECT_EQ(Text(shared), "xyzxyz");
  EXPECT_EQ(bytes.length(), 3u);
}

TEST(ElementCast, AppendOfAViewOfTheOwnBlock) {
  // A wide view of a narrow text's block, made through a byte buffer: each
  // element is four of the text's chars, and narrowing keeps the first.
  stringEx text("abcdefgh");
  text.shrink_to_fit();
  const wstringEx quads(byteEx(stringEx::view(text, 0, 8)));
  ASSERT_EQ(quads.length(), 2u);
  text.append_wide(quads);
  EXPECT_EQ(Text(text), "abcdefghae");

  wstringEx wide(L"AB");
  wide.shrink_to_fit();
  const stringEx bytes(byteEx(wstringEx::view(wide, 0, 2)));
  ASSERT_EQ(bytes.length(), 8u);
  wide.append_narrow(bytes);
  EXPECT_EQ(Text(wide), std::wstring(L"ABA\0\0\0B\0\0\0", 10));
}

TEST(ElementCast, AllAscii) {
  EXPECT_TRUE(stringEx().all_ascii());
  EXPECT_TRUE(stringEx("abc\x7F").all_ascii());
  EXPECT_FALSE(stringEx("abc\x80").all_ascii());
  std::string long_text(200, 'a');
  EXPECT_TRUE(stringEx(long_text.c_str()).all_ascii());
  long_text[150] = '\xC3';
  EXPECT_FALSE(stringEx(long_text.c_str()).all_ascii());
}

TEST(ElementCast, PassThroughAndByteOrder) {
  wstringEx wide(L"A");
  const wstringEx other = wide;
  wstringEx& same = wide.pass_through();
  EXPECT_EQ(&same, &wide);
  EXPECT_EQ(wide.data(), other.data());
  EXPECT_EQ(wide.use_count(), 2);

  wide.swap_byte_order();
  EXPECT_EQ(static_cast<std::uint32_t>(wide[0]), 0x41000000u);
  EXPECT_EQ(Text(other), L"A");
  wide.swap_byte_order();
  EXPECT_EQ(Text(wide), L"A");
  EXPECT_EQ(wide.capacity(), 2u);
}

}  // namespace
}  // namespace Velk

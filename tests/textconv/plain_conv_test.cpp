// The plain converter: each byte widened with its sign, each wide character
// narrowed to its low 8 bits.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>
#include <vector>

#include "textconv/text_conv.h"

namespace {

using namespace Velk;

// Copying from begin to end, not up to a terminator, keeps embedded zeros, and a vector lets a
// failed comparison print the elements.
std::vector<wchar_t> Elements(const wstringEx& text) { return {text.begin(), text.end()}; }

TEST(PlainConv, WidensEachByteWithItsSign) {
  TTextConv conv;
  wstringEx wide;
  // With a signed char, 0xC3 is 195 - 256 = -61 and 0xA9 is 169 - 256 = -87.
  conv.AppendMBtoWC(wide, stringEx("\xC3\xA9"));
  EXPECT_EQ(Elements(wide), (std::vector<wchar_t>{-61, -87}));

  // NUL bytes are bytes like any other.
  wstringEx with_nuls;
  // The explicit length 4 takes in both NULs and leaves out the literal's own terminator.
  conv.AppendMBtoWC(with_nuls, stringEx("a\0b\0", 4));
  EXPECT_EQ(Elements(with_nuls), (std::vector<wchar_t>{L'a', 0, L'b', 0}));
}

TEST(PlainConv, NarrowsToTheLowEightBits) {
  TTextConv conv;
  stringEx narrow;
  // 0x141 gives 0x41, -87 is 0xFFFFFFA9 and gives 0xA9, and 0x20AC gives 0xAC. The temporary
  // vector lives until the whole statement ends, so data() stays valid through the call.
  conv.WCtoMB(narrow, wstringEx(std::vector<wchar_t>{0x141, -87, 0x20AC, 0, L'z'}.data(), 5));
  EXPECT_EQ(std::string(narrow.data(), narrow.length()), std::string("\x41\xA9\xAC\0z", 5));
}

TEST(PlainConv, EveryByteSurvivesTheRoundTrip) {
  TTextConv conv;
  stringEx bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  wstringEx wide;
  conv.AppendMBtoWC(wide, bytes);
  ASSERT_EQ(wide.length(), 256u);
  stringEx back;
  conv.WCtoMB(back, wide);
  // A byte from 0x80 up is negative while wide, yet its low 8 bits are unchanged: 0xFF becomes -1
  // and then 0xFF again.
  EXPECT_EQ(back, bytes);
}

TEST(PlainConv, AppendsAndLeavesOutAloneForEmptyInput) {
  TTextConv conv;
  wstringEx wide(L"ab");
  conv.AppendMBtoWC(wide, stringEx());
  EXPECT_EQ(wide, wstringEx(L"ab"));
  conv.AppendMBtoWC(wide, stringEx("c"));
  EXPECT_EQ(wide, wstringEx(L"abc"));

  stringEx narrow("xy");
  conv.WCtoMB(narrow, wstringEx());
  EXPECT_EQ(narrow, stringEx("xy"));
  conv.WCtoMB(narrow, wstringEx(L"z"));
  EXPECT_EQ(narrow, stringEx("xyz"));
}

TEST(PlainConv, MakesPlainConvertersWhateverIsAskedFor) {
  const TTextConv conv;
  EXPECT_EQ(conv.GetEncodingName(), stringEx("ASCII"));
  EXPECT_TRUE(conv.GetEncodingName().is_view());
  EXPECT_EQ(conv.GetCodePage(), 437);
  // The caller owns each object made here, so the loop puts it into a unique_ptr before checking
  // anything.
  for (TTextConv* made : {conv.CreateByName(stringEx("KOI8-R")), conv.CreateByCodePage(65001), conv.Clone()}) {
    const std::unique_ptr<TTextConv> owned(made);
    const TTextConv& object = *owned;
    EXPECT_EQ(typeid(object), typeid(TTextConv));
    EXPECT_EQ(owned->GetEncodingName(), stringEx("ASCII"));
    EXPECT_EQ(owned->GetCodePage(), 437);
  }
}

}  // namespace

// The colour map: colours given out by literal characters, brackets and
// classes, and the class predicates outside the "C" locale.
#include <gtest/gtest.h>

#include <clocale>
#include <set>

#include "rx_test_util.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

// The colours the bytes of a compiled pattern have, and how many bytes
// are not of colour 0.
struct ColourView {
  const RxColourMapOf<char>& cm;
  RxColour of(char c) const { return cm.GetColour(c); }
  int coloured() const {
    int n = 0;
    for (int b = 0; b < 256; b++) n += cm.GetColour(static_cast<char>(b)) != 0;
    return n;
  }
  std::set<RxColour> distinct() const {
    std::set<RxColour> s;
    for (int b = 0; b < 256; b++) s.insert(cm.GetColour(static_cast<char>(b)));
    return s;
  }
};

TEST(RxColourMap, OneLiteralGetsOneColour) {
  rxtest::Compiled c("a", RX_EXTENDED);
  ASSERT_EQ(c.rc, RX_OK);
  ColourView v{c.innards()->cm};
  EXPECT_NE(v.of('a'), 0);
  EXPECT_EQ(v.coloured(), 1);
  EXPECT_EQ(v.distinct().size(), 2u);
  // Counts agree with the table.
  EXPECT_EQ(c.innards()->cm.descs[v.of('a')].count, 1u);
  EXPECT_EQ(c.innards()->cm.descs[0].count, 255u);
}

TEST(RxColourMap, RangeThenLiteralSplitsIntoThree) {
  rxtest::Compiled c("[a-c]b", RX_EXTENDED);
  ASSERT_EQ(c.rc, RX_OK);
  ColourView v{c.innards()->cm};
  EXPECT_EQ(v.distinct().size(), 3u);
  EXPECT_EQ(v.of('a'), v.of('c'));
  EXPECT_NE(v.of('a'), v.of('b'));
  EXPECT_NE(v.of('a'), 0);
  EXPECT_NE(v.of('b'), 0);
  EXPECT_EQ(v.coloured(), 3);
}

TEST(RxColourMap, AlphaClassInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  rxtest::Compiled c("[[:alpha:]]", RX_EXTENDED);
  ASSERT_EQ(c.rc, RX_OK);
  ColourView v{c.innards()->cm};
  EXPECT_EQ(v.coloured(), 52);
  for (int b = 0; b < 256; b++) {
    bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    EXPECT_EQ(v.of(static_cast<char>(b)) != 0, letter) << b;
  }
}

TEST(RxColourMap, ClassesFollowTheLocaleWhenItIsNotC) {
  // C.UTF-8 is not "C" by name, so the C library's predicates decide; its
  // classification of single bytes matches ASCII, which must give the same
  // set through the other road.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  rxtest::Compiled c("[[:punct:]]", RX_EXTENDED);
  std::setlocale(LC_CTYPE, "C");
  ASSERT_EQ(c.rc, RX_OK);
  ColourView v{c.innards()->cm};
  EXPECT_EQ(v.coloured(), 32);
}

TEST(RxColourMap, CaseIndependentUpperIsAlpha) {
  rxtest::Compiled c("[[:upper:]]", RX_EXTENDED | RX_ICASE);
  ASSERT_EQ(c.rc, RX_OK);
  EXPECT_EQ(ColourView{c.innards()->cm}.coloured(), 52);
}

TEST(RxColourMap, NewlineGetsItsOwnColour) {
  rxtest::Compiled c("a", RX_EXTENDED | RX_NEWLINE);
  ASSERT_EQ(c.rc, RX_OK);
  ColourView v{c.innards()->cm};
  EXPECT_NE(v.of('\n'), 0);
  EXPECT_NE(v.of('\n'), v.of('a'));
  EXPECT_EQ(v.coloured(), 2);
}

TEST(RxColourMap, ManyColoursGrowTheDescriptorVector) {
  // Every byte a colour of its own: the descriptors leave their place.
  std::string p;
  for (int b = 1; b < 128; b++)
    if (std::string_view("\\^$.[]|()*+?{}").find(static_cast<char>(b)) == std::string_view::npos)
      p += static_cast<char>(b);
  rxtest::Compiled c(p, RX_EXTENDED);
  ASSERT_EQ(c.rc, RX_OK);
  EXPECT_EQ(ColourView{c.innards()->cm}.coloured(), static_cast<int>(p.size()));
  EXPECT_NE(c.innards()->cm.descs, c.innards()->cm.in_place);
}

}  // namespace

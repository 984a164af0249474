// What only the wide instance has: code points beyond the byte range in
// patterns and texts, the Unicode classes and case variants, the colour
// blocks over every 32-bit value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <cwchar>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rx_test_util.h"
#include "string/ucs.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

using Wide = rxtest::CompiledAs<wchar_t>;
using Spans = std::vector<std::pair<int64_t, int64_t>>;

constexpr int ERE = RX_EXTENDED;
constexpr int ARE = RX_ADVANCED;

std::wstring Chars(std::initializer_list<int32_t> values) {
  std::wstring s;
  for (int32_t v : values) s.push_back(static_cast<wchar_t>(v));
  return s;
}

struct Case {
  std::wstring pattern;
  int cflags;
  std::wstring text;
  Spans spans;  // empty: no match
};

std::string Show(const std::wstring& s) { return rxtest::Shown(s); }

TEST(RxWide, MatchesBeyondTheByteRange) {
  const std::wstring x300 = L"\\x" + std::wstring(253, L'0') + L"41" + std::wstring(45, L'7');
  const Case cases[] = {
      // Literals by escape and as they stand.
      {L"\\u00e9", ARE, L"e\u00e9", {{1, 2}}},
      {L"\\U0001F600", ARE, Chars({'x', 0x1F600}), {{1, 2}}},
      {Chars({0x1F600, '+'}), ERE, Chars({0x1F600, 0x1F600, '+'}), {{0, 2}}},
      {x300, ARE, L"A" + std::wstring(45, L'7'), {{0, 46}}},
      {x300, ARE, L"A", {}},
      {L"\\UFFFFFFFF", ARE, Chars({'a', -1}), {{1, 2}}},
      // Classes: Unicode sets of the BMP.
      {L"[[:alpha:]]+", ERE, L"1A\u00aa\u03f4\u0220", {{1, 4}}},
      {L"[[:alpha:]]", ERE, Chars({0xFFFE, 0x0220, '1'}), {}},
      {L"[[:graph:]]+", ERE, L" \u00a0\u0120 ", {{1, 3}}},
      {L"[[:print:]]+", ERE, L"\t a!\t", {{1, 4}}},
      {L"[[:punct:]]+", ERE, L"a!\u00bf\u2014b", {{1, 4}}},
      {L"[[:digit:]]+", ERE, L"x\u0661\u0662\uff10y", {{1, 4}}},
      {L"[[:space:]]+", ERE, L"a\u3000\u2028 b", {{1, 4}}},
      {L"[[:ascii:]]+", ERE, L"\u0080a\u007f\u0080", {{1, 3}}},
      {L"\\w+", ARE, L" \u00e9t\u00e9 ", {{1, 4}}},
      // Case-independent matching.
      {L"[a-c]+", ERE | RX_ICASE, L"xABCd", {{1, 4}}},
      {L"\u01c5+", ERE | RX_ICASE, L"x\u01c4\u01c5\u01c6y", {{1, 4}}},
      {L"\u01c4", ERE | RX_ICASE, L"\u01c6", {{0, 1}}},
      {L"(a)\\1", ARE | RX_ICASE, L"aA", {{0, 2}, {0, 1}}},
      {L"(\u00e9)\\1", ARE | RX_ICASE, L"x\u00e9\u00c9", {{1, 3}, {1, 2}}},
      {L"[[:lower:]]", ERE | RX_ICASE, L"1A", {{1, 2}}},
      {L"[[:upper:]]+", ERE | RX_ICASE, L"1a\u00e9B", {{1, 4}}},
      {L"[[:digit:]]", ERE | RX_ICASE, L"a1", {{1, 2}}},
      {L"[\u03b1-\u03b3]+", ERE | RX_ICASE, L"x\u0391\u03b2\u0393", {{1, 4}}},
      // Case pairs beyond the BMP (Deseret).
      {L"\\U00010400", ARE | RX_ICASE, Chars({'x', 0x10428}), {{1, 2}}},
      {L"\\U00010400", ARE, Chars({'x', 0x10428}), {}},
      {L"[\\U00010400-\\U00010402]+", ARE | RX_ICASE, Chars({0x10428, 0x1042A, 0x10403}), {{0, 2}}},
      {L"(\\U00010428)\\1", ARE | RX_ICASE, Chars({0x10428, 0x10400}), {{0, 2}, {0, 1}}},
      {L"[[=\u00e9=]]", ERE | RX_ICASE, L"\u00c9", {{0, 1}}},
      // Every value keeps its own colour: no value stands for its low 16 bits.
      {L"a", ERE, Chars({0x10061}), {}},
      {L"\\U0001F600", ARE, Chars({0xF600}), {}},
      {Chars({0xF600}), ERE, Chars({0x1F600}), {}},
      {L"[\\U00010041-\\U0001005A]", ARE, Chars({'A', 0x10050}), {{1, 2}}},
      {L"[[:upper:]]", ERE, Chars({0x10041}), {}},
      {L"[\\U00010000-\\U0010FFFF]+", ARE, Chars({0xFFFF, 0x10000, 0x10FFFF, 0x110000}), {{1, 3}}},
      {L".", ERE, Chars({0x1F600}), {{0, 1}}},
      {L".", ERE, Chars({-7}), {{0, 1}}},
      {L"[^a]+", ERE, Chars({'a', 0x1F600, -7, INT32_MIN, INT32_MAX, 'a'}), {{1, 5}}},
      {L"[^\\U0001F600]", ARE, Chars({0x1F600, 0x1F601}), {{1, 2}}},
      {L"[^\\UFFFFFFFF]", ARE, Chars({-1, -2}), {{1, 2}}},
      {L"[\\U80000000-\\UFFFFFFFF]+", ARE, Chars({0, INT32_MIN, -1, 1}), {{1, 3}}},
      {L"[\\U00110000-\\U7FFFFFFF]+", ARE, Chars({0x10FFFF, 0x110000, INT32_MAX, -1}), {{1, 3}}},
      // Long stretches the search skips: one exit value, or a few.
      {L"\\U0001F600x", ARE, std::wstring(300, L'a') + Chars({0x1F600, 0x1F600, 'x'}), {{301, 303}}},
      {L"\u4e2d\u6587|\u65e5\u672c", ERE, std::wstring(300, L'\u4e2d') + L"\u65e5\u672c", {{300, 302}}},
      {L"[\u00e9\U0001F600]z", ERE, std::wstring(300, L'z') + Chars({0xE9, 0x1F600, 'z'}), {{301, 303}}},
      {L"a\u00e9", ERE, std::wstring(300, L'\u00e9') + L"a\u00e9", {{300, 302}}},
      // A range over every value, with and without case.
      {L"[\\U80000000-\\U7FFFFFFF]+", ARE, Chars({INT32_MIN, 0, 0x1F600, INT32_MAX}), {{0, 4}}},
      {L"[\\U80000000-\\U7FFFFFFF]+", ARE | RX_ICASE, Chars({INT32_MIN, 'a', 0x1F600, INT32_MAX}), {{0, 4}}},
  };
  for (const Case& c : cases) {
    Wide r(c.pattern, c.cflags);
    ASSERT_EQ(r.rc, RX_OK) << Show(c.pattern);
    std::vector<RxMatch> m(r.rec.subexp_count + 1, RxMatch{-7, -7});
    int rc = r.Run(c.text, m.size(), m.data());
    if (c.spans.empty()) {
      EXPECT_EQ(rc, RX_ERR_NOMATCH) << Show(c.pattern) << " on " << Show(c.text);
      continue;
    }
    ASSERT_EQ(rc, RX_OK) << Show(c.pattern) << " on " << Show(c.text);
    Spans got;
    for (size_t i = 0; i < c.spans.size() && i < m.size(); i++) got.emplace_back(m[i].start, m[i].end);
    EXPECT_EQ(got, c.spans) << Show(c.pattern) << " on " << Show(c.text);
  }
}

TEST(RxWide, CompileCodes) {
  struct Code {
    std::wstring pattern;
    int cflags;
    int code;
  } cases[] = {
      {L"[[:ascii:]]", ERE, RX_OK},
      {L"[[:Alpha:]]", ERE, RX_ERR_CLASS},
      {L"[[:alpha\u00e9:]]", ERE, RX_ERR_CLASS},
      {L"[\\U0001F600-a]", ARE, RX_ERR_RANGE},
      {L"[\\U00000000-\\UFFFFFFFF]", ARE, RX_ERR_RANGE},  // -1 lies below 0
      {L"[\\x01-\\xff]", ARE, RX_OK},
      {L"\\200", ARE, RX_OK},  // no group 200: octal
      {L"[[.\u00e9.]]", ERE, RX_OK},
      {L"[[.\u00e9\u00e9.]]", ERE, RX_ERR_COLLATE},
  };
  for (const auto& c : cases) EXPECT_EQ(Wide(c.pattern, c.cflags).rc, c.code) << Show(c.pattern);
  // 8-bit-only: "ascii" is no class there.
  EXPECT_EQ(rxtest::CompileCode("[[:ascii:]]", ERE), RX_ERR_CLASS);
}

// The colours in use, pseudo-colours apart.
std::vector<RxColour> RealColours(const RxColourMap& cm) {
  std::vector<RxColour> out;
  for (size_t co = 0; co <= cm.highest; co++)
    if (!cm.Unused(co) && !cm.Pseudo(co)) out.push_back(static_cast<RxColour>(co));
  return out;
}

// Every value is counted once: the counts add up to 2^32 and one for each
// pseudo-colour.
void ExpectCountsAddUp(const RxColourMap& cm) {
  uint64_t sum = 0;
  int pseudo = 0;
  for (size_t co = 0; co <= cm.highest; co++) {
    if (cm.Unused(co)) continue;
    sum += cm.descs[co].count;
    pseudo += cm.Pseudo(co) ? 1 : 0;
  }
  EXPECT_EQ(sum, (uint64_t{1} << 32) + static_cast<uint64_t>(pseudo));
}

TEST(RxWideColours, OverlappingRangesLeaveTwoColoursBesidesWhite) {
  Wide r(L"[a-z][k-p]", ERE);
  ASSERT_EQ(r.rc, RX_OK);
  const auto& cm = r.innards()->cm;
  EXPECT_EQ(RealColours(cm).size(), 3u);
  EXPECT_EQ(cm.GetColour(L'a'), cm.GetColour(L'z'));
  EXPECT_EQ(cm.GetColour(L'a'), cm.GetColour(L'j'));
  EXPECT_NE(cm.GetColour(L'a'), cm.GetColour(L'k'));
  EXPECT_EQ(cm.GetColour(L'k'), cm.GetColour(L'p'));
  EXPECT_EQ(cm.GetColour(L'`'), 0);
  EXPECT_EQ(cm.descs[cm.GetColour(L'a')].count, 20u);
  EXPECT_EQ(cm.descs[cm.GetColour(L'k')].count, 6u);
  ExpectCountsAddUp(cm);
}

TEST(RxWideColours, WholeBlocksShareOneSolidBlock) {
  Wide r(L"[\\u0000-\\uFFFF]", ARE);
  ASSERT_EQ(r.rc, RX_OK);
  const auto& cm = r.innards()->cm;
  const auto& table = cm.chars;
  const RxColour co = cm.GetColour(0);
  ASSERT_NE(co, 0);
  ASSERT_NE(cm.descs[co].block, nullptr);
  // Every block but the last was coloured at once: it points at the solid
  // block; the last one went value by value into a private block.
  for (int i = 0; i < 255; i++) EXPECT_EQ(table.top[i], cm.descs[co].block) << i;
  EXPECT_FALSE(table.Shared(cm, table.top[255]));
  for (int v = 0xFF00; v <= 0xFFFF; v++) ASSERT_EQ(cm.GetColour(static_cast<wchar_t>(v)), co);
  EXPECT_EQ(cm.descs[co].count, 0x10000u);
  EXPECT_EQ(cm.descs[0].count, (uint64_t{1} << 32) - 0x10000);
  for (RxColour c : {cm.GetColour(0x10000), cm.GetColour(-1), cm.GetColour(0x110000)}) EXPECT_EQ(c, 0);
  ExpectCountsAddUp(cm);
  // No plane was given a table of its own.
  for (int p = 1; p < RX_PLANES; p++) EXPECT_EQ(table.planes[p], nullptr);
}

// The blocks lent to every table: the solid blocks of colours 0 to 4, and
// a white block split by a class mask into subcolours 1 to 4; colour 5 has
// blocks of its own.
TEST(RxWideColours, ColoursUpToFourBorrowTheLentBlocks) {
  // Colour k on the values of blocks 2k and 2k + 1: the first of them is
  // taken whole, onto the colour's solid block.
  std::wstring pattern;
  for (int k = 1; k <= 5; k++) {
    wchar_t range[32];
    std::swprintf(range, 32, L"%ls[\\u%04X-\\u%04X]", k == 1 ? L"" : L"|", 0x200 * k, 0x200 * k + 0x1FF);
    pattern += range;
  }
  Wide solid(pattern, ARE);
  ASSERT_EQ(solid.rc, RX_OK);
  const auto& cm = solid.innards()->cm;
  for (RxColour co = 1; co <= 5; co++) {
    const RxColour* block = cm.chars.top[2 * co];
    ASSERT_EQ(cm.GetColour(static_cast<wchar_t>(co * 0x200)), co);
    ASSERT_EQ(block, cm.descs[co].block) << co;
    EXPECT_EQ(RxLentBlock(block), co <= 4) << co;
  }
  EXPECT_TRUE(RxLentBlock(cm.chars.top[0x10]));  // white
  ExpectCountsAddUp(cm);

  // The class's split of the white ASCII block: lent up to subcolour 4.
  for (const int before : {3, 4}) {
    std::wstring literals_then_class;
    for (int i = 0; i < before; i++) {
      literals_then_class += static_cast<wchar_t>(0x4E00 + i);
      literals_then_class += L'|';
    }
    literals_then_class += L"[[:alpha:]]";
    Wide split(literals_then_class, ARE);
    ASSERT_EQ(split.rc, RX_OK);
    const auto& m = split.innards()->cm;
    const RxColour letters = m.GetColour(L'a');
    ASSERT_EQ(letters, before + 1);
    EXPECT_EQ(m.GetColour(L'1'), 0);
    EXPECT_EQ(RxLentBlock(m.chars.top[0]), letters <= 4) << letters;
    ExpectCountsAddUp(m);
  }
}

TEST(RxWideColours, PlanesGetTablesOnlyWhereValuesAreToldApart) {
  Wide whole(L"[\\U00020000-\\U0003FFFF]", ARE);
  ASSERT_EQ(whole.rc, RX_OK);
  const auto& cm = whole.innards()->cm;
  for (int p = 1; p < RX_PLANES; p++) EXPECT_EQ(cm.chars.planes[p], nullptr) << p;
  EXPECT_NE(cm.chars.plane_colour[2], 0);
  EXPECT_EQ(cm.chars.plane_colour[2], cm.chars.plane_colour[3]);
  EXPECT_EQ(cm.descs[cm.chars.plane_colour[2]].count, 0x20000u);
  ExpectCountsAddUp(cm);

  Wide one(L"\\U0001F600|[\\U00010000-\\U000100FF]", ARE);
  ASSERT_EQ(one.rc, RX_OK);
  const auto& cm1 = one.innards()->cm;
  ASSERT_NE(cm1.chars.planes[1], nullptr);
  for (int p = 2; p < RX_PLANES; p++) EXPECT_EQ(cm1.chars.planes[p], nullptr) << p;
  EXPECT_NE(cm1.GetColour(0x1F600), cm1.GetColour(0x1F601));
  EXPECT_NE(cm1.GetColour(0x10000), 0);
  EXPECT_EQ(cm1.GetColour(0x10000), cm1.GetColour(0x100FF));
  EXPECT_EQ(cm1.GetColour(0x10100), 0);
  ExpectCountsAddUp(cm1);
}

// The runs beyond the code space are sorted from INT32_MIN on, hold the
// unused run of U+0000..U+10FFFF, and never leave two neighbours of one
// colour (lookups search them; a stray run would shadow its neighbours).
void ExpectRunsMerged(const RxColourMapOf<wchar_t>& cm) {
  const auto& t = cm.chars;
  ASSERT_GE(t.nruns, 2);
  ASSERT_LE(t.nruns, t.runs_capacity);
  EXPECT_EQ(t.runs[0].start, INT32_MIN);
  int unused = 0;
  for (int r = 0; r < t.nruns; r++) {
    if (t.runs[r].start == 0) {
      unused++;
      EXPECT_EQ(t.runs[r].colour, RX_NO_COLOUR);
      ASSERT_LT(r + 1, t.nruns);
      EXPECT_EQ(t.runs[r + 1].start, static_cast<int32_t>(RX_LAST_PLANE_VALUE + 1));
    }
    if (r == 0) continue;
    EXPECT_LT(t.runs[r - 1].start, t.runs[r].start) << r;
    EXPECT_NE(t.runs[r - 1].colour, t.runs[r].colour) << r;
  }
  EXPECT_EQ(unused, 1);
}

TEST(RxWideColours, ValuesOutsideTheCodeSpaceShareRuns) {
  Wide r(L"[\\U80000000-\\U80000010]|\\UFFFFFFFF|[\\U00200000-\\U7FFFFFFF]", ARE);
  ASSERT_EQ(r.rc, RX_OK);
  const auto& cm = r.innards()->cm;
  const RxColour low = cm.GetColour(INT32_MIN);
  EXPECT_NE(low, 0);
  EXPECT_EQ(cm.GetColour(INT32_MIN + 0x10), low);
  EXPECT_EQ(cm.GetColour(INT32_MIN + 0x11), 0);
  EXPECT_NE(cm.GetColour(-1), 0);
  EXPECT_EQ(cm.GetColour(-2), 0);
  EXPECT_EQ(cm.GetColour(0x1FFFFF), 0);
  EXPECT_NE(cm.GetColour(0x200000), 0);
  EXPECT_EQ(cm.GetColour(0x200000), cm.GetColour(INT32_MAX));
  EXPECT_EQ(cm.descs[cm.GetColour(INT32_MAX)].count, uint64_t{INT32_MAX} - 0x200000 + 1);
  ExpectCountsAddUp(cm);
  ExpectRunsMerged(cm);
  // Neighbouring values of one set, given one at a time, end in one run.
  Wide pair(L"[\\U00110005\\U00110006]", ARE);
  ASSERT_EQ(pair.rc, RX_OK);
  const auto& pm = pair.innards()->cm;
  const RxColour co = pm.GetColour(0x110005);
  EXPECT_NE(co, 0);
  EXPECT_EQ(pm.GetColour(0x110006), co);
  EXPECT_EQ(pm.GetColour(0x110007), 0);
  ExpectRunsMerged(pm);
  const RxColourRun expected[] = {
      {INT32_MIN, 0}, {0, RX_NO_COLOUR}, {0x110000, 0}, {0x110005, co}, {0x110007, 0}};
  ASSERT_EQ(pm.chars.nruns, static_cast<int>(std::size(expected)));
  for (int r = 0; r < pm.chars.nruns; r++) {
    EXPECT_EQ(pm.chars.runs[r].start, expected[r].start) << r;
    EXPECT_EQ(pm.chars.runs[r].colour, expected[r].colour) << r;
  }
  ExpectCountsAddUp(pm);
}

// Each class holds exactly the values its Unicode categories give (the
// fixed ones their fixed lists), and nothing above U+FFFF.
TEST(RxWideClasses, FollowTheUnicodeData) {
  auto in = [](int ch, std::initializer_list<int> categories) {
    const int c = UcsCategory(ch);
    for (int want : categories)
      if (c == want) return true;
    return false;
  };
  auto alpha = [&](int ch) { return in(ch, {UCS_Lu, UCS_Ll, UCS_Lt, UCS_Lm, UCS_Lo}); };
  auto digit = [](int ch) {
    static const int firsts[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE7, 0x0C66,
                                 0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1369, 0x17E0, 0x1810, 0xFF10};
    for (int f : firsts)
      if (ch >= f && ch <= (f == 0x0BE7 ? 0x0BEF : f == 0x1369 ? 0x1371 : f + 9)) return true;
    return false;
  };
  auto graph = [&](int ch) {
    return ch == 0xA0 || alpha(ch) ||
           in(ch, {UCS_Mn, UCS_Me, UCS_Mc, UCS_Nd, UCS_Nl, UCS_No, UCS_Pc, UCS_Pd, UCS_Ps, UCS_Pe, UCS_Pi, UCS_Pf,
                   UCS_Po, UCS_Sm, UCS_Sc, UCS_Sk, UCS_So});
  };
  struct Class {
    const char* name;
    std::function<bool(int)> member;
  } classes[] = {
      {"alnum", [&](int ch) { return alpha(ch) || digit(ch); }},
      {"alpha", alpha},
      {"ascii", [](int ch) { return ch < 0x80; }},
      {"blank", [](int ch) { return ch == '\t' || ch == ' '; }},
      {"cntrl", [](int ch) { return ch < 0x20 || (ch >= 0x7F && ch < 0xA0); }},
      {"digit", digit},
      {"graph", graph},
      {"lower", [&](int ch) { return in(ch, {UCS_Ll}); }},
      {"print", [&](int ch) { return graph(ch) || in(ch, {UCS_Zs}); }},
      {"punct", [&](int ch) { return in(ch, {UCS_Pc, UCS_Pd, UCS_Ps, UCS_Pe, UCS_Pi, UCS_Pf, UCS_Po}); }},
      {"space",
       [](int ch) {
         return (ch >= 9 && ch <= 13) || (ch >= 0x2000 && ch <= 0x200B) || ch == 0x20 || ch == 0xA0 ||
                ch == 0x1680 || ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x3000;
       }},
      {"upper", [&](int ch) { return in(ch, {UCS_Lu}); }},
      {"xdigit",
       [](int ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }},
  };
  for (const Class& c : classes) {
    Wide r(L"[[:" + rxtest::Widen<wchar_t>(c.name) + L":]]", ERE);
    ASSERT_EQ(r.rc, RX_OK) << c.name;
    const auto& cm = r.innards()->cm;
    ASSERT_EQ(RealColours(cm).size(), 2u) << c.name;  // members and the rest
    int wrong = 0;
    for (int ch = 0; ch <= 0xFFFF && wrong < 5; ch++)
      if ((cm.GetColour(static_cast<wchar_t>(ch)) != 0) != c.member(ch)) {
        ADD_FAILURE() << c.name << " U+" << std::hex << ch;
        wrong++;
      }
    for (int32_t v : {0x10000, 0x10041, 0x1F600, 0x20000, 0x10FFFF, -1, INT32_MIN})
      EXPECT_EQ(cm.GetColour(static_cast<wchar_t>(v)), 0) << c.name << " " << v;
  }
  // The telling rows.
  auto find = [](std::wstring_view name) { return RxFindWideClass(name.data(), name.data() + name.size()); };
  EXPECT_EQ(find(L"print")->ranges[0].first, 0x20);
  EXPECT_EQ(find(L"alpha")->count, 255);
  EXPECT_EQ(find(L"alph"), nullptr);
}

// Random sets of ranges and single values over the whole 32-bit space,
// some negated: a one-character text matches exactly when its value is in
// the set, near every edge the colour blocks, planes and runs have.
TEST(RxWideColours, RandomSetsOverEveryValue) {
  std::mt19937_64 rng(20261213);
  const int32_t edges[] = {INT32_MIN, -2, -1, 0, 1, 0x7F, 0xFF, 0x100, 0xFFFF, 0x10000, 0x1FFFF, 0x20000,
                           0x10FFFF, 0x110000, 0x7FFFFFFE, INT32_MAX};
  auto value = [&]() -> int32_t {
    switch (rng() % 4) {
      case 0: {
        const int64_t v = int64_t{edges[rng() % std::size(edges)]} + static_cast<int64_t>(rng() % 3) - 1;
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      }
      case 1: return static_cast<int32_t>(rng() % 0x30000);
      case 2: return static_cast<int32_t>(rng() % 0x400);
      default: return static_cast<int32_t>(static_cast<uint32_t>(rng()));
    }
  };
  auto escape = [](int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<uint32_t>(v));
    return rxtest::Widen<wchar_t>(buf);
  };
  for (int round = 0; round < 300; round++) {
    std::vector<std::pair<int32_t, int32_t>> set;
    std::wstring pattern = L"[";
    const bool negated = rng() % 3 == 0;
    if (negated) pattern += L"^";
    const int items = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < items; i++) {
      int32_t a = value();
      int32_t b = rng() % 3 == 0 ? a : value();
      if (b < a) std::swap(a, b);
      set.emplace_back(a, b);
      pattern += escape(a);
      if (a != b) pattern += L"-" + escape(b);
    }
    pattern += L"]";
    // Several sets in one pattern share and split each other's colours.
    Wide r(pattern + L"|" + pattern, ARE);
    ASSERT_EQ(r.rc, RX_OK) << Show(pattern);
    ExpectCountsAddUp(r.innards()->cm);
    ExpectRunsMerged(r.innards()->cm);
    std::vector<int32_t> probes;
    for (auto [a, b] : set)
      for (int64_t p : {int64_t{a} - 1, int64_t{a}, int64_t{a} + 1, int64_t{b} - 1, int64_t{b}, int64_t{b} + 1})
        if (p >= INT32_MIN && p <= INT32_MAX) probes.push_back(static_cast<int32_t>(p));
    for (int i = 0; i < 20; i++) probes.push_back(value());
    for (int32_t p : probes) {
      bool member = false;
      for (auto [a, b] : set) member = member || (p >= a && p <= b);
      const wchar_t text[] = {static_cast<wchar_t>(p)};
      const int rc = r.Run(std::wstring_view(text, 1), 0, nullptr);
      ASSERT_EQ(rc == RX_OK, member != negated) << Show(pattern) << " value " << p;
    }
  }
}

// Hostile sets: case-independent ranges over everything stay within the
// budget, and too many separate values beyond the code space are refused.
TEST(RxWideColours, LargeSetsStayWithinTheBudget) {
  for (int cflags : {ARE, ARE | RX_ICASE}) {
    for (const wchar_t* p : {L"[\\U80000000-\\U7FFFFFFF]", L"[^\\U80000000-\\U7FFFFFFF]", L"[\\x0-\\x10FFFF]",
                             L"[\\U00000000-\\U0010FFFF]{3}[^\\U00010000-\\U0001FFFF]"})
      EXPECT_EQ(Wide(p, cflags).rc, RX_OK) << Show(p);
  }
  std::wstring many = L"[";
  for (int i = 0; i < 20000; i++) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\U%08X", 0x200000 + 2 * i);
    many += rxtest::Widen<wchar_t>(buf);
  }
  many += L"]";
  EXPECT_EQ(Wide(many, ARE).rc, RX_ERR_MEMORY);
}

}  // namespace

// The bound on a search's steps: room for work linear in the text and a
// fixed allowance of some seconds beyond it. Searches that answered in
// well under a second without a bound answer, back-references whose split
// points multiply included; a program may lower the bound (runaway
// searches then stop with RX_ERR_STOPPED in milliseconds, in both
// instances and whatever the caller asks for; what the string members
// make of it: rx_layer_stop_test) or raise it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "regex/rx_string_layer.h"
#include "rx_test_util.h"

using namespace Velk;
using rxtest::CompiledAs;
using rxtest::Widen;

namespace {

// Puts the process's setting back after each test.
class SearchBound : public testing::Test {
 protected:
  void TearDown() override { RxSetSearchSteps(0); }
};

template <class Ch>
class SearchBoundOf : public SearchBound {};
TYPED_TEST_SUITE(SearchBoundOf, rxtest::Widths);

struct Runaway {
  const char* pattern;
  size_t length;  // of a text of 'a's; both patterns match it when unbounded
};

const Runaway runaways[] = {
    {"^((a+)\\2)+$", 300},
    {"^((a+)\\2)+$", 800},
    {"^(a+)(a+)\\1\\2$", 800},
};

// Under the least setting the fixed allowance is 100,000 steps.
TYPED_TEST(SearchBoundOf, RunawaySearchesStopWithTheirOwnCode) {
  using Ch = TypeParam;
  RxSetSearchSteps(1);
  for (const Runaway& r : runaways) {
    SCOPED_TRACE(testing::Message() << r.pattern << " on " << r.length);
    CompiledAs<Ch> c(r.pattern, RX_ADVANCED);
    ASSERT_EQ(c.rc, RX_OK);
    const std::basic_string<Ch> text(r.length, Ch('a'));
    // With and without groups asked for.
    RxMatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    EXPECT_EQ(c.Run(text, 0, nullptr), RX_ERR_STOPPED);
    EXPECT_EQ(c.Run(text, 3, m), RX_ERR_STOPPED);
    EXPECT_EQ(m[0].start, -7);
  }
}

// n letters from 'a' to 'w' (no 'x'), scrambled by a fixed linear
// congruential sequence.
std::string Scrambled(size_t n) {
  std::string s;
  uint32_t x = 20261218;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 23);
  }
  return s;
}

struct Answered {
  const char* pattern;
  std::string text;
  RxMatch whole;
  RxMatch group;  // group 1
};

// Back-reference searches of some milliseconds, which a bound that runs
// out in a few milliseconds stopped: each length of a back-reference's
// copy is tried once, and the default bound leaves them room.
TYPED_TEST(SearchBoundOf, BackReferenceSearchesOfMillisecondsAnswer) {
  using Ch = TypeParam;
  const Answered cases[] = {
      {"^((a+)\\2)+$", std::string(100, 'a'), {0, 100}, {98, 100}},
      {"^(a+)(a+)\\1\\2$", std::string(400, 'a'), {0, 400}, {0, 199}},
      {"^(a+)\\1$", std::string(2000, 'a'), {0, 2000}, {0, 1000}},
      // 3,000 letters, 'x' only in the first two: the match is those.
      {"(.+)\\1", "xx" + Scrambled(2998), {0, 2}, {0, 1}},
  };
  for (const Answered& a : cases) {
    SCOPED_TRACE(testing::Message() << a.pattern << " on " << a.text.size());
    CompiledAs<Ch> c(a.pattern, RX_ADVANCED);
    ASSERT_EQ(c.rc, RX_OK);
    const std::basic_string<Ch> text = Widen<Ch>(a.text);
    RxMatch m[2] = {{-7, -7}, {-7, -7}};
    int rc = c.Run(text, 1, m);
    EXPECT_EQ(rc, RX_OK);
    EXPECT_EQ(m[0].start, a.whole.start);
    EXPECT_EQ(m[0].end, a.whole.end);
    rc = c.Run(text, 2, m);
    EXPECT_EQ(rc, RX_OK);
    EXPECT_EQ(m[1].start, a.group.start);
    EXPECT_EQ(m[1].end, a.group.end);
  }
}

// A search that ends within the bound answers as without one; a program
// that lowers the bound sees the same search stop, and one that raises it
// lets it end again.
TYPED_TEST(SearchBoundOf, TheSettingMovesTheBound) {
  using Ch = TypeParam;
  CompiledAs<Ch> c("^(a+)(a+)\\1\\2$", RX_ADVANCED);
  ASSERT_EQ(c.rc, RX_OK);
  const std::basic_string<Ch> text(200, Ch('a'));
  RxMatch m[3];
  ASSERT_EQ(c.Run(text, 3, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 200);
  EXPECT_EQ(m[1].end - m[1].start + m[2].end - m[2].start, 100);

  EXPECT_EQ(RxSetSearchSteps(1), RX_SEARCH_STEPS_PER_UNIT);
  EXPECT_EQ(c.Run(text, 3, m), RX_ERR_STOPPED);
  EXPECT_EQ(RxSetSearchSteps(0), 1u);
  ASSERT_EQ(c.Run(text, 3, m), RX_OK);
  EXPECT_EQ(m[0].end, 200);

  RxSetSearchSteps(1);
  EXPECT_EQ(c.Run(text, 3, m), RX_ERR_STOPPED);
  RxSetSearchSteps(UINT64_MAX);
  ASSERT_EQ(c.Run(text, 3, m), RX_OK);
  EXPECT_EQ(m[0].end, 200);
}

// Linear work stays well within the bound, however long the text: the
// automata read a megabyte several times over, with and without groups.
TYPED_TEST(SearchBoundOf, LinearSearchesOfLongTextsEnd) {
  using Ch = TypeParam;
  const std::basic_string<Ch> text = std::basic_string<Ch>(1000000, Ch('a')) + Ch('c');
  RxMatch m[2];
  CompiledAs<Ch> plain("(a|b)*c", RX_EXTENDED);
  ASSERT_EQ(plain.Run(text, 2, m), RX_OK);
  EXPECT_EQ(m[0].end, 1000001);
  EXPECT_EQ(m[1].start, 999999);
  CompiledAs<Ch> refs("(a)\\1*c", RX_ADVANCED);
  ASSERT_EQ(refs.Run(text, 2, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 1000001);
}

// The text-comparing path of "(C+)\1T" counts its compares against the
// same bound: a run that almost repeats is compared again from each begin,
// work that grows with the square of its length.
TYPED_TEST(SearchBoundOf, TheComparingPathKeepsTheBound) {
  using Ch = TypeParam;
  CompiledAs<Ch> c("([ab]+)\\1c", RX_ADVANCED);
  ASSERT_EQ(c.rc, RX_OK);
  const std::basic_string<Ch> text = std::basic_string<Ch>(4000, Ch('a')) + Ch('b') + Ch('c');
  RxMatch m[2];
  EXPECT_EQ(c.Run(text, 2, m), RX_ERR_NOMATCH);
  RxSetSearchSteps(1);
  const std::basic_string<Ch> longer = std::basic_string<Ch>(16000, Ch('a')) + Ch('b') + Ch('c');
  EXPECT_EQ(c.Run(longer, 2, m), RX_ERR_STOPPED);
  const std::basic_string<Ch> repeated = Widen<Ch>("xxabab") + Ch('c');
  EXPECT_EQ(c.Run(repeated, 2, m), RX_OK);
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(m[1].end, 4);
}

}  // namespace

// The bound on a search's steps: searches whose back-references multiply
// their splits stop with RX_ERR_STOPPED, in both instances and whatever the
// caller asks for (what the string members make of it: rx_layer_stop_test);
// a program may move the bound; searches within it answer as before.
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
    {"^((a+)\\2)+$", 800},
    {"^((a+)\\2)+$", 3000},
    {"^(a+)(a+)\\1\\2$", 800},
    {"^(a+)(a+)\\1\\2$", 3000},
};

TYPED_TEST(SearchBoundOf, RunawaySearchesStopWithTheOutOfResourcesCode) {
  using Ch = TypeParam;
  for (const Runaway& r : runaways) {
    SCOPED_TRACE(testing::Message() << r.pattern << " on " << r.length);
    CompiledAs<Ch> c(r.pattern, RX_ADVANCED);
    ASSERT_EQ(c.rc, RX_OK);
    const std::basic_string<Ch> text(r.length, Ch('a'));
    // With and without groups asked for (each search once: under the
    // sanitizers one takes a few tenths of a second).
    RxMatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    if (r.length == 800) {
      EXPECT_EQ(c.Run(text, 0, nullptr), RX_ERR_STOPPED);
    } else {
      EXPECT_EQ(c.Run(text, 3, m), RX_ERR_STOPPED);
      EXPECT_EQ(m[0].start, -7);
    }
  }
}

// A search that ends within the bound answers as without one; a program
// that lowers the bound sees the same search stop, and one that raises it
// lets a longer one end.
TYPED_TEST(SearchBoundOf, TheSettingMovesTheBound) {
  using Ch = TypeParam;
  CompiledAs<Ch> c("^(a+)(a+)\\1\\2$", RX_ADVANCED);
  ASSERT_EQ(c.rc, RX_OK);
  const std::basic_string<Ch> text(50, Ch('a'));
  RxMatch m[3];
  ASSERT_EQ(c.Run(text, 3, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 50);
  EXPECT_EQ(m[1].end - m[1].start + m[2].end - m[2].start, 25);

  EXPECT_EQ(RxSetSearchSteps(1), RX_SEARCH_STEPS_PER_UNIT);
  EXPECT_EQ(c.Run(text, 3, m), RX_ERR_STOPPED);
  EXPECT_EQ(RxSetSearchSteps(0), 1u);
  ASSERT_EQ(c.Run(text, 3, m), RX_OK);
  EXPECT_EQ(m[0].end, 50);

  const std::basic_string<Ch> longer(200, Ch('a'));
  EXPECT_EQ(c.Run(longer, 3, m), RX_ERR_STOPPED);
  RxSetSearchSteps(UINT64_MAX);
  ASSERT_EQ(c.Run(longer, 3, m), RX_OK);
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
// same bound: a run that almost repeats is compared again from each begin.
TYPED_TEST(SearchBoundOf, TheComparingPathKeepsTheBound) {
  using Ch = TypeParam;
  CompiledAs<Ch> c("([ab]+)\\1c", RX_ADVANCED);
  ASSERT_EQ(c.rc, RX_OK);
  const std::basic_string<Ch> text = std::basic_string<Ch>(4000, Ch('a')) + Ch('b') + Ch('c');
  RxMatch m[2];
  EXPECT_EQ(c.Run(text, 2, m), RX_ERR_NOMATCH);
  RxSetSearchSteps(1);
  EXPECT_EQ(c.Run(text, 2, m), RX_ERR_STOPPED);
  const std::basic_string<Ch> repeated = Widen<Ch>("xxabab") + Ch('c');
  EXPECT_EQ(c.Run(repeated, 2, m), RX_OK);
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(m[1].end, 4);
}

}  // namespace

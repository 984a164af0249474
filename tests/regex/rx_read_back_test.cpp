// Patterns without back-references whose begins each read on to the end of
// a long run ("a*c|b" over many 'a's then 'b'): the search and the
// dissection read such a text back once instead of once per begin, so the
// answer comes, in both instances, whatever the text's length, with and
// without groups asked for.
#include <gtest/gtest.h>

#include <string>

#include "rx_test_util.h"

using namespace Velk;
using rxtest::CompiledAs;

namespace {

template <class Ch>
class ReadBack : public testing::Test {};
TYPED_TEST_SUITE(ReadBack, rxtest::Widths);

// Each over n 'a's then 'b': the match is the 'b' alone.
const char* const runs[] = {"a*c|b", "(a|b)*c|b", ".*x.*y|b"};

TYPED_TEST(ReadBack, FindsTheMatchAfterALongRun) {
  using Ch = TypeParam;
  for (const size_t n : {size_t{5000}, size_t{1000000}}) {
    const std::basic_string<Ch> text = std::basic_string<Ch>(n, Ch('a')) + Ch('b');
    for (const char* pattern : runs) {
      SCOPED_TRACE(testing::Message() << pattern << " over " << n);
      CompiledAs<Ch> c(pattern, RX_EXTENDED);
      ASSERT_EQ(c.rc, RX_OK);
      RxMatch m[2] = {{-7, -7}, {-7, -7}};
      const int rc = c.Run(text, 1, m);
      EXPECT_EQ(rc, RX_OK);
      if (rc != RX_OK) continue;
      EXPECT_EQ(m[0].start, static_cast<int64_t>(n));
      EXPECT_EQ(m[0].end, static_cast<int64_t>(n + 1));
      if (n > 5000) continue;  // groups: the shorter text only
      ASSERT_EQ(c.Run(text, 2, m), RX_OK);
      EXPECT_EQ(m[0].start, static_cast<int64_t>(n));
      EXPECT_EQ(m[1].start, -1);
    }
  }
}

// A match whose left part could end anywhere in a long run but whose right
// part begins only at its start: the split is read back once.
TYPED_TEST(ReadBack, SplitsALongMatchOnce) {
  using Ch = TypeParam;
  CompiledAs<Ch> c("(.*)(ab*)", RX_EXTENDED);
  ASSERT_EQ(c.rc, RX_OK);
  for (const size_t n : {size_t{5000}, size_t{1000000}}) {
    SCOPED_TRACE(testing::Message() << "over " << n);
    const std::basic_string<Ch> text = Ch('a') + std::basic_string<Ch>(n, Ch('b'));
    RxMatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    const int rc = c.Run(text, 3, m);
    EXPECT_EQ(rc, RX_OK);
    if (rc != RX_OK) continue;
    EXPECT_EQ(m[0].start, 0);
    EXPECT_EQ(m[0].end, static_cast<int64_t>(n + 1));
    EXPECT_EQ(m[1].start, 0);
    EXPECT_EQ(m[1].end, 0);
    EXPECT_EQ(m[2].start, 0);
    EXPECT_EQ(m[2].end, static_cast<int64_t>(n + 1));
  }
}

// The details' earliest start is the first begin whose run lives to the
// end, as when each begin is tried.
TYPED_TEST(ReadBack, GivesTheDetailsOfTheBeginsTried) {
  using Ch = TypeParam;
  const std::basic_string<Ch> text = std::basic_string<Ch>(3000, Ch('a')) + Ch('b');
  CompiledAs<Ch> c("a*c|b", RX_EXTENDED | RX_EXPECT_DETAILS);
  ASSERT_EQ(c.rc, RX_OK);
  RxMatch m{-7, -7};
  RxDetails d{};
  ASSERT_EQ(c.Run(text, 1, &m, 0, &d), RX_OK);
  EXPECT_EQ(m.start, 3000);
  EXPECT_EQ(d.extend.start, 3000);
  EXPECT_EQ(d.extend.end, 3001);
}

}  // namespace

// Patterns that used to cost the compiler too much: zero-width items
// (anchors, word boundaries) inside repetitions, word-end constraints in
// long repeated groups, and many brackets over the same class. Each
// compiles (or, past the work budget, is refused with RX_ERR_MEMORY) and
// matches what the C library's regexec matches where its syntax reaches.
#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "rx_test_util.h"

using namespace Velk;

namespace {

struct ZeroWidthCase {
  const char* pattern;
  int cflags;
  const char* text;
  int64_t start;  // -1: no match
  int64_t end;
};

TEST(RxZeroWidth, RepeatedConstraintsCompileAndMatch) {
  const ZeroWidthCase cases[] = {
      {"(^$)*b", RX_ADVANCED, "ab", 1, 2},
      {"(^$)*b", RX_ADVANCED, "b", 0, 1},
      {"(\\y)*", RX_ADVANCED, "ab", 0, 0},
      {"(\\y|a)*", RX_ADVANCED, "aab", 0, 2},
      {"(\\y|a)*b", RX_ADVANCED, "aab", 0, 3},
      {"(a|\\m)+b", RX_ADVANCED, "aab", 0, 3},
      {"(a|\\m)+b", RX_ADVANCED, " b", 1, 2},
      {"(a|\\m)+b", RX_ADVANCED, "cb", -1, -1},
      {"([[:<:]])*a", RX_EXTENDED, "ba a", 1, 2},
      {"([[:<:]]b?)*a", RX_EXTENDED, "cba", 2, 3},
      {"([[:<:]]b?)*a", RX_EXTENDED, " ba", 1, 3},
      {"(a|\\y){3}", RX_ADVANCED, "aa", 0, 2},
      {"(a|\\y){6}", RX_ADVANCED, "aaaa", 0, 4},
      {"(a|\\y){6}", RX_ADVANCED, "aaaaaaa", 0, 6},
      {"(\\y\\Y)*a", RX_ADVANCED, "a", 0, 1},
      {"(\\M|\\m)*x", RX_ADVANCED, "ax x", 1, 2},
  };
  for (const ZeroWidthCase& c : cases) {
    rxtest::Compiled rx(c.pattern, c.cflags);
    ASSERT_EQ(rx.rc, RX_OK) << c.pattern;
    RxMatch m[1] = {{-7, -7}};
    const std::string text = c.text;
    int rc = rx.Run(text, 1, m);
    if (c.start < 0) {
      EXPECT_EQ(rc, RX_ERR_NOMATCH) << c.pattern << " on \"" << c.text << "\"";
      continue;
    }
    ASSERT_EQ(rc, RX_OK) << c.pattern << " on \"" << c.text << "\"";
    EXPECT_EQ(m[0].start, c.start) << c.pattern << " on \"" << c.text << "\"";
    EXPECT_EQ(m[0].end, c.end) << c.pattern << " on \"" << c.text << "\"";
  }
}

// The C library spells the word-start and word-end constraints \< and \>.
TEST(RxZeroWidth, WordConstraintsInLoopsAgreeWithTheCLibrary) {
  const char* const pairs[][2] = {
      {"([[:<:]])*a", "(\\<)*a"},          {"([[:>:]])*a", "(\\>)*a"},
      {"(a[[:>:]]|b)*c", "(a\\>|b)*c"},     {"([[:<:]]a|[[:>:]] )+", "(\\<a|\\> )+"},
      {"(x|[[:<:]])+y", "(x|\\<)+y"},       {"([[:<:]][[:>:]])*b", "(\\<\\>)*b"},
  };
  const char* const texts[] = {"a", "ba a", "ab ac", " a a ", "xy", "x y", "bb", "a ac", ""};
  for (const auto& p : pairs) {
    regex_t posix;
    ASSERT_EQ(regcomp(&posix, p[1], REG_EXTENDED), 0) << p[1];
    rxtest::Compiled rx(p[0], RX_EXTENDED);
    ASSERT_EQ(rx.rc, RX_OK) << p[0];
    for (const char* t : texts) {
      regmatch_t pm[1];
      int prc = regexec(&posix, t, 1, pm, 0);
      RxMatch m[1];
      int rc = rx.Run(std::string(t), 1, m);
      ASSERT_EQ(rc == RX_OK, prc == 0) << p[0] << " on \"" << t << "\"";
      if (rc == RX_OK) {
        EXPECT_EQ(m[0].start, pm[0].rm_so) << p[0] << " on \"" << t << "\"";
        EXPECT_EQ(m[0].end, pm[0].rm_eo) << p[0] << " on \"" << t << "\"";
      }
    }
    regfree(&posix);
  }
}

// Word-end constraints in a group repeated 255 times: compiled, or refused
// by the work budget, never minutes of work (the benchmark shows the time).
TEST(RxZeroWidth, LongRepeatsEndInAResult) {
  const std::pair<const char*, int> cases[] = {
      {"([[:>:]]z||a){255}b", RX_EXTENDED},
      {"(\\Mz||a){255}b", RX_ADVANCED},
      {"(z||a){255}b", RX_EXTENDED},
      {"(a|\\y){255}", RX_ADVANCED},
  };
  for (const auto& [pattern, cflags] : cases) {
    rxtest::Compiled rx(pattern, cflags);
    EXPECT_TRUE(rx.rc == RX_OK || rx.rc == RX_ERR_MEMORY) << pattern << " code " << rx.rc;
  }
  rxtest::Compiled plain("(z||a){255}b", RX_EXTENDED);
  ASSERT_EQ(plain.rc, RX_OK);
  RxMatch m[1];
  EXPECT_EQ(plain.Run(std::string("zzab"), 1, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 4);
}

// Brackets that take every character of a colour keep that colour: many
// brackets over the same classes leave few colours and still match.
TEST(RxZeroWidth, ManyBracketsOverOneClassKeepTheirColours) {
  std::string pattern;
  std::string text;
  for (int i = 0; i < 3000; i++) {
    pattern += "\\d\\w\\s";
    text += i % 2 ? "1a " : "9_\t";
  }
  rxtest::Compiled rx(pattern, RX_ADVANCED);
  ASSERT_EQ(rx.rc, RX_OK);
  EXPECT_LE(rx.innards()->cm.highest, 12u);
  RxMatch m[1];
  ASSERT_EQ(rx.Run(text, 1, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, static_cast<int64_t>(text.size()));
  text[text.size() / 2] = '-';
  EXPECT_EQ(rx.Run(text, 1, m), RX_ERR_NOMATCH);
}

}  // namespace

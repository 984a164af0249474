// Patterns that used to cost the compiler too much: zero-width items
// (anchors, word boundaries) inside repetitions, word-end constraints in
// long repeated groups, and many brackets over the same class. Each
// compiles (or, past the work budget, is refused with RX_ERR_MEMORY) and
// matches what the C library's regexec matches where its syntax reaches.
#include <gtest/gtest.h>
#include <regex.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "regex/rx_optimise.h"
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
      {"(a|\\y){8}", RX_ADVANCED, "aaaaaaaaaa", 0, 8},
      {"(a|\\y){8}b", RX_ADVANCED, " aab", 1, 4},
      {"(a|\\y){8}b", RX_ADVANCED, "xb", -1, -1},
      {"(a|\\y){40}", RX_ADVANCED, "aaa", 0, 3},
      {"x(\\y|a)*(\\y|a)*(\\y|a)*b", RX_ADVANCED, "xab", 0, 3},
      {"(a|\\y|\\Y){12}c", RX_ADVANCED, "a ac", 2, 4},
      {"([[:>:]]z||a){50}b", RX_EXTENDED, "aab", 0, 3},
      {"(\\Mz||a){255}b", RX_ADVANCED, "zab", 1, 3},
      {"(^|a|\\y|$){30}a$", RX_ADVANCED, "aa", 0, 2},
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

// Runs of many optional constraints in a row compile and find their match.
TEST(RxZeroWidth, ManyOptionalConstraintsInARowCompile) {
  std::string pattern;
  std::string text;
  for (int i = 0; i < 40; i++) {
    pattern += "(\\y|a)*b";
    text += i % 2 ? "ab" : "b";
  }
  rxtest::Compiled rx(pattern, RX_ADVANCED);
  ASSERT_EQ(rx.rc, RX_OK);
  RxMatch m[1];
  ASSERT_EQ(rx.Run(" " + text, 1, m), RX_OK);
  EXPECT_EQ(m[0].start, 1);
  EXPECT_EQ(m[0].end, static_cast<int64_t>(text.size()) + 1);
  EXPECT_EQ(rx.Run(text.substr(1), 1, m), RX_ERR_NOMATCH);
}

// The ways of settling constraints, arc by arc, all at once over colours,
// or both one after the other, give automata that match alike: random patterns full of
// anchors, word constraints and lookaheads, inside repetitions too, agree
// on every group of every match.
TEST(RxZeroWidth, ConstraintsSettledAtOnceMatchAsTheStepwiseOnes) {
  std::mt19937_64 rng(20261213);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Characters first (a quantifier may follow them), then the constraints.
  static const char* const atoms[] = {"a", "b", " ", "[ab]", ".", "\\w", "\\y", "\\Y", "\\m",
                                      "\\M", "^", "$", "\\A", "\\Z", "(?=a)", "(?!b)", "\\y"};
  constexpr size_t characters = 6;
  static const char* const quantifiers[] = {"*", "+", "?", "{2}", "{0,3}", "*?"};
  std::function<std::string(int)> make = [&](int depth) {
    std::string s;
    const size_t pieces = 1 + pick(4);
    for (size_t i = 0; i < pieces; i++) {
      const size_t k = pick(std::size(atoms));
      const bool group = depth > 0 && pick(3) == 0;
      std::string atom;
      if (group) {
        atom += '(';
        atom += make(depth - 1);
        atom += ')';
      } else {
        atom = atoms[k];
      }
      if ((group || k < characters) && pick(3) == 0) atom += quantifiers[pick(std::size(quantifiers))];
      s += atom;
    }
    if (pick(4) == 0) {
      s += '|';
      s += make(depth);
    }
    return s;
  };
  int compared = 0;
  for (int round = 0; round < 600; round++) {
    const std::string pattern = make(2);
    const int cflags = RX_ADVANCED | (pick(3) == 0 ? RX_NEWLINE : 0) | (pick(4) == 0 ? RX_ICASE : 0);
    rxtest::Compiled stepwise(pattern, cflags);
    // The patterns are settled at once in turns: from the start, after the
    // passes moved a few constraints, with the empty arcs still in, and
    // with some of them removed.
    IMPL::rx_resolve_constraints_at_once = 1 + round % 4;
    rxtest::Compiled at_once(pattern, cflags);
    IMPL::rx_resolve_constraints_at_once = 0;
    ASSERT_EQ(stepwise.rc, at_once.rc) << pattern;
    if (stepwise.rc != RX_OK) continue;
    for (int t = 0; t < 8; t++) {
      std::string text;
      const size_t len = pick(12);
      for (size_t i = 0; i < len; i++) text += "aab A\n-"[pick(7)];
      const int eflags = (pick(4) == 0 ? RX_NOT_BOL : 0) | (pick(4) == 0 ? RX_NOT_EOL : 0);
      const size_t groups = stepwise.rec.subexp_count + 1;
      std::vector<RxMatch> m1(groups, RxMatch{-7, -7}), m2(groups, RxMatch{-7, -7});
      const int rc1 = stepwise.Run(text, groups, m1.data(), eflags);
      const int rc2 = at_once.Run(text, groups, m2.data(), eflags);
      std::string shown;
      for (char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
      ASSERT_EQ(rc1, rc2) << pattern << " flags " << cflags << " eflags " << eflags << " on \"" << shown << "\"";
      for (size_t g = 0; rc1 == RX_OK && g < groups; g++) {
        EXPECT_EQ(m1[g].start, m2[g].start) << pattern << " group " << g << " on \"" << shown << "\"";
        EXPECT_EQ(m1[g].end, m2[g].end) << pattern << " group " << g << " on \"" << shown << "\"";
      }
      compared++;
    }
  }
  EXPECT_GT(compared, 2000);
}

// Word-end constraints and boundaries in a group repeated 255 times
// compile and match (the compile benchmark shows the time).
TEST(RxZeroWidth, LongRepeatsEndInAResult) {
  struct Case {
    const char* pattern;
    int cflags;
    const char* text;
    int start, end, group_start, group_end;
  };
  const Case cases[] = {
      {"([[:>:]]z||a){255}b", RX_EXTENDED, "x aab", 2, 5, 4, 4},
      {"(\\Mz||a){255}b", RX_ADVANCED, "aab", 0, 3, 2, 2},
      {"(z||a){255}b", RX_EXTENDED, "zzab", 0, 4, 3, 3},
      {"(a|\\y){255}", RX_ADVANCED, "aa a", 0, 2, 2, 2},
      {"(a|\\y){255}", RX_ADVANCED, " xaa a", 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    rxtest::Compiled rx(c.pattern, c.cflags);
    ASSERT_EQ(rx.rc, RX_OK) << c.pattern;
    RxMatch m[2];
    ASSERT_EQ(rx.Run(std::string(c.text), 2, m), RX_OK) << c.pattern;
    EXPECT_EQ(m[0].start, c.start) << c.pattern;
    EXPECT_EQ(m[0].end, c.end) << c.pattern;
    EXPECT_EQ(m[1].start, c.group_start) << c.pattern;
    EXPECT_EQ(m[1].end, c.group_end) << c.pattern;
  }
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

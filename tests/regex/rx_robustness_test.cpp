// Random patterns of the advanced syntax, where no outside engine agrees on
// the answer: compilation ends with a defined code, execution with a match
// or no match (never an internal error), groups lie inside the match, and
// the whole match is the same whether groups are asked for or not; the wide
// instance gives what the 8-bit one gives.
// VELK_RX_FUZZ_ROUNDS and VELK_RX_FUZZ_SEED run longer or other searches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rx_test_util.h"

using namespace Velk;

namespace {

// One seeded generator supplies everything random here: the pattern, its compile flags, the texts
// and the execute flags. Patterns grow from branches, pieces and atoms, and an atom may open a
// group that holds a whole pattern one level shallower, which is what ends the recursion. The test
// compiles each pattern in both instances and, when that succeeds, runs it on four texts. Because
// all draws share one stream, adding, removing or reordering a draw changes every later case for
// the same seed.
class AdvancedMaker {
 public:
  explicit AdvancedMaker(uint64_t seed) : rng_(seed) {}
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap to
  // the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pattern(int depth = 3) {
    std::string s = Branch(depth);
    while (Pick(4) == 0) s.append("|").append(Branch(depth));
    return s;
  }

  std::string Text() {
    static const char alphabet[] = "aabbc AB1-\n";
    // Lengths run from 0 to 23, so empty texts occur too.
    size_t len = Pick(24);
    std::string t;
    for (size_t i = 0; i < len; i++) t += alphabet[Pick(sizeof alphabet - 1)];
    return t;
  }

 private:
  std::string Branch(int depth) {
    std::string s;
    size_t n = 1 + Pick(4);
    for (size_t i = 0; i < n; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    static const char* const fixed[] = {"^", "$", "\\y", "\\Y", "\\m", "\\M", "\\A", "\\Z", "\\1", "\\2"};
    // Returned before the quantifier step, so these never carry one. \1 and \2 are drawn without
    // regard to how many groups exist, so a pattern may refer to a missing group.
    if (Pick(8) == 0) return fixed[Pick(std::size(fixed))];
    std::string atom = Atom(depth);
    static const char* const quantifiers[] = {"*", "+", "?", "*?", "+?", "??", "{1,2}", "{0,2}?", "{2}", "{1,}"};
    if (Pick(3) == 0) atom += quantifiers[Pick(std::size(quantifiers))];
    return atom;
  }

  std::string Atom(int depth) {
    static const char* const classes[] = {"\\w", "\\d", "\\s", "\\W", "[ab]", "[^a]", ".", "[[:alpha:]]", "\\x41"};
    size_t kind = Pick(12);
    if (kind < 5) return std::string(1, "abcA-"[Pick(5)]);
    if (kind < 8) return classes[Pick(std::size(classes))];
    // At depth 0 no group opens and "b" is returned instead. Starting from depth 3, groups nest at
    // most three deep.
    if (depth > 0) {
      static const char* const opens[] = {"(", "(", "(?:", "(?=", "(?!"};
      return opens[Pick(std::size(opens))] + Pattern(depth - 1) + ")";
    }
    return "b";
  }

  std::mt19937_64 rng_;
};

TEST(RxRobustness, AdvancedPatternsBehave) {
  auto number = [](const char* name, uint64_t fallback) {
    const char* env = std::getenv(name);
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : fallback;
  };
  const uint64_t rounds = number("VELK_RX_FUZZ_ROUNDS", 1500);
  AdvancedMaker maker(number("VELK_RX_FUZZ_SEED", 99));
  int executed = 0;
  for (uint64_t round = 0; round < rounds; round++) {
    std::string pattern = maker.Pattern();
    int cflags = RX_ADVANCED | (maker.Pick(3) == 0 ? RX_ICASE : 0) | (maker.Pick(3) == 0 ? RX_NEWLINE : 0);
    rxtest::Compiled rx(pattern, cflags);
    rxtest::CompiledAs<wchar_t> wide(pattern, cflags);
    ASSERT_EQ(wide.rc, rx.rc) << pattern;
    ASSERT_TRUE(rx.rc == RX_OK || rx.rc == RX_ERR_BACKREF || rx.rc == RX_ERR_REPEAT || rx.rc == RX_ERR_MEMORY)
        << pattern << " code " << rx.rc;
    if (rx.rc != RX_OK) continue;
    for (int t = 0; t < 4; t++) {
      std::string text = maker.Text();
      int eflags = static_cast<int>(maker.Pick(4)) | (maker.Pick(4) == 0 ? RX_SMALL_CACHE : 0);
      // -7 is neither an offset nor the -1 of an unused group, so an entry left unwritten after a
      // match fails the checks below.
      std::vector<RxMatch> m(rx.rec.subexp_count + 1, RxMatch{-7, -7});
      int rc = RxExecute(&rx.rec, text.data(), text.size(), nullptr, m.size(), m.data(), eflags);
      EXPECT_TRUE(rxtest::WideAgrees(wide, text, eflags, rc, m)) << "/" << pattern << "/ on \"" << text << "\"";
      executed++;
      ASSERT_TRUE(rc == RX_OK || rc == RX_ERR_NOMATCH) << "/" << pattern << "/ on \"" << text << "\" code " << rc;
      if (rc != RX_OK) {
        // Asking for no groups must not turn a failed search into a match.
        EXPECT_EQ(RxExecute(&rx.rec, text.data(), text.size(), nullptr, 0, nullptr, eflags), RX_ERR_NOMATCH)
            << "/" << pattern << "/ on \"" << text << "\"";
        continue;
      }
      ASSERT_LE(0, m[0].start);
      ASSERT_LE(m[0].start, m[0].end);
      ASSERT_LE(m[0].end, static_cast<int64_t>(text.size()));
      for (size_t g = 1; g < m.size(); g++) {
        if (m[g].start == -1) {
          EXPECT_EQ(m[g].end, -1);
          continue;
        }
        EXPECT_TRUE(m[0].start <= m[g].start && m[g].start <= m[g].end && m[g].end <= m[0].end)
            << "/" << pattern << "/ on \"" << text << "\" group " << g;
      }
      RxMatch whole{-7, -7};
      EXPECT_EQ(RxExecute(&rx.rec, text.data(), text.size(), nullptr, 1, &whole, eflags), RX_OK);
      EXPECT_EQ(whole.start, m[0].start) << "/" << pattern << "/ on \"" << text << "\"";
      EXPECT_EQ(whole.end, m[0].end) << "/" << pattern << "/ on \"" << text << "\"";
    }
  }
  // Each compiled pattern adds four runs, so more than a quarter must compile: with 1500 rounds,
  // at least 376. This keeps the test from passing on refusals alone.
  EXPECT_GT(executed, static_cast<int>(rounds));
}

}  // namespace

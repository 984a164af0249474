// Back-references against the C library's regexec, in the basic syntax:
// fixed cases where a later back-reference fails until the repeated group
// before it takes another split of the text, starred back-references, then
// random patterns of groups, repetitions and (repeated) back-references
// over texts of few letters. Both
// must agree on match or no match and on the whole match's span. The seed
// is fixed; VELK_RX_REF_ROUNDS and VELK_RX_REF_SEED run more by hand.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdlib>
#include <random>
#include <string>

#include "rx_test_util.h"

using namespace Velk;

namespace {

// Match or no match and the whole span of both engines; empty when equal.
std::string Disagreement(const std::string& pattern, const std::string& text) {
  regex_t posix;
  if (regcomp(&posix, pattern.c_str(), 0) != 0) return {};
  rxtest::Compiled rx(pattern, RX_BASIC);
  if (rx.rc != RX_OK) {
    regfree(&posix);
    return "refused, code " + std::to_string(rx.rc);
  }
  regmatch_t pm[1];
  const int prc = regexec(&posix, text.c_str(), 1, pm, 0);
  regfree(&posix);
  std::vector<RxMatch> m(rx.rec.subexp_count + 1, RxMatch{-7, -7});
  const int rc = rx.Run(text, m.size(), m.data());
  auto shown = [](bool ok, int64_t s, int64_t e) {
    return ok ? std::to_string(s) + "-" + std::to_string(e) : std::string("no match");
  };
  const std::string want = shown(prc == 0, pm[0].rm_so, pm[0].rm_eo);
  const std::string got = rc == RX_OK || rc == RX_ERR_NOMATCH ? shown(rc == RX_OK, m[0].start, m[0].end)
                                                              : "code " + std::to_string(rc);
  return want == got ? std::string() : "regexec " + want + ", engine " + got;
}

TEST(RxBackrefDifferential, RepeatedGroupsTryOtherSplits) {
  const char* const cases[][2] = {
      {"\\(a*\\)*\\(x\\)\\(\\1\\)\\(x\\)", "axax"},
      {"\\(a*\\)*\\(x\\)\\(\\1\\)", "axa"},
      {"\\(a*\\)*\\(x\\)\\(\\1\\)", "aaxaa"},
      {"\\(a*\\)\\(b\\)*\\1", "aabaa"},
      {"\\(ab*\\)*\\1c", "ababc"},
      {"\\(a*\\)*b\\1", "aaba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreement(c[0], c[1]), "") << c[0] << " on \"" << c[1] << "\"";
}

// A starred back-reference taken no times matches the empty string only,
// even when its group is empty and its copies could not fill the text.
TEST(RxBackrefDifferential, StarredBackrefsSkippedMatchNothing) {
  const char* const cases[][2] = {
      {"\\(a*\\)\\1*b*\\1a", "abbabaax"},
      {"\\(a*a*\\)\\1*\\1", "abaaabx"},
      {"\\(a*\\)\\1*x", "aax"},
      {"\\(b*\\)a\\1*\\1b", "abab"},
      {"\\(a\\)\\1\\{0,2\\}b", "aaab"},
      {"\\(a*\\)\\1\\{0,1\\}a", "ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreement(c[0], c[1]), "") << c[0] << " on \"" << c[1] << "\"";
  // The groups too, where the match is fixed.
  rxtest::Compiled rx("\\(a*\\)\\1*b*\\1a", RX_BASIC);
  ASSERT_EQ(rx.rc, RX_OK);
  RxMatch m[2];
  ASSERT_EQ(rx.Run("abbabaax", 2, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 1);
  EXPECT_EQ(m[1].start, 0);
  EXPECT_EQ(m[1].end, 0);
}

class RefMaker {
 public:
  explicit RefMaker(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pattern() {
    groups_ = 0;
    std::string p = Sequence(1);
    if (groups_ > 0) p += Backref(1 + Pick(groups_));
    if (Pick(2) == 0) p += std::string(1, "abx"[Pick(3)]);
    return p;
  }

  std::string Text() {
    std::string t;
    const size_t len = Pick(9);
    for (size_t i = 0; i < len; i++) t += "aabx"[Pick(4)];
    return t;
  }

 private:
  static std::string Backref(size_t group) {
    std::string ref = "\\";
    ref += std::to_string(group);
    return ref;
  }

  std::string Sequence(int depth) {
    std::string s;
    const size_t n = 1 + Pick(3);
    for (size_t i = 0; i < n; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    std::string atom;
    const size_t kind = Pick(6);
    if (kind < 3) {
      atom = std::string(1, "abx"[Pick(3)]);
    } else if (kind < 4 && groups_ > 0) {
      // Inside a group it stays unrepeated: the C library takes exponential
      // time on repeated back-references within repeated groups.
      atom = Backref(1 + Pick(groups_));
      if (depth == 0) return atom;
    } else if (depth > 0 && groups_ < 9) {
      groups_++;
      atom = "\\(";
      atom += Sequence(depth - 1);
      atom += "\\)";
    } else {
      atom.assign(1, 'a');
    }
    // Bounds only on letters and back-references: the C library misses
    // matches where a bounded group may match the empty string.
    const bool group = atom[0] == '\\' && atom[1] == '(';
    if (Pick(3) == 0) atom += !group && Pick(4) == 0 ? "\\{0,2\\}" : "*";
    return atom;
  }

  std::mt19937_64 rng_;
  size_t groups_ = 0;
};

TEST(RxBackrefDifferential, AgreesWithTheCLibrary) {
  auto number = [](const char* name, uint64_t fallback) {
    const char* env = std::getenv(name);
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : fallback;
  };
  RefMaker maker(number("VELK_RX_REF_SEED", 4141));
  const uint64_t rounds = number("VELK_RX_REF_ROUNDS", 1500);
  int failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const std::string pattern = maker.Pattern();
    for (int t = 0; t < 4; t++) {
      const std::string text = maker.Text();
      const std::string d = Disagreement(pattern, text);
      if (!d.empty()) {
        failures++;
        ADD_FAILURE() << pattern << " on \"" << text << "\": " << d;
      }
    }
  }
}

}  // namespace

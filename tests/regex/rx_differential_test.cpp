// Differential test against the C library's POSIX regcomp/regexec: random
// patterns of the common extended syntax over random texts must agree on
// match or no match and on the span of the whole match (both engines pick
// the leftmost-longest match). The wide instance must give what the 8-bit
// one gives, groups included (on every second pattern). The seed is fixed; VELK_RX_DIFF_ROUNDS and
// VELK_RX_DIFF_SEED run a longer or another search by hand. A run with a
// processor form forced (VELK_TEST_CPU_FORM, as the suite's runs in each
// narrower form have it) takes a third of the rounds by default.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "regex/rx_optimise.h"
#include "regex/rx_reverse.h"
#include "string/cpu_form.h"
#include "rx_test_util.h"

using namespace Velk;

namespace {

// What a pattern may hold besides the common syntax.
enum class Extra { none, word_constraints, escapes };

class PatternMaker {
 public:
  explicit PatternMaker(uint64_t seed, Extra extra = Extra::none) : rng_(seed), extra_(extra) {}

  // Anchors only at the ends: the C library departs from POSIX for anchors
  // inside a pattern (it takes "(.^a)" to match after any character).
  std::string Pattern() {
    std::string p = Alternation(3);
    if (Pick(5) == 0) p = "^(" + p + ")";
    if (Pick(5) == 0) p = "(" + p + ")$";
    return p;
  }

  // With escapes, also the characters they stand for.
  std::string Text() {
    static const char common[] = "aabbcAB1 -\n";
    static const char specials[] = "aabbcAB1 -\n.*+?|()[{\\^$";
    const char* alphabet = extra_ == Extra::escapes ? specials : common;
    const size_t letters = extra_ == Extra::escapes ? sizeof specials - 1 : sizeof common - 1;
    size_t len = Pick(4) == 0 ? Pick(80) : Pick(14);
    std::string t;
    for (size_t i = 0; i < len; i++) t += alphabet[Pick(letters)];
    return t;
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::string Alternation(int depth) {
    std::string s = Branch(depth);
    while (Pick(4) == 0) s.append("|").append(Branch(depth));
    return s;
  }

  std::string Branch(int depth) {
    std::string s;
    size_t pieces = 1 + Pick(4);
    for (size_t i = 0; i < pieces; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    std::string atom = Atom(depth);
    static const char* const quantifiers[] = {"*", "+", "?", "{0,1}", "{1,2}", "{2}", "{0,}", "{1,3}", "{2,}"};
    if (Pick(3) == 0) atom += quantifiers[Pick(std::size(quantifiers))];
    return atom;
  }

  std::string Atom(int depth) {
    static const char* const brackets[] = {"[ab]",      "[^a]",         "[a-c]",     "[[:alpha:]]", "[^[:digit:]]",
                                           "[b-c1]",    "[[:space:]]",  "[^ab\n]",   "[]a]",        "[a-]",
                                           "[[:upper:]]", "[^[:lower:]]", "[[.hyphen.]b]"};
    // A special character escaped: a literal, in a branch of its own too.
    static const char* const escaped[] = {"\\.", "\\*", "\\+", "\\?", "\\|", "\\(", "\\)",
                                          "\\[", "\\{", "\\\\", "\\^", "\\$"};
    size_t kind = Pick(12);
    // '<' and '>' stand for the word-start and word-end constraints, which
    // the two engines spell apart.
    if (extra_ == Extra::word_constraints && Pick(4) == 0) return Pick(2) == 0 ? "<" : ">";
    if (extra_ == Extra::escapes && Pick(4) == 0) return escaped[Pick(std::size(escaped))];
    if (kind < 5) return std::string(1, "abcA-"[Pick(5)]);
    if (kind < 6) return ".";
    if (kind < 8) return brackets[Pick(std::size(brackets))];
    if (depth > 0) return std::string("(").append(Alternation(depth - 1)).append(")");
    return "b";
  }

  std::mt19937_64 rng_;
  Extra extra_;
};

std::string Spelled(const std::string& p, const char* start, const char* end) {
  std::string out;
  for (char c : p) out += c == '<' ? start : c == '>' ? end : std::string(1, c);
  return out;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The rounds a test takes unless told: a third in a forced processor form.
uint64_t Rounds(uint64_t full) {
  const char* form = std::getenv(Velk::IMPL::CpuFormVariable);
  return EnvNumber("VELK_RX_DIFF_ROUNDS", form != nullptr && *form != '\0' ? full / 3 : full);
}

void Compare(Extra extra, uint64_t seed, uint64_t rounds) {
  const bool word_constraints = extra == Extra::word_constraints;
  PatternMaker maker(seed, extra);
  int compared = 0;
  int failures = 0;
  int disagreed = 0;
  int refused = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const std::string made = maker.Pattern();
    const std::string pattern = Spelled(made, "[[:<:]]", "[[:>:]]");
    const std::string posix_pattern = Spelled(made, "\\<", "\\>");
    int posix_flags = REG_EXTENDED;
    int rx_flags = RX_EXTENDED;
    if (maker.Pick(3) == 0) {
      posix_flags |= REG_ICASE;
      rx_flags |= RX_ICASE;
    }
    if (maker.Pick(3) == 0) {
      posix_flags |= REG_NEWLINE;
      rx_flags |= RX_NEWLINE;
    }
    regex_t posix;
    int posix_rc = regcomp(&posix, posix_pattern.c_str(), posix_flags);
    rxtest::Compiled rx(pattern, rx_flags);
    // Every second pattern also through the wide instance.
    std::optional<rxtest::CompiledAs<wchar_t>> wide;
    if (round % 2 == 0) {
      wide.emplace(pattern, rx_flags);
      EXPECT_EQ(wide->rc, rx.rc) << pattern;
    }
    if (posix_rc != 0) {
      // The C library refuses a few forms this engine takes (and the
      // reverse); only patterns both accept are compared.
      continue;
    }
    if (rx.rc == RX_ERR_MEMORY && word_constraints) {
      // Runs of many optional constraints can still exceed the work
      // budget: a rare refusal is the guard working, not a fault.
      refused++;
      regfree(&posix);
      continue;
    }
    if (rx.rc != RX_OK) {
      ADD_FAILURE() << "refused: /" << pattern << "/ flags " << rx_flags << " code " << rx.rc;
      failures++;
      regfree(&posix);
      continue;
    }
    for (int t = 0; t < 6; t++) {
      std::string text = maker.Text();
      int eflags_posix = 0;
      int eflags_rx = RX_COUNTED;
      if (maker.Pick(4) == 0) {
        eflags_posix |= REG_NOTBOL;
        eflags_rx |= RX_NOT_BOL;
      }
      if (maker.Pick(4) == 0) {
        eflags_posix |= REG_NOTEOL;
        eflags_rx |= RX_NOT_EOL;
      }
      if (maker.Pick(4) == 0) eflags_rx |= RX_SMALL_CACHE;  // evictions change nothing
      regmatch_t pm[1];
      int prc = regexec(&posix, text.c_str(), 1, pm, eflags_posix);
      // Every group is asked for, so the dissection runs too (it must
      // confirm every match the automata found).
      std::vector<RxMatch> m(rx.rec.subexp_count + 1, RxMatch{-7, -7});
      int rrc = RxExecute(&rx.rec, text.data(), text.size(), nullptr, m.size(), m.data(), eflags_rx);
      if (wide && wide->rc == RX_OK) {
        EXPECT_TRUE(rxtest::WideAgrees(*wide, text, eflags_rx, rrc, m)) << pattern;
      }
      for (size_t g = 1; rrc == RX_OK && g < m.size(); g++)
        if (m[g].start != -1 && (m[g].start < m[0].start || m[g].end > m[0].end || m[g].start > m[g].end))
          rrc = -1;  // a group outside the match
      compared++;
      bool agree = (prc == 0) == (rrc == RX_OK) && (rrc == RX_OK || rrc == RX_ERR_NOMATCH) &&
                   (prc != 0 || (pm[0].rm_so == m[0].start && pm[0].rm_eo == m[0].end));
      if (!agree && word_constraints && rrc != RX_ERR_INTERNAL && rrc != -1) {
        // The C library goes wrong on word constraints inside repetitions
        // ("([[:>:]][^a]){2,}" has no match in "aAa 1A bB": an iteration
        // that starts at a word end takes a non-word character, so the next
        // cannot start at one; regexec reports 3-9): a few disagreements
        // are tolerated, a share of them is not.
        disagreed++;
        continue;
      }
      if (!agree) {
        failures++;
        std::string shown;
        for (char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        ADD_FAILURE() << "/" << pattern << "/ cflags " << rx_flags << " eflags " << eflags_rx << " on \"" << shown
                      << "\": libc " << (prc == 0 ? std::to_string(pm[0].rm_so) + "-" + std::to_string(pm[0].rm_eo)
                                                  : std::string("no match"))
                      << ", engine " << rrc << " " << m[0].start << "-" << m[0].end;
      }
    }
    regfree(&posix);
  }
  EXPECT_GT(compared, static_cast<int>(rounds));
  EXPECT_LE(disagreed * 50, compared) << disagreed << " of " << compared << " disagree";
  EXPECT_EQ(refused, 0) << refused << " of " << rounds << " refused";
  EXPECT_LE(disagreed * 200, compared) << disagreed << " of " << compared << " disagree";
}

TEST(RxDifferential, AgreesWithTheCLibrary) {
  Compare(Extra::none, EnvNumber("VELK_RX_DIFF_SEED", 20261212), Rounds(2500));
}

// Word-start and word-end constraints anywhere, inside repetitions too.
TEST(RxDifferential, AgreesWithTheCLibraryOnWordConstraints) {
  Compare(Extra::word_constraints, EnvNumber("VELK_RX_DIFF_SEED", 20261213), Rounds(1500));
}

// Escaped special characters anywhere ("a|\.", "(a|\.)b"), over texts
// that hold them.
TEST(RxDifferential, AgreesWithTheCLibraryOnEscapes) {
  Compare(Extra::escapes, EnvNumber("VELK_RX_DIFF_SEED", 20261215), Rounds(1500));
}

// Tree nodes whose parts accept the same share one automaton, the first
// over the whole pattern also makes the search automaton, and the root's
// is made in the main automaton itself when nothing else needs it: the
// matches and every group's span must be what separate builds give
// (nested and wrapped groups make such nodes).
TEST(RxDifferential, SharedNodeAutomataDissectAsSeparateBuilds) {
  PatternMaker maker(20261214, Extra::word_constraints);
  int compared = 0;
  for (int round = 0; round < 800; round++) {
    std::string pattern = Spelled(maker.Pattern(), "[[:<:]]", "[[:>:]]");
    if (maker.Pick(3) == 0) pattern = "((" + pattern + ")" + (maker.Pick(2) == 0 ? "*)" : ")");
    const int cflags = RX_EXTENDED | (maker.Pick(3) == 0 ? RX_ICASE : 0);
    rxtest::Compiled shared(pattern, cflags);
    IMPL::rx_build_each_node = true;
    rxtest::Compiled separate(pattern, cflags);
    IMPL::rx_build_each_node = false;
    ASSERT_EQ(shared.rc, separate.rc) << pattern;
    if (shared.rc != RX_OK) continue;  // a repeated constraint, refused by both
    for (int t = 0; t < 6; t++) {
      const std::string text = maker.Text();
      const size_t groups = shared.rec.subexp_count + 1;
      std::vector<RxMatch> m1(groups, RxMatch{-7, -7}), m2(groups, RxMatch{-7, -7});
      const int rc1 = shared.Run(text, groups, m1.data());
      const int rc2 = separate.Run(text, groups, m2.data());
      ASSERT_EQ(rc1, rc2) << pattern << " on \"" << text << "\"";
      for (size_t g = 0; rc1 == RX_OK && g < groups; g++) {
        EXPECT_EQ(m1[g].start, m2[g].start) << pattern << " group " << g << " on \"" << text << "\"";
        EXPECT_EQ(m1[g].end, m2[g].end) << pattern << " group " << g << " on \"" << text << "\"";
      }
      compared++;
    }
  }
  EXPECT_GT(compared, 2000);
}

// Reading a text back with reversed automata (what the search and the
// dissection fall back on past a few readings of it) must find what trying
// begin after begin and split after split finds: the match, every group,
// the details' earliest start, in both instances, and the whole match
// regexec finds. The switch makes every search read back at once.
struct ReadBackAtOnce {
  ReadBackAtOnce() { IMPL::rx_read_back_at_once = true; }
  ~ReadBackAtOnce() { IMPL::rx_read_back_at_once = false; }
};

template <class Ch>
testing::AssertionResult ReadBackAgrees(rxtest::CompiledAs<Ch>& rx, const std::string& text, int eflags,
                                        bool details) {
  const std::basic_string<Ch> t = rxtest::Widen<Ch>(text);
  const size_t groups = rx.rec.subexp_count + 1;
  for (size_t n : {size_t{1}, groups}) {
    std::vector<RxMatch> tried(n, RxMatch{-7, -7}), read(n, RxMatch{-7, -7});
    RxDetails d1{}, d2{};
    const int rc1 = rx.Run(t, n, tried.data(), eflags, details ? &d1 : nullptr);
    int rc2;
    {
      ReadBackAtOnce on;
      rc2 = rx.Run(t, n, read.data(), eflags, details ? &d2 : nullptr);
    }
    if (rc1 != rc2) return testing::AssertionFailure() << "codes " << rc1 << " and " << rc2;
    for (size_t g = 0; rc1 == RX_OK && g < n; g++)
      if (tried[g].start != read[g].start || tried[g].end != read[g].end)
        return testing::AssertionFailure() << "group " << g << ": " << tried[g].start << "-" << tried[g].end
                                           << " and " << read[g].start << "-" << read[g].end;
    if (details && (d1.extend.start != d2.extend.start || d1.extend.end != d2.extend.end))
      return testing::AssertionFailure() << "details " << d1.extend.start << " and " << d2.extend.start;
  }
  return testing::AssertionSuccess();
}

TEST(RxDifferential, ReadingBackFindsWhatTryingEachBeginFinds) {
  PatternMaker maker(EnvNumber("VELK_RX_DIFF_SEED", 20261219), Extra::word_constraints);
  const uint64_t rounds = Rounds(1500);
  int compared = 0;
  int matched = 0;
  for (uint64_t round = 0; round < rounds; round++) {
    const std::string made = maker.Pattern();
    int cflags = RX_EXTENDED;
    if (maker.Pick(3) == 0) cflags |= RX_ICASE;
    if (maker.Pick(3) == 0) cflags |= RX_NEWLINE;
    const bool details = maker.Pick(4) == 0;
    if (details) cflags |= RX_EXPECT_DETAILS;
    const std::string pattern = Spelled(made, "[[:<:]]", "[[:>:]]");
    rxtest::Compiled rx(pattern, cflags);
    rxtest::CompiledAs<wchar_t> wide(pattern, cflags);
    if (rx.rc != RX_OK) continue;  // a repeated constraint past the budget
    regex_t posix;
    const bool oracle = !details && regcomp(&posix, Spelled(made, "\\<", "\\>").c_str(),
                                            REG_EXTENDED | ((cflags & RX_ICASE) ? REG_ICASE : 0) |
                                                ((cflags & RX_NEWLINE) ? REG_NEWLINE : 0)) == 0;
    for (int t = 0; t < 6; t++) {
      const std::string text = maker.Text();
      int eflags = RX_COUNTED;
      if (maker.Pick(4) == 0) eflags |= RX_NOT_BOL;
      if (maker.Pick(4) == 0) eflags |= RX_NOT_EOL;
      if (maker.Pick(4) == 0) eflags |= RX_SMALL_CACHE;
      EXPECT_TRUE(ReadBackAgrees(rx, text, eflags, details)) << pattern << " on \"" << text << "\"";
      if (wide.rc == RX_OK) {
        EXPECT_TRUE(ReadBackAgrees(wide, text, eflags, details)) << pattern;
      }
      compared++;
      if (!oracle) continue;
      RxMatch m{-7, -7};
      int rc;
      {
        ReadBackAtOnce on;
        rc = rx.Run(text, 1, &m, eflags);
      }
      regmatch_t pm[1];
      const int prc = regexec(&posix, text.c_str(), 1, pm, ((eflags & RX_NOT_BOL) ? REG_NOTBOL : 0) |
                                                              ((eflags & RX_NOT_EOL) ? REG_NOTEOL : 0));
      if (rc == RX_OK) matched++;
      // regexec goes wrong on word constraints inside repetitions (above):
      // only their absence is compared with it.
      if (made.find_first_of("<>") == std::string::npos) {
        EXPECT_EQ(rc == RX_OK, prc == 0) << pattern << " on \"" << text << "\"";
        if (rc == RX_OK && prc == 0) {
          EXPECT_EQ(m.start, pm[0].rm_so) << pattern << " on \"" << text << "\"";
          EXPECT_EQ(m.end, pm[0].rm_eo) << pattern << " on \"" << text << "\"";
        }
      }
    }
    if (oracle) regfree(&posix);
  }
  EXPECT_GT(compared, static_cast<int>(2 * rounds));
  EXPECT_GT(matched, static_cast<int>(rounds / 2));
}

}  // namespace

// The ends memo and the ends filter of the retrying search change no
// result: random advanced patterns with groups and back-references over
// random texts give the same code, match entries and details with them and
// without them (the internal switch), under every execute flag that matters
// and for any number of match entries; some rounds shrink the memo's caps
// so that it keeps filling up. A second run takes texts long enough, on
// automata whose cache is small enough, for the memo's own runs to evict
// state sets. The wide instance gives the same as the 8-bit one (on a
// sample of the patterns). The seed is fixed; VELK_RX_MEMO_ROUNDS and
// VELK_RX_MEMO_SEED run a longer or another search by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "regex/rx_driver.h"
#include "regex/rx_ends.h"
#include "rx_test_util.h"
#include "string/sanitizer_build.h"

using namespace Velk;

namespace {

// Texts of two letters mostly, with a few others.
const char mixed_letters[] = "aaabbbab A-\n1";

class RefPatternMaker {
 public:
  explicit RefPatternMaker(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pattern() {
    opened_ = 0;
    closed_.clear();
    switch (Pick(8)) {
      case 0:
      case 1: return OptionalThenRef();
      case 2: return RepeatedWord();
      default: break;
    }
    std::string p = Alternation(3, false);
    // Most patterns should hold a back-reference.
    if (!closed_.empty() && Pick(3) != 0) p += Backref();
    return p;
  }

  // Now and then a long text, of two letters and blanks so that groups
  // repeat often.
  std::string Text() {
    static const char plain[] = "ab ";
    const bool long_text = Pick(40) == 0;
    const size_t len = long_text ? 60 + Pick(100) : Pick(4) == 0 ? Pick(50) : Pick(14);
    const char* alphabet = long_text ? plain : mixed_letters;
    const size_t letters = long_text ? sizeof plain - 1 : sizeof mixed_letters - 1;
    std::string t;
    for (size_t i = 0; i < len; i++) t += alphabet[Pick(letters)];
    return t;
  }

  // A text of 16 to 63 characters of the mixed alphabet, each as often
  // as not the one before again: a run of the memo goes past the few
  // positions the small cache keeps, and a set made on a character meets
  // that character again.
  std::string EvictingText() {
    const size_t len = 16 + Pick(48);
    std::string t;
    for (size_t i = 0; i < len; i++)
      t += i > 0 && Pick(2) == 0 ? t.back() : mixed_letters[Pick(sizeof mixed_letters - 1)];
    return t;
  }

 private:
  std::string Alternation(int depth, bool inside_lookahead) {
    std::string s = Branch(depth, inside_lookahead);
    while (Pick(4) == 0) s.append("|").append(Branch(depth, inside_lookahead));
    return s;
  }

  std::string Branch(int depth, bool la) {
    std::string s;
    size_t n = 1 + Pick(4);
    for (size_t i = 0; i < n; i++) s += Piece(depth, la);
    return s;
  }

  // An optional part holding a group that may be empty, then a reference
  // to it: the tentative empty match fails, which ends the search.
  std::string OptionalThenRef() {
    static const char* const contents[] = {"", "a*", "b?", "[ab]*?", "a*?b?"};
    static const char* const optional[] = {"?", "*", "??", "*?", "{0,2}"};
    std::string p = Pick(2) == 0 ? Branch(1, false) : "";
    int n = ++opened_;
    if (n > 9) return p;
    p += "(?:" + std::string(1, "xab"[Pick(3)]) + "(" + contents[Pick(std::size(contents))] + "))" +
         optional[Pick(std::size(optional))] + "\\" + std::to_string(n);
    closed_.push_back(n);
    if (Pick(2) == 0) p += Branch(1, false);
    return p;
  }

  // A word, a separator and the word again: most begins fail only on
  // the text the reference stands for.
  std::string RepeatedWord() {
    static const char* const leads[] = {"", "", "\\m", "^", "(?:b|)", "\\y"};
    static const char* const words[] = {"[ab]", "\\w", "[^ ]", "a", ".", "[ab-]"};
    static const char* const counts[] = {"+", "*", "+?", "{1,3}", "{2,}"};
    static const char* const separators[] = {" ", "-", "\\s", "\\s+", "", "b", " ?"};
    static const char* const tails[] = {"", "", "\\M", "\\y", "$", " ", "\\1"};
    opened_ = 1;
    closed_.push_back(1);
    return std::string(leads[Pick(std::size(leads))]) + "(" + words[Pick(std::size(words))] +
           counts[Pick(std::size(counts))] + ")" + separators[Pick(std::size(separators))] + "\\1" +
           tails[Pick(std::size(tails))];
  }

  std::string Quantifier() {
    static const char* const quantifiers[] = {"*", "+", "?", "*?", "+?", "??", "{1,2}", "{0,2}?", "{2}", "{1,}", "{2,3}"};
    return quantifiers[Pick(std::size(quantifiers))];
  }

  std::string Backref() {
    std::string r = "\\";
    r += std::to_string(closed_[Pick(closed_.size())]);
    if (Pick(4) == 0) r += Quantifier();
    return r;
  }

  std::string Piece(int depth, bool la) {
    static const char* const fixed[] = {"^", "$", "\\A", "\\Z", "\\y", "\\Y", "\\m", "\\M"};
    if (Pick(10) == 0) return fixed[Pick(std::size(fixed))];
    // Back-references are refused inside lookahead constraints.
    if (!la && !closed_.empty() && Pick(4) == 0) return Backref();
    std::string atom = Atom(depth, la);
    if (Pick(3) == 0) atom += Quantifier();
    return atom;
  }

  std::string Atom(int depth, bool la) {
    static const char* const classes[] = {"\\w", "\\s", "[ab]", "[^a]", ".", "\\d", "[[:alpha:]]"};
    size_t kind = Pick(12);
    if (kind < 5) return std::string(1, "abbA "[Pick(5)]);
    if (kind < 7) return classes[Pick(std::size(classes))];
    if (depth == 0) return "a";
    size_t open = Pick(6);
    if (open < 3 && !la) {
      int n = ++opened_;
      std::string s = std::string("(").append(Alternation(depth - 1, la)).append(")");
      if (n <= 9) closed_.push_back(n);
      return s;
    }
    if (open < 5 || la) return "(?:" + Alternation(depth - 1, la) + ")";
    return (Pick(2) == 0 ? "(?=" : "(?!") + Alternation(depth - 1, true) + ")";
  }

  std::mt19937_64 rng_;
  int opened_ = 0;
  std::vector<int> closed_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Puts the switches back whatever happens. Runs without the memo ask the
// automata every question, which can take more steps than a search's bound
// allows (the memo's own saving): the bound is lifted meanwhile, so that
// both runs answer.
struct Switches {
  Switches() { RxSetSearchSteps(UINT64_MAX); }
  ~Switches() {
    IMPL::rx_ends_memo_on = true;
    IMPL::rx_ends_memo_tiny = false;
    RxSetSearchSteps(0);
  }
};

struct Outcome {
  int rc;
  std::vector<RxMatch> m;
  RxDetails details;
};

template <class Ch>
Outcome Execute(rxtest::CompiledAs<Ch>& rx, const std::string& text, size_t nmatch, int eflags, bool memo) {
  IMPL::rx_ends_memo_on = memo;
  Outcome o;
  o.m.assign(nmatch + 2, RxMatch{-7, -7});
  o.details.expect_span = RxMatch{-9, -9};
  o.rc = rx.Run(rxtest::Widen<Ch>(text), nmatch, nmatch == 0 ? nullptr : o.m.data(), eflags, &o.details);
  return o;
}

bool Same(const Outcome& a, const Outcome& b) {
  bool same = a.rc == b.rc && a.details.expect_span.start == b.details.expect_span.start &&
              a.details.expect_span.end == b.details.expect_span.end;
  for (size_t i = 0; same && i < a.m.size(); i++) same = a.m[i].start == b.m[i].start && a.m[i].end == b.m[i].end;
  return same;
}

std::string Shown(const std::string& s) {
  std::string r;
  for (char c : s) r += c == '\n' ? std::string("\\n") : std::string(1, c);
  return r;
}

// The texts and execute flags a run draws: the whole mix, or texts long
// enough for evictions on the small cache.
enum class Mix { every_kind, evicting };

void Compare(Mix mix, uint64_t seed, uint64_t rounds) {
  Switches restore;
  RefPatternMaker maker(seed);
  int compared = 0;
  int with_refs = 0;
  int failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    std::string pattern = maker.Pattern();
    int cflags = RX_ADVANCED | (maker.Pick(4) == 0 ? RX_ICASE : 0) | (maker.Pick(4) == 0 ? RX_NEWLINE : 0) |
                 (maker.Pick(4) == 0 ? RX_EXPECT_DETAILS : 0);
    rxtest::Compiled rx(pattern, cflags);
    if (rx.rc != RX_OK) continue;
    // Every third pattern also through the wide instance (a sample keeps
    // the test short under the sanitizers).
    std::optional<rxtest::CompiledAs<wchar_t>> wide;
    if (round % 3 == 0) {
      wide.emplace(pattern, cflags);
      ASSERT_EQ(wide->rc, RX_OK) << pattern;
    }
    if (rx.rec.info & RX_INFO_BACKREF) with_refs++;
    IMPL::rx_ends_memo_tiny = maker.Pick(4) == 0;
    // The evicting mix's texts cost more than a compile: more of them.
    const int texts = mix == Mix::evicting ? 8 : 4;
    for (int t = 0; t < texts; t++) {
      std::string text = mix == Mix::evicting ? maker.EvictingText() : maker.Text();
      int eflags = RX_COUNTED | static_cast<int>(maker.Pick(4));
      if (mix == Mix::evicting || maker.Pick(5) == 0) eflags |= RX_SMALL_CACHE;
      const size_t groups = rx.rec.subexp_count;
      const size_t counts[] = {0, 1, groups + 1, groups + 3};
      size_t nmatch = counts[maker.Pick(std::size(counts))];
      Outcome plain = Execute(rx, text, nmatch, eflags, false);
      Outcome memo = Execute(rx, text, nmatch, eflags, true);
      if (wide) {
        EXPECT_TRUE(Same(memo, Execute(*wide, text, nmatch, eflags, true)))
            << "wide /" << pattern << "/ on \"" << Shown(text) << "\"";
      }
      compared++;
      const bool same = Same(plain, memo);
      EXPECT_TRUE(plain.rc == RX_OK || plain.rc == RX_ERR_NOMATCH) << "/" << pattern << "/ code " << plain.rc;
      if (!same) {
        failures++;
        std::string a, b;
        for (size_t i = 0; i < plain.m.size(); i++) {
          a.append(" ").append(std::to_string(plain.m[i].start)).append("-").append(std::to_string(plain.m[i].end));
          b.append(" ").append(std::to_string(memo.m[i].start)).append("-").append(std::to_string(memo.m[i].end));
        }
        ADD_FAILURE() << "/" << pattern << "/ cflags " << cflags << " eflags " << eflags << " nmatch " << nmatch
                      << " tiny " << IMPL::rx_ends_memo_tiny << " on \"" << Shown(text) << "\":\n  plain " << plain.rc
                      << a << " details " << plain.details.expect_span.start << "-" << plain.details.expect_span.end
                      << "\n  memo  " << memo.rc << b << " details " << memo.details.expect_span.start << "-"
                      << memo.details.expect_span.end;
      }
    }
  }
  EXPECT_GT(with_refs, static_cast<int>(rounds / 3));
  EXPECT_GT(compared, static_cast<int>(rounds));
}

// Under a sanitizer a sample of the rounds: the whole run is the default
// build's.
uint64_t Rounds(uint64_t full) {
#ifdef VELK_SANITIZED
  return EnvNumber("VELK_RX_MEMO_ROUNDS", full * 2 / 7);
#else
  return EnvNumber("VELK_RX_MEMO_ROUNDS", full);
#endif
}

TEST(RxEndsMemo, ChangesNoResult) { Compare(Mix::every_kind, EnvNumber("VELK_RX_MEMO_SEED", 4242), Rounds(700)); }

// Every text long enough, on the small cache, for the memo's own runs to
// evict state sets: a set such a run has just passed through is never
// taken for an old one.
TEST(RxEndsMemo, ChangesNoResultWhenItsRunsEvictStateSets) {
  Compare(Mix::evicting, EnvNumber("VELK_RX_MEMO_SEED", 4243), Rounds(700));
}

}  // namespace

namespace {

// A question asked again is answered from its entry: after a call, no two
// of the memo's entries are for the same node and begin.
TEST(RxEndsMemo, AnEntryPerNodeAndBegin) {
  const struct {
    const char* pattern;
    std::string text;
  } cases[] = {
      {"(a*)b\\1", "aaaab aab aaaabaaax"},
      {"(a|ab)(c|bcd)\\2", "abcdbcd abcdc"},
      {"(x+)(y*)\\1\\2", "xxyxy xxyyxxyy xyx"},
      {"((a+)b)*\\2c", "aabab ababc abaabaac"},
  };
  size_t entries = 0;
  for (const auto& c : cases) {
    rxtest::CompiledAs<char> rx(c.pattern, RX_ADVANCED);
    ASSERT_EQ(rx.rc, RX_OK) << c.pattern;
    RxMatch m[4];
    rx.Run(c.text, 4, m);
    const auto* g = static_cast<const IMPL::RxInnards<char>*>(rx.rec.innards);
    const IMPL::RxEndsMemo<char>* memo = g->ends_cache.load();
    ASSERT_NE(memo, nullptr) << c.pattern;
    entries += memo->entries.used;
    for (size_t i = 0; i < memo->entries.used; i++)
      for (size_t j = 0; j < i; j++)
        EXPECT_FALSE(memo->entries.data[i].node == memo->entries.data[j].node &&
                     memo->entries.data[i].begin == memo->entries.data[j].begin)
            << c.pattern << ": entries " << j << " and " << i;
  }
  EXPECT_GT(entries, 0u);
}

}  // namespace

// Differential test of header-style patterns: a run of fixed-width classes
// and literals, anchored or not, then a variable tail, over texts that
// mostly follow the fixed part (with a character changed now and then,
// junk or a line feed before it, NUL bytes inside). Each record serves many
// texts, so the automata it keeps between calls are exercised warm. The C
// library's regexec judges texts without NUL bytes; on every text the
// existence-only answer, the span alone, the span with every group, the
// small cache and the wide instance must agree.
#include <gtest/gtest.h>
#include <regex.h>

#include <random>
#include <string>
#include <vector>

#include "string/fast_path.h"
#include "rx_test_util.h"

using namespace Velk;

namespace {

// One fixed-width piece: its pattern text and the characters it takes.
struct Unit {
  std::string pattern;
  std::string takes;
  int count;
};

class HeaderMaker {
 public:
  explicit HeaderMaker(uint64_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Make() {
    units_.clear();
    static const Unit atoms[] = {
        {"a", "a", 1},           {"b", "b", 1},           {"1", "1", 1},         {"-", "-", 1},
        {":", ":", 1},           {" ", " ", 1},           {"\\.", ".", 1},       {"\\[", "[", 1},
        {"\\]", "]", 1},         {"\\(", "(", 1},         {"[0-9]", "0123456789", 1},
        {"[a-c]", "abc", 1},     {"[^a]", "bc1 -:.[]()", 1}, {"[+-]", "+-", 1},
        {"[[:digit:]]", "0375", 1}, {"[A-Za-z]", "aBcA", 1}, {".", "abc1 -:.[]()", 1},
    };
    anchored_ = Pick(3) != 0;
    pattern_.assign(anchored_ ? 1 : 0, '^');
    const size_t n = 2 + Pick(12);
    for (size_t i = 0; i < n; i++) {
      Unit u = atoms[Pick(std::size(atoms))];
      if (Pick(3) == 0) {
        u.count = 2 + static_cast<int>(Pick(4));
        u.pattern += '{';
        u.pattern += std::to_string(u.count);
        u.pattern += '}';
      }
      if (Pick(6) == 0) {
        u.pattern.insert(0, 1, '(');
        u.pattern += ')';
      }
      pattern_ += u.pattern;
      units_.push_back(u);
    }
    static const char* const tails[] = {"",         ".*",        " +\\(.*\\)", "[a-c]{1,3}", "(a|bc)*1",
                                        "a*$",      ".*\\)",     "b?c",        "[0-9]+ ",    "(x|[^x]{2})"};
    pattern_ += tails[Pick(std::size(tails))];
  }

  std::string Text() {
    static const char alphabet[] = "abcAB01359 -:.+[]()x\n";
    std::string t;
    if (!anchored_ || Pick(6) == 0) {
      const size_t junk = Pick(8);
      for (size_t i = 0; i < junk; i++) t += alphabet[Pick(sizeof alphabet - 1)];
      if (Pick(2) == 0) t += '\n';
    }
    const size_t fixed_from = t.size();
    for (const Unit& u : units_)
      for (int i = 0; i < u.count; i++) t += u.takes[Pick(u.takes.size())];
    if (Pick(4) == 0 && t.size() > fixed_from)
      t[fixed_from + Pick(t.size() - fixed_from)] = alphabet[Pick(sizeof alphabet - 1)];
    const size_t tail = Pick(4) == 0 ? Pick(40) : Pick(10);
    for (size_t i = 0; i < tail; i++) t += alphabet[Pick(sizeof alphabet - 1)];
    if (Pick(8) == 0) t.insert(Pick(t.size() + 1), 1, '\0');
    if (Pick(16) == 0 && !t.empty()) t[Pick(t.size())] = '\0';
    return t;
  }

  const std::string& pattern() const { return pattern_; }

 private:
  std::mt19937_64 rng_;
  std::vector<Unit> units_;
  std::string pattern_;
  bool anchored_ = true;
};

std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

TEST(RxPathDifferential, HeaderStylePatternsAgree) {
  HeaderMaker maker(20261213);
  int compared = 0, judged = 0, matched = 0, failures = 0;
  for (int round = 0; round < 400 && failures < 10; round++) {
    maker.Make();
    const std::string& pattern = maker.pattern();
    int rx_flags = RX_EXTENDED;
    int posix_flags = REG_EXTENDED;
    if (maker.Pick(2) == 0) {
      rx_flags |= RX_NEWLINE;
      posix_flags |= REG_NEWLINE;
    }
    rxtest::Compiled rx(pattern, rx_flags);
    rxtest::CompiledAs<wchar_t> wide(pattern, rx_flags);
    regex_t posix;
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    ASSERT_EQ(wide.rc, RX_OK) << pattern;
    ASSERT_EQ(regcomp(&posix, pattern.c_str(), posix_flags), 0) << pattern;
    const size_t groups = rx.rec.subexp_count + 1;
    for (int t = 0; t < 40; t++) {
      const std::string text = maker.Text();
      const bool not_bol = maker.Pick(8) == 0;
      const int eflags = RX_COUNTED | (not_bol ? RX_NOT_BOL : 0);
      auto where = [&] {
        return "/" + pattern + "/ cflags " + std::to_string(rx_flags) + " eflags " + std::to_string(eflags) +
               " on \"" + Shown(text) + "\"";
      };
      const int exists = rx.Run(text, 0, nullptr, eflags);
      RxMatch span{-7, -7};
      const int spanned = rx.Run(text, 1, &span, eflags);
      std::vector<RxMatch> all(groups, RxMatch{-7, -7});
      const int dissected = rx.Run(text, all.size(), all.data(), eflags);
      RxMatch small{-7, -7};
      const int small_rc = rx.Run(text, 1, &small, eflags | RX_SMALL_CACHE);
      compared++;
      bool ok = (exists == RX_OK || exists == RX_ERR_NOMATCH) && spanned == exists && dissected == exists &&
                small_rc == exists;
      if (ok && exists == RX_OK) {
        matched++;
        ok = span.start == all[0].start && span.end == all[0].end && small.start == span.start &&
             small.end == span.end;
      }
      EXPECT_TRUE(rxtest::WideAgrees(wide, text, eflags, dissected, all)) << where();
      if (text.find('\0') == std::string::npos) {
        judged++;
        regmatch_t pm[1];
        pm[0].rm_so = 0;
        pm[0].rm_eo = static_cast<regoff_t>(text.size());
        const int prc = regexec(&posix, text.data(), 1, pm, REG_STARTEND | (not_bol ? REG_NOTBOL : 0));
        ok = ok && (prc == 0) == (exists == RX_OK) &&
             (prc != 0 || (pm[0].rm_so == span.start && pm[0].rm_eo == span.end));
        if (!ok)
          ADD_FAILURE() << where() << ": libc "
                        << (prc == 0 ? std::to_string(pm[0].rm_so) + "-" + std::to_string(pm[0].rm_eo) : "no match")
                        << ", engine " << exists << "/" << spanned << " " << span.start << "-" << span.end;
      } else if (!ok) {
        ADD_FAILURE() << where() << ": existence " << exists << ", span " << spanned << " " << span.start << "-"
                      << span.end << ", groups " << dissected << " " << all[0].start << "-" << all[0].end
                      << ", small cache " << small_rc << " " << small.start << "-" << small.end;
      }
      if (!ok) failures++;
    }
    regfree(&posix);
  }
  EXPECT_GT(judged, compared / 2);
  EXPECT_GT(matched, compared / 5);  // the texts mostly follow the patterns
}

// A path taken at the start of a run ends on a set the cache must keep:
// between two runs that take it, a long run through more distinct sets than
// the cache holds recycles every set it may. Each text runs on the record's
// warm automata (the path prepared, the rest recycled) and is judged by the
// C library and by the small cache (too small for a path), in both widths.
// The tail's sets (which of its last six characters are an 'a') outnumber
// the cache; short tails then show which set the path ends on.
template <class Ch>
void CheckPathAcrossRecycling(const char* pattern, const char* posix_pattern, bool longest) {
  SCOPED_TRACE(std::string("/") + pattern + "/ in " + std::to_string(sizeof(Ch)) + "-byte characters");
  // The small cache on a record of its own: an automaton of another size
  // would replace the one kept warm.
  rxtest::CompiledAs<Ch> rx(rxtest::Widen<Ch>(pattern), RX_ADVANCED), rx_small(rxtest::Widen<Ch>(pattern), RX_ADVANCED);
  regex_t posix;
  ASSERT_EQ(rx.rc, RX_OK);
  ASSERT_EQ(rx_small.rc, RX_OK);
  ASSERT_EQ(regcomp(&posix, posix_pattern, REG_EXTENDED), 0);
  std::mt19937_64 rng(20261214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int failures = 0, matched = 0, on_path = 0;
  for (int t = 0; t < 300 && failures < 5; t++) {
    std::string text = "x" + std::to_string(pick(10)) + "y:z";
    const size_t tail = t % 3 == 0 ? 40 + pick(80) : pick(9);
    for (size_t i = 0; i < tail; i++) text += "ab"[pick(2)];
    const std::basic_string<Ch> wide = rxtest::Widen<Ch>(text);
    RxMatch m{-7, -7}, small{-7, -7};
    IMPL::ClearFastPaths();
    const int rc = rx.Run(wide, 1, &m);
    if (IMPL::FastPathTaken(IMPL::FAST_PATH::rx_path)) on_path++;
    const int small_rc = rx_small.Run(wide, 1, &small, RX_SMALL_CACHE);
    regmatch_t pm[1];
    const int prc = regexec(&posix, text.c_str(), 1, pm, 0);
    bool ok = (rc == RX_OK) == (prc == 0) && small_rc == rc;
    if (ok && rc == RX_OK) {
      matched++;
      ok = m.start == 0 && small.start == 0 && small.end == m.end && (!longest || m.end == pm[0].rm_eo);
    }
    if (!ok) {
      failures++;
      ADD_FAILURE() << "on \"" << text << "\": engine " << rc << " " << m.start << "-" << m.end << ", small cache "
                    << small_rc << " " << small.start << "-" << small.end << ", libc "
                    << (prc == 0 ? std::to_string(pm[0].rm_so) + "-" + std::to_string(pm[0].rm_eo) : "no match");
    }
  }
  regfree(&posix);
  EXPECT_GT(matched, 50);
  if constexpr (sizeof(Ch) > 1) {
    EXPECT_GT(on_path, 150);  // the root's automaton takes the path
  }
}

TEST(RxPathDifferential, PathSurvivesCacheRecycling) {
  struct {
    const char* pattern;
    const char* posix;  // the same language, longest match
    bool longest;
  } const cases[] = {
      {"^x[0-9]y:z[ab]*a[ab]{5}", "^x[0-9]y:z[ab]*a[ab]{5}", true},
      {"^x[0-9]y:z[ab]*?a[ab]{5}", "^x[0-9]y:z[ab]*a[ab]{5}", false},
  };
  for (const auto& c : cases) {
    CheckPathAcrossRecycling<char>(c.pattern, c.posix, c.longest);
    CheckPathAcrossRecycling<wchar_t>(c.pattern, c.posix, c.longest);
  }
}

}  // namespace

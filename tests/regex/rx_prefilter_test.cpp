// The prefilter: what it reads off a few patterns (the tool's header
// pattern begins only at a line start with '[', a literal must be present),
// and that it changes no result: random patterns built around literals,
// classes, anchors and back-references, over texts that hold the literals
// near their ends, give the same code and match entries with the prefilter
// on and off (the record's own switch), under every execute flag that
// matters, with case folding and the newline modes; the wide instance,
// which has no prefilter, agrees on a sample. The back-reference and
// literal shapes, of both instances, change no result either. The seed is fixed;
// VELK_RX_PREFILTER_ROUNDS and VELK_RX_PREFILTER_SEED run a longer or another
// search by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "regex/rx_prefilter.h"
#include "rx_test_util.h"

using namespace Velk;

namespace {

const IMPL::RxPrefilter& PrefilterOf(const rxtest::Compiled& rx) { return rx.innards()->prefilter; }

std::string LiteralOf(const rxtest::Compiled& rx) {
  const auto& pf = PrefilterOf(rx);
  return std::string(pf.literal, static_cast<size_t>(pf.literal_len));
}

TEST(RxPrefilter, HeaderPatternBeginsOnlyAtALineStartWithABracket) {
  rxtest::Compiled rx(
      "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
      "+\\(.*\\)",
      RX_EXTENDED | RX_NEWLINE);
  ASSERT_EQ(rx.rc, RX_OK);
  const auto& pf = PrefilterOf(rx);
  EXPECT_TRUE(pf.on);
  EXPECT_TRUE(pf.anchored);
  EXPECT_EQ(pf.nafter, 1);
  EXPECT_EQ(pf.after_few[0], '\n');
  EXPECT_EQ(pf.nfirst, 1);
  EXPECT_EQ(pf.first_few[0], '[');
  EXPECT_FALSE(pf.at_start[0]);
  EXPECT_TRUE(pf.at_start[1]);
  RxMatch m[1];
  EXPECT_EQ(rx.Run("x\n[2026-12-01 10:00:00.000001 UTC+0000][Info]  (a)", 1, m), RX_OK);
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(rx.Run("[2026-12-01 10:00:00.000001 UTC+0000][Info]  (a)", 0, nullptr, RX_NOT_BOL), RX_ERR_NOMATCH);
  EXPECT_EQ(rx.Run(" [2026-12-01 10:00:00.000001 UTC+0000][Info]  (a)", 0, nullptr), RX_ERR_NOMATCH);
}

TEST(RxPrefilter, RequiredRuns) {
  struct Row {
    const char* pattern;
    int cflags;
    const char* literal;  // "" none
  };
  const Row rows[] = {
      {"statistics refreshed", RX_EXTENDED, "statistics refreshed"},
      {"[0-9]+ MB", RX_EXTENDED, " MB"},
      {"x(ab|cd)yz", RX_EXTENDED, "yz"},
      {"(ab)+cd", RX_EXTENDED, "abcd"},
      {"download|upload", RX_EXTENDED, ""},
      {"ab?c", RX_EXTENDED, ""},
      {"([a-z]+) \\1", RX_ADVANCED, ""},
      {"Abc", RX_EXTENDED | RX_ICASE, ""},
  };
  for (const Row& r : rows) {
    rxtest::Compiled rx(r.pattern, r.cflags);
    ASSERT_EQ(rx.rc, RX_OK) << r.pattern;
    EXPECT_EQ(LiteralOf(rx), r.literal) << r.pattern;
  }
  // A literal longer than the run kept: a full run, from within it.
  const std::string longer = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  rxtest::Compiled rx(longer.c_str(), RX_EXTENDED);
  ASSERT_EQ(rx.rc, RX_OK);
  const std::string kept = LiteralOf(rx);
  EXPECT_EQ(kept.size(), size_t{IMPL::RX_PREFILTER_LITERAL});
  EXPECT_NE(longer.find(kept), std::string::npos) << kept;
}

TEST(RxPrefilter, OffWhereMatchesNeedNotBeginOnAByte) {
  for (const char* p : {"x*", "a?", "(?=a)a", "a|", "\\y"}) {
    rxtest::Compiled rx(p, RX_ADVANCED);
    ASSERT_EQ(rx.rc, RX_OK) << p;
    EXPECT_FALSE(PrefilterOf(rx).on) << p;
  }
}

class PatternMaker {
 public:
  explicit PatternMaker(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pattern() {
    groups_ = 0;
    static const char* const leads[] = {"", "", "", "^", "\\A", "(?:^|x)", "\\m", "\\y"};
    static const char* const tails[] = {"", "", "", "$", "\\Z", "\\M", "\\y", "(?:$|b)"};
    std::string p = leads[Pick(std::size(leads))];
    p += Alternation(2);
    p += tails[Pick(std::size(tails))];
    return p;
  }

  // Texts of the patterns' letters, with their literals put near the ends.
  std::string Text() {
    static const char alphabet[] = "abcxyzAB \n-1";
    std::string t;
    const size_t len = Pick(5) == 0 ? 20 + Pick(60) : Pick(12);
    for (size_t i = 0; i < len; i++) t += alphabet[Pick(sizeof alphabet - 1)];
    static const char* const literals[] = {"abc", "xyz", "ab", "\nab", "zz", "cab"};
    if (Pick(2) == 0) t.insert(Pick(2) == 0 ? 0 : t.size(), literals[Pick(std::size(literals))]);
    if (Pick(4) == 0) t.insert(Pick(t.size() + 1), literals[Pick(std::size(literals))]);
    return t;
  }

 private:
  std::string Alternation(int depth) {
    std::string s = Branch(depth);
    while (Pick(4) == 0) s.append("|").append(Branch(depth));
    return s;
  }

  std::string Branch(int depth) {
    std::string s;
    const size_t n = 1 + Pick(4);
    for (size_t i = 0; i < n; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    static const char* const literals[] = {"abc", "xyz", "ab", "zz", "c", "a", "x", "B", "-1"};
    static const char* const classes[] = {"[ab]", "[a-c]", ".", "\\w", "[^a]", "\\s", "[xyz]", "[[:upper:]]"};
    static const char* const quantifiers[] = {"*", "+", "?", "*?", "{2}", "{1,3}"};
    std::string atom;
    const size_t kind = Pick(10);
    if (kind < 5) {
      atom = literals[Pick(std::size(literals))];
    } else if (kind < 8) {
      atom = classes[Pick(std::size(classes))];
    } else if (depth > 0 && kind == 8) {
      atom = "(" + Alternation(depth - 1) + ")";
      groups_++;
    } else if (groups_ > 0) {
      atom = "\\" + std::to_string(1 + Pick(std::min(groups_, 9)));
    } else {
      atom = "(?:" + std::string(literals[Pick(std::size(literals))]) + ")";
    }
    if (Pick(4) == 0) atom = "(?:" + atom + ")" + quantifiers[Pick(std::size(quantifiers))];
    return atom;
  }

  std::mt19937_64 rng_;
  int groups_ = 0;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string Shown(const std::string& s) {
  std::string r;
  for (char c : s) r += c == '\n' ? std::string("\\n") : std::string(1, c);
  return r;
}

struct Outcome {
  int rc;
  std::vector<RxMatch> m;
  bool operator==(const Outcome& o) const {
    if (rc != o.rc || m.size() != o.m.size()) return false;
    for (size_t i = 0; i < m.size(); i++)
      if (m[i].start != o.m[i].start || m[i].end != o.m[i].end) return false;
    return true;
  }
};

template <class Ch>
Outcome ExecuteOn(rxtest::CompiledAs<Ch>& rx, std::basic_string_view<Ch> text, size_t nmatch, int eflags) {
  Outcome o;
  o.m.assign(nmatch + 1, RxMatch{-7, -7});
  o.rc = rx.Run(text, nmatch, nmatch == 0 ? nullptr : o.m.data(), eflags);
  return o;
}

template <class Ch>
Outcome Execute(rxtest::CompiledAs<Ch>& rx, const std::string& text, size_t nmatch, int eflags) {
  return ExecuteOn(rx, std::basic_string_view<Ch>(rxtest::Widen<Ch>(text)), nmatch, eflags);
}

// The wide shape tests' patterns and texts: 'X' and 'Y' stand for two CJK
// letters (beyond the first 256 values, which the shapes test by colour),
// 'Z' and 'z' for U+00C9 and U+00E9 (one letter in two cases).
std::wstring Wider(std::string_view s) {
  std::wstring w;
  for (char c : s)
    w += c == 'X' ? L'\u4e2d' : c == 'Y' ? L'\u6587' : c == 'Z' ? L'\u00c9' : c == 'z' ? L'\u00e9'
                                                                               : static_cast<wchar_t>(c);
  return w;
}

template <class Ch>
std::basic_string<Ch> ShapeText(const std::string& s) {
  if constexpr (sizeof(Ch) == 1)
    return s;
  else
    return Wider(s);
}

std::string Entries(const Outcome& o) {
  std::string s = std::to_string(o.rc);
  for (const RxMatch& e : o.m) s.append(" ").append(std::to_string(e.start)).append("-").append(std::to_string(e.end));
  return s;
}

TEST(RxPrefilter, ChangesNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6262);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500);
  PatternMaker maker(seed);
  int filtered = 0, with_runs = 0, anchored = 0, compared = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const std::string pattern = maker.Pattern();
    const int cflags = RX_ADVANCED | (maker.Pick(4) == 0 ? RX_ICASE : 0) |
                       (maker.Pick(3) == 0 ? (maker.Pick(2) == 0 ? RX_NEWLINE : RX_NL_ANCHOR) : 0);
    rxtest::Compiled rx(pattern, cflags);
    if (rx.rc != RX_OK) continue;
    auto& pf = rx.innards()->prefilter;
    if (!pf.on) continue;
    filtered++;
    with_runs += pf.literal_len > 0;
    anchored += pf.anchored;
    std::optional<rxtest::CompiledAs<wchar_t>> wide;
    if (round % 4 == 0) wide.emplace(pattern, cflags);
    for (int t = 0; t < 6; t++) {
      const std::string text = maker.Text();
      const int eflags = RX_COUNTED | static_cast<int>(maker.Pick(4)) | (maker.Pick(6) == 0 ? RX_SMALL_CACHE : 0);
      const size_t groups = rx.rec.subexp_count;
      const size_t counts[] = {0, 1, groups + 1};
      const size_t nmatch = counts[maker.Pick(std::size(counts))];
      pf.on = true;
      const Outcome on = Execute(rx, text, nmatch, eflags);
      pf.on = false;
      const Outcome off = Execute(rx, text, nmatch, eflags);
      pf.on = true;
      compared++;
      if (!(on == off)) {
        failures++;
        ADD_FAILURE() << "/" << pattern << "/ cflags " << cflags << " eflags " << eflags << " nmatch " << nmatch
                      << " on \"" << Shown(text) << "\":\n  prefilter on  " << Entries(on)
                      << "\n  prefilter off " << Entries(off);
      }
      if (wide) {
        ASSERT_EQ(wide->rc, RX_OK) << pattern;
        EXPECT_TRUE(on == Execute(*wide, text, nmatch, eflags)) << "wide /" << Shown(pattern) << "/ on \""
                                                                << Shown(text) << "\"";
      }
    }
  }
  // The rounds must reach every kind of prefilter.
  EXPECT_GT(filtered, static_cast<int>(rounds / 2));
  EXPECT_GT(with_runs, static_cast<int>(rounds / 20));
  EXPECT_GT(anchored, static_cast<int>(rounds / 20));
  EXPECT_GT(compared, static_cast<int>(rounds));
}

}  // namespace

namespace {

TEST(RxBackrefShape, RecognisedWhereTheGroupMustEndWithItsRun) {
  struct Row {
    const char* pattern;
    bool on;
  };
  const Row rows[] = {
      {"([a-z]+) \\1", true}, {"(a+)\\1b", true},   {"(\\w+)-\\1x", true}, {"([ab]+)c\\1", true},
      {"(a+)\\1", false},      {"([a-z]+)a\\1", false}, {"(a)\\1b", false},  {"^(a+) \\1", false},
      {"(a+) \\1{2}", false},  {"(a+)(b) \\1", false},  {"(a+) \\1$", false},
  };
  for (const Row& r : rows) {
    rxtest::Compiled rx(r.pattern, RX_ADVANCED);
    ASSERT_EQ(rx.rc, RX_OK) << r.pattern;
    EXPECT_EQ(rx.innards()->shape.on, r.on) << r.pattern;
  }
  rxtest::Compiled rx("([a-z]+) \\1", RX_ADVANCED);
  RxMatch m[3];
  ASSERT_EQ(rx.Run("x peer peers", 3, m), RX_OK);
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(m[0].end, 11);
  EXPECT_EQ(m[1].start, 2);
  EXPECT_EQ(m[1].end, 6);
  EXPECT_EQ(m[2].start, -1);
  EXPECT_EQ(rx.Run("the each", 0, nullptr), RX_OK);  // "e e"
  EXPECT_EQ(rx.Run("the cache", 0, nullptr), RX_ERR_NOMATCH);
}

// Mostly short texts over the alphabet, now and then a longer one.
template <class Pick>
auto ShortOrLongText(Pick& pick, std::string_view alphabet) {
  return [&pick, alphabet] {
    std::string text;
    const size_t len = pick(6) == 0 ? 30 + pick(60) : pick(14);
    for (size_t i = 0; i < len; i++) text += alphabet[pick(alphabet.size())];
    return text;
  };
}

// Eight texts from make_text, each run with a shape's switch on and off
// under random execute flags (RX_SMALL_CACHE too when small_cache) and
// match counts: the same code and entries, or a failure reported and
// counted.
template <class Ch, class Pick, class MakeText>
void CompareShapeOnOff(rxtest::CompiledAs<Ch>& rx, bool* shape_on, const std::string& pattern, int cflags, Pick& pick,
                       MakeText&& make_text, bool small_cache, int* failures) {
  for (int t = 0; t < 8; t++) {
    const std::string text = make_text();
    const std::basic_string<Ch> chars = ShapeText<Ch>(text);
    int eflags = RX_COUNTED | static_cast<int>(pick(4));
    if (small_cache && pick(6) == 0) eflags |= RX_SMALL_CACHE;
    const size_t nmatch = pick(4);
    *shape_on = true;
    const Outcome on = ExecuteOn<Ch>(rx, chars, nmatch, eflags);
    *shape_on = false;
    const Outcome off = ExecuteOn<Ch>(rx, chars, nmatch, eflags);
    *shape_on = true;
    if (!(on == off)) {
      ++*failures;
      ADD_FAILURE() << "/" << pattern << "/ cflags " << cflags << " eflags " << eflags << " nmatch " << nmatch
                    << " on \"" << Shown(text) << "\":\n  shape on  " << Entries(on) << "\n  shape off "
                    << Entries(off);
    }
  }
}

// Patterns of the shape and near it, on and off.
TEST(RxBackrefShape, ChangesNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6263);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500);
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const classes[] = {"[a-z]", "a", "[ab]", "\\w", "[^ ]", "[[:alpha:]]", "b"};
  static const char* const counts[] = {"+", "{1,}", "+?", "+", "*", "{2,}"};
  static const char* const seps[] = {"", " ", "-", "b", "x ", " a", "  "};
  static const char* const tails[] = {"", "", "b", " ", "x", "ab", "-"};
  int shaped = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const std::string pattern = std::string("(") + classes[pick(std::size(classes))] + counts[pick(std::size(counts))] +
                                ")" + seps[pick(std::size(seps))] + "\\1" + tails[pick(std::size(tails))];
    const int cflags = RX_ADVANCED | (pick(4) == 0 ? RX_ICASE : 0) | (pick(4) == 0 ? RX_NEWLINE : 0);
    rxtest::Compiled rx(pattern, cflags);
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    auto& sh = rx.innards()->shape;
    if (!sh.on) continue;
    shaped++;
    CompareShapeOnOff(rx, &sh.on, pattern, cflags, pick, ShortOrLongText(pick, "aabbAB x-\n"), false, &failures);
  }
  EXPECT_GT(shaped, static_cast<int>(rounds / 4));
}

// The wide instance's shape, whose class and literals reach beyond the
// first 256 values (Wider's letters), with its switch on and off.
TEST(RxBackrefShape, WideChangesNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6266);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500);
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const classes[] = {"[a-z]", "X", "[aX]", "\\w", "[^ ]", "[[:alpha:]]", "[X-Y]", "[zX]", "z"};
  static const char* const counts[] = {"+", "{1,}", "+?", "+", "*", "{2,}"};
  static const char* const seps[] = {"", " ", "-", "X", "z ", " Y", "Za"};
  static const char* const tails[] = {"", "", "X", " ", "Y", "aX", "-", "Z"};
  int shaped = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const std::string pattern = std::string("(") + classes[pick(std::size(classes))] + counts[pick(std::size(counts))] +
                                ")" + seps[pick(std::size(seps))] + "\\1" + tails[pick(std::size(tails))];
    const int cflags = RX_ADVANCED | (pick(4) == 0 ? RX_ICASE : 0) | (pick(4) == 0 ? RX_NEWLINE : 0);
    rxtest::CompiledAs<wchar_t> rx(Wider(pattern), cflags);
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    auto& sh = rx.innards()->shape;
    if (!sh.on) continue;
    shaped++;
    CompareShapeOnOff(rx, &sh.on, pattern, cflags, pick, ShortOrLongText(pick, "aaXXYzZ x-\n"), false, &failures);
  }
  EXPECT_GT(shaped, static_cast<int>(rounds / 4));
  for (const char* p : {"([a-z]+) \\1", "([X-Y]+)z\\1", "(X+)\\1a"}) {
    rxtest::CompiledAs<wchar_t> rx(Wider(p), RX_ADVANCED);
    ASSERT_EQ(rx.rc, RX_OK) << p;
    EXPECT_TRUE(rx.innards()->shape.on) << p;
  }
}

}  // namespace

namespace {

std::string LiteralsOf(const IMPL::RxLiteralShape<char>& sh) {
  std::string s = sh.class_run ? "run " : "";
  for (int i = 0; i < sh.count; i++) s.append(i > 0 ? "|" : "").append(sh.literal[i], static_cast<size_t>(sh.len[i]));
  return s;
}

TEST(RxLiteralShape, RecognisedWhereEveryMatchShowsItsEnds) {
  struct Row {
    const char* pattern;
    int cflags;
    const char* literals;  // nullptr: not a shape
  };
  const Row rows[] = {
      {"[0-9]+ MB", RX_EXTENDED, "run  MB"},
      {"[0-9][0-9]* MB", RX_EXTENDED, "run  MB"},
      {"x+y", RX_EXTENDED, "run y"},
      {"download|upload|failed|waiting", RX_EXTENDED, "download|waiting|upload|failed"},
      {"statistics refreshed", RX_EXTENDED, "statistics refreshed"},
      {"a|ab", RX_EXTENDED, "a|ab"},
      {"(up|down)load", RX_EXTENDED, "upload|download"},
      {"[0-9]+0", RX_EXTENDED, nullptr},   // the literal does not leave the class
      {"[0-9]* MB", RX_EXTENDED, nullptr},  // the run may be empty
      {"^[0-9]+ MB", RX_EXTENDED, nullptr},
      {"[0-9]+ MB$", RX_EXTENDED, nullptr},
      {"a[bc]d", RX_EXTENDED, nullptr},
      {"ab", RX_EXTENDED | RX_ICASE, nullptr},
      {"a\\>", RX_ADVANCED, "a>"},
      {"a\\M", RX_ADVANCED, nullptr},
      {"\\ma", RX_ADVANCED, nullptr},
      {"a.", RX_EXTENDED | RX_NEWLINE, nullptr},
      {"a(?=b)", RX_ADVANCED, nullptr},
      {"a|b|c|d|e|f|g|h|i", RX_EXTENDED, nullptr},  // too many
      {"x*", RX_EXTENDED, nullptr},
      {"ca{0,2}?", RX_ADVANCED, nullptr},  // the shortest is wanted
      {"[0-9]+? MB", RX_ADVANCED, nullptr},
  };
  for (const Row& r : rows) {
    rxtest::Compiled rx(r.pattern, r.cflags);
    ASSERT_EQ(rx.rc, RX_OK) << r.pattern;
    const auto& sh = rx.innards()->literal_shape;
    EXPECT_EQ(sh.on, r.literals != nullptr) << r.pattern;
    if (sh.on && r.literals != nullptr) {
      EXPECT_EQ(LiteralsOf(sh), r.literals) << r.pattern;
    }
  }
}

// Shapes and patterns near them, with the shape on and off.
TEST(RxLiteralShape, ChangesNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6264);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500);
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const runs[] = {"[0-9]+", "[ab]+", "a+", "[^ ]+", "\\w+", "[0-9][0-9]*", "(?:[ab])+", "([ab]+)", "[ab]+?"};
  static const char* const literals[] = {"ab", " MB", "b", "ba", "x", "aab", "1 ", "MB", "-", "xa{0,2}?", "b(?:a)??"};
  int shaped = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    std::string pattern;
    if (pick(2) == 0) {
      pattern = std::string(runs[pick(std::size(runs))]) + literals[pick(std::size(literals))];
    } else {
      const size_t n = 1 + pick(5);
      for (size_t i = 0; i < n; i++) {
        const std::string lit = literals[pick(std::size(literals))];
        pattern += (i > 0 ? "|" : "") + (pick(5) == 0 ? "(" + lit + ")" : lit);
      }
      if (pick(5) == 0) pattern = "(?:" + pattern + ")" + literals[pick(std::size(literals))];
    }
    const int cflags = RX_ADVANCED | (pick(5) == 0 ? RX_ICASE : 0) | (pick(4) == 0 ? RX_NEWLINE : 0);
    rxtest::Compiled rx(pattern, cflags);
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    auto& sh = rx.innards()->literal_shape;
    if (!sh.on) continue;
    shaped++;
    CompareShapeOnOff(rx, &sh.on, pattern, cflags, pick, ShortOrLongText(pick, "aabb12 MBx-\n"), true, &failures);
  }
  EXPECT_GT(shaped, static_cast<int>(rounds / 3));
}

// A set's literal at every place of texts of every length up to a few
// vector blocks (the last byte included), the longest at its place, and
// nothing where only first bytes stand.
TEST(RxLiteralShape, SetFoundAtEveryPlace) {
  rxtest::Compiled rx("xyz|cd|e|cdef", RX_EXTENDED);
  ASSERT_EQ(rx.rc, RX_OK);
  ASSERT_TRUE(rx.innards()->literal_shape.on);
  for (const std::string lit : {"e", "cd", "cdef", "xyz", "xy", "x", ""})
    for (size_t n = std::max<size_t>(lit.size(), 1); n <= 70; n++)
      for (size_t at = 0; at + lit.size() <= n; at++) {
        std::string text(n, 'c');  // the first byte of two literals everywhere
        text.replace(at, lit.size(), lit);
        RxMatch m[1];
        if (lit.size() < 3 && lit != "e" && lit != "cd") {
          EXPECT_EQ(rx.Run(text, 1, m), RX_ERR_NOMATCH) << text;
          continue;
        }
        ASSERT_EQ(rx.Run(text, 1, m), RX_OK) << text;
        EXPECT_EQ(m[0].start, static_cast<int64_t>(at)) << text;
        EXPECT_EQ(m[0].end, static_cast<int64_t>(at + lit.size())) << text;
      }
}

// Sets of two to eight literals, some of one byte, some sharing their first
// bytes or being prefixes of others, some up to the longest kept, over texts
// of every length up to a few vector blocks that hold them now and then.
TEST(RxLiteralShape, SetsChangeNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6265);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500) / 2;
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char letters[] = "aabc";
  int sets = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    std::vector<std::string> literals(2 + pick(7));
    for (std::string& lit : literals) {
      const size_t len = pick(4) == 0 ? 1 + pick(IMPL::RX_LITSET_LEN) : 1 + pick(4);
      for (size_t i = 0; i < len; i++) lit += letters[pick(sizeof letters - 1)];
    }
    std::string pattern;
    for (const std::string& lit : literals) pattern += (pattern.empty() ? "" : "|") + lit;
    const int cflags = RX_ADVANCED | (pick(4) == 0 ? RX_NEWLINE : 0);
    rxtest::Compiled rx(pattern, cflags);
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    auto& sh = rx.innards()->literal_shape;
    if (!sh.on) continue;
    sets += sh.count > 1;
    const auto make_text = [&] {
      std::string text;
      for (const size_t len = pick(80); text.size() < len;) {
        if (pick(12) == 0)
          text += literals[pick(literals.size())];
        else
          text += "abcx\n"[pick(5)];
      }
      return text;
    };
    CompareShapeOnOff(rx, &sh.on, pattern, cflags, pick, make_text, true, &failures);
  }
  EXPECT_GT(sets, static_cast<int>(rounds / 2));
}

// The wide instance's shapes: literals and class runs beyond the first 256
// values (Wider's letters), sets of up to eight literals with more first
// characters than one scan looks for, with the switch on and off.
TEST(RxLiteralShape, WideChangesNoResult) {
  const uint64_t seed = EnvNumber("VELK_RX_PREFILTER_SEED", 6267);
  const uint64_t rounds = EnvNumber("VELK_RX_PREFILTER_ROUNDS", 1500);
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const runs[] = {"[0-9]+", "[aX]+", "X+", "[^ ]+", "\\w+", "[[:alpha:]]+", "[X-Y]+", "z+"};
  static const char* const literals[] = {"aX", " MB", "X", "Ya", "z", "XXa", "1 ", "-", "Xa{0,2}?", "Zb", "b"};
  static const char letters[] = "aXbYzZ";
  int shaped = 0, sets = 0, failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    std::string pattern;
    std::vector<std::string> parts;
    const size_t kind = pick(3);
    if (kind == 0) {
      parts.push_back(literals[pick(std::size(literals))]);
      pattern = std::string(runs[pick(std::size(runs))]) + parts[0];
    } else {
      const size_t n = kind == 1 ? 1 + pick(4) : 2 + pick(7);
      for (size_t i = 0; i < n; i++) {
        std::string lit;
        if (kind == 1) {
          lit = literals[pick(std::size(literals))];
        } else {
          const size_t len = pick(4) == 0 ? 1 + pick(IMPL::RX_LITSET_LEN) : 1 + pick(4);
          for (size_t k = 0; k < len; k++) lit += letters[pick(sizeof letters - 1)];
        }
        parts.push_back(lit);
        pattern += (i > 0 ? "|" : "") + lit;
      }
    }
    const int cflags = RX_ADVANCED | (pick(5) == 0 ? RX_ICASE : 0) | (pick(4) == 0 ? RX_NEWLINE : 0);
    rxtest::CompiledAs<wchar_t> rx(Wider(pattern), cflags);
    ASSERT_EQ(rx.rc, RX_OK) << pattern;
    auto& sh = rx.innards()->literal_shape;
    if (!sh.on) continue;
    shaped++;
    sets += sh.count > 1;
    const auto make_text = [&] {
      std::string text;
      for (const size_t len = pick(6) == 0 ? 40 + pick(80) : pick(16); text.size() < len;) {
        if (pick(8) == 0)
          text += parts[pick(parts.size())];
        else
          text += "aXbYzZ12 M-\n"[pick(13)];
      }
      return text;
    };
    CompareShapeOnOff(rx, &sh.on, pattern, cflags, pick, make_text, true, &failures);
  }
  EXPECT_GT(shaped, static_cast<int>(rounds / 3));
  EXPECT_GT(sets, static_cast<int>(rounds / 20));
  for (const char* p : {"statistics refreshed", "[0-9]+ MB", "X|aY|zZ|b|Ya", "[aX]+Y"}) {
    rxtest::CompiledAs<wchar_t> rx(Wider(p), RX_EXTENDED);
    ASSERT_EQ(rx.rc, RX_OK) << p;
    EXPECT_TRUE(rx.innards()->literal_shape.on) << p;
  }
}

// The characters around the wide shape's two ways of telling a first
// character: 'p' to 'u' stand for U+007F, U+0080, U+00FE, U+00FF, U+0100
// and U+0101 (the table of the first 256 values, and the look at the
// literals above it).
std::wstring Straddling(std::string_view s) {
  std::wstring w;
  for (char c : s) {
    static constexpr std::string_view marks = "pqrstu";
    static constexpr wchar_t values[] = {L'\u007f', L'\u0080', L'\u00fe', L'\u00ff', L'\u0100', L'\u0101'};
    const size_t at = marks.find(c);
    w += at == std::string_view::npos ? static_cast<wchar_t>(c) : values[at];
  }
  return w;
}

// The leftmost-longest match of a set of literals, or of a run of the
// class followed by the literal (which leaves the class), by a plain look
// at every place: {-1, -1} for none.
RxMatch ExpectedShapeMatch(const std::wstring& text, const std::vector<std::wstring>& literals,
                           const std::wstring& run_class) {
  const size_t n = text.size();
  for (size_t b = 0; b < n; b++) {
    if (!run_class.empty()) {
      size_t q = b;
      while (q < n && run_class.find(text[q]) != std::wstring::npos) q++;
      if (q > b && text.compare(q, literals[0].size(), literals[0]) == 0)
        return {static_cast<int64_t>(b), static_cast<int64_t>(q + literals[0].size())};
      continue;
    }
    size_t best = 0;
    for (const std::wstring& lit : literals)
      if (lit.size() > best && text.compare(b, lit.size(), lit) == 0) best = lit.size();
    if (best > 0) return {static_cast<int64_t>(b), static_cast<int64_t>(b + best)};
  }
  return {-1, -1};
}

// Wide shapes whose literals begin on both sides of U+00FF (and of
// U+007F): sets with more first characters than one scan looks for and
// with fewer, a single literal, and class runs, over texts of those
// characters, against a plain look at every place, with the shape on and
// off.
TEST(RxLiteralShape, WideFirstCharactersAcrossU00FF) {
  struct Row {
    const char* pattern;
    std::vector<const char*> literals;
    const char* run_class;  // "" for a set
  };
  const Row rows[] = {
      {"ra|sb|tc|ud|pa|qb", {"ra", "sb", "tc", "ud", "pa", "qb"}, ""},
      {"sb|tc|ss|tt|rs|st", {"sb", "tc", "ss", "tt", "rs", "st"}, ""},
      {"sb|tc", {"sb", "tc"}, ""},
      {"s|ts|st|u", {"s", "ts", "st", "u"}, ""},
      {"st", {"st"}, ""},
      {"ts", {"ts"}, ""},
      {"[tu]+s", {"s"}, "tu"},
      {"[rs]+t", {"t"}, "rs"},
      {"[pq]+s", {"s"}, "pq"},
  };
  std::mt19937_64 rng(6268);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int failures = 0;
  for (const Row& row : rows) {
    std::vector<std::wstring> literals;
    for (const char* lit : row.literals) literals.push_back(Straddling(lit));
    const std::wstring run_class = Straddling(row.run_class);
    rxtest::CompiledAs<wchar_t> rx(Straddling(row.pattern), RX_EXTENDED);
    ASSERT_EQ(rx.rc, RX_OK) << row.pattern;
    auto& sh = rx.innards()->literal_shape;
    ASSERT_TRUE(sh.on) << row.pattern;
    for (int round = 0; round < 400 && failures < 10; round++) {
      std::string narrow;
      for (const size_t len = 1 + pick(40); narrow.size() < len;) narrow += "pqrstuab"[pick(8)];
      const std::wstring text = Straddling(narrow);
      const RxMatch expected = ExpectedShapeMatch(text, literals, run_class);
      for (const bool on : {true, false}) {
        sh.on = on;
        RxMatch m[1] = {{-7, -7}};
        const int rc = rx.Run(std::wstring_view(text), 1, m);
        sh.on = true;
        const bool same = expected.start < 0 ? rc == RX_ERR_NOMATCH
                                             : rc == RX_OK && m[0].start == expected.start && m[0].end == expected.end;
        if (!same) {
          ++failures;
          ADD_FAILURE() << "/" << row.pattern << "/ shape " << (on ? "on" : "off") << " on \"" << narrow << "\": rc "
                        << rc << " " << m[0].start << "-" << m[0].end << ", expected " << expected.start << "-"
                        << expected.end;
        }
      }
    }
  }
}

}  // namespace

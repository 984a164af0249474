// Execution: matches and group spans, execute flags, details, the width
// check and the log-line header pattern of the statistics tool, through
// both instances from one table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <string>
#include <utility>
#include <vector>

#include "rx_test_util.h"

using namespace Velk;

namespace {

using Spans = std::vector<std::pair<int64_t, int64_t>>;

struct Case {
  const char* pattern;
  int cflags;
  std::string text;
  int eflags;
  Spans spans;  // empty: no match
};

template <class Ch>
class RxExecuteTyped : public testing::Test {};
TYPED_TEST_SUITE(RxExecuteTyped, rxtest::Widths);

// Runs one case, asking for the whole match and every group.
template <class Ch>
void Check(const Case& c) {
  rxtest::CompiledAs<Ch> r(c.pattern, c.cflags);
  ASSERT_EQ(r.rc, RX_OK) << c.pattern;
  const std::basic_string<Ch> text = rxtest::Widen<Ch>(c.text);
  std::vector<RxMatch> m(r.rec.subexp_count + 1, RxMatch{-7, -7});
  int rc = r.Run(text, m.size(), m.data(), c.eflags);
  if (c.spans.empty()) {
    EXPECT_EQ(rc, RX_ERR_NOMATCH) << c.pattern << " on " << c.text;
    return;
  }
  ASSERT_EQ(rc, RX_OK) << c.pattern << " on " << c.text;
  Spans got;
  for (size_t i = 0; i < c.spans.size() && i < m.size(); i++) got.emplace_back(m[i].start, m[i].end);
  EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.text;
  // Without the groups the answer is the same.
  RxMatch whole{-7, -7};
  EXPECT_EQ(r.Run(text, 1, &whole, c.eflags), RX_OK) << c.pattern;
  EXPECT_EQ(std::make_pair(whole.start, whole.end), c.spans[0]) << c.pattern;
  EXPECT_EQ(r.Run(text, 0, nullptr, c.eflags), RX_OK) << c.pattern;
}

constexpr int ERE = RX_EXTENDED;
constexpr int ARE = RX_ADVANCED;
constexpr int BRE = RX_BASIC;

TYPED_TEST(RxExecuteTyped, MatchesAndGroups) {
  const Case cases[] = {
      // Leftmost, then longest at that position.
      {"b+", ERE, "abbbc", 0, {{1, 4}}},
      {"a|ab", ERE, "abc", 0, {{0, 2}}},
      {"", ERE, "abc", 0, {{0, 0}}},
      {"a{0}", ERE, "xyz", 0, {{0, 0}}},
      {"(a){0}b", ERE, "b", 0, {{0, 1}, {-1, -1}}},
      {"a)", ERE, "xa)", 0, {{1, 3}}},
      {"a|", ERE, "b", 0, {{0, 0}}},
      {"|a", ERE, "a", 0, {{0, 1}}},
      {"a^b", ARE, "a^b ab", 0, {}},
      {"a$", ERE, "ba", 0, {{1, 2}}},
      {"a$", ERE, "ab", 0, {}},
      {"^a", ERE, "ba", 0, {}},
      // Directors and options.
      {"***=a.b", BRE, "xa.by", 0, {{1, 4}}},
      {"***=a.b", BRE, "axb", 0, {}},
      {"***:\\d", BRE, "ab3", 0, {{2, 3}}},
      {"***:", RX_LITERAL, "x***:", 0, {{1, 5}}},
      {"(?i)abc", ARE, "xABC", 0, {{1, 4}}},
      {"(?#note)a", ARE, "ba", 0, {{1, 2}}},
      {"a b # comment", ARE | RX_EXPANDED, "xab", 0, {{1, 3}}},
      {"a{ 2 }", ARE | RX_EXPANDED, "aaa", 0, {{0, 2}}},
      // Escapes.
      {"a\\x41", ARE, "aA", 0, {{0, 2}}},
      {"\\u00e9", ARE, "x\xe9", 0, {{1, 2}}},
      {"\\q", ERE, "q", 0, {{0, 1}}},
      {"\\d+\\s\\w", ARE, "ab 12 x", 0, {{3, 7}}},
      {"[\\d]+", ARE, "ab12", 0, {{2, 4}}},
      {"\\D+", ARE, "12ab3", 0, {{2, 4}}},
      // Braces and brackets.
      {"a{", ERE, "a{", 0, {{0, 2}}},
      {"a{x", ERE, "a{x", 0, {{0, 3}}},
      {"[]a]+", ERE, "x]a]", 0, {{1, 4}}},
      {"[a-]+", ERE, "x-a", 0, {{1, 3}}},
      {"[\x80-\xff]+", ERE, "a\x80\xffz", 0, {{1, 3}}},
      {"[[.hyphen.]]", ERE, "a-", 0, {{1, 2}}},
      {"[[=x=]]", ERE, "yx", 0, {{1, 2}}},
      {"[[=x=]]", ERE | RX_SAMPLE_ECLASS, "yx", 0, {{0, 1}}},
      {"[[:upper:]]+", ERE | RX_ICASE, "1aB", 0, {{1, 3}}},
      {"[^a]", ERE, "a\n", 0, {{1, 2}}},
      {"[^a]", ERE | RX_NL_STOP, "a\n", 0, {}},
      {".", ERE | RX_NL_STOP, "\n", 0, {}},
      // Basic syntax.
      {"*a", BRE, "*a", 0, {{0, 2}}},
      {"a\\{2\\}", BRE, "aaa", 0, {{0, 2}}},
      {"^*", BRE, "*a", 0, {{0, 1}}},
      {"a^b", BRE, "a^b", 0, {{0, 3}}},
      {"\\(a\\)\\1", BRE, "xaa", 0, {{1, 3}, {1, 2}}},
      // '$' before "\)" ends the group's text: an anchor, not a '$'.
      {"\\(a$\\)", BRE, "xa", 0, {{1, 2}, {1, 2}}},
      {"\\(a$\\)", BRE, "a$", 0, {}},
      // Word boundaries and lookahead.
      {"[[:<:]]a", ERE, "ba a", 0, {{3, 4}}},
      {"\\mword\\M", ARE, "a word here", 0, {{2, 6}}},
      {"\\mword\\M", ARE, "swordfish", 0, {}},
      {"\\yb", ARE, "ab b", 0, {{3, 4}}},
      {"a\\Yb", ARE, "a b ab", 0, {{4, 6}}},
      {"x(?=y)", ARE, "xy", 0, {{0, 1}}},
      {"x(?=y)", ARE, "xz", 0, {}},
      {"a(?=b)", ARE, "ac ab", 0, {{3, 4}}},
      {"a(?!b)", ARE, "ab ac", 0, {{3, 4}}},
      // Anchors and execute flags.
      {"b", ERE | RX_BOS_ONLY, "ab", 0, {}},
      {"^b", ERE, "b", RX_NOT_BOL, {}},
      {"^b", ERE | RX_NEWLINE, "a\nb", RX_NOT_BOL, {{2, 3}}},
      {"a$", ERE, "a", RX_NOT_EOL, {}},
      {"a$", ERE | RX_NEWLINE, "a\nb", RX_NOT_EOL, {{0, 1}}},
      {"\\Aa", ARE, "a", RX_NOT_BOL, {{0, 1}}},
      {"a\\Z", ARE, "a", RX_NOT_EOL, {{0, 1}}},
      {"b", ERE, "abc", RX_SMALL_CACHE | RX_TRACE | RX_COUNTED, {{1, 2}}},
      // Dissection.
      {"(a|ab)(c|bcd)(d*)", ERE, "abcd", 0, {{0, 4}, {0, 2}, {2, 3}, {3, 4}}},
      {"(a|ab)(c|bcd)", ERE, "abcd", 0, {{0, 4}, {0, 1}, {1, 4}}},
      {"(a*)(a*)", ERE, "aaa", 0, {{0, 3}, {0, 3}, {3, 3}}},
      {"x(a*?)(a*)y", ARE, "xaay", 0, {{0, 4}, {1, 1}, {1, 3}}},
      {"(a)|b", ERE, "b", 0, {{0, 1}, {-1, -1}}},
      {"(a|b)*c", ERE, "abac", 0, {{0, 4}, {2, 3}}},
      {"((a)|b)+", ERE, "ab", 0, {{0, 2}, {1, 2}, {-1, -1}}},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", ERE, "abcdefghijk", 0,
       {{0, 11}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}}},
      // Back-references.
      {"(a*)b\\1", ARE, "aabaa", 0, {{0, 5}, {0, 2}}},
      {"(a)(b)\\2", ARE, "abb", 0, {{0, 3}, {0, 1}, {1, 2}}},
      {"(a)\\1{2}", ARE, "aaa", 0, {{0, 3}, {0, 1}}},
      {"(a)\\1{2}", ARE, "aa", 0, {}},
      {"(a+)\\1", ARE, "aaaa", 0, {{0, 4}, {0, 2}}},
      {"(a*)\\1", ARE, "aaaa", 0, {{0, 4}, {0, 2}}},
      {"(a*)\\1", ARE, "aaa", 0, {{0, 2}, {0, 1}}},
      {"(a*)x\\1", ARE, "x", 0, {{0, 1}, {0, 0}}},
      {"(a)\\1", ARE | RX_ICASE, "aA", 0, {{0, 2}, {0, 1}}},
      {"(x)?\\1", ARE, "x", 0, {}},
      {"(x)?\\1", ARE, "xx", 0, {{0, 2}, {0, 1}}},
      {"([a-c]+)-\\1", ARE, "xab-abc ab-ab", 0, {{1, 6}, {1, 3}}},
      {"([a-c]+)-\\1\\M", ARE, "xab-abc ab-ab", 0, {{8, 13}, {8, 10}}},
      // A search step that ends where it started moves on past that end.
      {"(?:x())*?\\1", ARE, "a", 0, {}},
      {"(?:x())*?\\1", ARE, "ax", 0, {{1, 2}, {2, 2}}},
      // A begin whose every end failed leaves later begins to try.
      {"(?:x(a*))?\\1", ARE, "zxaa", 0, {{1, 4}, {2, 3}}},
      {"(a)?b\\1", ARE, "cb ab ba aba", 0, {{9, 12}, {9, 10}}},
      // A failed alternative's groups take no part in the match.
      {"(?:(a)(.)\\2|(a)..)", ARE, "abc", 0, {{0, 3}, {-1, -1}, {-1, -1}, {0, 1}}},
      {"(?:(a)x|a)\\1?b", ARE, "ab", 0, {{0, 2}, {-1, -1}}},
      // Back-references inside a repeated group hold in every pass, not
      // only in the last one, which captures.
      {"\\(x*\\)\\(\\1\\)*\\1x", BRE, "xxaba", 0, {{0, 1}, {0, 0}, {0, 0}}},
      {"(a*)x(b\\1){2}c", ARE, "axbbac", 0, {}},
      {"(a*)x(b\\1){2}c", ARE, "axbabac", 0, {{0, 7}, {0, 1}, {4, 6}}},
      {"((a*)b\\2)*c", ARE, "abaabac", 0, {{0, 7}, {3, 6}, {3, 4}}},
      {"((a*)b\\2)*c", ARE, "abaabaaac", 0, {{8, 9}, {-1, -1}, {-1, -1}}},
      {"(a*)((b\\1)*c)*d", ARE, "abbacbacd", 0, {{3, 9}, {3, 4}, {5, 8}, {5, 7}}},
      {"(a)(?:b\\1)*c", ARE | RX_ICASE, "aBAbac", 0, {{0, 6}, {0, 1}}},
      {"(a*)x(b\\1)+?c", ARE, "axbabbc", 0, {}},
      {"(a*)x(b\\1)+?c", ARE, "axbabac", 0, {{0, 7}, {0, 1}, {4, 6}}},
      // A pass starts with the groups inside it unset: it does not read
      // what an earlier pass captured.
      {"((a)*b\\2)*c", ARE, "ababac", 0, {{2, 6}, {2, 5}, {2, 3}}},
  };
  for (const Case& c : cases) Check<TypeParam>(c);
}

TYPED_TEST(RxExecuteTyped, NoSubWritesNothing) {
  rxtest::CompiledAs<TypeParam> r("(a)(b)", ERE | RX_NOSUB);
  ASSERT_EQ(r.rc, RX_OK);
  RxMatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
  EXPECT_EQ(r.Run("ab", 3, m), RX_OK);
  for (const RxMatch& x : m) EXPECT_EQ(x.start, -7);
  EXPECT_EQ(r.Run("ba", 3, m), RX_ERR_NOMATCH);
}

TYPED_TEST(RxExecuteTyped, UnusedEntriesAreCleared) {
  rxtest::CompiledAs<TypeParam> r("(a)", ERE);
  ASSERT_EQ(r.rc, RX_OK);
  RxMatch m[4] = {{-7, -7}, {-7, -7}, {-7, -7}, {-7, -7}};
  ASSERT_EQ(r.Run("xa", 4, m), RX_OK);
  EXPECT_EQ(m[1].start, 1);
  EXPECT_EQ(m[2].start, -1);
  EXPECT_EQ(m[3].end, -1);
  // On no match the array is left as it was.
  RxMatch keep[2] = {{-7, -7}, {-7, -7}};
  EXPECT_EQ(r.Run("xb", 2, keep), RX_ERR_NOMATCH);
  EXPECT_EQ(keep[0].start, -7);
}

TYPED_TEST(RxExecuteTyped, Details) {
  rxtest::CompiledAs<TypeParam> r("ab", ERE | RX_EXPECT_DETAILS);
  ASSERT_EQ(r.rc, RX_OK);
  RxMatch m[1];
  EXPECT_EQ(r.Run("xxab", 1, m), RX_ERR_ARG);
  RxDetails det{};
  det.expect_span = {-7, -7};
  ASSERT_EQ(r.Run("xxab", 1, m, 0, &det), RX_OK);
  EXPECT_EQ(m[0].start, 2);
  EXPECT_EQ(det.expect_span.end, 4);
  EXPECT_EQ(det.expect_span.start, 2);  // the run from the match's start reached the text end
  det.expect_span = {-7, -7};
  EXPECT_EQ(r.Run("xxa", 1, m, 0, &det), RX_ERR_NOMATCH);
  EXPECT_EQ(det.expect_span.end, 3);
  EXPECT_EQ(det.expect_span.start, 2);  // a match could still start at the 'a'
  // The other name of the same record.
  EXPECT_EQ(det.extend.start, 2);
  EXPECT_EQ(&det.extend, &det.expect_span);
  det.expect_span = {-7, -7};
  EXPECT_EQ(r.Run("xyz", 1, m, 0, &det), RX_ERR_NOMATCH);
  EXPECT_EQ(det.extend.start, 3);
  EXPECT_EQ(det.extend.end, 3);
  // After a match the earliest start is the exact runs' own, not the
  // search's: b* matches at 0 and stops before the a, so no run reached the
  // end, though the search was still under way at offset 0.
  rxtest::CompiledAs<TypeParam> stops("b*", ERE | RX_EXPECT_DETAILS);
  ASSERT_EQ(stops.rc, RX_OK);
  det.expect_span = {-7, -7};
  ASSERT_EQ(stops.Run("xxab", 1, m, 0, &det), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 0);
  EXPECT_EQ(det.expect_span.start, 4);
  EXPECT_EQ(det.expect_span.end, 4);
}

TYPED_TEST(RxExecuteTyped, EntryChecks) {
  using Ch = TypeParam;
  rxtest::CompiledAs<Ch> r("a", ERE);
  ASSERT_EQ(r.rc, RX_OK);
  EXPECT_EQ(r.rec.char_size, static_cast<int>(sizeof(Ch)));
  RxMatch m[1];
  const Ch a[] = {Ch('a')};
  EXPECT_EQ(RxExecute(static_cast<RxRecord*>(nullptr), a, 1, nullptr, 1, m, 0), RX_ERR_ARG);
  EXPECT_EQ(RxExecute(&r.rec, static_cast<const Ch*>(nullptr), 0, nullptr, 1, m, 0), RX_ERR_ARG);
  // A record of the other width.
  r.rec.char_size = sizeof(Ch) == 1 ? 4 : 1;
  EXPECT_EQ(RxExecute(&r.rec, a, 1, nullptr, 1, m, 0), RX_ERR_WIDTH);
  r.rec.char_size = sizeof(Ch);
  // An impossible pattern does not look at the text.
  rxtest::CompiledAs<Ch> imp("a^b", ARE);
  ASSERT_EQ(imp.rc, RX_OK);
  EXPECT_EQ(RxExecute(&imp.rec, reinterpret_cast<const Ch*>(4), 1000, nullptr, 1, m, 0), RX_ERR_NOMATCH);
}

// Automata too big for the block in the call's frame (more than 10 states
// or more than 15 colours) and the small cache that keeps only 7 state
// sets give the same results as small automata and the full cache.
TYPED_TEST(RxExecuteTyped, LargeAutomataAndTheSmallCacheAgree) {
  using Ch = TypeParam;
  const char* patterns[] = {"(a|b)*abb(a|b){3}", "[a-c][d-f][g-i][j-l][m-o][p-r][s-u][v-x]y*z",
                            "(ab|cd|ef|gh|ij|kl|mn|op|qr|st)+x", "(a*)(b|c)\\1"};
  const char* texts[] = {"ababbabaabbbaba abb", "xadgjmpsvyyz adgjmpsvz", "abcdefghijklmnopqrstx abx",
                         "aaabaa aacaa"};
  bool big_states = false;
  bool big_colours = false;
  for (const char* p : patterns) {
    rxtest::CompiledAs<Ch> r(p, RX_ADVANCED);
    ASSERT_EQ(r.rc, RX_OK) << p;
    big_states = big_states || r.innards()->search.state_count > 10;
    big_colours = big_colours || r.innards()->search.colour_count > 15;
    for (const char* t : texts) {
      std::string text;
      for (int i = 0; i < 40; i++) text += t;  // long enough to recycle sets
      std::vector<RxMatch> full(r.rec.subexp_count + 1), small(r.rec.subexp_count + 1);
      const auto wide = rxtest::Widen<Ch>(text);
      int rc = r.Run(wide, full.size(), full.data());
      EXPECT_EQ(r.Run(wide, small.size(), small.data(), RX_SMALL_CACHE), rc) << p;
      if (rc != RX_OK) continue;
      for (size_t i = 0; i < full.size(); i++) {
        EXPECT_EQ(full[i].start, small[i].start) << p << " group " << i;
        EXPECT_EQ(full[i].end, small[i].end) << p << " group " << i;
      }
    }
  }
  EXPECT_TRUE(big_states);
  EXPECT_TRUE(big_colours);
}

// Each instance refuses the other's records.
TEST(RxExecute, RecordsOfTheOtherInstanceAreRefused) {
  rxtest::CompiledAs<char> narrow("a", ERE);
  rxtest::CompiledAs<wchar_t> wide("a", ERE);
  ASSERT_EQ(narrow.rc, RX_OK);
  ASSERT_EQ(wide.rc, RX_OK);
  RxMatch m[1];
  EXPECT_EQ(RxExecute(&narrow.rec, L"a", 1, nullptr, 1, m, 0), RX_ERR_WIDTH);
  EXPECT_EQ(RxExecute(&wide.rec, "a", 1, nullptr, 1, m, 0), RX_ERR_WIDTH);
}

TYPED_TEST(RxExecuteTyped, ConcurrentUseOfOneRecord) {
  rxtest::CompiledAs<TypeParam> r("(\\w+)@(\\w+)\\.com", ARE);
  ASSERT_EQ(r.rc, RX_OK);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      const auto text = rxtest::Widen<TypeParam>("mail bob@example.com now");
      for (int i = 0; i < 2000; i++) {
        RxMatch m[3];
        if (r.Run(text, 3, m) != RX_OK || m[1].start != 5 || m[2].end != 16) bad++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The log-line header of the statistics tool: extended syntax, newline
// sensitive.
constexpr const char* kHeader =
    "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
    "+\\(.*\\)";

TYPED_TEST(RxExecuteTyped, ToolHeaderPattern) {
  ASSERT_EQ(std::string(kHeader).size(), 109u);
  rxtest::CompiledAs<TypeParam> r(kHeader, RX_EXTENDED | RX_NEWLINE);
  ASSERT_EQ(r.rc, RX_OK);
  const std::string good = "[2026-12-11 12:05:07.123456 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed";
  auto matches = [&](const std::string& line) {
    return r.Run(rxtest::Widen<TypeParam>(line), 0, nullptr, RX_COUNTED) == RX_OK;
  };
  EXPECT_TRUE(matches(good));
  RxMatch m[1];
  ASSERT_EQ(r.Run(rxtest::Widen<TypeParam>(good), 1, m), RX_OK);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 60);  // through the ')' of the source
  EXPECT_TRUE(matches("[2026-12-11 12:05:07.123456 UTC-0130][Warning] (x)"));
  EXPECT_TRUE(matches("x\n[2026-12-11 12:05:07.123456 UTC+0000][Error] (a) b"));  // after a line feed
  const char* bad[] = {
      "[2026-12-11 12:05:07.12345 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed",
      "[2026-12-11 12:05:07.123456 utc+0000][Info]    (cfgmgr.stat) statistics refreshed",
      "[2026-12-11 12:05:07.123456 UTC+0000][Info](cfgmgr.stat) statistics refreshed",
      "[2026-12-1112:05:07.123456 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed",
      "[2026-12-11 12:05:07.123456 UTC+0000][Dbg]    (cfgmgr.stat) statistics refreshed",
      "[2026-12-11 12:05:07.123456 UTC+0000][Infoinfo]    (cfgmgr.stat) statistics refreshed",
      " [2026-12-11 12:05:07.123456 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed",
      "[2026-12-11 12:05:07.123456 UTC+0000][Info]    (cfgmgr.stat statistics refreshed",
  };
  for (const char* line : bad) EXPECT_FALSE(matches(line)) << line;
}

}  // namespace

// The regex engine's fast routes, each checked to serve exactly where it
// should in every processor form: the shapes and the prefilter that spare
// the automata, the automata's own shortcuts (the root's run from the
// start, the path taken in one step, loop runs and skips by scans), the
// byte scans' vector blocks, the ends memo of the retrying search, a long
// search read back by a reversed automaton (and a short one not), and the
// compile's shortcuts (one atom, a lone character, the search made by the
// root's build, constraints moved by the passes, no search for a cycle
// where no constraint is inside). Each result is checked too, and the
// prefilter's first candidate place; where a route cannot serve, its mark
// must not stand. An edit that turns one of them off changes no result,
// and fails here.
#include <gtest/gtest.h>

#include <string>

#include "fast_paths.h"
#include "regex/rx_byte_scan.h"
#include "regex/rx_prefilter_scan.h"
#include "rx_test_util.h"

using namespace Velk;

namespace {

using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::CPU_FORM;
using IMPL::FAST_PATH;

const char* const HeaderPattern =
    "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
    "+\\(.*\\)";
const char* const HeaderLine = "[2026-12-01 10:00:00.000001 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed";
const int HeaderEnd = 60;  // after the ')'
// The same header, its root preferring the shortest match ("{4,4}?").
const char* const ShortestHeaderPattern =
    "^\\[[0-9]{4,4}?-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
    "+\\(.*\\)";


// One execution route: a pattern run on a text gives `rc` and, when it
// matches, the span [start, end); `warm` runs it once before, unmarked, so
// that what the first run prepares is there.
struct run_case {
  FAST_PATH route;
  CPU_FORM lowest, highest;
  const char* pattern;
  int cflags;
  std::string text;
  int rc;
  int start, end;
  bool warm;
};

template <class Ch>
void CheckRun(const run_case& c) {
  SCOPED_TRACE(std::string("/") + c.pattern + "/ on \"" + c.text + "\"");
  // Compiled in the form: what an automaton prepares keeps its form.
  rxtest::CompiledAs<Ch> rx(rxtest::Widen<Ch>(c.pattern), c.cflags);
  ASSERT_EQ(rx.rc, RX_OK);
  const std::basic_string<Ch> text = rxtest::Widen<Ch>(c.text);
  RxMatch m[1] = {{-7, -7}};
  if (c.warm) rx.Run(text, 1, m);
  int rc = -1;
  if (c.lowest > c.highest)
    fast_paths::ExpectNoRoute(c.route, [&] { rc = rx.Run(text, 1, m); });
  else
    ExpectRoute(c.route, c.lowest, c.highest, [&] { rc = rx.Run(text, 1, m); });
  EXPECT_EQ(rc, c.rc);
  if (c.rc == RX_OK) {
    EXPECT_EQ(m[0].start, c.start);
    EXPECT_EQ(m[0].end, c.end);
  }
}

constexpr CPU_FORM portable = CPU_FORM::portable, sse2 = CPU_FORM::sse2, avx2 = CPU_FORM::avx2,
                   avx512 = CPU_FORM::avx512;
// The forms of a route that must not serve.
constexpr CPU_FORM never_lowest = avx512, never_highest = portable;

TEST(RxFastPath, ExecutionRoutes) {
  const std::string header_text = std::string("x\n") + HeaderLine;
  // (Enough states that the automata's cache allows loop runs.)
  const std::string long_run = "peer=" + std::string(200, 'b') + ";";
  const std::string skipped = "az" + std::string(300, 'z') + "abd";
  const std::string read_back = std::string(300, 'a') + "b";
  // Off the header's path at its fourth byte.
  std::string off_path = HeaderLine;
  off_path[3] = 'x';
  const run_case cases[] = {
      // Shapes and the prefilter: no automaton, or fewer places for it.
      {FAST_PATH::rx_literal_shape, portable, avx512, "download|upload|failed", RX_EXTENDED, "x upload y", RX_OK, 2, 8,
       false},
      {FAST_PATH::rx_literal_pairs_avx2, avx2, avx512, "download|upload|failed", RX_EXTENDED,
       "the peer's download has failed", RX_OK, 11, 19, false},
      {FAST_PATH::rx_literal_first_scan, portable, sse2, "download|upload|failed", RX_EXTENDED,
       "the peer's download has failed", RX_OK, 11, 19, false},
      {FAST_PATH::rx_backref_shape, portable, avx512, "([a-z]+) \\1", RX_ADVANCED, "x peer peers", RX_OK, 2, 11, false},
      {FAST_PATH::rx_prefilter, portable, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, header_text, RX_OK, 2,
       2 + HeaderEnd, false},
      {FAST_PATH::rx_prefilter_literal, portable, avx512, "(ab)+cd", RX_EXTENDED, "abab xyz abd", RX_ERR_NOMATCH, -1,
       -1, false},
      {FAST_PATH::rx_prefilter_scan, portable, avx512, "(ab)+cd", RX_EXTENDED, "xx ababcd", RX_OK, 3, 9, false},
      // The automata's shortcuts.
      {FAST_PATH::rx_root_first, portable, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, HeaderLine, RX_OK, 0,
       HeaderEnd, true},
      {FAST_PATH::rx_path, portable, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, HeaderLine, RX_OK, 0, HeaderEnd,
       true},
      {FAST_PATH::rx_path, portable, avx512, ShortestHeaderPattern, RX_ADVANCED | RX_NEWLINE, HeaderLine, RX_OK, 0,
       HeaderEnd, true},
      // ...in a search that did not start at the match.
      {FAST_PATH::rx_path, portable, avx512, "x[0-9]{3}-[a-z]{4}q", RX_ADVANCED, "x12x123-abcdqzz", RX_OK, 3, 13, true},
      // ...in the search itself, past the colours that only fall back to
      // its resting set (the root's own path splits at once on a or b).
      {FAST_PATH::rx_path, portable, avx512, "(^|a)bcde[0-9]", RX_ADVANCED, "bcde5", RX_OK, 0, 5, true},
      {FAST_PATH::rx_path_sse2, sse2, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, HeaderLine, RX_OK, 0, HeaderEnd,
       true},
      {FAST_PATH::rx_loop_exits, portable, avx512, "peer=[^;]*;", RX_EXTENDED, long_run, RX_OK, 0,
       static_cast<int>(long_run.size()), false},
      {FAST_PATH::rx_skip, portable, avx512, "a(b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305, false},
      {FAST_PATH::rx_skip_one_exit, portable, avx512, "a(b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305, false},
      {FAST_PATH::rx_ends_memo, portable, avx512, "(a)\\1b", RX_ADVANCED, "xaab", RX_OK, 1, 4, false},
      // Each begin's run reads on to the end of the run of 'a's: past a few
      // readings of the text it is read back once.
      {FAST_PATH::rx_read_back, portable, avx512, "a*c|b", RX_EXTENDED, read_back, RX_OK, 300, 301, false},
      // The byte scans' vector blocks, through a loop run and a shape.
      {FAST_PATH::rx_scan_sse2, sse2, avx512, "peer=[^;]*;", RX_EXTENDED, long_run, RX_OK, 0,
       static_cast<int>(long_run.size()), false},
      {FAST_PATH::rx_scan_sse2, sse2, sse2, "download|upload|failed", RX_EXTENDED, "the peer's download has failed",
       RX_OK, 11, 19, false},
      // A skip through a resting set with two ways out: no memchr.
      {FAST_PATH::rx_skip, portable, avx512, "[ax](b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305, false},
      {FAST_PATH::rx_skip_one_exit, never_lowest, never_highest, "[ax](b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305,
       false},
      // Where a route cannot serve.
      {FAST_PATH::rx_literal_shape, never_lowest, never_highest, "a(b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305,
       false},
      {FAST_PATH::rx_literal_pairs_avx2, never_lowest, never_highest, "upload", RX_EXTENDED, "x upload y", RX_OK, 2, 8,
       false},
      {FAST_PATH::rx_prefilter_literal, never_lowest, never_highest, "(ab)+cd", RX_EXTENDED, "xx ababcd", RX_OK, 3, 9,
       false},
      {FAST_PATH::rx_backref_shape, never_lowest, never_highest, "(a)\\1b", RX_ADVANCED, "xaab", RX_OK, 1, 4, false},
      {FAST_PATH::rx_ends_memo, never_lowest, never_highest, "(a)ab", RX_ADVANCED, "xaab", RX_OK, 1, 4, false},
      {FAST_PATH::rx_read_back, never_lowest, never_highest, "a*c|b", RX_EXTENDED, "aaab", RX_OK, 3, 4, false},
      {FAST_PATH::rx_path, never_lowest, never_highest, HeaderPattern, RX_EXTENDED | RX_NEWLINE, off_path,
       RX_ERR_NOMATCH, -1, -1, true},
  };
  InEveryForm([&] {
    for (const run_case& c : cases) CheckRun<char>(c);
  });
}

// The wide instance's shortcuts, which have no processor forms but the
// literal shapes' scan, nor the byte-only routes.
TEST(RxFastPath, WideExecutionRoutes) {
  const std::string skipped = "az" + std::string(300, 'z') + "abd";
  const std::string read_back = std::string(300, 'a') + "b";
  const run_case cases[] = {
      {FAST_PATH::rx_literal_shape, portable, avx512, "download|upload|failed", RX_EXTENDED, "x upload y", RX_OK, 2, 8,
       false},
      {FAST_PATH::rx_literal_first_scan, portable, avx512, "download|upload|failed", RX_EXTENDED,
       "the peer's download has failed", RX_OK, 11, 19, false},
      {FAST_PATH::rx_scan_sse2, sse2, avx512, "download|upload|failed", RX_EXTENDED, "the peer's download has failed",
       RX_OK, 11, 19, false},
      {FAST_PATH::rx_literal_pairs_avx2, never_lowest, never_highest, "download|upload|failed", RX_EXTENDED,
       "the peer's download has failed", RX_OK, 11, 19, false},
      {FAST_PATH::rx_backref_shape, portable, avx512, "([a-z]+) \\1", RX_ADVANCED, "x peer peers", RX_OK, 2, 11, false},
      {FAST_PATH::rx_path, portable, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, HeaderLine, RX_OK, 0, HeaderEnd,
       true},
      {FAST_PATH::rx_path_sse2, never_lowest, never_highest, HeaderPattern, RX_EXTENDED | RX_NEWLINE, HeaderLine, RX_OK,
       0, HeaderEnd, true},
      {FAST_PATH::rx_skip, portable, avx512, "a(b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305, false},
      {FAST_PATH::rx_skip_one_exit, portable, avx512, "a(b|c)*d", RX_EXTENDED, skipped, RX_OK, 302, 305, false},
      {FAST_PATH::rx_loop_exits, never_lowest, never_highest, "peer=[^;]*;", RX_EXTENDED,
       "peer=" + std::string(200, 'b') + ";", RX_OK, 0, 206, false},
      {FAST_PATH::rx_read_back, portable, avx512, "a*c|b", RX_EXTENDED, read_back, RX_OK, 300, 301, false},
      {FAST_PATH::rx_read_back, never_lowest, never_highest, "a*c|b", RX_EXTENDED, "aaab", RX_OK, 3, 4, false},
  };
  InEveryForm([&] {
    for (const run_case& c : cases) CheckRun<wchar_t>(c);
  });
}

// The byte scans' vector blocks (where the form has SSE2), and the first
// byte each finds.
TEST(RxFastPath, ByteScans) {
  std::string text(100, 'q');
  text[77] = 'k';
  const unsigned char few[IMPL::RX_SCAN_FEW] = {'k', 'x', 'k', 'k'};
  InEveryForm([&] {
    const char* hit = nullptr;
    ExpectRoute(FAST_PATH::rx_scan_sse2, sse2, avx512,
                [&] { hit = IMPL::RxFindAnyOf(text.data(), text.data() + text.size(), few, text.data()); });
    EXPECT_EQ(hit, text.data() + 77);
    ExpectRoute(FAST_PATH::rx_scan_sse2, sse2, avx512,
                [&] { hit = IMPL::RxFindInRange(text.data(), text.data() + text.size(), 'a', 'p', text.data()); });
    EXPECT_EQ(hit, text.data() + 77);
  });
}

// The prefilter's first candidate place, the intermediate result that no
// match shows (the automata find the same match from the text's start),
// with its routes.
TEST(RxFastPath, PrefilterCandidates) {
  struct candidate_case {
    FAST_PATH route;
    CPU_FORM lowest, highest;
    const char* pattern;
    int cflags;
    std::string text;
    int candidate;  // -1: none
  };
  const std::string header_text = std::string("peer refresh\n") + HeaderLine;
  const candidate_case cases[] = {
      // Only after a line feed, then only at '['.
      {FAST_PATH::rx_scan_sse2, sse2, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, header_text, 13},
      {FAST_PATH::rx_scan_sse2, sse2, avx512, HeaderPattern, RX_EXTENDED | RX_NEWLINE, "no header here\nor\n there",
       -1},
      {FAST_PATH::rx_prefilter_scan, portable, avx512, "(ab)+cd", RX_EXTENDED, "xx ababcd", 3},
      {FAST_PATH::rx_prefilter_scan, portable, avx512, "[0-9]+x", RX_EXTENDED, "abc 123x", 4},
      {FAST_PATH::rx_prefilter_scan, never_lowest, never_highest, "(ab)+cd", RX_EXTENDED, "ab cd abcd", 0},
      {FAST_PATH::rx_prefilter_literal, portable, avx512, "(ab)+cd", RX_EXTENDED, "abab xyz abd", -1},
      {FAST_PATH::rx_prefilter_literal, never_lowest, never_highest, "(ab)+cd", RX_EXTENDED, "xx ababcd", 3},
  };
  InEveryForm([&] {
    for (const candidate_case& c : cases) {
      SCOPED_TRACE(std::string("/") + c.pattern + "/ on \"" + c.text + "\"");
      rxtest::Compiled rx(c.pattern, c.cflags);
      ASSERT_EQ(rx.rc, RX_OK);
      const IMPL::RxPrefilter& pf = rx.innards()->prefilter;
      ASSERT_TRUE(pf.on);
      const char* begin = c.text.data();
      const char* found = nullptr;
      const auto run = [&] { found = IMPL::RxPrefilterCandidate(pf, begin, begin + c.text.size(), 0); };
      if (c.lowest > c.highest)
        fast_paths::ExpectNoRoute(c.route, run);
      else
        ExpectRoute(c.route, c.lowest, c.highest, run);
      EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - begin), c.candidate);
    }
  });
}

// The compile's shortcuts, with what the compiled pattern then matches.
TEST(RxFastPath, CompileRoutes) {
  struct compile_case {
    FAST_PATH route;
    const char* pattern;
    int cflags;
    bool wide;
    const char* match;  // a text it matches whole
    bool taken = true;  // false: the route cannot serve
  };
  const compile_case cases[] = {
      {FAST_PATH::rx_single_atom, "[a-z]", RX_EXTENDED, false, "q"},
      {FAST_PATH::rx_bare_atom, "[a-z]", RX_EXTENDED, false, "q"},
      {FAST_PATH::rx_single_atom, "[a-z]", RX_EXTENDED, true, "q"},
      {FAST_PATH::rx_lone_colour, "a", RX_EXTENDED, true, "a"},
      {FAST_PATH::rx_lone_colour, "[[:alpha:]]", RX_EXTENDED, true, "Q"},
      {FAST_PATH::rx_search_from_root, "ab+c", RX_EXTENDED, false, "abbc"},
      {FAST_PATH::rx_no_cycle_search, "ab+c", RX_EXTENDED, false, "abbc"},
      {FAST_PATH::rx_constraint_passes, "foo\\y bar", RX_ADVANCED, false, "foo bar"},
      {FAST_PATH::rx_constraint_passes, "(^|x)ab(y|$)", RX_ADVANCED, false, "ab"},
      {FAST_PATH::rx_lone_colour, "[^a]", RX_EXTENDED, true, "b"},
      {FAST_PATH::rx_lone_colour, "*", RX_LITERAL, true, "*"},
      {FAST_PATH::rx_lone_colour, "a", RX_EXTENDED, false, "a", false},
      {FAST_PATH::rx_lone_colour, "a", RX_EXTENDED | RX_ICASE, true, "A", false},
      {FAST_PATH::rx_single_atom, "ab+c", RX_EXTENDED, false, "abbc", false},
      {FAST_PATH::rx_bare_atom, "ab+c", RX_EXTENDED, false, "abbc", false},
      {FAST_PATH::rx_bare_atom, "[a-z]", RX_EXTENDED, true, "q"},
  };
  InEveryForm([&] {
    for (const compile_case& c : cases) {
      SCOPED_TRACE(std::string("/") + c.pattern + (c.wide ? "/ wide" : "/"));
      const auto check = [&](auto& rx) {
        ASSERT_EQ(rx.rc, RX_OK);
        RxMatch m[1];
        ASSERT_EQ(rx.Run(c.match, 1, m), RX_OK);
        EXPECT_EQ(m[0].start, 0);
        EXPECT_EQ(m[0].end, static_cast<int>(std::string(c.match).size()));
      };
      const auto compile = [&] {
        if (c.wide) {
          rxtest::CompiledAs<wchar_t> rx(c.pattern, c.cflags);
          check(rx);
        } else {
          rxtest::Compiled rx(c.pattern, c.cflags);
          check(rx);
        }
      };
      if (c.taken)
        ExpectRoute(c.route, compile);
      else
        fast_paths::ExpectNoRoute(c.route, compile);
    }
  });
}

}  // namespace

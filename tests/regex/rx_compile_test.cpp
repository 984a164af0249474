// Compilation: result codes, information bits, debug dumps, release, and
// the limits that keep hostile patterns from taking the process down, for
// both instances from one table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "leak_check.h"
#include "regex/rx_optimise.h"
#include "rx_test_util.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

template <class Ch>
class RxCompileTyped : public testing::Test {};
TYPED_TEST_SUITE(RxCompileTyped, rxtest::Widths);

TYPED_TEST(RxCompileTyped, ResultCodes) {
  struct Case {
    const char* pattern;
    int cflags;
    int code;
  } cases[] = {
      {"***?", RX_EXTENDED, RX_ERR_PATTERN},
      {"***x", RX_EXTENDED, RX_ERR_REPEAT},
      {"***", RX_ADVANCED, RX_ERR_REPEAT},
      {"a{256}", RX_EXTENDED, RX_ERR_COUNT},
      {"a{2,1}", RX_EXTENDED, RX_ERR_COUNT},
      {"a{1,2", RX_EXTENDED, RX_ERR_BRACE},
      {"a{99999999999999999999}", RX_EXTENDED, RX_ERR_COUNT},
      {"(a", RX_EXTENDED, RX_ERR_PAREN},
      {"a)", RX_ADVANCED, RX_ERR_PAREN},
      {"a\\)", RX_BASIC, RX_ERR_PAREN},
      {"*a", RX_EXTENDED, RX_ERR_REPEAT},
      {"a|*b", RX_EXTENDED, RX_ERR_REPEAT},
      {"a**", RX_EXTENDED, RX_ERR_REPEAT},
      {"(a)\\2", RX_ADVANCED, RX_ERR_BACKREF},
      {"(a\\1)", RX_ADVANCED, RX_ERR_BACKREF},
      {"(?=a\\1)", RX_ADVANCED, RX_ERR_BACKREF},
      {"(a)(?=(\\1))", RX_ADVANCED, RX_ERR_BACKREF},
      {"(a){0}\\1", RX_ADVANCED, RX_ERR_BACKREF},
  };
  for (const auto& c : cases) EXPECT_EQ(rxtest::CompileCode<TypeParam>(c.pattern, c.cflags), c.code) << c.pattern;
  for (const char* ok : {"a{255}", "a{0}", "(a){0}b", "a|", "|a", "(a)(b)\\2", "(a)\\1{2}", "", "***=a.b",
                         "***:\\d", "x(?=y)", "\\mword\\M"})
    EXPECT_EQ(rxtest::CompileCode<TypeParam>(ok, RX_ADVANCED), RX_OK) << ok;
}

TYPED_TEST(RxCompileTyped, InvalidFlagsLeaveTheRecordUntouched) {
  using Ch = TypeParam;
  const Ch a[] = {Ch('a'), Ch('(')};
  for (int cflags : {RX_LITERAL | RX_ICASE | RX_EXPANDED, RX_ADVANCED_FEATURES, RX_LITERAL | RX_NL_STOP}) {
    RxRecord rec;
    std::memset(&rec, 0x5a, sizeof rec);
    RxRecord before = rec;
    EXPECT_EQ(RxCompile(&rec, a, 1, cflags), RX_ERR_ARG) << cflags;
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0) << cflags;
  }
  RxRecord rec{};
  EXPECT_EQ(RxCompile(&rec, static_cast<const Ch*>(nullptr), 0, 0), RX_ERR_ARG);
  EXPECT_EQ(RxCompile(nullptr, a, 1, 0), RX_ERR_ARG);
  EXPECT_EQ(rxtest::CompileCode<Ch>("a", RX_LITERAL | RX_ICASE), RX_OK);
  EXPECT_EQ(rxtest::CompileCode<Ch>("a", RX_ADVANCED), RX_OK);
  // The pattern is counted: what follows it is never read.
  EXPECT_EQ(RxCompile(&rec, a, 1, RX_EXTENDED), RX_OK);
  RxFree(&rec);
}

TYPED_TEST(RxCompileTyped, FailedCompileLeavesNothingToFree) {
  RxRecord rec{};
  const auto pattern = rxtest::Widen<TypeParam>("(a");
  EXPECT_EQ(RxCompile(&rec, pattern.data(), 2, RX_EXTENDED), RX_ERR_PAREN);
  EXPECT_EQ(rec.magic, 0);
  EXPECT_EQ(rec.innards, nullptr);
  EXPECT_EQ(rec.functions, nullptr);
  RxFree(&rec);  // harmless
  RxFree(nullptr);
}

TYPED_TEST(RxCompileTyped, InformationBits) {
  struct Case {
    const char* pattern;
    int cflags;
    long set;
    long clear;
  } cases[] = {
      {"a^b", RX_ADVANCED, RX_INFO_IMPOSSIBLE, 0},
      {"x*", RX_EXTENDED, RX_INFO_EMPTY_MATCH, RX_INFO_IMPOSSIBLE},
      {"x+", RX_EXTENDED, 0, RX_INFO_EMPTY_MATCH},
      {"a)", RX_EXTENDED, RX_INFO_PAREN_BOTCH, 0},
      {"a{2}", RX_EXTENDED, RX_INFO_BOUNDS, 0},
      {"(a)\\1", RX_ADVANCED, RX_INFO_BACKREF, 0},
      {"a(?=b)", RX_ADVANCED, RX_INFO_LOOKAHEAD | RX_INFO_NONPOSIX, 0},
      {"a*?", RX_ADVANCED, RX_INFO_SHORTEST | RX_INFO_NONPOSIX, 0},
      {"a|", RX_EXTENDED, RX_INFO_UNSPECIFIED | RX_INFO_EMPTY_MATCH, 0},
      {"()", RX_EXTENDED, RX_INFO_UNSPECIFIED, 0},
      {"***=a", RX_EXTENDED, RX_INFO_NONPOSIX, 0},
      {"(?i)ab", RX_ADVANCED, RX_INFO_NONPOSIX, 0},
      {"ab", RX_ADVANCED, 0, RX_INFO_NONPOSIX},
  };
  for (const auto& c : cases) {
    rxtest::CompiledAs<TypeParam> r(c.pattern, c.cflags);
    ASSERT_EQ(r.rc, RX_OK) << c.pattern;
    EXPECT_EQ(r.rec.info & c.set, c.set) << c.pattern;
    EXPECT_EQ(r.rec.info & c.clear, 0) << c.pattern;
    EXPECT_EQ(r.innards()->info, r.rec.info) << c.pattern;
  }
}

TYPED_TEST(RxCompileTyped, GroupsAndTree) {
  rxtest::CompiledAs<TypeParam> r("(a)(?:b(c))|(d)", RX_ADVANCED);
  ASSERT_EQ(r.rc, RX_OK);
  EXPECT_EQ(r.rec.subexp_count, 3u);
  rxtest::CompiledAs<TypeParam> n("(a)(b)", RX_EXTENDED | RX_NOSUB);
  ASSERT_EQ(n.rc, RX_OK);
  EXPECT_EQ(n.rec.subexp_count, 0u);
  // The back-reference node records its repetition.
  rxtest::CompiledAs<TypeParam> b("(a)\\1{2}", RX_ADVANCED);
  ASSERT_EQ(b.rc, RX_OK);
  bool found = false;
  for (RxTreeNode* t = b.innards()->nodes; t != nullptr; t = t->chain)
    if (t->op == 'b') {
      found = true;
      EXPECT_EQ(t->min, 2);
      EXPECT_EQ(t->max, 2);
    }
  EXPECT_TRUE(found);
}

// A group that captures nothing is a plain atom: the tree (and with it the
// work of dissecting a match) is that of the pattern without the group.
TYPED_TEST(RxCompileTyped, NonCapturingGroupsAddNoNode) {
  const struct {
    const char* grouped;
    const char* plain;
  } cases[] = {{"(?:ab)c", "abc"}, {"x(?:ab)*c", "x(ab)*c"}, {"(?:a|b)+c", "(a|b)+c"}, {"(?:ab){0}c", "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grouped);
    rxtest::CompiledAs<TypeParam> grouped(c.grouped, RX_ADVANCED);
    rxtest::CompiledAs<TypeParam> plain(c.plain, RX_ADVANCED | RX_NOSUB);
    ASSERT_EQ(grouped.rc, RX_OK);
    ASSERT_EQ(plain.rc, RX_OK);
    EXPECT_EQ(grouped.rec.subexp_count, 0u);
    EXPECT_EQ(grouped.innards()->node_count, plain.innards()->node_count);
    EXPECT_EQ(grouped.innards()->tree->op, plain.innards()->tree->op);
  }
}

TYPED_TEST(RxCompileTyped, LookaheadAutomata) {
  rxtest::CompiledAs<TypeParam> r("(a)(?=b)", RX_ADVANCED);
  ASSERT_EQ(r.rc, RX_OK);
  ASSERT_EQ(r.innards()->nlacons, 2);
  EXPECT_NE(r.innards()->lacons[1].cnfa.state_count, 0);
  EXPECT_TRUE(r.innards()->search.flags & RX_CNFA_HAS_LACONS);
  EXPECT_TRUE(r.innards()->tree->cnfa.flags & RX_CNFA_HAS_LACONS);
}

TYPED_TEST(RxCompileTyped, DebugDumpHeadings) {
  testing::internal::CaptureStdout();
  {
    rxtest::CompiledAs<TypeParam> r("(a)(?=b)", RX_ADVANCED | RX_DEBUG_DUMP);
    ASSERT_EQ(r.rc, RX_OK);
  }
  std::string out = testing::internal::GetCapturedStdout();
  const char* headings[] = {
      "\n\n\n========= RAW ==========\n",
      "\n\n\n========= TREE FIXED ==========\n1. `.' hascapture 4-5 L:2 R:32. `=' 4-43. `.' hascapture",
      "\n\n\n========= TREE NODE 2 ==========\n\ninitial cleanup:\n\nempties:\n\nconstraints:\n\nfinal cleanup:\n",
      "\n\n\n========= TREE NODE 1 ==========\n",
      "\n\n\n========= LA1 ==========\n\n\n\n========= TREE NODE 0x",
      "\n\n\n========= SEARCH ==========\n\ninitial cleanup:\n\nempties:\n\nconstraints:\n\nfinal cleanup:\n",
  };
  size_t at = 0;
  for (const char* h : headings) {
    size_t found = out.find(h, at);
    ASSERT_NE(found, std::string::npos) << h << "\nin:\n" << out;
    at = found + 1;
  }
  testing::internal::CaptureStdout();
  const auto a = rxtest::Widen<TypeParam>("a");
  EXPECT_EQ(RxCompile(nullptr, a.data(), 1, RX_DEBUG_DUMP), RX_ERR_ARG);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TYPED_TEST(RxCompileTyped, FreeClearsTheMagic) {
  using Ch = TypeParam;
  RxRecord rec{};
  const auto pattern = rxtest::Widen<Ch>("(a)(?=b)");
  ASSERT_EQ(RxCompile(&rec, pattern.data(), 8, RX_ADVANCED), RX_OK);
  EXPECT_EQ(rec.magic, RX_MAGIC);
  EXPECT_EQ(rec.char_size, static_cast<int>(sizeof(Ch)));
  EXPECT_NE(rec.functions, nullptr);
  RxFree(&rec);
  EXPECT_EQ(rec.magic, 0);
  EXPECT_EQ(rec.innards, nullptr);
  EXPECT_EQ(rec.functions, nullptr);
  RxMatch m[1];
  const auto text = rxtest::Widen<Ch>("ab");
  EXPECT_EQ(RxExecute(&rec, text.data(), 2, nullptr, 1, m, 0), RX_ERR_ARG);
  // Compiled anew after the release.
  ASSERT_EQ(RxCompile(&rec, pattern.data(), 8, RX_ADVANCED), RX_OK);
  EXPECT_EQ(RxExecute(&rec, text.data(), 2, nullptr, 1, m, 0), RX_OK);
  RxFree(&rec);
}

// A release gives back everything a compilation took, the lookahead
// automata and their table included: compiled and released over and over,
// the heap in use stays where the first round left it. (In a sanitizer
// build, whose allocator keeps its own books, LeakSanitizer tells at exit.)
TYPED_TEST(RxCompileTyped, ReleaseGivesBackTheLookaheads) {
  if (leak_check::sanitized) GTEST_SKIP() << "LeakSanitizer checks this build at exit";
  using Ch = TypeParam;
  std::string narrow = "(a)";
  for (int i = 0; i < 16; i++) narrow += "(?=[a-" + std::string(1, static_cast<char>('b' + i)) + "])";
  const auto pattern = rxtest::Widen<Ch>(narrow.c_str());
  const auto round = [&] {
    RxRecord rec{};
    ASSERT_EQ(RxCompile(&rec, pattern.data(), pattern.size(), RX_ADVANCED), RX_OK);
    RxFree(&rec);
  };
  round();
  const std::int64_t before = leak_check::detail::HeapInUse();
  for (int i = 0; i < 50; i++) round();
  EXPECT_LE(leak_check::detail::HeapInUse() - before, 4096);
}

// The benchmarks' clock of the optimising phase: one start, then one end,
// on every path a compilation takes (a tree of nodes, lookaheads, one
// atom, a lone character); none once it is unset.
thread_local std::string phase_calls;

TYPED_TEST(RxCompileTyped, TheBuildPhaseClockFramesEachCompilation) {
  rx_build_phase_clock = [](bool starts) { phase_calls += starts ? '(' : ')'; };
  for (const char* pattern : {"(a)(b|c)*d", "a(?=b)", "[0-9]", "x", "^\\[[0-9]{4}\\] +\\(.*\\)"}) {
    phase_calls.clear();
    rxtest::CompiledAs<TypeParam> c(pattern, RX_ADVANCED);
    EXPECT_EQ(c.rc, RX_OK) << pattern;
    // A wide lone character takes a shortcut with no phase to clock.
    const bool lone = sizeof(TypeParam) > 1 && std::string(pattern) == "x";
    EXPECT_EQ(phase_calls, lone ? "" : "()") << pattern;
  }
  rx_build_phase_clock = nullptr;
  phase_calls.clear();
  rxtest::CompiledAs<TypeParam> c("(a)b", RX_ADVANCED);
  EXPECT_EQ(c.rc, RX_OK);
  EXPECT_EQ(phase_calls, "");
}

// Hostile patterns fail with RX_ERR_MEMORY quickly instead of exhausting
// the stack or the memory.
TYPED_TEST(RxCompileTyped, LimitsOnNestingAndSize) {
  struct Case {
    std::string pattern;
    int cflags;
  };
  std::vector<Case> cases = {
      {std::string(100000, '(') + "a" + std::string(100000, ')'), RX_EXTENDED},
      {std::string(100000, '(') + "a", RX_EXTENDED},
      {"((a{255}){255}){255}", RX_EXTENDED},
      {"(((a{255}){255}){255}){255}", RX_EXTENDED},
      {"(.{255}){255}", RX_EXTENDED},
      {"[a-z]{255}[a-z]{255}[a-z]{255}(x{255}){255}", RX_EXTENDED},
  };
  std::string lookaheads;
  for (int i = 0; i < 3000; i++) lookaheads += "(?=";
  lookaheads += "a";
  lookaheads.append(3000, ')');
  cases.push_back({lookaheads, RX_ADVANCED});
  std::string groups;
  for (int i = 0; i < 20000; i++) groups += "(a)";
  cases.push_back({groups, RX_EXTENDED});
  // How fast the refusal comes is the compile benchmark's concern; the test's
  // time-out catches a refusal that never comes.
  for (const auto& c : cases)
    EXPECT_EQ(rxtest::CompileCode<TypeParam>(c.pattern, c.cflags), RX_ERR_MEMORY) << c.pattern.substr(0, 40);
  // Below the limits, deep and large patterns still compile.
  EXPECT_EQ(rxtest::CompileCode<TypeParam>(std::string(500, '(') + "a" + std::string(500, ')'), RX_EXTENDED), RX_OK);
  EXPECT_EQ(rxtest::CompileCode<TypeParam>("(a{255}){100}", RX_EXTENDED), RX_OK);
  std::string words;
  for (int i = 0; i < 5000; i++) words += (i ? "|w" : "w") + std::to_string(i);
  EXPECT_EQ(rxtest::CompileCode<TypeParam>(words, RX_EXTENDED), RX_OK);
}

}  // namespace

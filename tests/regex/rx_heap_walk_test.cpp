// The engine under failing heap calls: for a set of patterns in both
// instances, compilation, the match test, the search for the whole match
// and the dissection into groups each fail every heap call in turn (see
// heap_walk.h). A compilation gives RX_OK and a record that finds what the
// unfailed one finds, or RX_ERR_MEMORY and a record left invalid that holds
// nothing; an execution gives the unfailed answer or RX_ERR_MEMORY, and the
// record then answers right again.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heap_walk.h"
#include "regex/rx_driver.h"
#include "regex/rx_engine.h"
#include "regex/rx_execute.h"
#include "rx_heap_walk_util.h"
#include "rx_test_util.h"

namespace rx_heap_walk {

using namespace Velk;
using heap_walk::outcome;
using rxtest::Widen;

struct walk_case {
  const char* name;
  std::string pattern;
  int cflags;
  std::string text;
};

// A text of `n` letters a and b from a fixed seed, ending in `tail`.
std::string Letters(std::size_t n, const char* tail) {
  std::string s;
  unsigned x = 12345;
  for (std::size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s += (x >> 16) & 1 ? 'a' : 'b';
  }
  return s + tail;
}

// Forty words of an alternation.
std::string ManyWords() {
  std::string p;
  for (int i = 0; i < 40; i++) {
    if (i) p += '|';
    p += "w" + std::to_string(i * 7919 % 100003) + "x";
  }
  return "(" + p + ")";
}

// Twenty-two groups of a letter, then a reference to the last.
std::string ManyGroups() {
  std::string p;
  for (int i = 0; i < 22; i++) p += "(a)";
  return p + "-\\22";
}

// Narrow patterns, run by both instances (a narrow text widens byte by byte).
const std::vector<walk_case>& Cases() {
  static const std::vector<walk_case> cases = {
      {"literal", "needle", RX_EXTENDED, "a haystack with a needle in it"},
      {"classes", "[[:alpha:]]+[[:digit:]]{2}", RX_EXTENDED, "--- abc12 ---"},
      {"alternation", "(foo|bar|baz)+(qux|quux)", RX_EXTENDED, "xx barfoobazquux yy"},
      {"back-reference", "(a+)b\\1", RX_ADVANCED, "xaabaaaybaaabaaay"},
      // The earlier passes of the repeated group are checked one by one.
      {"repeated back-reference", "(a+)(b\\1){2,3}", RX_ADVANCED, "xaabaabaabaay"},
      {"words back-reference", "\\m(\\w+)\\M \\1", RX_ADVANCED, "one two three three four"},
      {"anchors", "^mid|end$", RX_EXTENDED | RX_NEWLINE, "start\nmiddle\nthe end\nx"},
      {"bounded", "x{2,4}y{3}", RX_EXTENDED, "xy xxyy xxxyyy"},
      // Read back by reversed automata: the begin, then the split.
      {"long run", "a*c|b", RX_EXTENDED | RX_EXPECT_DETAILS, std::string(2000, 'a') + "b"},
      {"long split", "(.*)(ab*)", RX_EXTENDED, "a" + std::string(2000, 'b')},
      // Groups over the same states: the inner one's automaton is a copy.
      {"nested groups", "((ab))c", RX_EXTENDED, "xabc"},
      {"lookahead", "\\w+(?=!)", RX_ADVANCED, "hello world!"},
      {"case-independent", "HeLLo (wOrLd)", RX_EXTENDED | RX_ICASE, "say hello WORLD"},
      {"shortest", "a.*?b", RX_ADVANCED, "xxaxxbxxb"},
      {"large automaton", "(a|b)*a(a|b){9}", RX_EXTENDED, Letters(800, "")},
      {"large pattern", ManyWords(), RX_EXTENDED, std::string(200, 'w') + " w" + std::to_string(39 * 7919 % 100003) + "x"},
  };
  return cases;
}

// Cases for the executions alone. Enough groups that the retrying search's
// memories come from the heap. (Its compilation's many blocks of many sizes
// leave the allocator's per-thread caches holding more than the walk's
// leak allowance.)
const std::vector<walk_case>& ExecutionCases() {
  static const std::vector<walk_case> cases = {
      {"large back-reference", ManyGroups(), RX_ADVANCED, "say " + std::string(22, 'a') + "-a"},
  };
  return cases;
}

// Wide cases beyond U+00FF.
const std::vector<std::pair<std::wstring, std::wstring>>& WideOnly() {
  static const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"[\u03b1-\u03c9]+\\d", L"abc \u03b1\u03b2\u03b37 xyz"},
      {L"(\u65e5\u672c|\u4e2d\u6587)+\u8a9e", L"\u3053\u308c\u306f\u65e5\u672c\u8a9e\u3067\u3059"},
      {L"[[:alpha:]]", L"12 \u00e9"},
      {L"\u00e9", L"caf\u00e9"},
      {L"[^x]", L"xxx\u4e00"},
  };
  return cases;
}

template <class Ch>
struct pattern_of {
  std::basic_string<Ch> pattern;
  int cflags;
  std::basic_string<Ch> text;
  std::string name;
};

template <class Ch>
std::vector<pattern_of<Ch>> Patterns(bool execution) {
  std::vector<pattern_of<Ch>> all;
  for (const walk_case& c : Cases()) all.push_back({Widen<Ch>(c.pattern), c.cflags, Widen<Ch>(c.text), c.name});
  if (execution) {
    for (const walk_case& c : ExecutionCases())
      all.push_back({Widen<Ch>(c.pattern), c.cflags, Widen<Ch>(c.text), c.name});
  }
  if constexpr (sizeof(Ch) > 1) {
    int i = 0;
    for (const auto& [p, t] : WideOnly()) all.push_back({p, RX_ADVANCED, t, "wide " + std::to_string(++i)});
  }
  return all;
}

// The walks below run the whole table; the large pattern's compilation
// makes over a hundred calls, sampled.
heap_walk::options Options() {
  heap_walk::options o;
  o.all_up_to = 60;
  o.samples = 30;
  return o;
}

// A record invalid after a failed compilation: nothing hangs from it.
template <class Ch>
testing::AssertionResult LeftEmpty(const RxRecord& rec) {
  if (rec.magic != 0 || rec.innards != nullptr || rec.functions != nullptr)
    return testing::AssertionFailure() << "magic " << rec.magic << ", innards " << rec.innards << ", functions "
                                       << rec.functions;
  return testing::AssertionSuccess();
}

// A result to compare: the code and the first n entries.
struct answer {
  int rc = -1;
  std::vector<RxMatch> m;
  bool operator==(const answer& o) const {
    if (rc != o.rc || m.size() != o.m.size()) return false;
    for (std::size_t i = 0; rc == RX_OK && i < m.size(); i++)
      if (m[i].start != o.m[i].start || m[i].end != o.m[i].end) return false;
    return true;
  }
};

std::ostream& operator<<(std::ostream& os, const answer& a) {
  os << "code " << a.rc;
  if (a.rc == RX_OK) {
    for (const RxMatch& m : a.m) os << " " << m.start << "-" << m.end;
  }
  return os;
}

template <class Ch>
answer Execute(RxRecord& rec, const std::basic_string<Ch>& text, std::size_t nmatch) {
  answer a;
  a.m.assign(nmatch, RxMatch{-9, -9});
  RxDetails details{};  // for the patterns that ask for it; others leave it
  a.rc = RxExecute(&rec, text.data(), text.size(), &details, nmatch, nmatch ? a.m.data() : nullptr, 0);
  return a;
}

template <class Ch>
class RxHeapWalk : public testing::Test {
 protected:
  static const char* Width() { return sizeof(Ch) == 1 ? "8-bit" : "wide"; }
};

TYPED_TEST_SUITE(RxHeapWalk, rxtest::Widths);

// Every heap call of a compilation fails in turn: RX_ERR_MEMORY with the
// record invalid and holding nothing, or RX_OK with a record that finds
// what the unfailed compilation's finds.
TYPED_TEST(RxHeapWalk, Compile) {
  using Ch = TypeParam;
  heap_walk::figures all;
  for (const pattern_of<Ch>& p : Patterns<Ch>(false)) {
    SCOPED_TRACE(p.name);
    answer expected;
    {
      rxtest::CompiledAs<Ch> c(p.pattern, p.cflags);
      ASSERT_EQ(c.rc, RX_OK);
      expected = Execute(c.rec, p.text, 10);
      ASSERT_EQ(expected.rc, RX_OK) << "every case has a match";
    }
    RxRecord rec{};
    int rc = -1;
    all += heap_walk::Walk(
        p.name, [] {},
        [&] {
          rec = RxRecord{};
          rec.magic = 0x5a5a;  // whatever the caller's record held before
          rc = RxCompile(&rec, p.pattern.data(), p.pattern.size(), p.cflags);
          return rc == RX_OK ? outcome::done : outcome::failed;
        },
        [&](outcome got) {
          if (got == outcome::failed) {
            EXPECT_EQ(rc, RX_ERR_MEMORY);
            EXPECT_TRUE(LeftEmpty<Ch>(rec));
            ASSERT_EQ(RxCompile(&rec, p.pattern.data(), p.pattern.size(), p.cflags), RX_OK);
          }
          EXPECT_EQ(Execute(rec, p.text, 10), expected);
          RxFree(&rec);
          EXPECT_EQ(rec.magic, 0);
        },
        Options());
  }
  heap_walk::Report(std::string("compile, ") + TestFixture::Width(), all);
}

// An execution with `nmatch` entries asked for, every heap call failing in
// turn, from automata built afresh: the unfailed answer, or RX_ERR_MEMORY
// and a record that answers right at once after.
template <class Ch>
void ExecuteWalk(std::size_t nmatch, const char* what) {
  heap_walk::figures all;
  for (const pattern_of<Ch>& p : Patterns<Ch>(true)) {
    SCOPED_TRACE(p.name);
    rxtest::CompiledAs<Ch> c(p.pattern, p.cflags);
    ASSERT_EQ(c.rc, RX_OK);
    const answer expected = Execute(c.rec, p.text, nmatch);
    ASSERT_EQ(expected.rc, RX_OK) << "every case has a match";
    answer got;
    all += heap_walk::Walk(
        p.name, [&] { rx_heap_walk_util::ForgetAutomata<Ch>(c.rec); },
        [&] {
          got = Execute(c.rec, p.text, nmatch);
          return got.rc == RX_ERR_MEMORY ? outcome::failed : outcome::done;
        },
        [&](outcome result) {
          if (result == outcome::done) {
            EXPECT_EQ(got, expected);
          }
          EXPECT_EQ(Execute(c.rec, p.text, nmatch), expected) << "after the failed run";
        },
        Options());
  }
  heap_walk::Report(std::string(what) + ", " + (sizeof(Ch) == 1 ? "8-bit" : "wide"), all);
}

TYPED_TEST(RxHeapWalk, Match) { ExecuteWalk<TypeParam>(0, "match"); }

TYPED_TEST(RxHeapWalk, Find) { ExecuteWalk<TypeParam>(1, "find"); }

TYPED_TEST(RxHeapWalk, Dissect) { ExecuteWalk<TypeParam>(10, "dissect"); }

// A leak below the walks' allowance shows when one failing call is
// repeated: what the allocator's per-thread caches hold stays within the
// allowance, while a leak grows with each run (64 runs make one of 128
// bytes show). The sanitizer builds' leak check sees any at once.
TYPED_TEST(RxHeapWalk, RepeatedFailuresLeakNothing) {
  using Ch = TypeParam;
  if (heap_walk::HeapInUse() == 0) GTEST_SKIP() << "the leak sanitizer checks the walks in this build";
  for (const walk_case& w : ExecutionCases()) {
    SCOPED_TRACE(w.name);
    rxtest::CompiledAs<Ch> c(Widen<Ch>(w.pattern), w.cflags);
    ASSERT_EQ(c.rc, RX_OK);
    const std::basic_string<Ch> text = Widen<Ch>(w.text);
    const auto run = [&](std::uint64_t n) {
      rx_heap_walk_util::ForgetAutomata<Ch>(c.rec);
      heap_walk::heap_seam::Arm(n, false);
      Execute(c.rec, text, 10);
      return heap_walk::heap_seam::Disarm();
    };
    const std::uint64_t calls = run(0);
    for (std::uint64_t n = 1; n <= calls; n++) {
      for (int i = 0; i < 8; i++) run(n);
      const std::int64_t before = heap_walk::HeapInUse();
      for (int i = 0; i < 64; i++) run(n);
      EXPECT_LT(heap_walk::HeapInUse() - before, 8192) << "call " << n << " of " << calls << " failing";
    }
  }
}

// The large back-reference case has more tree nodes and automata than the
// retrying search keeps on its stack, so the walks fail its heap memories.
TYPED_TEST(RxHeapWalk, LargeBackReferenceOutgrowsTheStack) {
  using Ch = TypeParam;
  rxtest::CompiledAs<Ch> c(Widen<Ch>(ManyGroups()), RX_ADVANCED);
  ASSERT_EQ(c.rc, RX_OK);
  const auto* g = static_cast<const IMPL::RxInnards<Ch>*>(c.rec.innards);
  EXPECT_GT(static_cast<std::size_t>(g->node_count), IMPL::RX_LOCAL_RETRY);
  EXPECT_GT(g->ncached, IMPL::RX_LOCAL_RETRY + 2);
}

}  // namespace rx_heap_walk

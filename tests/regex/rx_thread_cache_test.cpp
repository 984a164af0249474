// The per-thread cached search: the passes and their report, the
// beginning-of-line rule, when the cache compiles again, and the entry's
// life on each thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "regex/rx_layer_test_util.h"
#include "regex/rx_thread_cache.h"

namespace {

using namespace Velk;

// Drives the cached regex search and watches the cache from outside through two probes: the
// compile counter and the pointer to the current thread's entry. A table runs each case through
// both the cached search and a search on a precompiled pattern, and expects the same spans from
// the two. The remaining tests issue searches in a fixed order, since each result depends on which
// pattern and flags the previous call left in the entry. The fixtures release the entry around
// every test, so each one starts without a held pattern.
constexpr std::size_t no_piece = npos;

class CachedSearch : public testing::Test {
 protected:
  // Without this release, an entry left on the thread by earlier code could satisfy a test's first
  // search, and the expected compile counts would be one too high.
  void SetUp() override { stringEx::regex_release_thread_cache(); }
  void TearDown() override { stringEx::regex_release_thread_cache(); }
};

struct SearchCase {
  const char* text;
  const char* pattern;
  // Counts matches from 0, so in "aXbXc" nth 1 asks for the second X, at offset 3, and nth 2 finds
  // nothing.
  std::size_t nth;
  std::size_t start;
  bool newline;
  bool start_not_bol;
  // Pairs are {offset, length}: the whole match first, then the groups. A group that took no part
  // is {no_piece, 0}, as for (x)? in "(x)?b" on "ab".
  range_vector expected;  // empty: no match
};

// cflags RX_EXTENDED, no icase, expand or not_eol, eflags 0.
const SearchCase search_cases[] = {
    {"aXbXc", "X", 1, 0, false, false, {{3, 1}}},
    {"aXbXc", "X", 2, 0, false, false, {}},
    {"aXbXc", "X", 0, 2, false, false, {{3, 1}}},
    {"abc", "x*", 2, 0, false, false, {{2, 0}}},
    {"abc", "x*", 3, 0, false, false, {}},
    {"abc", "x*", 0, 3, false, false, {}},  // a start at the length
    {"abc", "c|$", 1, 0, false, false, {{3, 0}}},
    {"", "x*", 0, 0, false, false, {}},
    {"a\nb", "^b", 0, 2, true, true, {{2, 1}}},
    {"a\nb", "^b", 0, 2, false, true, {}},
    {"a\nb", "^b", 0, 2, false, false, {{2, 1}}},
    {"a\nb", "^b", 0, 2, true, false, {{2, 1}}},
    // Later passes follow the rule whatever start_not_bol says.
    {"aab", "^a", 1, 0, false, false, {}},
    {"a\na", "^a", 1, 0, true, false, {{2, 1}}},
    {"a\na", "^a", 1, 0, false, false, {}},
    {"ab", "(x)?b", 0, 0, false, false, {{1, 1}, {no_piece, 0}}},
    {"ab", "(x)?b", 0, 1, false, false, {{1, 1}, {no_piece, 0}}},
    {"xaby", "(a)(b)", 0, 1, false, false, {{1, 2}, {1, 1}, {2, 1}}},
    {"abcdefghijk", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", 0, 0, false, false,
     {{0, 11}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
    {"aaa", "a", npos, 0, false, false, {}},
    {"aaa", "a", 0, npos, false, false, {}},
};

template <class T>
class CachedSearchPasses : public CachedSearch {
 protected:
  // The base class releases only through stringEx, so the entry for T's own character type needs
  // this second release.
  void TearDown() override {
    CachedSearch::TearDown();
    basic_buffer<T>::regex_release_thread_cache();
  }
};
TYPED_TEST_SUITE(CachedSearchPasses, rxlayer_test::LayerTypes);

// The cached search and the compiled nth search run the same passes.
TYPED_TEST(CachedSearchPasses, Table) {
  using T = TypeParam;
  using rxlayer_test::Make;
  for (const SearchCase& c : search_cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    // The junk pair proves that a failed search clears the output: if it were left untouched, the
    // comparison with an empty expected list would fail.
    range_vector out = {{9, 9}};
    basic_buffer<T> pattern = Make<T>(c.pattern);
    const basic_buffer<T> text = Make<T>(c.text);
    // After the start come icase, newline, cflags, eflags, not_eol, expand and start_not_bol. The
    // adjacent bools convert silently if swapped, so keep to this order.
    EXPECT_EQ(text.regex_search(out, pattern, c.nth, c.start, false, c.newline, RX_EXTENDED, 0, false, false,
                                c.start_not_bol),
              !c.expected.empty());
    EXPECT_EQ(out, c.expected);
    out = {{9, 9}};
    // Newline mode is fixed at compilation here, so it goes to Compile and not to the search call.
    EXPECT_EQ(text.regex_search_nth_compiled(out, rxlayer_test::Compile<T>(c.pattern, c.newline), c.nth, c.start, 0,
                                             false, c.start_not_bol),
              !c.expected.empty());
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(CachedSearch, CompilesOnlyWhenPatternFlagsOrExpansionChange) {
  const stringEx text("x1y22");
  range_vector out;
  // Makes a new pattern object for each call, because a search with expansion may rewrite the one
  // it is given.
  const auto search = [&](const char* p, bool icase, bool expand, unsigned cflags = RX_EXTENDED) {
    stringEx pattern = stringEx::view(p);
    return text.regex_search(out, pattern, 0, 0, icase, false, cflags, 0, false, expand, false);
  };
  // Only differences from this value are checked, as earlier tests may already have raised the
  // counter.
  const std::uint64_t before = IMPL::RxCacheCompiles();
  EXPECT_TRUE(search("[0-9]+", false, false));
  EXPECT_TRUE(search("[0-9]+", false, false));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 1);
  EXPECT_TRUE(search("[0-9]+", true, false));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 2);
  // Only the expansion flag differs, and "[0-9]+" has nothing to expand, yet the flag alone forces
  // a compile.
  EXPECT_TRUE(search("[0-9]+", true, true));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 3);
  EXPECT_FALSE(search("[0-9]+", true, true, RX_EXTENDED | RX_NOSUB));  // compiled, but no span to report
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 4);
  // These flags were compiled two steps earlier, but the RX_NOSUB search has replaced them in the
  // single entry. The first call therefore compiles again and the second reuses it, which gives 5.
  EXPECT_TRUE(search("[0-9]+", true, true));
  EXPECT_TRUE(search("[0-9]+", true, true));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 5);
  // The search itself runs every time.
  stringEx pattern("[0-9]+");
  // Same pattern and flags on another text: the span must now be {0, 2}, while the compile count
  // stays put.
  EXPECT_TRUE(stringEx("22").regex_search(out, pattern, 0, 0, true, false, RX_EXTENDED, 0, false, true, false));
  EXPECT_EQ(out, (range_vector{{0, 2}}));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 5);
}

TEST_F(CachedSearch, EntryKeepsTheUnexpandedPattern) {
  const stringEx text("ab 12");
  range_vector out;
  stringEx pattern("\\d+");
  ASSERT_TRUE(text.regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, true, false));
  EXPECT_EQ(out, (range_vector{{3, 2}}));
  // Expansion is written back into the caller's object.
  EXPECT_EQ(std::string(pattern.c_str()), "[[:digit:]]+");
  const RxThreadCache<char>* entry = IMPL::RxCachedEntry<char>();
  ASSERT_NE(entry, nullptr);
  // The entry is keyed by the text as it was passed in, so a caller that brings a fresh "\\d+" can
  // still match it.
  EXPECT_EQ(std::string(entry->pattern.c_str()), "\\d+");
  EXPECT_TRUE(entry->expanded);
  EXPECT_EQ(entry->cflags, RX_EXTENDED);

  // The same object again: its expanded text differs from the held one, so
  // it compiles again, to the same result.
  const std::uint64_t before = IMPL::RxCacheCompiles();
  ASSERT_TRUE(text.regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, true, false));
  EXPECT_EQ(out, (range_vector{{3, 2}}));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 1);

  // regex_test never changes the caller's pattern.
  const stringEx kept("\\d");
  EXPECT_TRUE(text.regex_test(kept, 0, 0, false, false, RX_EXTENDED, 0, false, true, false));
  EXPECT_EQ(std::string(kept.c_str()), "\\d");
  // "ab 12" holds two digits, so nth 2, the third match, does not exist.
  EXPECT_FALSE(text.regex_test(kept, 2, 0, false, false, RX_EXTENDED, 0, false, true, false));
}

// The director only switches expansion off; newline mode of a directed
// pattern's later passes comes from its options.
TEST_F(CachedSearch, DirectedPatterns) {
  range_vector out;
  stringEx literal("***=a\\d");
  // Expansion is requested, but after "***=" the rest is literal text, so the backslash and d are
  // matched as they stand and the pattern comes back unchanged.
  EXPECT_TRUE(stringEx("xa\\d").regex_search(out, literal, 0, 0, false, false, RX_EXTENDED, 0, false, true, false));
  EXPECT_EQ(std::string(literal.c_str()), "***=a\\d");
  EXPECT_FALSE(IMPL::RxCachedEntry<char>()->expanded);

  stringEx options("***:(?n)^b");
  // Offset 2 follows the newline. The (?n) option lets ^ match there even though the newline
  // argument is false and start_not_bol is true.
  EXPECT_TRUE(stringEx("a\nb").regex_search(out, options, 0, 2, false, false, RX_EXTENDED, 0, false, false, true));
  EXPECT_EQ(out, (range_vector{{2, 1}}));
  EXPECT_EQ(IMPL::RxCachedEntry<char>()->cflags, RX_EXTENDED);  // no RX_NEWLINE added here
  stringEx no_newline("***:(?i)^b");
  // The reverse case: the newline argument is true, but the options lack n, so ^ does not match at
  // offset 2.
  EXPECT_FALSE(stringEx("a\nb").regex_search(out, no_newline, 0, 2, false, true, RX_EXTENDED, 0, false, false, true));
  EXPECT_TRUE(out.empty());
}

TEST_F(CachedSearch, EmptyPatternReleasesTheEntry) {
  range_vector out = {{1, 1}};
  stringEx empty;
  EXPECT_FALSE(stringEx("abc").regex_search(out, empty, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(IMPL::RxCachedEntry<char>(), nullptr);

  // A start at the length creates nothing.
  stringEx pattern("b");
  EXPECT_FALSE(stringEx("abc").regex_search(out, pattern, 0, 3, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_EQ(IMPL::RxCachedEntry<char>(), nullptr);

  EXPECT_TRUE(stringEx("abc").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  ASSERT_NE(IMPL::RxCachedEntry<char>(), nullptr);
  // An empty pattern also drops an entry that is in use, so pointers obtained earlier must not be
  // used after it.
  EXPECT_FALSE(stringEx("abc").regex_search(out, empty, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_EQ(IMPL::RxCachedEntry<char>(), nullptr);
  EXPECT_TRUE(stringEx("abc").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_NE(IMPL::RxCachedEntry<char>(), nullptr);
}

TEST_F(CachedSearch, RefusedPatternLeavesTheEntryEmpty) {
  range_vector out = {{1, 1}};
  stringEx good("b"), bad("a(");
  ASSERT_TRUE(stringEx("abc").regex_search(out, good, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  // The unclosed parenthesis makes compilation fail. The entry object survives, but with an empty
  // pattern, so the earlier "b" is gone too.
  EXPECT_FALSE(stringEx("abc").regex_search(out, bad, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_TRUE(out.empty());
  ASSERT_NE(IMPL::RxCachedEntry<char>(), nullptr);
  EXPECT_TRUE(IMPL::RxCachedEntry<char>()->pattern.empty());
  // Nothing is reused from the refused pattern; the next one compiles.
  const std::uint64_t before = IMPL::RxCacheCompiles();
  EXPECT_FALSE(stringEx("abc").regex_search(out, bad, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  EXPECT_TRUE(stringEx("abc").regex_search(out, good, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  // The refused pattern counts as a compile each time it is tried: one for bad, one for good.
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 2);
}

// A pattern compiled with RX_NOSUB reports no span: the search finds nothing.
TEST_F(CachedSearch, NoSubFindsNoSpan) {
  range_vector out;
  stringEx pattern("b");
  EXPECT_FALSE(stringEx("abc").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED | RX_NOSUB, 0, false, false,
                                            false));
  EXPECT_TRUE(out.empty());
}

TEST_F(CachedSearch, EachThreadHasItsOwnEntry) {
  range_vector out;
  stringEx mine("a+");
  ASSERT_TRUE(stringEx("baa").regex_search(out, mine, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
  // Stays valid for the checks after the join, because this thread runs no further search. The
  // workers only compare the address.
  const RxThreadCache<char>* main_entry = IMPL::RxCachedEntry<char>();
  std::vector<std::thread> threads;
  // Each worker writes its own int element, so no lock is needed; std::vector<bool> would pack the
  // flags into shared words. The -1 marks a slot that was never written.
  std::vector<int> results(4, -1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &results, main_entry] {
      bool ok = IMPL::RxCachedEntry<char>() == nullptr;
      const std::uint64_t before = IMPL::RxCacheCompiles();
      // The text differs per thread while the pattern is the same: t = 2 searches "x777" and
      // expects {1, 3}.
      const std::string digits(1 + t, '7');
      for (int i = 0; i < 50; ++i) {
        stringEx pattern = stringEx::view("7+");
        range_vector pairs;
        ok &= stringEx(("x" + digits).c_str()).regex_search(pairs, pattern, 0, 0, false, false, RX_EXTENDED, 0,
                                                            false, false, false) &&
              pairs == range_vector{{1, digits.size()}};
      }
      // Fifty searches cost one compile, although the other workers compile at the same time, so
      // the counter has to be per thread as well.
      ok &= IMPL::RxCacheCompiles() == before + 1 && IMPL::RxCachedEntry<char>() != main_entry;
      stringEx::regex_release_thread_cache();
      ok &= IMPL::RxCachedEntry<char>() == nullptr;
      results[t] = ok;
    });
  }
  // The workers hold a reference to results, so they must finish before it is read or destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<int>(4, 1));
  // The releases made by the workers left this thread's entry in place, with its pattern intact.
  EXPECT_EQ(IMPL::RxCachedEntry<char>(), main_entry);
  EXPECT_EQ(std::string(main_entry->pattern.c_str()), "a+");
}

}  // namespace

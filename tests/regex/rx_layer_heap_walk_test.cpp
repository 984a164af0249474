// The string classes' regex layer under failing heap calls (see
// heap_walk.h): compile, the cached search and the four replace forms fail
// every heap call in turn, the engine's and the strings' own. Each either
// gives the unfailed result or throws std::bad_alloc with nothing changed:
// no empty handle, no "no match" and no partial replacement for memory
// running out; the thread's cache entry is empty or holds the pattern, and
// the same call unfailed gives the right result at once. regex_match and
// regex_find throw nothing: for them memory running out reads as no match.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "heap_walk.h"
#include "regex/rx_replace.h"
#include "regex/rx_string_layer.h"
#include "regex/rx_thread_cache.h"
#include "rx_heap_walk_util.h"

namespace rx_layer_heap_walk {

using namespace Velk;
using heap_walk::outcome;

struct layer_case {
  const char* name;
  std::wstring pattern;
  int cflags;
  bool expand;
  std::wstring tpl;
  std::wstring text;
};

// Runs of a and b from a fixed seed, a blank after each run of 12.
std::wstring Runs(std::size_t n) {
  std::wstring s;
  unsigned x = 2024;
  for (std::size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s += (x >> 16) & 1 ? L'a' : L'b';
    if (i % 12 == 11) s += L' ';
  }
  return s;
}

// Narrow cases are ASCII; the wide-only ones go beyond U+00FF.
const std::vector<layer_case>& LayerCases() {
  static const std::vector<layer_case> cases = {
      {"swapped words", L"(\\w+) (\\w+)", RX_EXTENDED, true, L"\\2, \\1\\t", L"alpha beta gamma delta epsilon"},
      {"numbers", L"[0-9]+", RX_EXTENDED, false, L"<\\0>", L"a1b22c333d4444"},
      {"back-reference", L"(a+)b\\1", RX_ADVANCED, false, L"[\\1]", L"xaabaaaybaaabaaay aba"},
      {"large automaton", L"(a|b)*a(a|b){7}", RX_EXTENDED, false, L"#", Runs(360)},
      {"wide", L"[\u03b1-\u03c9]+(\\d)", RX_ADVANCED, false, L"<\\1\u4e00>", L"x \u03b1\u03b27 y \u03b38 z"},
  };
  return cases;
}

template <class T>
basic_buffer<T> Buffer(const std::wstring& s) {
  std::basic_string<T> out(s.begin(), s.end());
  return basic_buffer<T>(out.data(), out.size());
}

template <class T>
std::wstring Wide(const basic_buffer<T>& b) {
  return std::wstring(b.data(), b.data() + b.length());
}

// The cases for the character type: the narrow one takes the ASCII ones.
template <class T>
std::vector<layer_case> CasesFor() {
  std::vector<layer_case> out;
  for (const layer_case& c : LayerCases()) {
    bool narrow = true;
    for (const std::wstring* s : {&c.pattern, &c.tpl, &c.text})
      for (wchar_t ch : *s) narrow = narrow && ch < 0x80;
    if (sizeof(T) > 1 || narrow) out.push_back(c);
  }
  return out;
}

heap_walk::options Options() {
  heap_walk::options o;
  o.all_up_to = 120;
  o.samples = 40;
  return o;
}

template <class T>
class RxLayerHeapWalk : public testing::Test {
 protected:
  static std::string What(const char* op) { return std::string(op) + (sizeof(T) == 1 ? ", stringEx" : ", wstringEx"); }
};

using LayerTypes = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(RxLayerHeapWalk, LayerTypes);

// regex_compile: a handle that finds what the unfailed one finds, or
// std::bad_alloc; the caller's pattern is as given or wholly expanded.
TYPED_TEST(RxLayerHeapWalk, Compile) {
  using T = TypeParam;
  heap_walk::figures all;
  for (const layer_case& c : CasesFor<T>()) {
    SCOPED_TRACE(c.name);
    const basic_buffer<T> text = Buffer<T>(c.text);
    basic_buffer<T> expanded = Buffer<T>(c.pattern);
    long want_start = -1, want_end = -1;
    {
      const RxHandle h = basic_buffer<T>::regex_compile(expanded, false, false, c.cflags, c.expand);
      ASSERT_TRUE(h);
      ASSERT_TRUE(text.regex_find(h, want_start, want_end, 0, false));
    }
    basic_buffer<T> pattern;
    RxHandle handle;
    all += heap_walk::Walk(
        c.name, [&] { pattern = Buffer<T>(c.pattern); },
        [&] {
          try {
            handle = basic_buffer<T>::regex_compile(pattern, false, false, c.cflags, c.expand);
          } catch (const std::bad_alloc&) {
            return outcome::failed;
          }
          return outcome::done;
        },
        [&](outcome got) {
          if (got == outcome::done) {
            ASSERT_TRUE(handle) << "memory running out read as a pattern that does not compile";
            long start = -1, end = -1;
            EXPECT_TRUE(text.regex_find(handle, start, end, 0, false));
            EXPECT_EQ(start, want_start);
            EXPECT_EQ(end, want_end);
            EXPECT_EQ(Wide(pattern), Wide(expanded));
          } else {
            EXPECT_FALSE(handle);
            EXPECT_TRUE(Wide(pattern) == c.pattern || Wide(pattern) == Wide(expanded)) << "half expanded";
          }
          handle = RxHandle();
        },
        Options());
  }
  heap_walk::Report(TestFixture::What("regex_compile"), all);
}

// The cached search for the second match, each run compiling afresh: the
// unfailed pairs, or std::bad_alloc; the thread's entry then holds nothing
// or the pattern, and the next search finds the pairs.
TYPED_TEST(RxLayerHeapWalk, CachedSearch) {
  using T = TypeParam;
  heap_walk::figures all;
  for (const layer_case& c : CasesFor<T>()) {
    SCOPED_TRACE(c.name);
    const basic_buffer<T> text = Buffer<T>(c.text);
    range_vector want;
    {
      basic_buffer<T> p = Buffer<T>(c.pattern);
      ASSERT_TRUE(text.regex_search(want, p, 1, 0, false, false, c.cflags, 0, false, c.expand, false));
    }
    basic_buffer<T> pattern;
    range_vector out;
    bool found = false;
    auto search = [&] {
      pattern = Buffer<T>(c.pattern);
      return text.regex_search(out, pattern, 1, 0, false, false, c.cflags, 0, false, c.expand, false);
    };
    all += heap_walk::Walk(
        c.name,
        [&] {
          basic_buffer<T>::regex_release_thread_cache();
          pattern = Buffer<T>(c.pattern);
          out.clear();
        },
        [&] {
          try {
            found = text.regex_search(out, pattern, 1, 0, false, false, c.cflags, 0, false, c.expand, false);
          } catch (const std::bad_alloc&) {
            return outcome::failed;
          }
          return outcome::done;
        },
        [&](outcome got) {
          if (got == outcome::done) {
            EXPECT_EQ(found, !want.empty()) << "memory running out read as no match";
            EXPECT_EQ(out, want);
          }
          if (const RxThreadCache<T>* entry = IMPL::RxCachedEntry<T>(); entry && !entry->pattern.empty()) {
            EXPECT_EQ(Wide(entry->pattern), c.pattern);
            EXPECT_EQ(entry->record.magic, RX_MAGIC);
          }
          found = search();
          EXPECT_EQ(found, !want.empty());
          EXPECT_EQ(out, want);
        },
        Options());
  }
  basic_buffer<T>::regex_release_thread_cache();
  heap_walk::Report(TestFixture::What("regex_search"), all);
}

// The match test for callers that must not take memory running out for
// no match: on a pattern compiled afresh (its automaton not cached yet),
// the unfailed answer or std::bad_alloc, never a false "no match".
TYPED_TEST(RxLayerHeapWalk, MatchOrThrow) {
  using T = TypeParam;
  heap_walk::figures all;
  for (const layer_case& c : CasesFor<T>()) {
    SCOPED_TRACE(c.name);
    const basic_buffer<T> text = Buffer<T>(c.text);
    RxHandle handle;
    bool matched = false;
    all += heap_walk::Walk(
        c.name,
        [&] {
          // The old pattern goes first: the engine keeps a freed record's
          // storage for the thread's next compile.
          handle = RxHandle();
          basic_buffer<T> pattern = Buffer<T>(c.pattern);
          handle = basic_buffer<T>::regex_compile(pattern, false, false, c.cflags, c.expand);
          ASSERT_TRUE(handle);
        },
        [&] {
          try {
            matched = IMPL::RxMatchTextOrThrow(text.data(), text.length(), handle, 0, false);
            return outcome::done;
          } catch (const std::bad_alloc&) {
            return outcome::failed;
          }
        },
        [&](outcome got) {
          if (got == outcome::done) {
            EXPECT_TRUE(matched);
          }
          // The handle answers right at once.
          EXPECT_TRUE(IMPL::RxMatchTextOrThrow(text.data(), text.length(), handle, 0, false));
          matched = false;
        },
        Options());
  }
  heap_walk::Report(this->What("RxMatchTextOrThrow"), all);
}

// The four replace forms: the unfailed text and count, or std::bad_alloc
// with the text and the target as they were.
template <class T>
void ReplaceWalk(int form, const char* what) {
  heap_walk::figures all;
  for (const layer_case& c : CasesFor<T>()) {
    SCOPED_TRACE(c.name);
    const bool in_place = form == 1 || form == 3, by_handle = form >= 3;
    const basic_buffer<T> original = Buffer<T>(c.text), before = Buffer<T>(L"kept: ");
    auto replace = [&](basic_buffer<T>& text, basic_buffer<T>& target, basic_buffer<T>& tpl, const RxHandle& h) {
      const basic_buffer<T> pattern = Buffer<T>(c.pattern);
      switch (form) {
        case 1: return text.regex_replace(pattern, tpl, false, false, c.cflags, 0, false, c.expand);
        case 2: return text.regex_replace(target, pattern, tpl, false, false, c.cflags, 0, false, c.expand);
        case 3: return text.regex_replace(h, tpl, 0, false, c.expand);
        default: return text.regex_replace(target, h, tpl, 0, false, c.expand);
      }
    };
    RxHandle handle;
    if (by_handle) {
      basic_buffer<T> p = Buffer<T>(c.pattern);
      handle = basic_buffer<T>::regex_compile(p, false, false, c.cflags, c.expand);
      ASSERT_TRUE(handle);
    }
    std::int64_t want_count;
    std::wstring want;
    {
      basic_buffer<T> text = original, target = before, tpl = Buffer<T>(c.tpl);
      want_count = replace(text, target, tpl, handle);
      want = Wide(in_place ? text : target);
      ASSERT_GT(want_count, 0);
    }
    basic_buffer<T> text, target, tpl;
    std::int64_t count = 0;
    all += heap_walk::Walk(
        c.name,
        [&] {
          text = original;
          target = before;
          tpl = Buffer<T>(c.tpl);
          if (by_handle) rx_heap_walk_util::ForgetAutomata(handle);
        },
        [&] {
          try {
            count = replace(text, target, tpl, handle);
          } catch (const std::bad_alloc&) {
            return outcome::failed;
          }
          return outcome::done;
        },
        [&](outcome got) {
          if (got == outcome::done) {
            EXPECT_EQ(count, want_count) << "memory running out read as fewer replacements";
            EXPECT_EQ(Wide(in_place ? text : target), want);
          } else {
            EXPECT_EQ(Wide(text), Wide(original));
            EXPECT_EQ(Wide(target), Wide(before));
          }
          text = original;
          target = before;
          tpl = Buffer<T>(c.tpl);
          EXPECT_EQ(replace(text, target, tpl, handle), want_count);
          EXPECT_EQ(Wide(in_place ? text : target), want);
        },
        Options());
  }
  heap_walk::Report(std::string(what) + (sizeof(T) == 1 ? ", stringEx" : ", wstringEx"), all);
}

TYPED_TEST(RxLayerHeapWalk, ReplaceInPlace) { ReplaceWalk<TypeParam>(1, "regex_replace in place"); }
TYPED_TEST(RxLayerHeapWalk, ReplaceAppending) { ReplaceWalk<TypeParam>(2, "regex_replace appending"); }
TYPED_TEST(RxLayerHeapWalk, ReplaceInPlaceByHandle) { ReplaceWalk<TypeParam>(3, "regex_replace in place, handle"); }
TYPED_TEST(RxLayerHeapWalk, ReplaceAppendingByHandle) { ReplaceWalk<TypeParam>(4, "regex_replace appending, handle"); }

}  // namespace rx_layer_heap_walk

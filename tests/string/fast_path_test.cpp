// The fast routes' marks (string/fast_path.h), and the string layer's fast
// routes, each checked to serve where it should in every processor form
// (so that an edit turning one off, which changes no result, fails here):
// the needle search's shapes and vector scans, the prefix test's vector
// compare, split at one byte, and the numbers' word and in-place steps.
// The vector steps' masks are checked against a byte-by-byte test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fast_paths.h"
#include "string/basic_buffer.h"
#include "string/needle_search.h"

namespace {

using namespace Velk;
using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::CPU_FORM;
using IMPL::FAST_PATH;

TEST(FastPath, MarksAreSetOnceAndClearedTogether) {
  std::set<std::string> names;
  for (unsigned i = 0; i < IMPL::fast_path_count; ++i) {
    const char* name = IMPL::FastPathName(static_cast<FAST_PATH>(i));
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_STRNE(name, "");
  }
  EXPECT_STREQ(IMPL::FastPathName(FAST_PATH::count), "?");
  IMPL::ClearFastPaths();
  EXPECT_EQ(fast_paths::Taken(), "none");
  // Marks in both words of the set, each twice.
  for (int round = 0; round < 2; ++round) {
    IMPL::MarkFastPath(FAST_PATH::needle_short_sse2);
    IMPL::MarkFastPath(FAST_PATH::tool_stamp_columns);
  }
  EXPECT_EQ(fast_paths::Taken(), "needle_short_sse2 tool_stamp_columns");
  IMPL::ClearFastPaths();
  EXPECT_EQ(fast_paths::Taken(), "none");
}

// Text of a few letters, so that pairs of them recur, with `needle` at `at`.
std::string TextWith(std::size_t length, const std::string& needle, std::size_t at) {
  std::string text(length, 'a');
  for (std::size_t i = 0; i < length; ++i) text[i] = "abcdab"[(i * 7 + i / 5) % 6];
  text.replace(at, needle.size(), needle);
  return text;
}

stringEx Str(const std::string& s) { return stringEx(s.data(), s.size()); }

TEST(FastPath, NeedleSearchRoutes) {
  const std::string needle = "xyzzy";
  const std::string short_text = TextWith(100, needle, 70);
  const std::string long_text = TextWith(3000, needle, 2500);
  InEveryForm([&] {
    std::size_t at = 0;
    const auto found = [&](std::size_t want) { EXPECT_EQ(at, want); };
    // A short text: no finder, the vector blocks where the form has SSE2.
    ExpectRoute(FAST_PATH::needle_short_text, [&] { at = Str(short_text).find(Str(needle)); });
    found(70);
    ExpectRoute(FAST_PATH::needle_short_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { at = Str(short_text).find(Str(needle)); });
    found(70);
    ExpectRoute(FAST_PATH::needle_short_text, [&] { at = Str(short_text).rfind(Str(needle)); });
    found(70);
    ExpectRoute(FAST_PATH::needle_short_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { at = Str(short_text).rfind(Str(needle)); });
    found(70);
    ExpectRoute(FAST_PATH::needle_short_text, [&] {
      at = static_cast<std::size_t>(
          IMPL::FindBytesOnce(short_text.data(), short_text.size(), needle.data(), needle.size()) - short_text.data());
    });
    found(70);
    // A long one: the pair of rarest bytes, sixteen or sixty-four starts at
    // a time.
    ExpectRoute(FAST_PATH::needle_pairs_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { at = Str(long_text).find(Str(needle)); });
    found(2500);
    ExpectRoute(FAST_PATH::needle_pairs_avx2, CPU_FORM::avx2, CPU_FORM::avx512,
                [&] { at = Str(long_text).find(Str(needle)); });
    found(2500);
    ExpectRoute(FAST_PATH::needle_fold_pairs, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { at = Str(long_text).find_no_case(stringEx("XyZzY")); });
    found(2500);
    // One element: a scan for it, no finder.
    ExpectRoute(FAST_PATH::needle_one_element, [&] { at = Str(long_text).find_no_case(stringEx("X")); });
    found(2500);
    ExpectRoute(FAST_PATH::needle_one_element, [&] { at = Str(long_text).rfind_no_case(stringEx("Y")); });
    found(2504);
  });
}

TEST(FastPath, PrefixSplitAndNumberRoutes) {
  const std::string text = TextWith(200, "=", 100) + "\n" + TextWith(90, "=", 3);
  InEveryForm([&] {
    // A prefix of 33 to 64 bytes: four vector loads.
    bool yes = false;
    ExpectRoute(FAST_PATH::edge_compare_sse2, [&] { yes = Str(text).starts_with(Str(text.substr(0, 40))); });
    EXPECT_TRUE(yes);
    ExpectRoute(FAST_PATH::edge_compare_sse2, [&] { yes = Str(text).ends_with(Str(text.substr(text.size() - 64))); });
    EXPECT_TRUE(yes);
    // A one-byte separator: bit masks of 64 bytes where the form has SSE2.
    range_vector pieces;
    ExpectRoute(FAST_PATH::split_one_byte, [&] { Str(text).split(pieces, stringEx("=")); });
    ExpectRoute(FAST_PATH::split_byte_sse2, CPU_FORM::sse2, CPU_FORM::avx512,
                [&] { Str(text).split(pieces, stringEx("\n")); });
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].first, 201u);
    // Numbers: eight digits a word, digits written in place.
    std::int64_t value = 0;
    ExpectRoute(FAST_PATH::number_eight_digits, [&] { value = stringEx("-12345678901234").to_int(); });
    EXPECT_EQ(value, -12345678901234);
    stringEx out;
    out.reserve(64);
    ExpectRoute(FAST_PATH::number_decimal_in_place, [&] { out.append_int(-9876543210); });
    ExpectRoute(FAST_PATH::number_hex_in_place, [&] { out.append_uint(0xBEEFu, 16); });
    EXPECT_EQ(std::string(out.data(), out.length()), "-9876543210BEEF");
  });
}

// printf formats whose every conversion is written without the C library.
TEST(FastPath, FormatRoutes) {
  const void* pointer = reinterpret_cast<const void*>(std::uintptr_t{0xBEEF});
  struct format_case {
    std::string expected;
    std::function<void(stringEx&)> format;
  };
  const format_case cases[] = {
      {"-42|  -42|-42 |", [](stringEx& out) { out.format("%d|%5d|%-4d|", -42, -42, -42); }},
      {"peer|    peer|peer|", [](stringEx& out) { out.format("%s|%8s|%-3s|", "peer", "peer", "peer"); }},
      {"42|ffffffd6|FFFFFFD6", [](stringEx& out) { out.format("%u|%x|%X", 42u, -42, -42); }},
      {"-42|42|q|%", [](stringEx& out) { out.format("%lld|%zu|%c|%%", -42LL, std::size_t{42}, 'q'); }},
      {"3.250|      3.25|3.25", [](stringEx& out) { out.format("%.3f|%10.2f|%g", 3.25, 3.25, 3.25); }},
      {"0xbeef", [&](stringEx& out) { out.format("%p", pointer); }},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.expected);
    stringEx out;
    ExpectRoute(FAST_PATH::format_direct, [&] { c.format(out); });
    EXPECT_EQ(std::string(out.data(), out.length()), c.expected);
  }
}

// The masks of the needle search's vector steps, against a test of each
// start alone: a candidate start is one whose bytes at the two offsets are
// the pair (folded: in either case of an ASCII letter).
TEST(FastPath, NeedlePairMasksAgreeWithEachStartTestedAlone) {
  std::mt19937 random(97);
  std::string text(640, 'a');
  for (char& c : text) c = "aAbB[\xE9\xC9@`zZ{"[random() % 13];
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  for (int round = 0; round < 200; ++round) {
    const std::size_t a = random() % 40, b = random() % 40, from = random() % 300;
    const char x = text[from + a + random() % 8], y = text[from + b + random() % 8];
    unsigned want = 0, want_folded = 0;
    for (unsigned i = 0; i < 16; ++i) {
      want |= unsigned{text[from + i + a] == x && text[from + i + b] == y} << i;
      want_folded |= unsigned{fold(text[from + i + a]) == fold(x) && fold(text[from + i + b]) == fold(y)} << i;
    }
    EXPECT_EQ(IMPL::PairHits(text.data() + from + a, text.data() + from + b, _mm_set1_epi8(x), _mm_set1_epi8(y)), want);
    EXPECT_EQ(IMPL::FoldedPairHits(text.data() + from + a, text.data() + from + b, _mm_set1_epi8(fold(x)),
                                   _mm_set1_epi8(fold(y))),
              want_folded);
#if defined(VELK_NEEDLE_AVX2)
    if (IMPL::NativeCpuForm() < CPU_FORM::avx2) continue;
    // From `from`, the first block of 64 starts before `end` with a
    // candidate, and its candidates.
    const std::size_t end = from + 64 + random() % 150;
    std::size_t block = from;
    std::uint64_t block_hits = 0;
    for (; block + 64 <= end && block_hits == 0; block += 64)
      for (unsigned i = 0; i < 64; ++i)
        block_hits |= std::uint64_t{text[block + i + a] == x && text[block + i + b] == y} << i;
    if (block_hits != 0) block -= 64;
    std::uint64_t hits = 0;
    EXPECT_EQ(IMPL::PairBlocksAvx2(text.data(), from, end, a, b, x, y, hits), block);
    EXPECT_EQ(hits, block_hits);
#endif
  }
}

}  // namespace

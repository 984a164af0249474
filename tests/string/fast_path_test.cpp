// The fast routes' marks (string/fast_path.h), and the string layer's fast
// routes, each checked to serve exactly where it should in every processor
// form (so that an edit turning one off, which changes no result, fails
// here): the needle search's shapes and vector scans, the prefix test's
// vector compare, split at one byte, the numbers' word and in-place steps
// and the direct printf. Each result is checked against the standard
// library; where a route cannot serve, its mark must not stand. The
// vector steps' masks are checked against a byte-by-byte test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
using fast_paths::ExpectNoRoute;
using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::CPU_FORM;
using IMPL::FAST_PATH;

// Short names for the tables below. The cases give a range of forms, and CheckInEveryForm compares
// its ends with >, so the enumerators must rise from portable to avx512.
constexpr CPU_FORM portable = CPU_FORM::portable, sse2 = CPU_FORM::sse2, avx2 = CPU_FORM::avx2,
                   avx512 = CPU_FORM::avx512;

// Taken reports the marks as names separated by blanks, so each route needs a name that is not
// empty and that no other route has; the set insertion catches a duplicate.
TEST(FastPath, MarksAreSetOnceAndClearedTogether) {
  std::set<std::string> names;
  for (unsigned i = 0; i < IMPL::fast_path_count; ++i) {
    const char* name = IMPL::FastPathName(static_cast<FAST_PATH>(i));
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_STRNE(name, "");
  }
  // The enumerator count closes the list and is no route, so it has no name but this placeholder.
  EXPECT_STREQ(IMPL::FastPathName(FAST_PATH::count), "?");
  IMPL::ClearFastPaths();
  EXPECT_EQ(fast_paths::Taken(), "none");
  // Marks in both words of the set, each twice.
  for (int round = 0; round < 2; ++round) {
    IMPL::MarkFastPath(FAST_PATH::needle_short_sse2);
    IMPL::MarkFastPath(FAST_PATH::tool_stamp_columns);
  }
  // Two rounds of marking still list each name once: a mark is set, not counted.
  EXPECT_EQ(fast_paths::Taken(), "needle_short_sse2 tool_stamp_columns");
  IMPL::ClearFastPaths();
  EXPECT_EQ(fast_paths::Taken(), "none");
}

// Text of a few letters, so that pairs of them recur, with `needle` at `at`.
std::string TextWith(std::size_t length, const std::string& needle, std::size_t at) {
  // The index is (i * 7 + i / 5) % 6: it runs 0 to 4 and is back at 0 for i = 5, since 36 % 6 = 0.
  // The filler is thus "abcda" over and over, and a needle such as "xyzzy" occurs only where it is
  // placed.
  std::string text(length, 'a');
  for (std::size_t i = 0; i < length; ++i) text[i] = "abcdab"[(i * 7 + i / 5) % 6];
  // Replaces as many characters as the needle has, so the length stays as asked, provided that the
  // needle fits behind its position.
  text.replace(at, needle.size(), needle);
  return text;
}

stringEx Str(const std::string& s) { return stringEx(s.data(), s.size()); }
// Widens character by character, which is enough for the ASCII texts used here, and ends at the
// first zero, which none of them contains.
wstringEx Wide(const std::string& s) { return wstringEx(std::wstring(s.begin(), s.end()).c_str()); }

// Folds ASCII letters only, by setting bit 0x20: 'X' is 0x58 and becomes 0x78, 'x'. Searching two
// texts folded this way is the reference for the searches without case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return s;
}

// Gives a miss a text of its own, so that a failure prints "npos" rather than a huge number.
std::string Position(std::size_t at) { return at == std::string::npos ? "npos" : std::to_string(at); }

// Writes each piece as offset+length, so that two splits can be compared as plain strings and a
// failure shows where they part.
std::string Pieces(const range_vector& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += std::to_string(piece.first) + "+" + std::to_string(piece.second) + " ";
  return text;
}

// The pieces of a split at each occurrence of `separator`, by std::string.
std::string SplitByStd(const std::string& text, const std::string& separator) {
  // For "a<b>c<dd>e" at "<" this gives 0+1, 2+3 and 6+4. The separator must not be empty: it would
  // be found at the same place for ever.
  range_vector pieces;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    pieces.emplace_back(from, at - from);
  // The rest behind the last separator is always a piece, even an empty one, so a text without the
  // separator gives a single piece covering all of it.
  pieces.emplace_back(from, text.size() - from);
  return Pieces(pieces);
}

// An operation whose result, as text, must equal the standard library's,
// and the forms in which it takes `route` (none where lowest > highest).
struct route_case {
  // Only a label for the trace. Several cases share one, because an operation is listed once for
  // each route that is asked about.
  const char* what;
  FAST_PATH route;
  // Both ends belong to the range: sse2 to avx512 means that the portable form must not set the
  // mark.
  CPU_FORM lowest, highest;
  // Runs the operation afresh at each call, since it is called once in every form, and returns the
  // result as text.
  std::function<std::string()> run;
  std::function<std::string()> oracle;
};

// A range that is empty on purpose: its lowest form lies above its highest, which CheckInEveryForm
// reads as a route that must not be taken in any form.
constexpr CPU_FORM never_lowest = avx512, never_highest = portable;

// Runs all the cases in each processor form. A case passes only if its mark stands, or is missing,
// as stated and the result equals the reference.
void CheckInEveryForm(const std::vector<route_case>& cases) {
  InEveryForm([&] {
    for (const route_case& c : cases) {
      SCOPED_TRACE(c.what);
      // Filled inside the lambda, so that the operation runs under the watch of the route check,
      // while the reference is computed outside it and cannot disturb the marks.
      std::string got;
      if (c.lowest > c.highest)
        ExpectNoRoute(c.route, [&] { got = c.run(); });
      else
        ExpectRoute(c.route, c.lowest, c.highest, [&] { got = c.run(); });
      // Compared also where no route is expected, so the slower ways are held to the same results.
      EXPECT_EQ(got, c.oracle());
    }
  });
}

TEST(FastPath, NeedleSearchRoutes) {
  const std::string needle = "xyzzy";
  // 100 - 5 + 1 = 96 possible starts: enough for blocks of sixteen, while the text still counts as
  // short.
  const std::string short_text = TextWith(100, needle, 70);
  // 19 - 5 + 1 = 15 possible starts, one less than a block of sixteen needs.
  const std::string tiny_text = TextWith(19, needle, 12);  // fourteen starts: too few for a vector block
  const std::string long_text = TextWith(3000, needle, 2500);
  // An empty needle leaves the plain filler, 150 characters of it, to be used as a needle itself.
  const std::string long_needle = TextWith(150, "", 0);
  // 200 - 150 + 1 = 51 starts: the text is long, but there is no full block of 64 starts, so the
  // sixteen-wide scan has to serve even in the AVX2 forms.
  const std::string near_long_needle = TextWith(200, long_needle, 30);
  const std::string folded_text = TextWith(3000, "XyZZy", 2500);
  const std::string tagged = "a<b>c<dd>e";
  // These helpers return closures that are called later, from CheckInEveryForm. They capture by
  // value because an argument such as "xyzzq" is a temporary string that is gone by then.
  const auto find = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Str(text).find(Str(what))); };
  };
  const auto rfind = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Str(text).rfind(Str(what))); };
  };
  const auto std_find = [](const std::string& text, const std::string& what) {
    return [=] { return Position(text.find(what)); };
  };
  const auto std_rfind = [](const std::string& text, const std::string& what) {
    return [=] { return Position(text.rfind(what)); };
  };
  const auto find_no_case = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Str(text).find_no_case(Str(what))); };
  };
  const auto rfind_no_case = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Str(text).rfind_no_case(Str(what))); };
  };
  // Both sides are folded before an ordinary search. Folding keeps lengths, so the position found
  // is also the position in the original text.
  const auto std_find_lower = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Lower(text).find(Lower(what))); };
  };
  const auto std_rfind_lower = [](const std::string& text, const std::string& what) {
    return [=] { return Position(Lower(text).rfind(Lower(what))); };
  };
  // Each row asks about one mark only. Where an operation should set two, as the short find does
  // with SSE2, it has two rows; where it must leave a mark alone, its row has the never range.
  const std::vector<route_case> cases = {
      // A short text: no finder, the vector blocks where the form has SSE2.
      {"find, short", FAST_PATH::needle_short_text, portable, avx512, find(short_text, needle),
       std_find(short_text, needle)},
      {"find, short", FAST_PATH::needle_short_sse2, sse2, avx512, find(short_text, needle),
       std_find(short_text, needle)},
      {"find absent, short", FAST_PATH::needle_short_sse2, sse2, avx512, find(short_text, "xyzzq"),
       std_find(short_text, "xyzzq")},
      {"rfind, short", FAST_PATH::needle_short_text, portable, avx512, rfind(short_text, needle),
       std_rfind(short_text, needle)},
      {"rfind, short", FAST_PATH::needle_short_sse2, sse2, avx512, rfind(short_text, needle),
       std_rfind(short_text, needle)},
      {"find once, short", FAST_PATH::needle_short_text, portable, avx512,
       [&] {
         // FindBytesOnce answers with a pointer, null for a miss, which is turned into an offset
         // to compare with std::string.
         const char* hit = IMPL::FindBytesOnce(short_text.data(), short_text.size(), needle.data(), needle.size());
         return Position(hit ? static_cast<std::size_t>(hit - short_text.data()) : std::string::npos);
       },
       std_find(short_text, needle)},
      {"find, wide short", FAST_PATH::needle_short_text, portable, avx512,
       [&] { return Position(Wide(short_text).find(Wide(needle))); }, std_find(short_text, needle)},
      {"find, wide short", FAST_PATH::needle_short_sse2, never_lowest, never_highest,
       [&] { return Position(Wide(short_text).find(Wide(needle))); }, std_find(short_text, needle)},
      {"find, too few starts", FAST_PATH::needle_short_sse2, never_lowest, never_highest, find(tiny_text, needle),
       std_find(tiny_text, needle)},
      {"rfind, too few starts", FAST_PATH::needle_short_sse2, never_lowest, never_highest, rfind(tiny_text, needle),
       std_rfind(tiny_text, needle)},
      {"rfind, the needle ends the text", FAST_PATH::needle_short_text, never_lowest, never_highest,
       rfind(short_text + needle, needle), std_rfind(short_text + needle, needle)},
      // A long one: the pair of rarest bytes, sixteen or sixty-four starts
      // at a time.
      {"find, long", FAST_PATH::needle_pairs_sse2, sse2, avx512, find(long_text, needle), std_find(long_text, needle)},
      {"find, long", FAST_PATH::needle_pairs_avx2, avx2, avx512, find(long_text, needle), std_find(long_text, needle)},
      {"find absent, long", FAST_PATH::needle_pairs_avx2, avx2, avx512, find(long_text, "xyzzq"),
       std_find(long_text, "xyzzq")},
      {"find, long", FAST_PATH::needle_short_text, never_lowest, never_highest, find(long_text, needle),
       std_find(long_text, needle)},
      {"find, fewer than 64 starts", FAST_PATH::needle_pairs_sse2, sse2, avx512, find(near_long_needle, long_needle),
       std_find(near_long_needle, long_needle)},
      {"find, fewer than 64 starts", FAST_PATH::needle_pairs_avx2, never_lowest, never_highest,
       find(near_long_needle, long_needle), std_find(near_long_needle, long_needle)},
      {"find no case, long", FAST_PATH::needle_fold_pairs, sse2, avx512, find_no_case(long_text, "XyZzY"),
       std_find_lower(long_text, "XyZzY")},
      {"find no case in capitals, long", FAST_PATH::needle_fold_pairs, sse2, avx512, find_no_case(folded_text, "xyzzy"),
       std_find_lower(folded_text, "xyzzy")},
      {"find no case, long", FAST_PATH::needle_pairs_sse2, never_lowest, never_highest,
       find_no_case(long_text, "XyZzY"), std_find_lower(long_text, "XyZzY")},
      {"rfind no case, long", FAST_PATH::needle_fold_pairs, never_lowest, never_highest,
       rfind_no_case(long_text, "XyZzY"), std_rfind_lower(long_text, "XyZzY")},
      // One element: a scan for it, no finder.
      {"find no case, one element", FAST_PATH::needle_one_element, portable, avx512, find_no_case(long_text, "X"),
       std_find_lower(long_text, "X")},
      {"rfind no case, one element", FAST_PATH::needle_one_element, portable, avx512, rfind_no_case(long_text, "Y"),
       std_rfind_lower(long_text, "Y")},
      {"split no case, one element", FAST_PATH::needle_one_element, portable, avx512,
       [&] {
         // The separator "<" has no case, so the plain split by std::string is a valid reference
         // for the split without case.
         range_vector pieces;
         Str(tagged).split_no_case(pieces, stringEx("<"));
         return Pieces(pieces);
       },
       [&] { return SplitByStd(tagged, "<"); }},
      {"extract between one-element marks", FAST_PATH::needle_one_element, portable, avx512,
       [&] {
         // The standard library has no such call, so the expected pieces are written out: in
         // "a<b>c<dd>e" the "b" stands at 2 with length 1 and "dd" at 6 with length 2.
         range_vector pieces;
         Str(tagged).extract_between(pieces, stringEx("<"), stringEx(">"));
         return Pieces(pieces);
       },
       [] { return std::string("2+1 6+2 "); }},
      {"find, one element", FAST_PATH::needle_one_element, never_lowest, never_highest, find(long_text, "x"),
       std_find(long_text, "x")},
  };
  // Some closures above refer to the local strings, so the cases have to run before this function
  // returns.
  CheckInEveryForm(cases);
}

TEST(FastPath, PrefixAndSplitRoutes) {
  // 200 + 1 + 90 = 291 bytes, with '=' at 100 and at 204 and one line feed at 200. Split at '=' it
  // gives 0+100, 101+103 and 205+86, so the pieces cross the borders of 64-byte blocks.
  const std::string text = TextWith(200, "=", 100) + "\n" + TextWith(90, "=", 3);
  // Only 14 bytes, less than one 64-byte mask covers: the one-byte split still serves, but its
  // vector step must not.
  const std::string line = "key=value\nnext";
  // The long text is captured by reference and the prefix by value: the text lives until the cases
  // have run, the prefix is a temporary.
  const auto starts = [&](std::string prefix) {
    return [&text, prefix] { return std::string(Str(text).starts_with(Str(prefix)) ? "yes" : "no"); };
  };
  const auto ends = [&](std::string suffix) {
    return [&text, suffix] { return std::string(Str(text).ends_with(Str(suffix)) ? "yes" : "no"); };
  };
  // The answers are known from how the prefixes and suffixes are cut out of the text, so constants
  // replace a library call.
  const auto yes = [] { return std::string("yes"); };
  const auto no = [] { return std::string("no"); };
  const auto split = [](const std::string& in, const std::string& separator) {
    return [=] {
      range_vector pieces;
      Str(in).split(pieces, Str(separator));
      return Pieces(pieces);
    };
  };
  const auto std_split = [](const std::string& in, const std::string& separator) {
    return [=] { return SplitByStd(in, separator); };
  };
  // The shortest length that takes the route, different in its last byte only. A compare that
  // stopped after 32 bytes would wrongly answer yes.
  std::string off_at_end = text.substr(0, 33);
  off_at_end.back() = '#';
  // The longest length that takes the route, different in its first byte only, which checks the
  // other end of the loads.
  std::string off_at_start = text.substr(text.size() - 64);
  off_at_start.front() = '#';
  const std::vector<route_case> cases = {
      // A prefix or suffix of 33 to 64 bytes: four vector loads.
      {"starts with 40", FAST_PATH::edge_compare_sse2, portable, avx512, starts(text.substr(0, 40)), yes},
      {"starts with 33, the last differs", FAST_PATH::edge_compare_sse2, portable, avx512, starts(off_at_end), no},
      {"ends with 64", FAST_PATH::edge_compare_sse2, portable, avx512, ends(text.substr(text.size() - 64)), yes},
      {"ends with 64, the first differs", FAST_PATH::edge_compare_sse2, portable, avx512, ends(off_at_start), no},
      {"starts with 32", FAST_PATH::edge_compare_sse2, never_lowest, never_highest, starts(text.substr(0, 32)), yes},
      {"ends with 65", FAST_PATH::edge_compare_sse2, never_lowest, never_highest, ends(text.substr(text.size() - 65)),
       yes},
      {"wide starts with 40", FAST_PATH::edge_compare_sse2, never_lowest, never_highest,
       [&] { return std::string(Wide(text).starts_with(Wide(text.substr(0, 40))) ? "yes" : "no"); }, yes},
      // A one-byte separator: bit masks of 64 bytes where the form has SSE2.
      {"split at '='", FAST_PATH::split_one_byte, portable, avx512, split(text, "="), std_split(text, "=")},
      {"split at a line feed", FAST_PATH::split_byte_sse2, sse2, avx512, split(text, "\n"), std_split(text, "\n")},
      {"split at 'a'", FAST_PATH::split_byte_sse2, sse2, avx512, split(text, "a"), std_split(text, "a")},
      {"split a short line", FAST_PATH::split_one_byte, portable, avx512, split(line, "="), std_split(line, "=")},
      {"split a short line", FAST_PATH::split_byte_sse2, never_lowest, never_highest, split(line, "\n"),
       std_split(line, "\n")},
      {"split at two bytes", FAST_PATH::split_one_byte, never_lowest, never_highest, split(text, "ab"),
       std_split(text, "ab")},
      {"split no case at '='", FAST_PATH::split_one_byte, never_lowest, never_highest,
       [&] {
         // Although the separator is one byte, the split without case must not set the mark of the
         // plain one. As '=' has no case, both must give the same pieces.
         range_vector pieces;
         Str(text).split_no_case(pieces, stringEx("="));
         return Pieces(pieces);
       },
       std_split(text, "=")},
  };
  CheckInEveryForm(cases);
}

TEST(FastPath, NumberRoutes) {
  // Converts to text so that numbers fit the common string comparison. The digits are captured by
  // value, since the closure runs after the argument is gone.
  const auto parse = [](std::string digits) { return [digits] { return std::to_string(Str(digits).to_int()); }; };
  // strtoll stops at the first character that is no digit, and to_int is held to the same:
  // "12345678x9" must give 12345678 and "1234x678901" must give 1234.
  const auto std_parse = [](std::string digits) {
    return [digits] { return std::to_string(std::strtoll(digits.c_str(), nullptr, 10)); };
  };
  // Appended to a string with room of its own (`shared`: whose block a
  // copy shares).
  const auto append = [](std::int64_t value, int radix, bool shared) {
    // Builds the string anew at each call, so that neither the digits nor a share of the block
    // carry over from one form to the next.
    return [=] {
      stringEx out("n=");
      // Room for the digits in advance, so that the case tests the writing in place and not the
      // growth of the block.
      out.reserve(64);
      stringEx copy;
      // With shared set, out and copy hold one block. Digits written into it would show in both
      // strings, so the in-place step must not serve.
      if (shared) copy = out;
      stringEx& target = shared ? copy : out;
      // Hexadecimal goes through the unsigned call; the cast keeps the bits, so
      // 0xFEDCBA9876543210, negative as a signed number, prints all its 16 digits. Other radix
      // values print in decimal.
      if (radix == 16)
        target.append_uint(static_cast<std::uint64_t>(value), 16);
      else
        target.append_int(value);
      return std::string(target.data(), target.length());
    };
  };
  const auto std_print = [](const char* format, std::int64_t value) {
    return [=] {
      // Enough for "n=", the 20 characters of the longest signed 64-bit number and the closing
      // zero, 23 in all.
      char text[32];
      std::snprintf(text, sizeof text, format, static_cast<long long>(value));
      return std::string(text);
    };
  };
  const std::vector<route_case> cases = {
      // Eight digits a word while all eight are digits.
      {"14 digits", FAST_PATH::number_eight_digits, portable, avx512, parse("-12345678901234"),
       std_parse("-12345678901234")},
      {"8 digits", FAST_PATH::number_eight_digits, portable, avx512, parse("98765432"), std_parse("98765432")},
      {"8 digits, then no digit", FAST_PATH::number_eight_digits, portable, avx512, parse("12345678x9"),
       std_parse("12345678x9")},
      {"19 digits", FAST_PATH::number_eight_digits, portable, avx512, parse("9223372036854775807"),
       std_parse("9223372036854775807")},
      {"7 digits", FAST_PATH::number_eight_digits, never_lowest, never_highest, parse("1234567"), std_parse("1234567")},
      {"a letter among the first 8", FAST_PATH::number_eight_digits, never_lowest, never_highest, parse("1234x678901"),
       std_parse("1234x678901")},
      // Digits written in place, in room of the string's own.
      {"decimal", FAST_PATH::number_decimal_in_place, portable, avx512, append(-9876543210, 10, false),
       std_print("n=%lld", -9876543210)},
      {"decimal 0", FAST_PATH::number_decimal_in_place, portable, avx512, append(0, 10, false), std_print("n=%lld", 0)},
      {"decimal, shared block", FAST_PATH::number_decimal_in_place, never_lowest, never_highest,
       append(-9876543210, 10, true), std_print("n=%lld", -9876543210)},
      {"hexadecimal", FAST_PATH::number_hex_in_place, portable, avx512, append(0xBEEF, 16, false),
       std_print("n=%llX", 0xBEEF)},
      {"hexadecimal, 16 digits", FAST_PATH::number_hex_in_place, portable, avx512,
       append(static_cast<std::int64_t>(0xFEDCBA9876543210u), 16, false),
       std_print("n=%llX", static_cast<std::int64_t>(0xFEDCBA9876543210u))},
      {"hexadecimal, shared block", FAST_PATH::number_hex_in_place, never_lowest, never_highest,
       append(0xBEEF, 16, true), std_print("n=%llX", 0xBEEF)},
  };
  CheckInEveryForm(cases);
}

// printf formats, each against the C library; `direct`: every conversion
// written without it.
#define VELK_FORMAT_CASE(direct, ...)                                                        \
  route_case {                                                                               \
#__VA_ARGS__, FAST_PATH::format_direct, direct ? portable : never_lowest,                  \
        direct ? avx512 : never_highest, [] {                                                  \
          stringEx out;                                                                        \
          out.format(__VA_ARGS__);                                                             \
          return std::string(out.data(), out.length());                                        \
        },                                                                                     \
        [] {                                                                                   \
          char text[256];                                                                      \
          std::snprintf(text, sizeof text, __VA_ARGS__);                                       \
          return std::string(text);                                                            \
        } \
  }

TEST(FastPath, FormatRoutes) {
  // Static, because the lambdas made by the macro capture nothing and can name only variables with
  // static storage. The fixed address is never read through, only printed.
  static const void* const pointer = reinterpret_cast<const void*>(std::uintptr_t{0xBEEF});
  static const char* volatile no_text = nullptr;  // (unknown to the compiler)
  // One conversion outside the direct set costs the whole call its mark: "%d %a" expects none,
  // although "%d" is written directly in other rows. The label of each case is the text of its
  // macro arguments.
  const std::vector<route_case> cases = {
      VELK_FORMAT_CASE(true, "plain text"),
      VELK_FORMAT_CASE(true, "%d|%5d|%-4d|%+d|% d|%05d|%.3d", -42, -42, -42, 42, 42, -42, 7),
      VELK_FORMAT_CASE(true, "%0+6d|%0#8x|%0 5d", 42, 255u, 42),  // flags after the zero
      VELK_FORMAT_CASE(true, "%s|%8s|%-3s|", "peer", "peer", "peer"),
      VELK_FORMAT_CASE(true, "%u|%x|%X|%o|%#x|%#o", 42u, -42, -42, 8u, 255u, 8u),
      VELK_FORMAT_CASE(true, "%lld|%zu|%ld|%hhd|%c|%%", -42LL, std::size_t{42}, -7L, static_cast<signed char>(-100),
                       'q'),
      VELK_FORMAT_CASE(true, "%*d|%-*d|%.*d", 6, 42, 4, 42, 5, 42),
      VELK_FORMAT_CASE(true, "%.3f|%10.2f|%g|%e|%E|%G", 3.25, 3.25, 3.25, 3.25, 1e-9, 1e20),
      VELK_FORMAT_CASE(true, "%p", pointer),
      VELK_FORMAT_CASE(false, "%d %a", 1, 1.0),
      VELK_FORMAT_CASE(false, "%2$s %1$s", "a", "b"),
      VELK_FORMAT_CASE(false, "[%s]", no_text),
      VELK_FORMAT_CASE(false, "%ls", L"wide"),
  };
  CheckInEveryForm(cases);
}

#undef VELK_FORMAT_CASE

// The masks of the needle search's vector steps, against a test of each
// start alone: a candidate start is one whose bytes at the two offsets are
// the pair (folded: in either case of an ASCII letter).
TEST(FastPath, NeedlePairMasksAgreeWithEachStartTestedAlone) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 random(97);
  // Long enough for the farthest byte looked at: from is at most 299, the AVX2 range ends at most
  // 213 further on and an offset adds up to 39, so the last index is 299 + 212 + 39 = 550.
  std::string text(640, 'a');
  // Besides letters in both cases, the alphabet has pairs that differ only in bit 0x20 and are no
  // ASCII letters: '[' and '{', '@' and '`', 0xC9 and 0xE9. A fold that set the bit blindly would
  // take them for equal. The remainder by 13 also reaches the closing zero of the literal, so zero
  // bytes occur too.
  for (char& c : text) c = "aAbB[\xE9\xC9@`zZ{"[random() % 13];
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  for (int round = 0; round < 200; ++round) {
    // The offsets are drawn independently, so the first may lie before, behind or on the second.
    const std::size_t a = random() % 40, b = random() % 40, from = random() % 300;
    // Each byte is taken from the text at its own offset, among the first eight starts. So each
    // occurs there at least once, while both together may or may not, which gives masks with and
    // without hits.
    const char x = text[from + a + random() % 8], y = text[from + b + random() % 8];
    unsigned want = 0, want_folded = 0;
    for (unsigned i = 0; i < 16; ++i) {
      // Bit i stands for the start from + i, and is set only if both bytes match at that same
      // start.
      want |= unsigned{text[from + i + a] == x && text[from + i + b] == y} << i;
      // The same test with both sides folded, so a capital in the pair matches a small letter in
      // the text and the other way round.
      want_folded |= unsigned{fold(text[from + i + a]) == fold(x) && fold(text[from + i + b]) == fold(y)} << i;
    }
    // The pointers are moved on by the offsets beforehand, so that bit i of both compares belongs
    // to the same start.
    EXPECT_EQ(IMPL::PairHits(text.data() + from + a, text.data() + from + b, _mm_set1_epi8(x), _mm_set1_epi8(y)), want);
    // The pair is handed over already in lower case; in this call only the text is left for the
    // function to fold.
    EXPECT_EQ(IMPL::FoldedPairHits(text.data() + from + a, text.data() + from + b, _mm_set1_epi8(fold(x)),
                                   _mm_set1_epi8(fold(y))),
              want_folded);
#if defined(VELK_NEEDLE_AVX2)
    // Being compiled in does not mean that the processor has AVX2. Without it the rest of the
    // round is skipped, and the checks above have already run.
    if (IMPL::NativeCpuForm() < CPU_FORM::avx2) continue;
    // From `from`, the first block of 64 starts before `end` with a
    // candidate, and its candidates.
    const std::size_t end = from + 64 + random() % 150;
    // The reference for the block scan. Only whole blocks count: with from = 10 and end = 144 the
    // blocks start at 10 and 74, and without a hit the answer is 138, the first start not looked
    // at.
    std::size_t block = from;
    std::uint64_t block_hits = 0;
    for (; block + 64 <= end && block_hits == 0; block += 64)
      for (unsigned i = 0; i < 64; ++i)
        block_hits |= std::uint64_t{text[block + i + a] == x && text[block + i + b] == y} << i;
    // The loop steps on once more before it sees the hits, so the step is taken back to name the
    // block that holds them.
    if (block_hits != 0) block -= 64;
    std::uint64_t hits = 0;
    // Both the block returned and the mask written to hits must agree with the reference. If no
    // block has a candidate, the mask must be zero and the position is where the whole blocks end.
    EXPECT_EQ(IMPL::PairBlocksAvx2(text.data(), from, end, a, b, x, y, hits), block);
    EXPECT_EQ(hits, block_hits);
#endif
  }
}

}  // namespace

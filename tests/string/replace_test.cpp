// Find and replace: in place and into an output buffer, by occurrence, set
// element and run, with and without case; the folded set searches,
// find_straddling and find_char.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"

namespace {

using namespace Velk;

using buffer_test::Make;
using buffer_test::Text;

// The fixture holds no state and only carries the element type. The tables below are written once
// as narrow literals; Make<T> turns each row into a buffer of the type under test and Text turns
// the outcome back for comparison, so one row checks all three instances.
template <class T>
class ReplaceAll : public testing::Test {};
using Instances = testing::Types<char, wchar_t, unsigned char>;
TYPED_TEST_SUITE(ReplaceAll, Instances);

// What counts as one match: a whole occurrence of the pattern, a single element of the set, or a
// run of neighbouring set elements. In "a \t  b\tc" with the set " \t", any_of would see five
// matches and runs_of sees two.
enum class Unit { text, any_of, runs_of };

struct ReplaceCase {
  Unit unit;
  const char* text;
  const char* pattern;  // old text or set
  const char* new_text;
  std::size_t start;
  // False stops after the first match at or after start; such rows serve only the in-place form.
  bool all;
  const char* result;
  // Counts matches, not elements removed or written: two runs of four and one elements give 2.
  std::int64_t replaced;
};

// Picks the member by unit. The runs_of case sits under default so that every path returns a
// value.
template <class T>
std::int64_t ReplaceInPlace(basic_buffer<T>& text, const ReplaceCase& c) {
  const basic_buffer<T> pattern = Make<T>(c.pattern), new_text = Make<T>(c.new_text);
  switch (c.unit) {
    case Unit::text:
      return text.replace(pattern, new_text, c.start, c.all);
    case Unit::any_of:
      return text.replace_any_of(pattern, new_text, c.start, c.all);
    default:
      return text.replace_runs_of(pattern, new_text, c.start, c.all);
  }
}

// Counterpart of ReplaceInPlace for the appending members. They take no flag for the first match
// only, so c.all is not passed on and callers must leave out rows where it is false.
template <class T>
std::int64_t ReplaceAppendTo(const basic_buffer<T>& text, basic_buffer<T>& out, const ReplaceCase& c) {
  const basic_buffer<T> pattern = Make<T>(c.pattern), new_text = Make<T>(c.new_text);
  switch (c.unit) {
    case Unit::text:
      return text.replace_append_to(out, pattern, new_text, c.start);
    case Unit::any_of:
      return text.replace_any_of_append_to(out, pattern, new_text, c.start);
    default:
      return text.replace_runs_of_append_to(out, pattern, new_text, c.start);
  }
}

// In the first row the hits are at 0 and 2, and the single 'a' left at 4 is too short for a third,
// hence "bba". In the runs row that starts at 2, the blanks stand at 1, 2 and 3; the run taken is
// 2 to 3 and the blank at 1 stays. A start at or past the end, an empty pattern or an empty set
// replaces nothing and returns 0.
const ReplaceCase replace_cases[] = {
    {Unit::text, "aaaaa", "aa", "b", 0, true, "bba", 2},  // left to right, no overlap
    {Unit::text, "aaa", "a", "aa", 0, true, "aaaaaa", 3},  // inserted text is not searched again
    {Unit::text, "a-b-c-d", "-", "+", 2, false, "a-b+c-d", 1},
    {Unit::text, "a-b-c-d", "-", "+", 2, true, "a-b+c+d", 2},
    {Unit::text, "a-b-c", "-", "", 0, true, "abc", 2},  // each deletion counts
    {Unit::text, "a-b-c", "-", "+", 5, true, "a-b-c", 0},
    {Unit::text, "a-b-c", "-", "+", 99, true, "a-b-c", 0},
    {Unit::text, "a-b-c", "", "+", 0, true, "a-b-c", 0},
    {Unit::text, "", "-", "+", 0, true, "", 0},
    {Unit::text, "a-b-c", "x", "+", 0, true, "a-b-c", 0},
    {Unit::text, "a-b-c", "-", "--", 0, true, "a--b--c", 2},
    {Unit::text, "abcab", "ab", "abab", 0, true, "ababcabab", 2},
    {Unit::text, "ab", "ab", "x", 0, true, "x", 1},
    {Unit::text, "a b", "a b c", "x", 0, true, "a b", 0},  // longer than the text
    {Unit::any_of, "a1b2c", "abc", "x", 0, true, "x1x2x", 3},
    {Unit::any_of, "a1b2c", "abc", "", 0, true, "12", 3},
    {Unit::any_of, "a1b2c", "cba", "xy", 1, false, "a1xy2c", 1},
    {Unit::any_of, "a1b2c", "", "x", 0, true, "a1b2c", 0},
    {Unit::any_of, "aaa", "a", "aa", 0, true, "aaaaaa", 3},
    {Unit::runs_of, "a \t  b\tc", " \t", " ", 0, true, "a b c", 2},
    {Unit::runs_of, "a   b", " ", "_", 2, true, "a _b", 1},  // a run grows only forward from start
    {Unit::runs_of, "a  b  ", " ", "_", 0, true, "a_b_", 2},  // a run may end the text
    {Unit::runs_of, "  a  b", " ", "_", 0, false, "_a  b", 1},
    {Unit::runs_of, "xx", "x", "xx", 0, true, "xx", 1},
    {Unit::runs_of, "a b", "", "_", 0, true, "a b", 0},
};

TYPED_TEST(ReplaceAll, InPlaceTable) {
  using T = TypeParam;
  for (const auto& c : replace_cases) {
    // All rows share the same expectation lines, so the trace is what names the failing row.
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" unit " << static_cast<int>(c.unit) << " \"" << c.pattern
                                    << "\" -> \"" << c.new_text << "\" from " << c.start << (c.all ? " all" : ""));
    basic_buffer<T> text = Make<T>(c.text);
    EXPECT_EQ(ReplaceInPlace(text, c), c.replaced);
    EXPECT_EQ(Text(text), c.result);
    // A replacement that changes the length must also move the terminator: "a-b-c" turned into
    // "abc" needs it at index 3. The byte instance has none to check, and the pointer is tested
    // first because an empty text may have no block.
    if constexpr (basic_buffer<T>::is_text)
      if (text.data()) {
        EXPECT_EQ(text.data()[text.length()], T(0));
      }
  }
}

TYPED_TEST(ReplaceAll, AppendToTable) {
  using T = TypeParam;
  for (const auto& c : replace_cases) {
    if (!c.all) continue;
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" unit " << static_cast<int>(c.unit) << " \"" << c.pattern
                                    << "\" -> \"" << c.new_text << "\" from " << c.start);
    const basic_buffer<T> text = Make<T>(c.text);
    // The leading ">" shows that the call appends and does not overwrite, and it makes "nothing
    // appended" differ from "an empty result appended".
    basic_buffer<T> out = Make<T>(">");
    EXPECT_EQ(ReplaceAppendTo(text, out, c), c.replaced);
    // Nothing is appended when the call has nothing to search, not even the
    // unchanged text; otherwise the whole result, text before start included.
    const std::string_view pattern = c.pattern;
    // For "a-b-c", start 5 equals the length, so out stays ">". The pattern "x" at start 0 is
    // searched for without a hit, so out becomes ">a-b-c" although the count is 0.
    const bool searched = c.start < std::string_view(c.text).size() && !pattern.empty();
    EXPECT_EQ(Text(out), searched ? std::string(">") + c.result : ">");
    EXPECT_EQ(Text(text), c.text);
  }
}

// One output buffer runs through all the calls, so each expected value includes what the earlier
// calls appended, and their order matters.
TEST(Replace, AppendToFromStart) {
  const stringEx text("a-b-c");
  stringEx out;
  // Start 3 passes over the dash at 1, which is copied as it is, and replaces the one at 3.
  EXPECT_EQ(text.replace_append_to(out, stringEx("-"), stringEx("+"), 3), 1);
  EXPECT_EQ(out, stringEx("a-b+c"));
  EXPECT_EQ(text.replace_append_to(out, stringEx("-"), stringEx("+")), 2);
  EXPECT_EQ(out, stringEx("a-b+ca+b+c"));
  EXPECT_EQ(text.replace_append_to(out, stringEx("x"), stringEx("+")), 0);  // found nothing: the whole text
  EXPECT_EQ(out, stringEx("a-b+ca+b+ca-b-c"));
  // An empty source adds nothing, so the length stays at three results of five elements each.
  EXPECT_EQ(stringEx().replace_append_to(out, stringEx("-"), stringEx("+")), 0);
  EXPECT_EQ(out.length(), 15u);
}

TEST(Replace, NoCase) {
  stringEx text("AbaB");
  EXPECT_EQ(text.replace_no_case(stringEx("ab"), stringEx("x"), 0, true), 2);
  EXPECT_EQ(text, stringEx("xx"));

  // The literal is split because a hex escape takes every hex digit that follows; unsplit, "abc"
  // would become part of the escape.
  text = "xABCx\xC4" "abc";
  EXPECT_EQ(text.replace_no_case(stringEx("abc"), stringEx("-"), 0, true), 2);
  EXPECT_EQ(text, stringEx("x-x\xC4-"));
  // Bytes from 0x80 up fold to nothing but themselves.
  EXPECT_EQ(text.replace_no_case(stringEx("\xE4"), stringEx("a"), 0, true), 0);
  // The text is now "x-x\xC4-". 'X' matches both small letters by folding and \xC4 matches itself,
  // which makes three.
  EXPECT_EQ(text.replace_any_of_no_case(stringEx("X\xC4"), stringEx("_"), 0, true), 3);
  EXPECT_EQ(text, stringEx("_-__-"));
  text = "a  B\tc b d";
  // 'B' in the set also covers 'b', so the runs are "  B\t" at 1 to 4 and " b " at 6 to 8.
  EXPECT_EQ(text.replace_runs_of_no_case(stringEx(" \tB"), stringEx("_"), 0, true), 2);
  EXPECT_EQ(text, stringEx("a_c_d"));

  stringEx out;
  // Start 1 cuts into the occurrence at 0, so "Ab" is copied unchanged and only the one at 2 is
  // replaced.
  EXPECT_EQ(stringEx("AbaB").replace_no_case_append_to(out, stringEx("ab"), stringEx("x"), 1), 1);
  EXPECT_EQ(out, stringEx("Abx"));
  EXPECT_EQ(stringEx("a1B2").replace_any_of_no_case_append_to(out, stringEx("ab"), stringEx("."), 0), 2);
  EXPECT_EQ(out, stringEx("Abx.1.2"));
  EXPECT_EQ(stringEx("aAbB-").replace_runs_of_no_case_append_to(out, stringEx("ab"), stringEx("."), 0), 1);
  EXPECT_EQ(out, stringEx("Abx.1.2.-"));

  // Wide text folds through the Unicode lower mapping.
  wstringEx wide(L"\u0394\u03B4 x \u0394");
  // Folding ASCII alone would match just the letter that is already small and return 1.
  EXPECT_EQ(wide.replace_no_case(wstringEx(L"\u03B4"), wstringEx(L"d"), 0, true), 3);
  EXPECT_EQ(wide, wstringEx(L"dd x d"));
}

// A copy shares its block with the original. The first three calls find nothing for three
// different reasons: no occurrence, a start at the end, and an empty set. None of them may cost a
// copy, which the equal addresses and the count of 2 prove.
TEST(Replace, UnsharesOnlyAtTheFirstReplacement) {
  const stringEx original("a-b-c");
  stringEx text = original;
  EXPECT_EQ(text.replace(stringEx("x"), stringEx("+"), 0, true), 0);
  EXPECT_EQ(text.replace(stringEx("-"), stringEx("+"), 5, true), 0);
  EXPECT_EQ(text.replace_any_of(stringEx(), stringEx("+"), 0, true), 0);
  EXPECT_EQ(text.data(), original.data());
  EXPECT_EQ(original.use_count(), 2);

  // The first real replacement gives text a block of its own. The original keeps its content and
  // becomes the sole user of the old block.
  EXPECT_EQ(text.replace(stringEx("-"), stringEx("+"), 0, true), 2);
  EXPECT_EQ(text, stringEx("a+b+c"));
  EXPECT_EQ(original, stringEx("a-b-c"));
  EXPECT_EQ(original.use_count(), 1);
  EXPECT_EQ(text.use_count(), 1);
}

TEST(Replace, ViewIsCopiedBeforeItIsWritten) {
  // A writable array, so that a write through the view would succeed and show up in the final
  // comparison of memory.
  char memory[] = "a-b-c";
  stringEx view = stringEx::view(memory);
  EXPECT_EQ(view.replace(stringEx("x"), stringEx("+"), 0, true), 0);
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.replace(stringEx("-"), stringEx("+"), 0, true), 2);
  EXPECT_FALSE(view.is_view());
  EXPECT_EQ(view, stringEx("a+b+c"));
  EXPECT_STREQ(memory, "a-b-c");
}

// The replacement text and the pattern may lie in the text itself; every
// replacement reads them as they were when the call began.
TEST(Replace, ArgumentsInsideTheText) {
  stringEx text("a-b-c-d");
  // Without spare room, the growth from 7 to 13 elements cannot stay in the block that the
  // replacement view points into.
  text.shrink_to_fit();
  // The replacement is "a-b" from the front of the text. After the first replacement the text
  // begins "aa-", so reading the view again at that point would insert the wrong elements.
  EXPECT_EQ(text.replace(stringEx("-"), stringEx::view(text, 0, 3), 0, true), 3);
  EXPECT_EQ(text, stringEx("aa-bba-bca-bd"));

  text = stringEx("x,y;z");
  // Here the replacement overwrites the set itself: index 1 turns from ',' into ';'. If the set
  // were read again, the ';' at 3 would match too. The text would look the same, and only the
  // count of 1 tells the difference.
  EXPECT_EQ(text.replace_any_of(stringEx::view(text, 1, 1), stringEx::view(text, 3, 1), 0, true), 1);
  EXPECT_EQ(text, stringEx("x;y;z"));

  text = stringEx("ab");
  EXPECT_EQ(text.replace(stringEx("b"), text, 0, true), 1);  // the object itself
  EXPECT_EQ(text, stringEx("aab"));
}

// The text and the arguments may view the output's own block, or be the
// output itself: out grows and moves, and each is read as it was when the
// call began (the sanitizer build reports any read of the freed block).
TEST(Replace, AppendToArgumentsViewingTheOutput) {
  // Each case begins with a buffer without spare room, so that appending has to grow it while the
  // arguments still refer to its old block.
  const auto fresh = [] {
    stringEx out("a-b-c");
    out.shrink_to_fit();
    return out;
  };
  stringEx out = fresh();
  EXPECT_EQ(stringEx::view(out, 0, 5).replace_append_to(out, stringEx("-"), stringEx("++++++++")), 2);
  EXPECT_EQ(out, stringEx("a-b-ca++++++++b++++++++c"));

  out = fresh();
  EXPECT_EQ(stringEx("x-y-z").replace_append_to(out, stringEx("-"), stringEx::view(out, 0, 5)), 2);
  EXPECT_EQ(out, stringEx("a-b-cxa-b-cya-b-cz"));

  out = fresh();
  EXPECT_EQ(stringEx("x-y").replace_no_case_append_to(out, stringEx::view(out, 1, 1), stringEx("0123456789"), 0), 1);
  EXPECT_EQ(out, stringEx("a-b-cx0123456789y"));

  out = fresh();
  // Source and output are one object. The search must end at the original length of 5, or it would
  // run on into the elements it has just appended.
  EXPECT_EQ(out.replace_any_of_append_to(out, stringEx("-"), stringEx("<=>"), 0), 2);
  EXPECT_EQ(out, stringEx("a-b-ca<=>b<=>c"));

  out = fresh();
  // One object is source, output and replacement text at once. The run "b" at 2 gives way to the
  // old "a-b-c", so "a-" + "a-b-c" + "-c" is appended.
  EXPECT_EQ(out.replace_runs_of_append_to(out, stringEx("b"), out, 0), 1);
  EXPECT_EQ(out, stringEx("a-b-ca-a-b-c-c"));

  byteEx bytes = Make<unsigned char>("a-b");
  bytes.shrink_to_fit();
  // This view is made from a bare pointer and a length, so it is told nothing about the buffer it
  // lies in.
  EXPECT_EQ(byteEx::view(bytes.data(), 3).replace_append_to(bytes, Make<unsigned char>("-"), Make<unsigned char>("----")),
            1);
  EXPECT_EQ(Text(bytes), "a-ba----b");
}

TEST(Replace, OutputRoom) {
  // Text: own length + text length + 1 + room for sixteen growths.
  stringEx out;
  EXPECT_EQ(stringEx("a-b-c").replace_append_to(out, stringEx("-"), stringEx("+++")), 2);
  // Each occurrence grows the text by 3 - 1 = 2 elements. Room is made for sixteen such growths
  // although only two occur, which gives 38.
  EXPECT_EQ(out.capacity(), 5u + 1 + 16 * 2);
  out = "12";
  out.shrink_to_fit();
  EXPECT_EQ(stringEx("a-b-c").replace_any_of_append_to(out, stringEx("-"), stringEx("++"), 0), 2);
  EXPECT_EQ(out.capacity(), 2u + 5 + 1 + 16);
  out = stringEx();
  // One element in place of a run of at least one never lengthens the text, so no growth room is
  // added: 4 + 1 = 5.
  EXPECT_EQ(stringEx("a--b").replace_runs_of_append_to(out, stringEx("-"), stringEx("+"), 0), 1);
  EXPECT_EQ(out.capacity(), 5u);
  // Bytes: no room for a terminator.
  byteEx bytes;
  EXPECT_EQ(Make<unsigned char>("a-b-c").replace_append_to(bytes, Make<unsigned char>("-"), Make<unsigned char>("+")),
            2);
  EXPECT_EQ(bytes.capacity(), 5u);
  EXPECT_EQ(Text(bytes), "a+b+c");
}

TEST(Replace, CountsInSixtyFourBits) {
  // Checked at compile time on unevaluated expressions, so a narrower return type breaks the
  // build. declval stands in for the output, which must be an lvalue.
  static_assert(std::is_same_v<decltype(stringEx().replace(stringEx(), stringEx(), 0, true)), std::int64_t>);
  static_assert(
      std::is_same_v<decltype(byteEx().replace_runs_of_append_to(std::declval<byteEx&>(), byteEx(), byteEx(), 0)),
                     std::int64_t>);
}

// Against a std::string replace loop: every non-overlapping occurrence from
// start, left to right, for texts whose occurrences touch and overlap, short
// ones and some long enough for the general needle search.
TEST(Replace, AgreesWithStdString) {
  // A fixed seed, and the engine's sequence is set by the standard, so a failing round can be
  // repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text(round % 10 ? random() % 30 : random() % 400, 'a');
    std::string old_text(random() % 4 + 1, 'a'), new_text(random() % 4, 'b');
    // The text may hold 'A' but the patterns never do, so a search that wrongly folds case gives a
    // different count.
    for (char& c : text) c = "abA"[random() % 3];
    for (char& c : old_text) c = "ab"[random() % 2];
    for (char& c : new_text) c = "ab"[random() % 2];
    // Reaches from 0 to one past the length, which covers a start at the end and beyond it.
    const std::size_t start = random() % (text.size() + 2);
    const bool all = random() % 4 != 0;

    std::string expected = text;
    std::int64_t count = 0;
    // The guard looks at the original text: a start at or past its end replaces nothing. The
    // pattern has at least one element, so find cannot succeed on emptiness.
    for (std::size_t at = start; start < text.size() && (at = expected.find(old_text, at)) != std::string::npos;) {
      expected.replace(at, old_text.size(), new_text);
      // Steps over the inserted text. With "a" replaced by "ab" in "aa", the first hit at 0 gives
      // "aba", and the search goes on at 2 for "abab" and a count of 2; staying at 0 would find
      // the new 'a' forever.
      at += new_text.size();
      ++count;
      if (!all || at >= expected.size()) break;
    }
    SCOPED_TRACE(testing::Message() << '"' << text << "\" \"" << old_text << "\" -> \"" << new_text << "\" from "
                                    << start << (all ? " all" : ""));
    stringEx in_place(text.data(), text.size());
    EXPECT_EQ(in_place.replace(stringEx(old_text.c_str()), stringEx(new_text.c_str()), start, all), count);
    EXPECT_EQ(std::string(in_place.c_str()), expected);
    if (all) {
      stringEx out;
      EXPECT_EQ(stringEx(text.data(), text.size())
                    .replace_append_to(out, stringEx(old_text.c_str()), stringEx(new_text.c_str()), start),
                count);
      // With start past the last element the append form leaves out empty, while the in-place form
      // keeps its text.
      EXPECT_EQ(std::string(out.c_str()), start < text.size() ? expected : "");
    }
  }
}

// The text's indices run from 0 to 5. Forward searches begin at the given position and find
// nothing from 6 on; backward ones clamp it to the last index, so 100 acts as 5 and finds 'a' at
// 4. With an empty set the "of" searches find nothing and the "not_of" searches return the
// position they begin at.
TEST(FoldedSetSearch, Rules) {
  const stringEx text("abCDab");
  EXPECT_EQ(text.find_first_of_no_case(stringEx("dc"), 0), 2u);
  EXPECT_EQ(text.find_first_of_no_case(stringEx("DC"), 4), npos);
  EXPECT_EQ(text.find_first_of_no_case(stringEx(), 0), npos);
  EXPECT_EQ(text.find_first_of_no_case(stringEx("a"), 6), npos);
  EXPECT_EQ(text.find_first_not_of_no_case(stringEx("AB"), 0), 2u);
  EXPECT_EQ(text.find_first_not_of_no_case(stringEx(), 3), 3u);
  EXPECT_EQ(text.find_first_not_of_no_case(stringEx(), 6), npos);
  EXPECT_EQ(text.find_first_not_of_no_case(stringEx("abcd"), 0), npos);
  EXPECT_EQ(text.find_last_of_no_case(stringEx("c"), npos), 2u);
  EXPECT_EQ(text.find_last_of_no_case(stringEx("A"), 3), 0u);
  EXPECT_EQ(text.find_last_of_no_case(stringEx("A"), 100), 4u);
  EXPECT_EQ(text.find_last_of_no_case(stringEx(), 3), npos);
  EXPECT_EQ(text.find_last_not_of_no_case(stringEx("AB"), npos), 3u);
  EXPECT_EQ(text.find_last_not_of_no_case(stringEx(), 3), 3u);
  EXPECT_EQ(text.find_last_not_of_no_case(stringEx(), npos), 5u);
  EXPECT_EQ(text.find_last_not_of_no_case(stringEx("abcd"), npos), npos);
  EXPECT_EQ(stringEx().find_last_of_no_case(stringEx("a"), 0), npos);
  EXPECT_EQ(stringEx().find_last_not_of_no_case(stringEx(), 0), npos);
  // \xC4 and \xE4 are a case pair only for wide text; narrow text folds ASCII letters alone.
  EXPECT_EQ(stringEx("\xC4").find_first_of_no_case(stringEx("\xE4"), 0), npos);
  EXPECT_EQ(wstringEx(L"x\u00C4").find_first_of_no_case(wstringEx(L"\u00E4"), 0), 1u);
}

// The pattern must begin in text and end in next, with at least one element in each. For "xxab"
// and "cdyy", "abcd" begins at 2.
struct StraddleCase {
  const char* text;
  const char* pattern;
  const char* next;
  // Index in text where the pattern begins, the lowest one that works, or npos.
  std::size_t at;
};

TYPED_TEST(ReplaceAll, FindStraddling) {
  using T = TypeParam;
  // In the second row, candidate 1 matches "aXa" but then needs 'Q' where next has 'X'; candidate
  // 3 matches 'a' and next supplies "XaQ". A partial match at the end of the text is therefore not
  // enough to stop the search.
  const StraddleCase cases[] = {
      {"xxab", "abcd", "cdyy", 2},
      {"xaXa", "aXaQ", "XaQ", 3},  // candidate 1 fails on next, 3 succeeds
      {"xxa", "a", "a", npos},      // a one-element pattern never straddles
      {"xxab", "abcd", "c", npos},  // next too short
      {"ab", "abc", "c", 0},    // the text may be shorter than the pattern
      {"xabc", "abc", "abc", npos},  // wholly inside: not reported
      {"", "ab", "b", npos},
      {"a", "", "b", npos},
      {"a", "ab", "", npos},
      {"aab", "abc", "cd", 1},
      {"aaa", "aaab", "ab", 1},  // candidate 0 fails on next
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" \"" << c.pattern << "\" \"" << c.next << '"');
    EXPECT_EQ(Make<T>(c.text).find_straddling(Make<T>(c.pattern), Make<T>(c.next)), c.at);
  }
}

TEST(FindStraddling, NoCase) {
  // Both halves need folding: "AB" in the text against "ab", and "cd" in next against "CD". The
  // exact search below fails on the same input.
  EXPECT_EQ(stringEx("xxAB").find_straddling_no_case(stringEx("abCD"), stringEx("cdyy")), 2u);
  EXPECT_EQ(stringEx("xxAB").find_straddling(stringEx("abCD"), stringEx("cdyy")), npos);
  EXPECT_EQ(wstringEx(L"x\u0394").find_straddling_no_case(wstringEx(L"\u03B4\u03B5"), wstringEx(L"\u0395")), 1u);
}

TEST(FindChar, FirstEqualElement) {
  EXPECT_EQ(stringEx().find_char('a'), npos);
  EXPECT_EQ(stringEx("abca").find_char('a'), 0u);
  EXPECT_EQ(stringEx("abca").find_char('c'), 2u);
  EXPECT_EQ(stringEx("abca").find_char('x'), npos);
  // The argument is wider than a narrow element, so 0x1E9 is cut to 0xE9 before the comparison.
  // Wide elements compare whole, which is why 0xE9 does not find 0x1E9 there.
  EXPECT_EQ(stringEx("ab\xE9").find_char(0x1E9), 2u);  // the low 8 bits count
  EXPECT_EQ(wstringEx(L"ab\u01E9").find_char(0xE9), npos);
  EXPECT_EQ(wstringEx(L"ab\u01E9").find_char(0x1E9), 2u);
}

}  // namespace

// The string regex layer: compile (director, newline rule, expansion,
// flags), match, find and the shared handle's release.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "regex/rx_layer_test_util.h"
#include "regex/rx_string_layer.h"

namespace {

using namespace Velk;

// Patterns are compiled into shared handles, and match and find are then run through them, with
// checks on the spans, the stored flags, the rewritten pattern text and the count of freed
// compilations. A refused or empty pattern yields an empty handle, which match and find must
// answer with false. Spans are half-open: start is the first matched element and end is one past
// the last. Tests that inspect the pattern after expansion call regex_compile on a string they
// keep, because expansion rewrites its argument in place.
std::string Text(const stringEx& s) { return std::string(s.c_str(), s.length()); }

// The pattern string is local, so whatever expansion does to it is lost on return; only the handle
// comes back. The text ends at its first NUL, so a pattern containing one has to be built by
// length instead.
RxHandle Compile(const char* pattern, bool icase = false, bool newline = false, unsigned cflags = RX_EXTENDED,
                 bool expand = false) {
  stringEx p(pattern);
  return stringEx::regex_compile(p, icase, newline, cflags, expand);
}

TEST(RegexLayer, EmptyPatternGivesTheEmptyHandle) {
  const RxHandle handle = Compile("");
  EXPECT_FALSE(handle);
  EXPECT_EQ(handle.use_count(), 0);
  // Arbitrary distinct values: a find that fails must leave both outputs as they were.
  long start = 7, end = 9;
  EXPECT_FALSE(stringEx("abc").regex_match(handle, 0, false));
  EXPECT_FALSE(stringEx("").regex_match(handle, 0, false));
  EXPECT_FALSE(stringEx("abc").regex_find(handle, start, end, 0, false));
  EXPECT_EQ(start, 7);
  EXPECT_EQ(end, 9);
}

TEST(RegexLayer, RefusedPatternGivesTheEmptyHandle) {
  // In turn: an open group, a reversed range, an open bound, two unknown directors, an unclosed
  // option group and a lone backslash.
  for (const char* pattern : {"a(", "[z-a]", "a{3", "***?", "***x", "***:(?n", "\\"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(Compile(pattern));
  }
}

template <class T>
class RegexLayerTyped : public testing::Test {};
TYPED_TEST_SUITE(RegexLayerTyped, rxlayer_test::LayerTypes);

// Newline sensitivity of a directed pattern comes from its option text.
TYPED_TEST(RegexLayerTyped, DirectorNewlineRule) {
  using T = TypeParam;
  struct Case {
    const char* pattern;
    bool newline;  // the caller's
    // Whether RX_NEWLINE must reach the engine. For a directed pattern this replaces the caller's
    // choice in both directions: (?n) turns it on over false, and (?i) turns it off over true.
    bool gets_newline;
  };
  const Case cases[] = {
      {"***:(?n)^b", false, true},
      {"***:(?i)b", true, false},
      {"***:(?xm)b", false, true},
      {"***:(?bw)b", false, true},
      {"***:(?in)b", false, true},  // 'n' need not come first
      {"***=b(?n)", true, false},   // another director
      {"***:b", true, false},       // no option group
      {"b", false, false},          // not directed: the caller decides
      {"b", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const RxHandle handle = rxlayer_test::Compile<T>(c.pattern, c.newline);
    ASSERT_TRUE(handle);
    // Compared for equality, so options inside the pattern must not show up in the stored flags:
    // (?i) does not add RX_ICASE here.
    EXPECT_EQ(handle.get()->cflags, RX_EXTENDED | (c.gets_newline ? RX_NEWLINE : 0));
  }
  // No closing parenthesis: no newline, and the engine refuses it.
  EXPECT_FALSE(rxlayer_test::Compile<T>("***:(?n", true));
}

TEST(RegexLayer, FlagsAreBytes) {
  // Only the low eight bits survive: 0x1C1 & 0xFF is 0xC1, and 0x100 below becomes 0, which is
  // RX_BASIC.
  EXPECT_EQ(Compile("a", false, false, 0x1C1).get()->cflags, 0xC1);
  EXPECT_EQ(Compile("a", true, true, RX_EXTENDED).get()->cflags, RX_EXTENDED | RX_ICASE | RX_NEWLINE);
  EXPECT_EQ(Compile("a", false, false, 0x100).get()->cflags, RX_BASIC);
  // Execute flags too: 0x101 is RX_NOT_BOL, 0x100 nothing.
  const RxHandle anchored = Compile("^a");
  EXPECT_FALSE(stringEx("a").regex_match(anchored, 0x101, false));
  EXPECT_TRUE(stringEx("a").regex_match(anchored, 0x100, false));
}

TYPED_TEST(RegexLayerTyped, Expansion) {
  using T = TypeParam;
  struct Case {
    const char* pattern;
    const char* expanded;
  };
  // Backslashes are consumed in pairs from the left. In x\\d the pair is an escaped backslash and
  // d stays a plain letter, while in \\\d the third backslash starts a real \d. An unknown escape
  // and a trailing backslash stay as they are, and \b turns into the backspace character.
  const Case cases[] = {
      {"\\d+", "[[:digit:]]+"},
      {"x\\\\d", "x\\\\d"},
      {"\\b", "\b"},
      {"\\q", "\\q"},
      {"a\\", "a\\"},
      {"[\\d]", "[[[:digit:]]]"},
      {"\\w\\W\\<\\>", "[[:alnum:]_][^[:alnum:]_][^[:alpha:]_][^[:alnum:]_]"},
      {"\\\\\\d", "\\\\[[:digit:]]"},
      {"***=a\\d", "***=a\\d"},  // directed: never expanded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Kept in a named buffer because the rewritten text is the result under test; the handle is
    // dropped.
    basic_buffer<T> pattern = rxlayer_test::Make<T>(c.pattern);
    (void)basic_buffer<T>::regex_compile(pattern, false, false, RX_EXTENDED, true);
    EXPECT_EQ(rxlayer_test::Text(pattern), c.expanded);
  }
}

TEST(RegexLayer, ExpansionsAtWork) {
  // The expansions at work: a digit run, an escaped backslash, a director.
  long start = 0, end = 0;
  EXPECT_TRUE(stringEx("ab12c").regex_find(Compile("\\d+", false, false, RX_EXTENDED, true), start, end, 0, false));
  EXPECT_EQ(start, 2);
  EXPECT_EQ(end, 4);
  EXPECT_TRUE(stringEx("x\\d").regex_match(Compile("x\\\\d", false, false, RX_EXTENDED, true), 0, false));
  // After ***= the rest is literal, so the pattern matches a, backslash, d and not a5. Expanding
  // it would have changed the literal.
  EXPECT_TRUE(stringEx("a\\d").regex_match(Compile("***=a\\d", false, false, RX_EXTENDED, true), 0, false));
  EXPECT_FALSE(stringEx("a5").regex_match(Compile("***=a\\d", false, false, RX_EXTENDED, true), 0, false));
  EXPECT_TRUE(stringEx("[x]").regex_match(Compile("^.\\l.$", false, false, RX_EXTENDED, true), 0, false));
}

TEST(RegexLayer, ExpansionCopiesBorrowedAndSharedPatterns) {
  static const char literal[] = "\\d";
  // The view points at the const array itself, so expansion has to move to a buffer of its own
  // before writing. The checks below confirm that the string stopped being a view and the array
  // kept its text.
  stringEx borrowed = stringEx::view(literal);
  ASSERT_TRUE(stringEx::regex_compile(borrowed, false, false, RX_EXTENDED, true));
  EXPECT_EQ(Text(borrowed), "[[:digit:]]");
  EXPECT_FALSE(borrowed.is_view());
  EXPECT_STREQ(literal, "\\d");

  const stringEx original("\\s");
  // Expanding the copy must not show through in the string it was copied from.
  stringEx shared = original;
  ASSERT_TRUE(stringEx::regex_compile(shared, false, false, RX_EXTENDED, true));
  EXPECT_EQ(Text(shared), "[[:space:]]");
  EXPECT_EQ(Text(original), "\\s");

  // Without expansion the pattern is not touched at all.
  stringEx view = stringEx::view(literal);
  ASSERT_TRUE(stringEx::regex_compile(view, false, false, RX_EXTENDED, false));
  EXPECT_TRUE(view.is_view());
}

TEST(RegexLayer, MatchAndFind) {
  long start = -5, end = -5;
  EXPECT_TRUE(stringEx("abcabc").regex_find(Compile("b+c"), start, end, 0, false));
  EXPECT_EQ(start, 1);
  EXPECT_EQ(end, 3);

  const RxHandle at_end = Compile("ab$");
  EXPECT_TRUE(stringEx("xab").regex_match(at_end, 0, false));
  EXPECT_FALSE(stringEx("xab").regex_match(at_end, 0, true));
  // RX_NOT_EOL keeps $ from matching at the end of the text, the one place where this pattern
  // could match.
  EXPECT_FALSE(stringEx("xab").regex_match(at_end, RX_NOT_EOL, false));
  // A text without a buffer is the empty text.
  EXPECT_TRUE(stringEx().regex_match(Compile("^$"), 0, false));
  // An empty match is still a success, reported as the span 0 to 0.
  EXPECT_TRUE(stringEx().regex_find(Compile("x*"), start, end, 0, false));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  // NUL elements are ordinary in pattern and text.
  stringEx nul_pattern(std::string("a\0+b", 4).data(), 4);
  const RxHandle with_nul = stringEx::regex_compile(nul_pattern, false, false, RX_EXTENDED, false);
  EXPECT_TRUE(stringEx(std::string("xa\0\0b", 5).data(), 5).regex_find(with_nul, start, end, 0, false));
  EXPECT_EQ(start, 1);
  EXPECT_EQ(end, 5);
}

// Wide elements reach the engine whole: no 16-bit masking, no UTF-16 step.
TEST(RegexLayer, WideElementsAreFullCodePoints) {
  const auto test = [](const wchar_t* text, const wchar_t* pattern) {
    return wstringEx(text).regex_test(wstringEx(pattern), 0, 0, false, false, RX_EXTENDED, 0, false, false, false);
  };
  // U+10061 cut to 16 bits is 0x61, the letter a, and U+1F600 cut likewise is U+F600, so masking
  // would make the false cases here match. Splitting into surrogates would make ^.$ fail, as the
  // text would then be two elements.
  EXPECT_FALSE(test(L"\U00010061", L"a"));
  EXPECT_TRUE(test(L"x\U0001F600", L"\U0001F600"));
  EXPECT_FALSE(test(L"x\uF600", L"\U0001F600"));
  EXPECT_TRUE(test(L"\U0001F600", L"^.$"));
  EXPECT_TRUE(test(L"\U00010061", L"[^a]"));

  wstringEx pattern(L"\U0001F600");
  const RxHandle handle = wstringEx::regex_compile(pattern, false, false, RX_EXTENDED, false);
  long start = -1, end = -1;
  ASSERT_TRUE(wstringEx(L"ab\U0001F600c").regex_find(handle, start, end, 0, false));
  // Offsets count elements, so the character at 2 ends at 3; a surrogate pair would end at 4.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(end, 3);
  // A narrow compilation never runs over a wide text.
  EXPECT_FALSE(wstringEx(L"abc").regex_match(Compile("b"), 0, false));

  wstringEx text(L"a\U0001F600b\uF600");
  wstringEx tpl(L"<\\0>");
  // Two elements are neither a nor b, so the call returns 2, and \0 in the template inserts each
  // matched element whole.
  EXPECT_EQ(text.regex_replace(wstringEx(L"[^ab]"), tpl, false, false, RX_EXTENDED, 0, false, false), 2);
  EXPECT_EQ(text, wstringEx(L"a<\U0001F600>b<\uF600>"));
}

// RX_NOSUB reports no span: find has nothing to give, match still works.
TEST(RegexLayer, NoSubPatternsHaveNoSpan) {
  const RxHandle handle = Compile("b+", false, false, RX_EXTENDED | RX_NOSUB);
  long start = 7, end = 8;
  EXPECT_TRUE(stringEx("abb").regex_match(handle, 0, false));
  EXPECT_FALSE(stringEx("abb").regex_find(handle, start, end, 0, false));
  EXPECT_EQ(start, 7);
  EXPECT_EQ(end, 8);
}

TEST(RegexLayer, CopiesShareOneCompilationFreedOnce) {
  // The counter covers the whole process, so the test compares against a starting value instead of
  // zero.
  const std::uint64_t freed = IMPL::RxFreedPatterns();
  RxHandle first = Compile("a+");
  RxHandle second = first, third = first;
  EXPECT_EQ(first.use_count(), 3);
  EXPECT_EQ(second.get(), first.get());
  first.reset();
  EXPECT_EQ(third.use_count(), 2);
  second.reset();
  // Two of the three owners are gone, yet nothing may be freed while the third still uses the
  // compilation.
  EXPECT_EQ(IMPL::RxFreedPatterns(), freed);
  EXPECT_TRUE(stringEx("baa").regex_match(third, 0, false));
  third.reset();
  EXPECT_EQ(IMPL::RxFreedPatterns(), freed + 1);
  EXPECT_FALSE(third);
  // Freeing null must do nothing and must not count as a release.
  stringEx::regex_free(nullptr);
  EXPECT_EQ(IMPL::RxFreedPatterns(), freed + 1);
}

// Any pattern gives a handle or the empty handle; a handle matches exactly
// where it finds, and find's span lies in the text.
TEST(RegexLayer, RandomPatternsNeverFail) {
  std::mt19937 random(4108);
  const std::string alphabet = "ab.*+?()[]{}|^$\\d-,0129:=*x\n\0";
  for (int round = 0; round < 600; ++round) {
    std::string pattern(1 + random() % 12, ' ');
    for (char& c : pattern) c = alphabet[random() % alphabet.size()];
    // Random characters would rarely begin with three stars, so one pattern in eight gets them to
    // reach the director handling.
    if (random() % 8 == 0) pattern = "***" + pattern;
    std::string text(random() % 16, ' ');
    for (char& c : text) c = "ab\n1x"[random() % 5];
    stringEx p(pattern.data(), pattern.size());
    // The mask reaches one bit above the byte of flags that the layer keeps.
    const RxHandle handle = stringEx::regex_compile(p, random() % 2, random() % 2, random() & 0x1FF, random() % 2);
    const stringEx t(text.data(), text.size());
    long start = -1, end = -1;
    const bool matched = t.regex_match(handle, 0, false);
    const bool found = t.regex_find(handle, start, end, 0, false);
    // With RX_NOSUB a match has no span, so find may fail where match succeeds, and the comparison
    // below would not hold. An empty handle goes on to it, since both calls then give false.
    if (handle && (handle.get()->cflags & RX_NOSUB)) continue;
    ASSERT_EQ(matched, found) << pattern;
    if (found) {
      ASSERT_LE(0, start);
      ASSERT_LE(start, end);
      ASSERT_LE(end, static_cast<long>(text.size()));
    }
  }
}

}  // namespace

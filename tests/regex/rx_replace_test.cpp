// Regex replace in its four forms and the searches with a compiled
// pattern: template processing, passes after empty matches, beginning of
// line decided on the original text, reservations, and a differential
// against std::regex_replace.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "regex/rx_layer_test_util.h"
#include "regex/rx_string_layer.h"

namespace {

using namespace Velk;

// The length is passed along, so elements after an embedded NUL still take part in the comparison.
std::string Text(const stringEx& s) { return std::string(s.c_str(), s.length()); }

// The pattern goes in through a local stringEx, and the final false leaves escape expansion off;
// the table test passes c.expand in that place.
RxHandle Compile(const char* pattern, bool newline = false, unsigned cflags = RX_EXTENDED) {
  stringEx p(pattern);
  return stringEx::regex_compile(p, false, newline, cflags, false);
}

struct ReplaceCase {
  const char* text;
  const char* pattern;
  const char* tpl;
  // Lets ^ match after a newline inside the text: "^a" on "a\na" is replaced twice with it and
  // once without.
  bool newline;
  // Passed to the compile as well as to the replace. With it the two characters \t in a template
  // become a tab; without it an unknown escape merely loses its backslash, so x\n gives "xna".
  bool expand;
  const char* result;
  // Replacements made, empty matches included: x* on "ab" gives "-a-b" and 2, one before each
  // element and none at the end.
  std::int64_t count;
};

// cflags RX_EXTENDED, no icase, eflags 0. Every form must agree.
const ReplaceCase replace_cases[] = {
    {"a1b22", "[0-9]+", "<\\0>", false, false, "a<1>b<22>", 2},
    {"alpha beta", "(\\w+) (\\w+)", "\\2, \\1", false, true, "beta, alpha", 1},
    {"ab", "(a)(b)", "[\\5]", false, false, "[]", 1},
    {"ab", "(a)(b)", "\\\\1", false, false, "\\1", 1},
    {"ab", "(a)(b)", "\\\\1", false, true, "\\1", 1},
    {"ab", "(a)(b)", "\\2\\1\\q\\", false, false, "baq", 1},
    {"ab", "x*", "-", false, false, "-a-b", 2},
    {"aaa", "^a", "X", false, false, "Xaa", 1},
    // Beginning of line is decided on the original text.
    {"aaa", "^a", "", false, false, "aa", 1},
    {"aa", "^a", "x\n", true, true, "x\na", 1},
    {"aa", "^a", "x\\n", true, false, "xna", 1},
    {"a\na", "^a", "X", true, false, "X\nX", 2},
    {"a\na", "^a", "X", false, false, "X\na", 1},
    // A group that took no part inserts nothing.
    {"ab", "(x)?b", "[\\1\\0]", false, false, "a[b]", 1},
    // Inserted text is never read again.
    {"a\\1", "a", "\\0\\0", false, false, "aa\\1", 1},
    {"abcdefghijk", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "\\9\\0", false, false, "iabcdefghijk", 1},
    {"xyz", "q", "-", false, false, "xyz", 0},
    {"", "x*", "-", false, false, "", 0},
    {"tab", "a", "\\t", false, true, "t\tb", 1},
    {"abab", "b", "\\\"", false, true, "a\"a\"", 2},
};

template <class T>
class RegexReplaceForms : public testing::Test {};
TYPED_TEST_SUITE(RegexReplaceForms, rxlayer_test::LayerTypes);

// Runs each row through the pattern and the handle, first in place and then appending to a target.
// All four must give the same count and text, so a new row needs only one expected result.
TYPED_TEST(RegexReplaceForms, AgreeOnTheEdgeCases) {
  using T = TypeParam;
  using rxlayer_test::Make;
  using rxlayer_test::Text;
  for (const ReplaceCase& c : replace_cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text + " with " + c.tpl);
    const basic_buffer<T> pattern = Make<T>(c.pattern);
    // The compile gets a copy, since pattern itself is used again below and must still equal
    // c.pattern at the end.
    basic_buffer<T> p = pattern;
    const RxHandle handle = basic_buffer<T>::regex_compile(p, false, c.newline, RX_EXTENDED, c.expand);
    ASSERT_TRUE(handle);

    basic_buffer<T> text = Make<T>(c.text), tpl = Make<T>(c.tpl);
    EXPECT_EQ(text.regex_replace(pattern, tpl, false, c.newline, RX_EXTENDED, 0, false, c.expand), c.count);
    EXPECT_EQ(Text(text), c.result);

    text = Make<T>(c.text);
    // A new template for each form: with expand set the previous call has already unescaped the
    // old one in place.
    tpl = Make<T>(c.tpl);
    EXPECT_EQ(text.regex_replace(handle, tpl, 0, false, c.expand), c.count);
    EXPECT_EQ(Text(text), c.result);

    const basic_buffer<T> original = Make<T>(c.text);
    // The "=" shows that the appending forms keep what the target holds. They add the whole
    // replaced text, not just the matches: "xyz" without a match gives "=xyz" and 0.
    basic_buffer<T> target = Make<T>("=");
    tpl = Make<T>(c.tpl);
    EXPECT_EQ(original.regex_replace(target, pattern, tpl, false, c.newline, RX_EXTENDED, 0, false, c.expand),
              c.count);
    EXPECT_EQ(Text(target), std::string("=") + c.result);

    target = Make<T>("=");
    tpl = Make<T>(c.tpl);
    EXPECT_EQ(original.regex_replace(target, handle, tpl, 0, false, c.expand), c.count);
    EXPECT_EQ(Text(target), std::string("=") + c.result);
    EXPECT_EQ(Text(original), c.text);
    EXPECT_EQ(Text(pattern), c.pattern);
  }
}

TEST(RegexReplace, TemplateIsUnescapedForTheCaller) {
  stringEx text("ab"), tpl("\\n");
  EXPECT_EQ(text.regex_replace(stringEx("b"), tpl, false, false, RX_EXTENDED, 0, false, true), 1);
  EXPECT_EQ(Text(tpl), "\n");
  EXPECT_EQ(Text(text), "a\n");

  // An empty handle: the in-place form still unescapes, the appending one
  // touches nothing; a pattern that does not compile touches nothing.
  const RxHandle empty;
  tpl = "\\t";
  EXPECT_EQ(text.regex_replace(empty, tpl, 0, false, true), 0);
  EXPECT_EQ(Text(tpl), "\t");
  stringEx target("kept");
  tpl = "\\t";
  EXPECT_EQ(text.regex_replace(target, empty, tpl, 0, false, true), 0);
  EXPECT_EQ(Text(tpl), "\\t");
  EXPECT_EQ(Text(target), "kept");
  // The unclosed group makes the compile fail. tpl still holds the unexpanded \t set above, so the
  // check after the next call shows that neither call reached the unescaping.
  EXPECT_EQ(text.regex_replace(stringEx("a("), tpl, false, false, RX_EXTENDED, 0, false, true), 0);
  EXPECT_EQ(text.regex_replace(target, stringEx(""), tpl, false, false, RX_EXTENDED, 0, false, true), 0);
  EXPECT_EQ(Text(tpl), "\\t");
  EXPECT_EQ(Text(text), "a\n");
  EXPECT_EQ(Text(target), "kept");
}

TEST(RegexReplace, AppendingFormsReserveOnceExactly) {
  const stringEx text("aaaaaaaa");
  stringEx target, tpl;
  // Text, terminator and, for a template at least half the pattern's
  // length, sixteen times the difference.
  EXPECT_EQ(text.regex_replace(target, stringEx("a"), tpl, false, false, RX_EXTENDED, 0, false, false), 8);
  // Eight elements and the terminator. The template is shorter than half the pattern, so nothing
  // is added for growth.
  EXPECT_EQ(target.capacity(), 9u);
  target = stringEx();
  tpl = "bb";
  EXPECT_EQ(stringEx("a").regex_replace(target, stringEx("a"), tpl, false, false, RX_EXTENDED, 0, false, false), 1);
  // The 3 is twice the template's two elements less the pattern's one, which makes 1 + 1 + 48 =
  // 50.
  EXPECT_EQ(target.capacity(), 1 + 1 + 16 * 3u);
  // The handle form: text, an eighth of it and the terminator.
  target = stringEx();
  tpl = "";
  EXPECT_EQ(text.regex_replace(target, Compile("a"), tpl, 0, false, false), 8);
  // 8 + 8/8 + 1 = 10. The target was assigned anew before the call, so the 50 from the previous
  // one must not show here.
  EXPECT_EQ(target.capacity(), 10u);
  EXPECT_EQ(Text(target), "");
}

TEST(RegexReplace, TargetMayBeTheText) {
  stringEx s("a1b");
  stringEx tpl("<\\0>");
  // The text is read while the result is appended to the same object: "a1b" stays in front and
  // "a<1>b" follows it.
  EXPECT_EQ(s.regex_replace(s, Compile("[0-9]"), tpl, 0, false, false), 1);
  EXPECT_EQ(Text(s), "a1ba<1>b");
  stringEx t("x1");
  // Here the text is only the "1" at offset 1 of the target, so growth of t during the call must
  // not spoil what is still to be read.
  const stringEx tail = stringEx::view(t, 1);
  EXPECT_EQ(tail.regex_replace(t, Compile("1"), tpl, 0, false, false), 1);
  EXPECT_EQ(Text(t), "x1<1>");
}

// The caller's execute flags hold for every pass.
TEST(RegexReplace, ExecuteFlagsHoldForEveryPass) {
  stringEx text("ab ab");
  stringEx tpl("X");
  EXPECT_EQ(text.regex_replace(Compile("b$"), tpl, RX_NOT_EOL, false, false), 0);
  // With no execute flags, the true before the expand argument is enough to keep $ from matching
  // at the end of the text.
  EXPECT_EQ(text.regex_replace(Compile("b$"), tpl, 0, true, false), 0);
  EXPECT_EQ(text.regex_replace(Compile("^a"), tpl, RX_NOT_BOL, false, false), 0);
  stringEx target;
  // The flag restrains anchors only: a plain "b" is still found twice, the last one at the very
  // end.
  EXPECT_EQ(text.regex_replace(target, Compile("b"), tpl, RX_NOT_EOL, false, false), 2);
  EXPECT_EQ(Text(target), "aX aX");
}

TEST(RegexReplace, SearchesWithAHandle) {
  // Starts with a stale entry, so the comparisons below also prove that a search replaces the
  // contents. Entries are start and length: {3, 1} is the second X.
  range_vector out = {{5, 5}};
  const RxHandle x = Compile("X");
  EXPECT_TRUE(stringEx("aXbXc").regex_search_compiled(out, x, 2, 0, false, false));
  EXPECT_EQ(out, (range_vector{{3, 1}}));
  // The match number counts from zero, so 1 asks for the second X and 2, below, finds none and
  // leaves out empty.
  EXPECT_TRUE(stringEx("aXbXc").regex_search_nth_compiled(out, x, 1, 0, 0, false, false));
  EXPECT_EQ(out, (range_vector{{3, 1}}));
  EXPECT_FALSE(stringEx("aXbXc").regex_search_nth_compiled(out, x, 2, 0, 0, false, false));
  EXPECT_TRUE(out.empty());
  // A huge match number must end with the matches, not count on.
  EXPECT_FALSE(stringEx("aXbXc").regex_search_nth_compiled(out, x, npos - 1, 0, 0, false, false));
  EXPECT_FALSE(stringEx("aXbXc").regex_search_compiled(out, x, 5, 0, false, false));
  EXPECT_FALSE(stringEx("aXbXc").regex_search_compiled(out, x, npos, 0, false, false));
  EXPECT_FALSE(stringEx("aXbXc").regex_search_compiled(out, RxHandle(), 0, 0, false, false));

  // After an empty match the search moves on one element: matches at 0, 1 and 2, the last being
  // number 2.
  EXPECT_TRUE(stringEx("abc").regex_search_nth_compiled(out, Compile("x*"), 2, 0, 0, false, false));
  EXPECT_EQ(out, (range_vector{{2, 0}}));
  EXPECT_TRUE(stringEx("ab").regex_search_compiled(out, Compile("(x)?b"), 1, 0, false, false));
  // A group that took no part is kept as {npos, 0}, so positions in out still correspond to group
  // numbers.
  EXPECT_EQ(out, (range_vector{{1, 1}, {npos, 0}}));

  // Newline mode comes from the handle.
  const stringEx lines("a\nb");
  EXPECT_TRUE(lines.regex_search_compiled(out, Compile("^b", true), 2, 0, false, true));
  EXPECT_EQ(out, (range_vector{{2, 1}}));
  EXPECT_FALSE(lines.regex_search_compiled(out, Compile("^b", false), 2, 0, false, true));
  // With the last argument false the start offset itself counts as beginning of text, so ^ matches
  // at 2 even without newline mode; with true, the newline before it would have to count.
  EXPECT_TRUE(lines.regex_search_compiled(out, Compile("^b", false), 2, 0, false, false));
  // The handle is compiled without newline mode, but the embedded (?n) turns it on, so ^. matches
  // at 0 and again at 2.
  EXPECT_TRUE(lines.regex_search_nth_compiled(out, Compile("***:(?n)^."), 1, 0, 0, false, false));
  EXPECT_EQ(out, (range_vector{{2, 1}}));
}

TEST(RegexReplace, HostileInputStaysBounded) {
  // Many references, NUL elements, a start past the text.
  std::string refs;
  // Each \0 inserts the matched NUL and each \9 nothing, as there is no such group. One match
  // therefore becomes 500 NULs, and the trailing backslash adds nothing.
  for (int i = 0; i < 500; ++i) refs += "\\0\\9";
  stringEx tpl((refs + "\\").c_str());
  stringEx text(std::string("a\0b\0c", 5).data(), 5);
  stringEx nul_pattern(std::string("\0", 1).data(), 1);
  EXPECT_EQ(text.regex_replace(nul_pattern, tpl, false, false, RX_EXTENDED, 0, false, false), 2);
  EXPECT_EQ(Text(text), std::string("a") + std::string(500, '\0') + "b" + std::string(500, '\0') + "c");
  range_vector out;
  EXPECT_FALSE(text.regex_search_nth_compiled(out, Compile("b"), npos, 0, 0, false, false));
  // The text does contain a "b", so the false comes from the start lying past the end.
  EXPECT_FALSE(text.regex_search_compiled(out, Compile("b"), text.length() + 10, 0, false, false));
}

// Patterns whose matches cannot be empty and whose leftmost match is the
// same under POSIX and ECMAScript rules: the whole replacement must agree
// with std::regex_replace.
TEST(RegexReplace, AgreesWithStdRegexReplace) {
  // A fixed seed gives the same 300 rounds on each run, so a failure can be repeated.
  std::mt19937 random(4110);
  const char* atoms[] = {"a", "b", "[ab]", ".", "c"};
  for (int round = 0; round < 300; ++round) {
    std::string pattern;
    const int pieces = 1 + random() % 3;
    for (int i = 0; i < pieces; ++i) {
      std::string atom = atoms[random() % 5];
      // Only + is used as a quantifier, and inside the group, so each piece takes at least one
      // element and a group holds its whole run.
      if (random() % 2) atom += "+";
      if (random() % 3 == 0) atom = "(" + atom + ")";
      pattern += atom;
    }
    std::string text(random() % 20, ' ');
    // Indexes 0 to 5 leave out the terminator; a and b come up twice as often as c or the space.
    for (char& c : text) c = "abcab "[random() % 6];
    std::string ours_tpl = "<", std_tpl = "<";
    for (int i = 0, n = random() % 4; i < n; ++i) {
      // May name a group the pattern lacks; both sides must then insert nothing.
      const int k = random() % 3;
      ours_tpl += '\\';
      ours_tpl += std::to_string(k);
      // The bar marks where each insertion ends, so text put in by the wrong reference cannot pass
      // for the right one.
      ours_tpl += '|';
      std_tpl += '$';
      // The default format of std::regex_replace writes the whole match as $&, not $0. The
      // extended flag below affects the pattern's grammar only.
      std_tpl += k == 0 ? std::string("&") : std::to_string(k);
      std_tpl += '|';
    }
    ours_tpl += ">";
    std_tpl += ">";
    const std::string expected = std::regex_replace(text, std::regex(pattern, std::regex::extended), std_tpl);
    stringEx ours(text.c_str()), tpl(ours_tpl.c_str());
    ours.regex_replace(stringEx(pattern.c_str()), tpl, false, false, RX_EXTENDED, 0, false, false);
    ASSERT_EQ(Text(ours), expected) << pattern << " on \"" << text << "\" with " << ours_tpl;
  }
}

}  // namespace

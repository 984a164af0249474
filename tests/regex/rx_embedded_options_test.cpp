// The embedded options that open an advanced pattern, "(?letters)": each
// letter, and letters that undo one another, through both instances. Each
// case names what it means in the C library's terms (the pattern as the
// options leave it, with the newline, case and syntax flags they stand
// for), whose regexec is the oracle of the expected spans.
#include <gtest/gtest.h>
#include <regex.h>

#include <string>
#include <utility>
#include <vector>

#include "rx_test_util.h"

using namespace Velk;

namespace embedded_options {

using Spans = std::vector<std::pair<int64_t, int64_t>>;

struct OptionCase {
  const char* pattern;
  int cflags;
  std::string text;
  Spans spans;  // the whole match; empty: no match
  // What the C library is asked instead: the pattern as the options leave
  // it (white space gone, a literal escaped) and the flags they stand for.
  const char* posix_pattern;
  int posix_flags;
};

constexpr int ARE = RX_ADVANCED;
constexpr int ERE = REG_EXTENDED;
constexpr int BRE = 0;

// The table's cases. REG_NEWLINE is both halves at once: a case of one
// half alone uses a pattern that only that half concerns (a '.' or a
// negated bracket for the stop at a line feed, '^' or '$' for the anchors).
const std::vector<OptionCase>& Cases() {
  static const std::vector<OptionCase> cases = {
      // p: '.' and [^...] stop at a line feed, the anchors do not move.
      {"(?p)a.b", ARE, "a\nb", {}, "a.b", ERE | REG_NEWLINE},
      {"(?p)a.b", ARE, "a-b", {{0, 3}}, "a.b", ERE | REG_NEWLINE},
      {"(?p)a[^x]b", ARE, "a\nb a-b", {{4, 7}}, "a[^x]b", ERE | REG_NEWLINE},
      {"(?p).+", ARE, "ab\ncd", {{0, 2}}, ".+", ERE | REG_NEWLINE},
      {"(?p)^b", ARE, "a\nb", {}, "^b", ERE},
      {"(?p)^b", ARE | RX_NEWLINE, "a\nb", {}, "^b", ERE},
      {"(?p)a$", ARE | RX_NL_ANCHOR, "a\nb", {}, "a$", ERE},
      // w: the inverse, the anchors move, '.' crosses a line feed.
      {"(?w)a.b", ARE | RX_NEWLINE, "a\nb", {{0, 3}}, "a.b", ERE},
      {"(?w)a[^x]b", ARE | RX_NL_STOP, "a\nb", {{0, 3}}, "a[^x]b", ERE},
      {"(?w)^b", ARE, "a\nb", {{2, 3}}, "^b", ERE | REG_NEWLINE},
      {"(?w)a$", ARE, "a\nb", {{0, 1}}, "a$", ERE | REG_NEWLINE},
      // n and m: both halves.
      {"(?n)a.b", ARE, "a\nb", {}, "a.b", ERE | REG_NEWLINE},
      {"(?n)^b", ARE, "a\nb", {{2, 3}}, "^b", ERE | REG_NEWLINE},
      {"(?m)a[^x]b", ARE, "a\nb", {}, "a[^x]b", ERE | REG_NEWLINE},
      {"(?m)a$", ARE, "a\nb", {{0, 1}}, "a$", ERE | REG_NEWLINE},
      // s: neither half, whatever the flags said.
      {"(?s)a.b", ARE | RX_NEWLINE, "a\nb", {{0, 3}}, "a.b", ERE},
      {"(?s)^b", ARE | RX_NEWLINE, "a\nb", {}, "^b", ERE},
      {"(?ns)a.b", ARE, "a\nb", {{0, 3}}, "a.b", ERE},
      // The last letter decides.
      {"(?wp)a.b", ARE, "a\nb", {}, "a.b", ERE | REG_NEWLINE},
      {"(?wp)^b", ARE, "a\nb", {}, "^b", ERE},
      {"(?pw)a.b", ARE, "a\nb", {{0, 3}}, "a.b", ERE},
      {"(?pw)^b", ARE, "a\nb", {{2, 3}}, "^b", ERE | REG_NEWLINE},
      {"(?sp)a.b", ARE, "a\nb", {}, "a.b", ERE | REG_NEWLINE},
      {"(?sw)^b", ARE, "a\nb", {{2, 3}}, "^b", ERE | REG_NEWLINE},
      // i and c: case.
      {"(?i)abc", ARE, "xABC", {{1, 4}}, "abc", ERE | REG_ICASE},
      {"(?c)abc", ARE | RX_ICASE, "ABC abc", {{4, 7}}, "abc", ERE},
      {"(?ic)abc", ARE, "ABC abc", {{4, 7}}, "abc", ERE},
      {"(?ci)abc", ARE, "xABC", {{1, 4}}, "abc", ERE | REG_ICASE},
      {"(?in)a.c", ARE, "A\nC AxC", {{4, 7}}, "a.c", ERE | REG_NEWLINE | REG_ICASE},
      // x and t: white space and comments skipped, or taken as they are.
      {"(?x)a b # c", ARE, "a b ab", {{4, 6}}, "ab", ERE},
      {"(?x)a\\ b", ARE, "ab a b", {{3, 6}}, "a b", ERE},
      {"(?t)a b", ARE | RX_EXPANDED, "ab a b", {{3, 6}}, "a b", ERE},
      {"(?xt)a b", ARE, "ab a b", {{3, 6}}, "a b", ERE},
      {"(?tx)a b", ARE, "a b ab", {{4, 6}}, "ab", ERE},
      // b: the basic syntax.
      {"(?b)a\\{2\\}", ARE, "xaay", {{1, 3}}, "a\\{2\\}", BRE},
      {"(?b)a{2}", ARE, "aa a{2}", {{3, 7}}, "a{2}", BRE},
      {"(?b)(a)+", ARE, "aa (a)+", {{3, 7}}, "(a)+", BRE},
      // e: the extended syntax, without the advanced quantifiers.
      {"(?e)a{2}", ARE, "xaay", {{1, 3}}, "a{2}", ERE},
      {"(?e)(a)+", ARE, "(b)aa", {{3, 5}}, "(a)+", ERE},
      // q: the rest is a literal string; b and e end it.
      {"(?q)a.b", ARE, "axb a.b", {{4, 7}}, "a\\.b", ERE},
      {"(?q)(?i)a", ARE, "A (?i)a", {{2, 7}}, "\\(\\?i\\)a", ERE},
      {"(?iq)A.B", ARE, "axb a.b", {{4, 7}}, "a\\.b", ERE | REG_ICASE},
      {"(?xq)a b", ARE, "ab a b", {{3, 6}}, "a b", ERE},
      {"(?qx)a b", ARE, "ab a b", {{3, 6}}, "a b", ERE},
      {"(?nq)a.b", ARE, "a\nb a.b", {{4, 7}}, "a\\.b", ERE},
      {"(?qb)a.b", ARE, "axb a.b", {{0, 3}}, "a.b", BRE},
      {"(?qe)a+", ARE, "x aa", {{2, 4}}, "a+", ERE},
      // After a director that makes the pattern advanced.
      {"***:(?i)ab", RX_BASIC, "xAB", {{1, 3}}, "ab", ERE | REG_ICASE},
      {"***:(?p)a.b", RX_EXTENDED, "a\nb", {}, "a.b", ERE | REG_NEWLINE},
  };
  return cases;
}

// A case for a failure message, its line feeds shown as "\n".
std::string Named(const OptionCase& c) {
  std::string text;
  for (const char ch : c.text) text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return std::string(c.pattern) + " on \"" + text + "\"";
}

// The C library's whole match, or {} when none.
Spans Oracle(const OptionCase& c) {
  regex_t posix;
  if (regcomp(&posix, c.posix_pattern, c.posix_flags) != 0) {
    ADD_FAILURE() << "regcomp refused " << c.posix_pattern;
    return {{-2, -2}};
  }
  regmatch_t m[1];
  Spans spans;
  if (regexec(&posix, c.text.c_str(), 1, m, 0) == 0) spans.emplace_back(m[0].rm_so, m[0].rm_eo);
  regfree(&posix);
  return spans;
}

// The table's spans are what the C library gives for the equivalent
// pattern and flags: they say what the options mean.
TEST(RxEmbeddedOptions, TheTableAgreesWithTheCLibrary) {
  for (const OptionCase& c : Cases())
    EXPECT_EQ(Oracle(c), c.spans) << Named(c);
}

template <class Ch>
class RxEmbeddedOptionsTyped : public testing::Test {};
TYPED_TEST_SUITE(RxEmbeddedOptionsTyped, rxtest::Widths);

TYPED_TEST(RxEmbeddedOptionsTyped, EachLetterAndTheLastOneDecides) {
  using Ch = TypeParam;
  for (const OptionCase& c : Cases()) {
    SCOPED_TRACE(Named(c));
    rxtest::CompiledAs<Ch> r(c.pattern, c.cflags);
    ASSERT_EQ(r.rc, RX_OK);
    EXPECT_TRUE(r.rec.info & RX_INFO_NONPOSIX);
    RxMatch m{-7, -7};
    const int rc = r.Run(rxtest::Widen<Ch>(c.text), 1, &m);
    if (c.spans.empty()) {
      EXPECT_EQ(rc, RX_ERR_NOMATCH) << m.start << "-" << m.end;
      continue;
    }
    ASSERT_EQ(rc, RX_OK);
    EXPECT_EQ((Spans{{m.start, m.end}}), c.spans);
  }
}

// What an option leaves out is refused as the syntax it leaves would
// refuse it: the extended syntax has no non-greedy quantifier nor "(?:".
TYPED_TEST(RxEmbeddedOptionsTyped, TheSyntaxLeftRefusesTheAdvancedForms) {
  const struct {
    const char* pattern;
    int code;
  } cases[] = {
      {"a+?", RX_OK},
      {"(?e)a+?", RX_ERR_REPEAT},
      {"(?:a)", RX_OK},
      {"(?e)(?:a)", RX_ERR_REPEAT},
      {"(?b)a+?", RX_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(rxtest::CompileCode<TypeParam>(c.pattern, ARE), c.code) << c.pattern;
}

}  // namespace embedded_options

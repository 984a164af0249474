// wildcard_match of stringEx and wstringEx in its four forms.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <random>
#include <string>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

// Runs wildcard_match on narrow and wide strings, with and without an escape element, a start
// position and a reported position. Match and MatchEscaped run the narrow form, run the wide form
// on the same text passed through Widen, and hand the narrow answer back for the test to judge.
// Widen converts char by char, so it keeps ASCII values but decodes no character set. Fixed tables
// pin down the edge cases, and the last test compares random names with the C library's fnmatch.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The cast matters where char is signed: there the byte 0xC4 is -60 and would pass as less than
// 0x80. An empty text counts as ASCII.
bool Ascii(const char* text) {
  for (; *text; ++text)
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  return true;
}

// The narrow form's answer, which the wide form gives on the widened texts
// (folding case beyond ASCII is the wide form's alone).
bool Match(const char* text, const char* pattern, std::size_t start = 0, bool no_case = false) {
  const bool narrow = stringEx(text).wildcard_match(stringEx(pattern), start, '?', '*', no_case);
  // The wide check is left out only when case is ignored and either text has a byte above 0x7F,
  // since the two widths may then rightly differ. With case respected it runs for such bytes too.
  if (!no_case || (Ascii(text) && Ascii(pattern))) {
    EXPECT_EQ(wstringEx(Widen(text).c_str()).wildcard_match(wstringEx(Widen(pattern).c_str()), start, L'?', L'*', no_case),
              narrow)
        << "wide";
  }
  return narrow;
}
bool MatchEscaped(const char* text, const char* pattern) {
  const bool narrow = stringEx(text).wildcard_match(stringEx(pattern), 0, '?', '*', '\\', false);
  EXPECT_EQ(wstringEx(Widen(text).c_str()).wildcard_match(wstringEx(Widen(pattern).c_str()), 0, L'?', L'*', L'\\', false),
            narrow)
      << "wide";
  return narrow;
}

struct WildcardCase {
  const char* text;
  const char* pattern;
  bool match;
};

TEST(Wildcard, Table) {
  // The pattern must cover the whole text, so "?" fails on "ab", while an any-run may be empty, so
  // "a*" matches "a". In "abcbd" with "*b?" the run cannot stop before the first b, because "?"
  // would take c and leave "bd"; it grows to "abc", then b and d fit.
  const WildcardCase cases[] = {
      {"", "*", false},  // an empty text matches nothing
      {"", "", false},
      {"abc", "", false},
      {"a", "*", true},
      {"abc", "*", true},
      {"a", "a*", true},
      {"abc", "a*", true},
      {"ba", "a*", false},
      {"ab", "?", false},
      {"ab", "??", true},
      {"a.txt", "*.txt", true},
      {"a.txt.bak", "*.txt", false},
      {"ab", "a**b", true},
      {"aXYb", "a**b", true},
      {"abc", "a*b", false},
      {"abcbd", "*b?", true},
      // With text left when the pattern ends, the last any-run takes more.
      {"a.txt.txt", "*.txt", true},
      {"aa", "*a", true},
      {"x.log.log", "*.log", true},
      {"qorma-1.log.log", "qorma*.log", true},
      {"abab", "*ab", true},
      {"ab.log.x", "*.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" with \"" << c.pattern << '"');
    EXPECT_EQ(Match(c.text, c.pattern), c.match);
  }
}

TEST(Wildcard, StartPosition) {
  // Only the text from the start position on is matched: "abc" from 2 is just "c". A start at the
  // length, 3, or beyond it leaves nothing, and an empty rest fails even against "*".
  EXPECT_TRUE(Match("abc", "*", 2));
  EXPECT_TRUE(Match("abc", "c", 2));
  EXPECT_FALSE(Match("abc", "*", 3));
  EXPECT_FALSE(Match("abc", "*", npos));
}

TEST(Wildcard, NoCase) {
  EXPECT_TRUE(Match("abc", "ABC", 0, true));
  EXPECT_FALSE(Match("abc", "ABC", 0, false));
  EXPECT_TRUE(Match("X.LOG", "*.log", 0, true));
  EXPECT_FALSE(Match("\xC4", "\xE4", 0, true));  // no folding above ASCII
  EXPECT_TRUE(Match("\xC4", "?", 0, true));
  // The wide form folds letters outside ASCII, here two pairs in one match, with the any-run
  // between them left empty.
  EXPECT_TRUE(wstringEx(L"\u00C4RGER.\u03A3").wildcard_match(wstringEx(L"\u00E4rger*\u03C3"), 0, L'?', L'*', true));
  EXPECT_FALSE(wstringEx(L"\u00C4").wildcard_match(wstringEx(L"\u00E4"), 0, L'?', L'*', false));
  // The wildcards themselves are never folded.
  EXPECT_FALSE(stringEx("ab").wildcard_match(stringEx("A*"), 0, '?', 'b', true));
}

TEST(Wildcard, Escape) {
  EXPECT_TRUE(MatchEscaped("*", "\\*"));
  EXPECT_FALSE(MatchEscaped("a", "\\*"));
  EXPECT_TRUE(MatchEscaped("a?", "a\\?"));
  EXPECT_FALSE(MatchEscaped("ab", "a\\?"));
  EXPECT_FALSE(MatchEscaped("a\\", "a\\"));  // a lone escape at the end
  EXPECT_FALSE(MatchEscaped("ab", "*\\"));
  // The run takes "ab" and the escaped star stands for a real one. In the next check the first
  // real star would leave "b*" over, so the run has to grow to "a*b".
  EXPECT_TRUE(MatchEscaped("ab*", "*\\*"));
  EXPECT_TRUE(MatchEscaped("a*b*", "*\\*"));
  EXPECT_TRUE(MatchEscaped("a\\", "a\\\\"));
  // An escape takes away only the wildcard meaning: the escaped letters are still compared without
  // case.
  EXPECT_TRUE(stringEx("AB").wildcard_match(stringEx("\\a\\b"), 0, '?', '*', '\\', true));
  // An element that is both the any-run wildcard and the escape is the any-run.
  EXPECT_TRUE(stringEx("xyz").wildcard_match(stringEx("x*"), 0, '?', '*', '*', false));
}

TEST(Wildcard, Position) {
  struct Case {
    const char* text;
    const char* pattern;
    std::size_t start, position;
  };
  // The expected position is where the wildcards that end the pattern begin in the text, counted
  // from the text's beginning and not from the start. "a?*" on "abcd" gives 1, the place of "?",
  // and "*b?" on "abcbd" gives 4. A pattern that ends in an ordinary element gives the text's
  // length, as "*.txt" does with 9.
  const Case cases[] = {
      {"abcdef", "abc*", 0, 3}, {"abc", "ab?", 0, 2},   {"abc", "abc", 0, 3},    {"xyz", "*", 1, 1},
      {"abcbd", "*b?", 0, 4},   {"a.txt.txt", "*.txt", 0, 9}, {"abcd", "a?*", 0, 1}, {"abcd", "a*?d", 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" with \"" << c.pattern << '"');
    // 77 is no row's answer, so a call that leaves the position unwritten shows up. It is set
    // again before each of the four forms.
    std::size_t position = 77;
    EXPECT_TRUE(stringEx(c.text).wildcard_match(stringEx(c.pattern), position, c.start, '?', '*', false));
    EXPECT_EQ(position, c.position);
    position = 77;
    EXPECT_TRUE(stringEx(c.text).wildcard_match(stringEx(c.pattern), position, c.start, '?', '*', '\\', false));
    EXPECT_EQ(position, c.position);
    position = 77;
    EXPECT_TRUE(wstringEx(Widen(c.text).c_str())
                    .wildcard_match(wstringEx(Widen(c.pattern).c_str()), position, c.start, L'?', L'*', false));
    EXPECT_EQ(position, c.position);
    position = 77;
    EXPECT_TRUE(wstringEx(Widen(c.text).c_str())
                    .wildcard_match(wstringEx(Widen(c.pattern).c_str()), position, c.start, L'?', L'*', L'\\', false));
    EXPECT_EQ(position, c.position);
  }
  std::size_t position = 77;
  // The third element differs, so the match fails and the caller's position must keep its value.
  EXPECT_FALSE(stringEx("abc").wildcard_match(stringEx("abd*"), position, std::size_t{0}, '?', '*', false));
  EXPECT_EQ(position, 77u);
  // The escaped star is an ordinary element at index 1, so the closing wildcards begin only at the
  // "?", index 2.
  EXPECT_TRUE(stringEx("a*c").wildcard_match(stringEx("a\\*?"), position, std::size_t{0}, '?', '*', '\\', false));
  EXPECT_EQ(position, 2u);
}

// Against fnmatch(3), for every start position of random names: the plain
// form with FNM_NOESCAPE (and FNM_CASEFOLD in the C locale for no-case),
// the escape form with fnmatch's own backslash escapes; the wide form
// agrees with the narrow one.
TEST(Wildcard, AgreesWithFnmatch) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 random(11);
  // There is no '[' here, because fnmatch would read it as the start of a bracket expression and
  // the two matchers would no longer follow the same rules.
  const std::string letters = "aAbB.*?\\";
  const auto make = [&](std::size_t max_length) {
    std::string s(random() % (max_length + 1), ' ');
    for (char& c : s) c = letters[random() % letters.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = make(10), pattern = make(7);
    const stringEx s(text.c_str()), p(pattern.c_str());
    const wstringEx ws(Widen(text).c_str()), wp(Widen(pattern).c_str());
    // An even run of backslashes at the end: no lone escape left.
    std::size_t slashes = 0;
    while (slashes < pattern.size() && pattern[pattern.size() - 1 - slashes] == '\\') ++slashes;
    // The start stays below the length because the two differ on an empty rest: fnmatch lets "*"
    // match it and wildcard_match does not.
    for (std::size_t start = 0; start < text.size(); ++start) {
      SCOPED_TRACE(testing::Message() << '"' << text << "\" from " << start << " with \"" << pattern << '"');
      const char* rest = text.c_str() + start;
      const bool plain = fnmatch(pattern.c_str(), rest, FNM_NOESCAPE) == 0;
      const bool folded = fnmatch(pattern.c_str(), rest, FNM_NOESCAPE | FNM_CASEFOLD) == 0;
      EXPECT_EQ(s.wildcard_match(p, start, '?', '*', false), plain);
      EXPECT_EQ(s.wildcard_match(p, start, '?', '*', true), folded);
      EXPECT_EQ(ws.wildcard_match(wp, start, L'?', L'*', false), plain);
      EXPECT_EQ(ws.wildcard_match(wp, start, L'?', L'*', true), folded);
      if (slashes % 2 == 0) {
        const bool escaped = fnmatch(pattern.c_str(), rest, 0) == 0;
        EXPECT_EQ(s.wildcard_match(p, start, '?', '*', '\\', false), escaped);
        EXPECT_EQ(ws.wildcard_match(wp, start, L'?', L'*', L'\\', false), escaped);
      }
    }
  }
}

}  // namespace

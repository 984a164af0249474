// The pattern lexer: token streams, information bits and error codes.
#include <gtest/gtest.h>

#include "regex/rx_lexer.h"
#include "rx_test_util.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

struct Token {
  int type;
  int value;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Token& t) {
  return os << "{'" << static_cast<char>(t.type) << "', " << t.value << "}";
}

struct LexResult {
  std::vector<Token> tokens;
  int error;
  long info;
};

// Lexes a whole pattern as the compiler would, with `groups` groups already
// opened (the parser counts them; the lexer only reads the count).
template <class Ch = char>
LexResult Lex(std::basic_string_view<Ch> pattern, int cflags, size_t groups = 0) {
  RxRecord rec{};
  RxCompileContext<Ch> v;
  v.now = pattern.data();
  v.stop = pattern.data() + pattern.size();
  v.cflags = cflags;
  v.re = &rec;
  v.nsubexp = groups;
  v.Prefixes();
  if (!v.failed()) v.LexStart();
  LexResult r;
  while (!v.failed() && v.nexttype != TokEnd) {
    r.tokens.push_back({v.nexttype, v.nextvalue});
    v.NextToken();
  }
  r.error = v.status.error;
  r.info = rec.info;
  return r;
}

LexResult Lex(std::string_view pattern, int cflags, size_t groups = 0) { return Lex<char>(pattern, cflags, groups); }

constexpr int P = TokChar;

TEST(RxLexer, EscapesOfTheAdvancedSyntax) {
  struct Case {
    const char* pattern;
    std::vector<Token> tokens;
  } cases[] = {
      {"\\u00e9", {{P, static_cast<signed char>(0xE9)}}},
      {"\\u0141", {{P, 0x41}}},
      {"\\U00000041", {{P, 0x41}}},
      {"a\\x41", {{P, 'a'}, {P, 0x41}}},
      {"\\x0000000000000000000000000000000000000041", {{P, 0x41}}},
      {"\\a\\b\\B\\e\\f\\n\\r\\t\\v", {{P, 7}, {P, 8}, {P, '\\'}, {P, 0x1b}, {P, 12}, {P, 10}, {P, 13}, {P, 9}, {P, 11}}},
      {"\\cJ", {{P, 0x0a}}},
      {"\\0101", {{P, 010}, {P, '1'}}},
      {"\\A\\Z\\m\\M\\y\\Y", {{'A', 0}, {'Z', 0}, {'<', 0}, {'>', 0}, {'w', 0}, {'W', 0}}},
      {"\\*", {{P, '*'}}},
      {"\\\xe9", {{P, static_cast<signed char>(0xE9)}}},
  };
  for (const auto& c : cases) {
    LexResult r = Lex(c.pattern, RX_ADVANCED);
    EXPECT_EQ(r.error, 0) << c.pattern;
    EXPECT_EQ(r.tokens, c.tokens) << c.pattern;
  }
}

// Wide values: escapes give 32-bit values, \x wrapping modulo 2^32 and
// reading at most 255 digits; letters and digits are ASCII only.
TEST(RxLexer, WideValues) {
  auto lex = [](std::wstring_view p, size_t groups = 0) { return Lex<wchar_t>(p, RX_ADVANCED, groups); };
  struct Case {
    std::wstring pattern;
    std::vector<Token> tokens;
  } cases[] = {
      {L"\\u00e9\\u12345", {{P, 0xE9}, {P, 0x1234}, {P, '5'}}},
      {L"\\U0001F600\\UFFFFFFFF\\U80000000", {{P, 0x1F600}, {P, -1}, {P, INT32_MIN}}},
      {L"\\x1F600\\x100000041", {{P, 0x1F600}, {P, 0x41}}},
      {L"\\x" + std::wstring(253, L'0') + L"41" + std::wstring(45, L'7'), {}},
      {L"\\200", {{P, 0200}}},
      {L"\\c\u00e9", {{P, 0xE9 & 0x1F}}},
      {L"\\\u00e9\U0001F600", {{P, 0xE9}, {P, 0x1F600}}},
  };
  for (auto& c : cases) {
    if (c.tokens.empty()) {  // 300 digits: 255 make the value, the rest are characters
      c.tokens.push_back({P, 0x41});
      c.tokens.insert(c.tokens.end(), 45, Token{P, '7'});
    }
    LexResult r = lex(c.pattern);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.tokens, c.tokens);
  }
  EXPECT_EQ(lex(L"\\200", 200).tokens, (std::vector<Token>{{TokBackref, 200}}));
  // A non-ASCII letter or digit is never an escape letter, a bound digit
  // or an option letter.
  EXPECT_EQ(lex(L"a{\uff11}").tokens, (std::vector<Token>{{P, 'a'}, {P, '{'}, {P, 0xFF11}, {P, '}'}}));
  EXPECT_EQ(Lex<wchar_t>(L"(?\u00e9)a", RX_ADVANCED).error, RX_ERR_REPEAT);
  EXPECT_EQ(Lex<wchar_t>(L"(?i\u00e9)a", RX_ADVANCED).error, RX_ERR_OPTION);
  EXPECT_EQ(lex(L"\\u12").error, RX_ERR_ESCAPE);
  EXPECT_EQ(lex(L"\\U0001F60").error, RX_ERR_ESCAPE);
}

TEST(RxLexer, BackReferenceOrOctal) {
  // One digit is always a back-reference; more digits are one only when
  // the value (reduced to a signed byte) is not above the groups opened.
  EXPECT_EQ(Lex("\\8", RX_ADVANCED).tokens, (std::vector<Token>{{TokBackref, 8}}));
  EXPECT_EQ(Lex("\\12", RX_ADVANCED, 1).tokens, (std::vector<Token>{{P, 0x0a}}));
  EXPECT_EQ(Lex("\\12", RX_ADVANCED, 12).tokens, (std::vector<Token>{{TokBackref, 12}}));
  EXPECT_EQ(Lex("\\200", RX_ADVANCED, 1).tokens, (std::vector<Token>{{TokBackref, -56}}));
  // A long run keeps exactly the low bits: 10^12 is a multiple of 256.
  EXPECT_EQ(Lex("\\1000000000000", RX_ADVANCED, 1).tokens, (std::vector<Token>{{TokBackref, 0}}));
  EXPECT_EQ(Lex("\\95", RX_ADVANCED).error, RX_ERR_ESCAPE);  // not a group, not octal
  LexResult r = Lex("\\1", RX_BASIC);
  EXPECT_EQ(r.tokens, (std::vector<Token>{{TokBackref, 1}}));
  EXPECT_TRUE(r.info & RX_INFO_BACKREF);
}

TEST(RxLexer, ClassEscapesAreLexedAsBrackets) {
  LexResult r = Lex("\\d", RX_ADVANCED);
  ASSERT_EQ(r.error, 0);
  std::vector<Token> want = {{'[', 1}, {TokClassOpen, 0}, {P, 'd'}, {P, 'i'}, {P, 'g'}, {P, 'i'}, {P, 't'}, {TokElemClose, ':'}, {']', 0}};
  EXPECT_EQ(r.tokens, want);
  EXPECT_TRUE(r.info & RX_INFO_LOCALE);
  r = Lex("[\\w-]", RX_ADVANCED);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.tokens.back(), (Token{']', 0}));
  EXPECT_EQ(r.tokens[r.tokens.size() - 2], (Token{P, '-'}));
  EXPECT_EQ(Lex("[\\D]", RX_ADVANCED).error, RX_ERR_ESCAPE);
  EXPECT_EQ(Lex("[\\m]", RX_ADVANCED).error, RX_ERR_ESCAPE);
}

TEST(RxLexer, ContextsAndTokenValues) {
  // Greedy marks, bounds, non-capturing groups and lookaheads.
  EXPECT_EQ(Lex("a*?{2,3}?(?:x)(?=y)(?!z)", RX_ADVANCED).tokens,
            (std::vector<Token>{{P, 'a'}, {'*', 0}, {'{', 0}, {TokDigit, 2}, {',', 0}, {TokDigit, 3}, {'}', 0},
                                {'(', 0}, {P, 'x'}, {')', ')'}, {TokLookahead, 1}, {P, 'y'}, {')', ')'},
                                {TokLookahead, 0}, {P, 'z'}, {')', ')'}}));
  // Without advanced features "*?" is two quantifiers and "\q" the letter.
  LexResult r = Lex("a*?\\q", RX_EXTENDED);
  EXPECT_EQ(r.tokens, (std::vector<Token>{{P, 'a'}, {'*', 1}, {'?', 1}, {P, 'q'}}));
  EXPECT_TRUE(r.info & RX_INFO_BS_ALNUM);
  // "{" not before a digit is a plain character.
  r = Lex("a{x", RX_EXTENDED);
  EXPECT_EQ(r.tokens, (std::vector<Token>{{P, 'a'}, {P, '{'}, {P, 'x'}}));
  EXPECT_TRUE(r.info & RX_INFO_BRACES);
  // Brackets: a leading ']' and a trailing '-' are plain; "[^" negates.
  EXPECT_EQ(Lex("[]a-]", RX_EXTENDED).tokens,
            (std::vector<Token>{{'[', 1}, {P, ']'}, {P, 'a'}, {P, '-'}, {']', 0}}));
  EXPECT_EQ(Lex("[^a-c]", RX_EXTENDED).tokens,
            (std::vector<Token>{{'[', 0}, {P, 'a'}, {TokRange, '-'}, {P, 'c'}, {']', 0}}));
  EXPECT_EQ(Lex("[[:<:]]a[[:>:]]", RX_EXTENDED).tokens, (std::vector<Token>{{'<', 0}, {P, 'a'}, {'>', 0}}));
  // Literal mode: every character is plain.
  EXPECT_EQ(Lex("a*(", RX_LITERAL).tokens, (std::vector<Token>{{P, 'a'}, {P, '*'}, {P, '('}}));
  // Start-of-text first under RX_BOS_ONLY.
  EXPECT_EQ(Lex("b", RX_EXTENDED | RX_BOS_ONLY).tokens, (std::vector<Token>{{'A', 0}, {P, 'b'}}));
}

TEST(RxLexer, BasicSyntax) {
  EXPECT_EQ(Lex("*a", RX_BASIC).tokens, (std::vector<Token>{{P, '*'}, {P, 'a'}}));
  EXPECT_EQ(Lex("^*", RX_BASIC).tokens, (std::vector<Token>{{'^', 0}, {P, '*'}}));
  EXPECT_EQ(Lex("a^b$c$", RX_BASIC).tokens,
            (std::vector<Token>{{P, 'a'}, {P, '^'}, {P, 'b'}, {P, '$'}, {P, 'c'}, {'$', 0}}));
  EXPECT_EQ(Lex("\\(a\\)\\{2\\}", RX_BASIC).tokens,
            (std::vector<Token>{{'(', 1}, {P, 'a'}, {')', ')'}, {'{', 0}, {TokDigit, 2}, {'}', 1}}));
  EXPECT_EQ(Lex("a+?|", RX_BASIC).tokens, (std::vector<Token>{{P, 'a'}, {P, '+'}, {P, '?'}, {P, '|'}}));
}

TEST(RxLexer, ExpandedSyntaxAndOptions) {
  EXPECT_EQ(Lex("a b # comment\nc", RX_ADVANCED | RX_EXPANDED).tokens,
            (std::vector<Token>{{P, 'a'}, {P, 'b'}, {P, 'c'}}));
  EXPECT_EQ(Lex("a{ 2 }", RX_ADVANCED | RX_EXPANDED).tokens,
            (std::vector<Token>{{P, 'a'}, {'{', 0}, {TokDigit, 2}, {'}', 1}}));
  EXPECT_EQ(Lex("(?x)a b", RX_ADVANCED).tokens, (std::vector<Token>{{P, 'a'}, {P, 'b'}}));
  EXPECT_EQ(Lex("(?q)a.b", RX_ADVANCED).tokens, (std::vector<Token>{{P, 'a'}, {P, '.'}, {P, 'b'}}));
  EXPECT_EQ(Lex("(?#note)a", RX_ADVANCED).tokens, (std::vector<Token>{{P, 'a'}}));
}

template <class Ch>
class RxCompileErrors : public testing::Test {};
TYPED_TEST_SUITE(RxCompileErrors, rxtest::Widths);

TYPED_TEST(RxCompileErrors, MalformedPatterns) {
  struct Case {
    const char* pattern;
    int cflags;
    int code;
  } cases[] = {
      {"\\x", RX_ADVANCED, RX_ERR_ESCAPE},
      {"\\u12", RX_ADVANCED, RX_ERR_ESCAPE},
      {"\\q", RX_ADVANCED, RX_ERR_ESCAPE},
      {"a\\", RX_ADVANCED, RX_ERR_ESCAPE},
      {"a\\", RX_BASIC, RX_ERR_ESCAPE},
      {"\\c", RX_ADVANCED, RX_ERR_ESCAPE},
      {"a{2", RX_EXTENDED, RX_ERR_BRACE},
      {"a{2,", RX_EXTENDED, RX_ERR_BRACE},
      {"a{2x}", RX_EXTENDED, RX_ERR_COUNT},
      {"a\\{2", RX_BASIC, RX_ERR_BRACE},
      {"(?z)a", RX_ADVANCED, RX_ERR_OPTION},
      {"(?i", RX_ADVANCED, RX_ERR_OPTION},
      {"(?%a)", RX_ADVANCED, RX_ERR_REPEAT},
      {"a(?i)b", RX_ADVANCED, RX_ERR_REPEAT},
      {"[a", RX_EXTENDED, RX_ERR_BRACKET},
      {"[[:alpha:", RX_EXTENDED, RX_ERR_BRACKET},
      {"[a\\", RX_ADVANCED, RX_ERR_ESCAPE},
      {"[z-a]", RX_EXTENDED, RX_ERR_RANGE},
      {"[a-c-e]", RX_EXTENDED, RX_ERR_RANGE},
      {"[[:foo:]]", RX_EXTENDED, RX_ERR_CLASS},
      {"[[::]]", RX_EXTENDED, RX_ERR_CLASS},
      {"[[..]]", RX_EXTENDED, RX_ERR_COLLATE},
      {"[[==]]", RX_EXTENDED, RX_ERR_COLLATE},
      {"[[.nonexistent.]]", RX_EXTENDED, RX_ERR_COLLATE},
      {"\\8", RX_ADVANCED, RX_ERR_BACKREF},
  };
  for (const auto& c : cases) EXPECT_EQ(rxtest::CompileCode<TypeParam>(c.pattern, c.cflags), c.code) << c.pattern;
}

// Values of the 8-bit instance are signed bytes: 0xff lies below 0x01, and
// \200 reduces to a negative group number.
TEST(RxCompileErrorsNarrow, ValuesAreSignedBytes) {
  EXPECT_EQ(rxtest::CompileCode("[\x01-\xff]", RX_EXTENDED), RX_ERR_RANGE);
  EXPECT_EQ(rxtest::CompileCode("\\200", RX_ADVANCED), RX_ERR_BACKREF);
}

TYPED_TEST(RxCompileErrors, AcceptedForms) {
  struct Case {
    const char* pattern;
    int cflags;
  } cases[] = {
      {"(a)\\12", RX_ADVANCED},     {"[\x80-\xff]", RX_EXTENDED}, {"[a-a]", RX_EXTENDED},
      {"[[.hyphen.]]", RX_EXTENDED}, {"[[.-.]a]", RX_EXTENDED},   {"a{", RX_EXTENDED},
      {"(?:a)", RX_ADVANCED},        {"(?i)abc", RX_ADVANCED},     {"[[=x=]]", RX_EXTENDED},
      {"\\a", RX_ADVANCED},
  };
  for (const auto& c : cases) EXPECT_EQ(rxtest::CompileCode<TypeParam>(c.pattern, c.cflags), RX_OK) << c.pattern;
}

TYPED_TEST(RxCompileErrors, InformationBits) {
  using Compiled = rxtest::CompiledAs<TypeParam>;
  Compiled a("[a-a]", RX_EXTENDED);
  EXPECT_FALSE(a.rec.info & RX_INFO_UNPORTABLE);
  Compiled b("[a-b]", RX_EXTENDED);
  EXPECT_TRUE(b.rec.info & RX_INFO_UNPORTABLE);
  Compiled c("\\a", RX_ADVANCED);
  EXPECT_TRUE(c.rec.info & RX_INFO_LOCALE);
  // The escapes name their character through the collating table.
  Compiled esc("\\e", RX_ADVANCED);
  EXPECT_TRUE(esc.rec.info & RX_INFO_LOCALE);
  EXPECT_TRUE(esc.rec.info & RX_INFO_UNPORTABLE);
  EXPECT_EQ(esc.Run(rxtest::Widen<TypeParam>("x\x1b"), 0, nullptr), RX_OK);
  Compiled d("[[.space.]]", RX_EXTENDED);
  EXPECT_TRUE(d.rec.info & RX_INFO_LOCALE);
  Compiled e("[\\]", RX_EXTENDED);
  EXPECT_TRUE(e.rec.info & RX_INFO_BS_BRACKET);
  // Octal escapes are unportable, whether they start with 0 or are digits
  // beyond the groups; a back-reference is not.
  for (const char* octal : {"\\012", "a\\0", "(a)\\12"}) {
    Compiled o(octal, RX_ADVANCED);
    ASSERT_EQ(o.rc, RX_OK) << octal;
    EXPECT_TRUE(o.rec.info & RX_INFO_UNPORTABLE) << octal;
  }
  Compiled ref("(a)\\1", RX_ADVANCED);
  EXPECT_TRUE(ref.rec.info & RX_INFO_BACKREF);
  EXPECT_FALSE(ref.rec.info & RX_INFO_UNPORTABLE);
}

}  // namespace

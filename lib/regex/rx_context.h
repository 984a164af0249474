// The compile context: everything one compilation works with (cursor,
// tokens, working flags, group and lookahead vectors, the main automaton,
// the colour map, the scratch character vector, the tree node chain). The
// lexer (rx_lexer.h), the character sets and brackets (rx_charset.h) and
// the parser (rx_parser.h) are its members, one stage per file; the compile
// driver (rx_driver.h) creates it, runs the stages and releases it.
#pragma once

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "regex/rx_colour.h"
#include "regex/rx_common.h"
#include "regex/rx_nfa.h"
#include "string/ucs.h"

namespace Velk::IMPL {

// Token kinds. Operators are their own character; TokStart is the kind
// of the token before the first, which no real token has.
inline constexpr int TokEnd = 'e';
inline constexpr int TokStart = 'n';
inline constexpr int TokChar = 'p';
inline constexpr int TokOpen = '(';
inline constexpr int TokClose = ')';
inline constexpr int TokAlt = '|';
inline constexpr int TokStar = '*';
inline constexpr int TokPlus = '+';
inline constexpr int TokQuestion = '?';
inline constexpr int TokBraceOpen = '{';
inline constexpr int TokDigit = 'd';
inline constexpr int TokComma = ',';
inline constexpr int TokBraceClose = '}';
inline constexpr int TokAny = '.';
inline constexpr int TokCaret = '^';
inline constexpr int TokDollar = '$';
inline constexpr int TokBracketOpen = '[';
inline constexpr int TokBracketClose = ']';
inline constexpr int TokRange = 'R';
inline constexpr int TokCollOpen = 'I';
inline constexpr int TokEquivOpen = 'E';
inline constexpr int TokClassOpen = 'C';
inline constexpr int TokElemClose = 'X';
inline constexpr int TokBackref = 'b';
inline constexpr int TokLookahead = 'L';
inline constexpr int TokWordStart = '<';
inline constexpr int TokWordEnd = '>';
inline constexpr int TokWordBoundary = 'w';
inline constexpr int TokNotWordBoundary = 'W';
inline constexpr int TokTextStart = 'A';
inline constexpr int TokTextEnd = 'Z';

// Lexical contexts.
enum RxLexContext : int {
  RX_L_ERE = 1,
  RX_L_BRE = 2,
  RX_L_LITERAL = 3,
  RX_L_EBOUND = 4,
  RX_L_BBOUND = 5,
  RX_L_BRACKET = 6,
  RX_L_COLLEL = 7,
  RX_L_ECLASS = 8,
  RX_L_CCLASS = 9,
};

// Per-width character rules of the compiler.
template <class Ch>
struct RxCharRules;

template <>
struct RxCharRules<char> {
  static constexpr int char_size = 1;
  // A numeric value keeps only the bits of the character width (signed).
  static int Reduce(uint32_t v) { return static_cast<signed char>(static_cast<unsigned char>(v & 0xFFu)); }
  static int Value(char c) { return static_cast<signed char>(c); }
  static char FromValue(int v) { return static_cast<char>(v); }
};

template <>
struct RxCharRules<wchar_t> {
  static constexpr int char_size = 4;
  // Every 32-bit value is a character; a numeric value wraps modulo 2^32.
  static int Reduce(uint32_t v) { return static_cast<int>(v); }
  static int Value(wchar_t c) { return static_cast<int>(c); }
  static wchar_t FromValue(int v) { return static_cast<wchar_t>(v); }
};

// Case folding. The 8-bit instance's is the C library's, byte by byte, and
// knows no title case; the wide instance's is the Unicode one.
// cased_low..cased_high hold every value that may have a case variant.
template <class Ch>
struct RxCaseFold;

template <>
struct RxCaseFold<char> {
  static constexpr int cased_low = CHAR_MIN;
  static constexpr int cased_high = CHAR_MAX;
  static char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
  static char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
  static char Title(char c) { return Upper(c); }
};

template <>
struct RxCaseFold<wchar_t> {
  static constexpr int cased_low = 0;
  static constexpr int cased_high = 0x10FFFF;
  static wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(UcsToLower(static_cast<int>(c))); }
  static wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(UcsToUpper(static_cast<int>(c))); }
  static wchar_t Title(wchar_t c) { return static_cast<wchar_t>(UcsToTitle(static_cast<int>(c))); }
};

// The lexer classifies only 0x00-0x7F; anything above is never a letter,
// digit or space to it.
template <class Ch>
inline bool RxAscii(Ch c) {
  return static_cast<int64_t>(c) >= 0 && static_cast<int64_t>(c) < 0x80;
}
template <class Ch>
inline bool RxIsAlnum(Ch c) { return RxAscii(c) && std::isalnum(static_cast<int>(c)) != 0; }
template <class Ch>
inline bool RxIsAlpha(Ch c) { return RxAscii(c) && std::isalpha(static_cast<int>(c)) != 0; }
template <class Ch>
inline bool RxIsDigit(Ch c) { return RxAscii(c) && std::isdigit(static_cast<int>(c)) != 0; }
template <class Ch>
inline bool RxIsSpace(Ch c) { return RxAscii(c) && std::isspace(static_cast<int>(c)) != 0; }

// The compiler's scratch set of characters. Multi-character collating
// elements do not exist in this engine, so the vector holds only single
// characters and ranges.
template <class Ch>
struct RxCharVector {
  int char_count;
  int char_capacity;
  Ch* chars;
  int range_count;
  int range_capacity;
  Ch* ranges;  // pairs (low, high)
};

template <class Ch>
using RxCharSet = RxCharVector<Ch>;  // its other name

template <class Ch>
class RxCompileContext {
 public:
  using Rules = RxCharRules<Ch>;

  // Cursor and tokens.
  const Ch* now = nullptr;
  const Ch* stop = nullptr;
  const Ch* save_now = nullptr;
  const Ch* save_stop = nullptr;
  RxCompileStatus status;
  int cflags = 0;
  int lasttype = TokStart;
  int nexttype = TokStart;
  int nextvalue = 0;
  int lexcon = RX_L_ERE;
  RxRecord* re = nullptr;

  // Groups, automaton, colours.
  size_t nsubexp = 0;
  RxTreeNode** subs = nullptr;
  size_t nsubs = 0;
  RxTreeNode* sub10[10] = {};
  RxNfa* nfa = nullptr;
  RxColourMapOf<Ch>* cm = nullptr;
  RxColour nlcolour = RX_NO_COLOUR;
  RxState* wordchrs = nullptr;
  RxTreeNode* tree = nullptr;
  RxTreeNode* treechain = nullptr;
  RxTreeNode* treefree = nullptr;
  RxTreeNode* node_room = nullptr;  // the first nodes' places, in the innards
  size_t node_room_left = 0;
  int ntree = 0;
  RxCharVector<Ch>* cv = nullptr;
  // The first scratch vector's room (100 characters, 20 ranges), so that
  // most compilations ask the heap for none.
  RxCharVector<Ch> cv_in_place;
  Ch cv_room[140];
  void ReleaseVector() {
    if (cv != &cv_in_place) RxRelease(cv);
    cv = nullptr;
  }
  RxTreeNode* lacons = nullptr;
  int nlacons = 0;
  int depth = 0;

  ~RxCompileContext();
  // Frees every node not handed to the record (before the innards that
  // may hold the first).
  void ReleaseNodes();

  bool failed() const { return status.failed(); }
  void Fail(int code) {
    status.fail(code);
    nexttype = TokEnd;
  }
  void Note(long bit) { re->info |= bit; }
  bool Advanced() const { return (cflags & RX_ADVANCED_FEATURES) != 0; }

  // Lexer (rx_lexer.h).
  void Prefixes();
  void LexStart();
  bool NextToken();
  void Nest(const Ch* begin, const Ch* end);
  void NestWordChars();

  // Character sets and brackets (rx_charset.h).
  bool MakeFirstVector();
  RxCharVector<Ch>* ScratchVector(int nchars, int nranges);
  void ClassToArcs(const Ch* name, const Ch* end, bool icase, RxState* lp, RxState* rp);
  RxCharVector<Ch>* CaseVariants(Ch c);
  RxCharVector<Ch>* EquivVector(Ch c, bool icase);
  RxCharVector<Ch>* RangeVector(Ch a, Ch b, bool icase);
  bool GrowVector(int nchars);
  Ch LookupCollatingName(const Ch* start, const Ch* end);
  bool NamedElement(Ch* c);
  void SetToArcs(const RxCharVector<Ch>* v, RxState* lp, RxState* rp);
  void OneChar(Ch c, RxState* lp, RxState* rp);
  void ReadBracket(RxState* lp, RxState* rp);
  void NegatedBracket(RxState* lp, RxState* rp);
  void NewlineColour();

  // Parser (rx_parser.h).
  RxTreeNode* ParseAlternation(int stopper, int type, RxState* init, RxState* final);
  RxTreeNode* ParseLoneBranch(RxState* init, RxState* final);
  RxTreeNode* ParseBranch(int stopper, int type, RxState* left, RxState* right, bool partial);
  void ParseQuantifiedAtom(int stopper, int type, RxState* lp, RxState* rp, RxTreeNode* top);
  void RepeatPiece(RxState* lp, RxState* rp, int m, int n);
  RxTreeNode* NewTreeNode(int op, int flags, RxState* begin, RxState* end);
  void FreeTree(RxTreeNode* t);
  int NewLookahead(RxState* begin, RxState* end, int positive);

 private:
  bool Ret(int type, int value = 0) {
    nexttype = type;
    nextvalue = value;
    return true;
  }
  bool FailToken(int code) {
    Fail(code);
    return false;
  }
  bool Have(size_t n) const { return static_cast<size_t>(stop - now) >= n; }
  bool Peek(Ch c) const { return now < stop && *now == c; }
  void SkipWhite();
  bool BasicNext(Ch c);
  bool LexEscape();
  Ch NamedCharOr(const Ch* name, const Ch* end, Ch fallback);
  uint32_t Digits(int base, int minlen, int maxlen);
  void BracketPart(RxState* lp, RxState* rp);
  const Ch* ScanName(const Ch** start);
  void WordChars();
  void Word(int dir, RxState* lp, RxState* rp);
  void NonWord(int dir, RxState* lp, RxState* rp);
  bool MoreSubs(size_t wanted);
  int ScanNumber();
  bool See(int t) const { return nexttype == t; }
  bool Eat(int t) { return nexttype == t && NextToken(); }
};

template <class Ch>
RxCompileContext<Ch>::~RxCompileContext() {
  if (subs != sub10) RxRelease(subs);
  ReleaseVector();
  if (nfa != nullptr) RxDropNfa(nfa);
  RxReleaseSpares(&status);
  ReleaseNodes();
  if (lacons != nullptr) {
    for (int i = 1; i < nlacons; i++)
      if (lacons[i].cnfa.state_count != 0) RxReleaseCompact(&lacons[i].cnfa);
    RxRelease(lacons);
  }
}

template <class Ch>
void RxCompileContext<Ch>::ReleaseNodes() {
  RxTreeNode* t = treechain;
  while (t != nullptr) {
    RxTreeNode* next = t->chain;
    if (t->cnfa.state_count != 0) RxReleaseCompact(&t->cnfa);
    RxReleaseNode(t);
    t = next;
  }
  treechain = nullptr;
  treefree = nullptr;
}

}  // namespace Velk::IMPL

// Character sets for the colour map: takes bracket expressions, classes,
// equivalence classes, collating elements, ranges and case variants from
// the lexer, turns them into character vectors and hands the automaton one
// plain arc per colour of the set (splitting colours as needed).
#pragma once

#include <algorithm>
#include <clocale>
#include <cstring>

#include "regex/rx_context.h"
#include "regex/rx_lexer.h"
#include "regex/rx_wide_classes.h"
#include "string/heap_calls.h"

namespace Velk::IMPL {

struct RxCollatingName {
  const char* name;
  unsigned char code;
};

// The collating-element names, searched in this order.
inline constexpr RxCollatingName rx_collating_names[] = {
    {"NUL", 0x00}, {"SOH", 0x01}, {"STX", 0x02}, {"ETX", 0x03}, {"EOT", 0x04},
    {"ENQ", 0x05}, {"ACK", 0x06}, {"BEL", 0x07}, {"alert", 0x07}, {"BS", 0x08},
    {"backspace", 0x08}, {"HT", 0x09}, {"tab", 0x09}, {"LF", 0x0a}, {"newline", 0x0a},
    {"VT", 0x0b}, {"vertical-tab", 0x0b}, {"FF", 0x0c}, {"form-feed", 0x0c}, {"CR", 0x0d},
    {"carriage-return", 0x0d}, {"SO", 0x0e}, {"SI", 0x0f}, {"DLE", 0x10}, {"DC1", 0x11},
    {"DC2", 0x12}, {"DC3", 0x13}, {"DC4", 0x14}, {"NAK", 0x15}, {"SYN", 0x16},
    {"ETB", 0x17}, {"CAN", 0x18}, {"EM", 0x19}, {"SUB", 0x1a}, {"ESC", 0x1b},
    {"IS4", 0x1c}, {"FS", 0x1c}, {"IS3", 0x1d}, {"GS", 0x1d}, {"IS2", 0x1e},
    {"RS", 0x1e}, {"IS1", 0x1f}, {"US", 0x1f}, {"space", 0x20}, {"exclamation-mark", 0x21},
    {"quotation-mark", 0x22}, {"number-sign", 0x23}, {"dollar-sign", 0x24},
    {"percent-sign", 0x25}, {"ampersand", 0x26}, {"apostrophe", 0x27},
    {"left-parenthesis", 0x28}, {"right-parenthesis", 0x29}, {"asterisk", 0x2a},
    {"plus-sign", 0x2b}, {"comma", 0x2c}, {"hyphen", 0x2d}, {"hyphen-minus", 0x2d},
    {"period", 0x2e}, {"full-stop", 0x2e}, {"slash", 0x2f}, {"solidus", 0x2f},
    {"zero", 0x30}, {"one", 0x31}, {"two", 0x32}, {"three", 0x33}, {"four", 0x34},
    {"five", 0x35}, {"six", 0x36}, {"seven", 0x37}, {"eight", 0x38}, {"nine", 0x39},
    {"colon", 0x3a}, {"semicolon", 0x3b}, {"less-than-sign", 0x3c}, {"equals-sign", 0x3d},
    {"greater-than-sign", 0x3e}, {"question-mark", 0x3f}, {"commercial-at", 0x40},
    {"left-square-bracket", 0x5b}, {"backslash", 0x5c}, {"reverse-solidus", 0x5c},
    {"right-square-bracket", 0x5d}, {"circumflex", 0x5e}, {"circumflex-accent", 0x5e},
    {"underscore", 0x5f}, {"low-line", 0x5f}, {"grave-accent", 0x60}, {"left-brace", 0x7b},
    {"left-curly-bracket", 0x7b}, {"vertical-line", 0x7c}, {"right-brace", 0x7d},
    {"right-curly-bracket", 0x7d}, {"tilde", 0x7e}, {"DEL", 0x7f},
};
static_assert(sizeof rx_collating_names / sizeof rx_collating_names[0] == 95);

// The character classes: name, ASCII members in order, and the C library
// predicate used outside the "C" locale (none for blank, digit, space).
struct RxClassRow {
  const char* name;
  const char* members;
  int (*predicate)(int);
};

#define RX_UPPER "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
#define RX_LOWER "abcdefghijklmnopqrstuvwxyz"
#define RX_DIGITS "0123456789"
#define RX_PUNCT "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"

inline constexpr RxClassRow rx_class_rows[] = {
    {"alnum", RX_UPPER RX_LOWER RX_DIGITS, isalnum},
    {"alpha", RX_UPPER RX_LOWER, isalpha},
    {"blank", " \t", nullptr},
    {"cntrl",
     "\x07\x08\x09\x0a\x0b\x0c\x0d\x01\x02\x03\x04\x05\x06\x0e\x0f\x10\x11\x12\x13\x14\x15"
     "\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
     iscntrl},
    {"digit", RX_DIGITS, nullptr},
    {"graph", RX_UPPER RX_LOWER RX_DIGITS RX_PUNCT, isgraph},
    {"lower", RX_LOWER, islower},
    {"print", RX_UPPER RX_LOWER RX_DIGITS RX_PUNCT " ", isprint},
    {"punct", RX_PUNCT, ispunct},
    {"space", "\t\n\v\f\r ", nullptr},
    {"upper", RX_UPPER, isupper},
    {"xdigit", RX_DIGITS "ABCDEFabcdef", isxdigit},
};

#undef RX_UPPER
#undef RX_LOWER
#undef RX_DIGITS
#undef RX_PUNCT

template <class Ch>
bool RxNameIs(const Ch* start, const Ch* end, const char* name) {
  size_t len = std::strlen(name);
  if (static_cast<size_t>(end - start) != len) return false;
  for (size_t i = 0; i < len; i++)
    if (start[i] != static_cast<Ch>(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

inline bool RxCtypeIsC() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name == nullptr || std::strcmp(name, "C") == 0;
}

template <class Ch>
RxCharVector<Ch>* RxAllocVector(int nchars, int nranges) {
  size_t bytes = sizeof(RxCharVector<Ch>) + sizeof(Ch) * (static_cast<size_t>(nchars) + 2u * static_cast<size_t>(nranges));
  auto* v = static_cast<RxCharVector<Ch>*>(HeapMalloc(bytes));
  if (v == nullptr) return nullptr;
  v->char_count = 0;
  v->char_capacity = nchars;
  v->chars = reinterpret_cast<Ch*>(v + 1);
  v->range_count = 0;
  v->range_capacity = nranges;
  v->ranges = v->chars + nchars;
  return v;
}

template <class Ch>
inline void RxAddChar(RxCharVector<Ch>* v, Ch c) {
  v->chars[v->char_count++] = c;
}

template <class Ch>
bool RxCompileContext<Ch>::MakeFirstVector() {
  cv_in_place = {0, 100, cv_room, 0, 20, cv_room + 100};
  cv = &cv_in_place;
  return true;
}

template <class Ch>
RxCharVector<Ch>* RxCompileContext<Ch>::ScratchVector(int nchars, int nranges) {
  if (cv != nullptr && nchars <= cv->char_capacity && nranges <= cv->range_capacity) {
    cv->char_count = 0;
    cv->range_count = 0;
    return cv;
  }
  ReleaseVector();
  cv = RxAllocVector<Ch>(nchars, nranges);
  if (cv == nullptr) Fail(RX_ERR_MEMORY);
  return cv;
}

// The 8-bit classes: the row's members in the "C" locale, else the bytes
// the C library's predicate takes.
inline RxCharVector<char>* RxNarrowClass(RxCompileContext<char>& v, const char* name, const char* end) {
  const RxClassRow* row = nullptr;
  for (const RxClassRow& r : rx_class_rows)
    if (RxNameIs(name, end, r.name)) {
      row = &r;
      break;
    }
  if (row == nullptr) {
    v.Fail(RX_ERR_CLASS);
    return nullptr;
  }
  if (row->predicate != nullptr && !RxCtypeIsC()) {
    RxCharVector<char>* cv = v.ScratchVector(256, 0);
    if (cv == nullptr) return nullptr;
    for (int b = 0; b < 256; b++)
      if (row->predicate(b)) RxAddChar(cv, static_cast<char>(b));
    return cv;
  }
  int n = static_cast<int>(std::strlen(row->members));
  RxCharVector<char>* cv = v.ScratchVector(n, 0);
  if (cv == nullptr) return nullptr;
  for (int i = 0; i < n; i++) RxAddChar(cv, row->members[i]);
  return cv;
}

// A named class into arcs. Case-independent, lower and upper are alpha.
// The wide classes are fixed Unicode tables, taken block by block.
template <class Ch>
void RxCompileContext<Ch>::ClassToArcs(const Ch* name, const Ch* end, bool icase, RxState* lp, RxState* rp) {
  if (icase && (RxNameIs(name, end, "lower") || RxNameIs(name, end, "upper"))) {
    static constexpr auto alpha = RxWiden<Ch>("alpha");
    ClassToArcs(alpha.s, alpha.s + 5, false, lp, rp);
    return;
  }
  if constexpr (sizeof(Ch) == 1) {
    SetToArcs(RxNarrowClass(*this, name, end), lp, rp);
  } else {
    const RxWideClass* wc = RxFindWideClass(name, end);
    if (wc == nullptr) {
      Fail(RX_ERR_CLASS);
      return;
    }
    cm->SubColourBlocks(wc->blocks, rx_wide_class_masks, nfa, lp, rp);
  }
}

// The case variants of c: with a title case of its own, title, lower and
// upper; otherwise lower and upper. c itself is one of them.
template <class Ch>
RxCharVector<Ch>* RxCompileContext<Ch>::CaseVariants(Ch c) {
  RxCharVector<Ch>* v = ScratchVector(3, 0);
  if (v == nullptr) return nullptr;
  Ch lc = RxCaseFold<Ch>::Lower(c);
  Ch uc = RxCaseFold<Ch>::Upper(c);
  Ch tc = RxCaseFold<Ch>::Title(c);
  if (tc != uc) RxAddChar(v, tc);
  RxAddChar(v, lc);
  if (uc != lc) RxAddChar(v, uc);
  return v;
}

template <class Ch>
RxCharVector<Ch>* RxCompileContext<Ch>::EquivVector(Ch c, bool icase) {
  if ((cflags & RX_SAMPLE_ECLASS) && c == Ch('x')) {
    RxCharVector<Ch>* v = ScratchVector(4, 0);
    if (v == nullptr) return nullptr;
    RxAddChar(v, Ch('x'));
    RxAddChar(v, Ch('y'));
    if (icase) {
      RxAddChar(v, Ch('X'));
      RxAddChar(v, Ch('Y'));
    }
    return v;
  }
  if (icase) return CaseVariants(c);
  RxCharVector<Ch>* v = ScratchVector(1, 0);
  if (v != nullptr) RxAddChar(v, c);
  return v;
}

// Room for more characters in the scratch vector, keeping what it holds.
template <class Ch>
bool RxCompileContext<Ch>::GrowVector(int nchars) {
  if (nchars <= cv->char_capacity) return true;
  RxCharVector<Ch>* grown = RxAllocVector<Ch>(nchars, cv->range_capacity);
  if (grown == nullptr) {
    Fail(RX_ERR_MEMORY);
    return false;
  }
  std::copy_n(cv->chars, cv->char_count, grown->chars);
  std::copy_n(cv->ranges, 2 * cv->range_count, grown->ranges);
  grown->char_count = cv->char_count;
  grown->range_count = cv->range_count;
  ReleaseVector();
  cv = grown;
  return true;
}

// A range; case-independent, also every case variant of its members.
// Members are in the range already, so only variants outside it are
// listed, and only values that may have case are looked at: a range over
// every value costs no more than the values with case.
template <class Ch>
RxCharVector<Ch>* RxCompileContext<Ch>::RangeVector(Ch a, Ch b, bool icase) {
  if (a != b) Note(RX_INFO_UNPORTABLE);
  if (b < a) {
    Fail(RX_ERR_RANGE);
    return nullptr;
  }
  // The scratch vector is cv itself, which may grow below.
  if (ScratchVector(icase ? 16 : 0, 1) == nullptr) return nullptr;
  cv->ranges[0] = a;
  cv->ranges[1] = b;
  cv->range_count = 1;
  if (!icase) return cv;
  using Fold = RxCaseFold<Ch>;
  const int64_t lo = std::max<int64_t>(a, Fold::cased_low);
  const int64_t hi = std::min<int64_t>(b, Fold::cased_high);
  for (int64_t i = lo; i <= hi; i++) {
    const Ch c = static_cast<Ch>(i);
    const Ch variants[] = {Fold::Lower(c), Fold::Upper(c), Fold::Title(c)};
    for (Ch w : variants) {
      if (w == c || !(w < a || b < w)) continue;
      if (cv->char_count == cv->char_capacity && !GrowVector(2 * cv->char_capacity)) return nullptr;
      RxAddChar(cv, w);
    }
  }
  return cv;
}

// A collating element's name: one character stands for itself, a longer
// name is looked up in the table.
template <class Ch>
Ch RxCompileContext<Ch>::LookupCollatingName(const Ch* start, const Ch* end) {
  if (end - start == 1) return *start;
  Note(RX_INFO_LOCALE);
  for (const RxCollatingName& cn : rx_collating_names)
    if (RxNameIs(start, end, cn.name)) return static_cast<Ch>(cn.code);
  Fail(RX_ERR_COLLATE);
  return Ch(0);
}

template <class Ch>
void RxCompileContext<Ch>::SetToArcs(const RxCharVector<Ch>* v, RxState* lp, RxState* rp) {
  if (v == nullptr) return;
  for (int i = 0; i < v->char_count && !failed(); i++) {
    RxColour co = cm->SubColourChar(v->chars[i]);
    if (co >= 0) NewArc(nfa, ArcPlain, co, lp, rp);
  }
  for (int i = 0; i < v->range_count && !failed(); i++)
    cm->SubColourRange(v->ranges[2 * i], v->ranges[2 * i + 1], nfa, lp, rp);
}

template <class Ch>
void RxCompileContext<Ch>::OneChar(Ch c, RxState* lp, RxState* rp) {
  if (cflags & RX_ICASE) {
    SetToArcs(CaseVariants(c), lp, rp);
    return;
  }
  RxColour co = cm->SubColourChar(c);
  if (co >= 0) NewArc(nfa, ArcPlain, co, lp, rp);
}

// The name of "[." "[=" "[:" elements: from the opener to the closer.
// Returns the end of the name; *start is its beginning.
template <class Ch>
const Ch* RxCompileContext<Ch>::ScanName(const Ch** start) {
  *start = now;
  const Ch* endp = now;
  NextToken();
  while (See(TokChar)) {
    endp = now;
    NextToken();
  }
  NextToken();  // the closer
  return endp;
}

// A "[." or "[=" element: the character it names; false on a failure,
// an empty name included.
template <class Ch>
bool RxCompileContext<Ch>::NamedElement(Ch* c) {
  const Ch* startp;
  const Ch* endp = ScanName(&startp);
  if (failed()) return false;
  if (startp >= endp) {
    Fail(RX_ERR_COLLATE);
    return false;
  }
  *c = LookupCollatingName(startp, endp);
  return !failed();
}

template <class Ch>
void RxCompileContext<Ch>::BracketPart(RxState* lp, RxState* rp) {
  bool icase = (cflags & RX_ICASE) != 0;
  Ch startc;
  switch (nexttype) {
    case TokRange: Fail(RX_ERR_RANGE); return;
    case TokChar:
      startc = Rules::FromValue(nextvalue);
      NextToken();
      if (!See(TokRange)) {
        OneChar(startc, lp, rp);
        return;
      }
      break;
    case TokCollOpen:
      if (!NamedElement(&startc)) return;
      break;
    case TokEquivOpen:
      if (!NamedElement(&startc)) return;
      SetToArcs(EquivVector(startc, icase), lp, rp);
      return;
    case TokClassOpen: {
      const Ch* startp;
      const Ch* endp = ScanName(&startp);
      if (failed()) return;
      if (startp >= endp) {
        Fail(RX_ERR_CLASS);
        return;
      }
      ClassToArcs(startp, endp, icase, lp, rp);
      return;
    }
    default: Fail(RX_ERR_INTERNAL); return;
  }

  Ch endc;
  if (See(TokRange)) {
    NextToken();
    switch (nexttype) {
      case TokChar:
      case TokRange:
        endc = Rules::FromValue(nextvalue);
        NextToken();
        break;
      case TokCollOpen:
        if (!NamedElement(&endc)) return;
        break;
      default: Fail(RX_ERR_RANGE); return;
    }
  } else {
    endc = startc;
  }
  SetToArcs(RangeVector(startc, endc, icase), lp, rp);
}

template <class Ch>
void RxCompileContext<Ch>::ReadBracket(RxState* lp, RxState* rp) {
  NextToken();
  while (!See(TokBracketClose) && !See(TokEnd)) BracketPart(lp, rp);
  cm->SettleSubColours(nfa);
}

template <class Ch>
void RxCompileContext<Ch>::NegatedBracket(RxState* lp, RxState* rp) {
  RxState* left = NewState(nfa);
  RxState* right = NewState(nfa);
  if (failed()) return;
  ReadBracket(left, right);
  if (cflags & RX_NL_STOP) NewArc(nfa, ArcPlain, nlcolour, left, right);
  if (failed()) return;
  cm->AddComplementArcs(nfa, ArcPlain, left, lp, rp);
  RxDropState(nfa, left);
  RxDropState(nfa, right);
}

template <class Ch>
void RxCompileContext<Ch>::NewlineColour() {
  cm->SubColourChar(Ch('\n'));
  cm->SettleSubColours(nfa);
  nlcolour = cm->failed() ? RX_NO_COLOUR : cm->GetColour(Ch('\n'));
}

}  // namespace Velk::IMPL

// Pattern lexer: takes the counted pattern and the working flags, handles
// the directors and embedded options at the start, and hands the parser
// and the bracket reader one token at a time (kind and value), ORing the
// information bits of what it sees into the record. Class escapes are
// rewritten into bracket texts that are lexed in their place.
#pragma once

#include "regex/rx_context.h"

namespace Velk::IMPL {

// A fixed text in the instance's character type, built at compile time.
template <class Ch, size_t N>
struct RxText {
  // The terminating NUL of the literal is dropped, so begin() and end() span just the visible
  // characters and the text can serve as counted input like the pattern itself.
  Ch s[N - 1];
  static constexpr size_t size = N - 1;
  const Ch* begin() const { return s; }
  const Ch* end() const { return s + size; }
};

// N counts the NUL, so the bound i + 1 < N copies one character fewer: for "ESC", N is 4 and three
// characters are copied.
template <class Ch, size_t N>
constexpr RxText<Ch, N> RxWiden(const char (&lit)[N]) {
  RxText<Ch, N> t{};
  for (size_t i = 0; i + 1 < N; i++) t.s[i] = static_cast<Ch>(lit[i]);
  return t;
}

// What the class escapes stand for, outside and inside brackets, and the
// word-character set.
template <class Ch>
struct RxLexTexts {
  // These must have static storage: Nest keeps bare pointers into them, which are still read after
  // the call that set them has returned.
  static constexpr auto backd = RxWiden<Ch>("[[:digit:]]");
  static constexpr auto backD = RxWiden<Ch>("[^[:digit:]]");
  static constexpr auto backs = RxWiden<Ch>("[[:space:]]");
  static constexpr auto backS = RxWiden<Ch>("[^[:space:]]");
  static constexpr auto backw = RxWiden<Ch>("[[:alnum:]_]");
  static constexpr auto backW = RxWiden<Ch>("[^[:alnum:]_]");
  // These lack the outer brackets because the lexer is already inside a bracket expression when
  // they are used. A negated class has no such form, which is why \D, \S and \W are refused there.
  static constexpr auto brbackd = RxWiden<Ch>("[:digit:]");
  static constexpr auto brbacks = RxWiden<Ch>("[:space:]");
  static constexpr auto brbackw = RxWiden<Ch>("[:alnum:]_");
};

// Switches the input to another text until NextToken finds it used up and goes back. There is one
// save slot, so a second call before that would lose the place in the pattern; the texts in
// RxLexTexts hold no backslash and so cannot cause one. A non-null save_now is the sign that a
// text is nested.
template <class Ch>
void RxCompileContext<Ch>::Nest(const Ch* begin, const Ch* end) {
  save_now = now;
  save_stop = stop;
  now = begin;
  stop = end;
}

// Only the input changes here; the token in hand stays as it is until the next call of NextToken,
// which reads the first character of the set.
template <class Ch>
void RxCompileContext<Ch>::NestWordChars() {
  Nest(RxLexTexts<Ch>::backw.begin(), RxLexTexts<Ch>::backw.end());
}

// Embedded options, read once at the start of an advanced pattern.
template <class Ch>
void RxCompileContext<Ch>::Prefixes() {
  if ((cflags & RX_ADVANCED) != RX_ADVANCED) return;
  // A letter must follow "(?", so that groups such as "(?:", "(?=" and "(?#" are left untouched
  // for NextToken.
  if (!(Have(3) && now[0] == Ch('(') && now[1] == Ch('?') && RxIsAlpha(now[2]))) return;
  Note(RX_INFO_NONPOSIX);
  now += 2;
  // The letters take effect from left to right and a later one overrides an earlier one: "(?ic)"
  // ends with RX_ICASE clear, "(?ci)" with it set.
  for (; now < stop && RxIsAlpha(*now); now++) {
    switch (static_cast<int>(*now)) {
      case 'b': cflags &= ~(RX_ADVANCED | RX_LITERAL); break;
      case 'c': cflags &= ~RX_ICASE; break;
      case 'e':
        cflags |= RX_EXTENDED;
        cflags &= ~(RX_ADVANCED_FEATURES | RX_LITERAL);
        break;
      case 'i': cflags |= RX_ICASE; break;
      case 'm':
      case 'n': cflags |= RX_NEWLINE; break;
      case 'p':
        cflags |= RX_NL_STOP;
        cflags &= ~RX_NL_ANCHOR;
        break;
      case 'q':
        cflags |= RX_LITERAL;
        cflags &= ~RX_ADVANCED;
        break;
      case 's': cflags &= ~RX_NEWLINE; break;
      case 't': cflags &= ~RX_EXPANDED; break;
      case 'w':
        cflags &= ~RX_NL_STOP;
        cflags |= RX_NL_ANCHOR;
        break;
      case 'x': cflags |= RX_EXPANDED; break;
      default: Fail(RX_ERR_OPTION); return;
    }
  }
  // The loop stops at the first character that is not a letter, or at the end. Only a closing
  // parenthesis is accepted there, so both "(?i" and "(?i:" fail.
  if (!Peek(Ch(')'))) {
    Fail(RX_ERR_OPTION);
    return;
  }
  now++;
  // Done after the loop so that the order of the letters does not matter: "(?xq)" and "(?qx)" both
  // end without RX_EXPANDED.
  if (cflags & RX_LITERAL) cflags &= ~(RX_EXPANDED | RX_NEWLINE);
}

// Must run after Prefixes, which may change the flags tested here and moves now past the options.
// RX_LITERAL is tested first and so wins over RX_EXTENDED.
template <class Ch>
void RxCompileContext<Ch>::LexStart() {
  if (cflags & RX_LITERAL)
    lexcon = RX_L_LITERAL;
  else if (cflags & RX_EXTENDED)
    lexcon = RX_L_ERE;
  else
    lexcon = RX_L_BRE;
  // NextToken copies this into lasttype, which is how the first token is known to stand at the
  // start: BasicNext needs it for '*' and '^', and RX_BOS_ONLY is acted on by it.
  nexttype = TokStart;
  NextToken();
}

// White space and '#' comments of the expanded syntax.
template <class Ch>
void RxCompileContext<Ch>::SkipWhite() {
  const Ch* start = now;
  while (now < stop && (RxIsSpace(*now) || *now == Ch('#'))) {
    // The comment is skipped up to its newline but not past it; the outer loop then takes the
    // newline as white space. A comment without a newline runs to the end of the input.
    if (*now == Ch('#')) {
      while (now < stop && *now != Ch('\n')) now++;
    } else {
      now++;
    }
  }
  if (now != start) Note(RX_INFO_NONPOSIX);
}

// 1..maxlen digits of the base; only the low bits of the value count, so
// the unsigned accumulation (which wraps, defined) keeps the exact result.
template <class Ch>
uint32_t RxCompileContext<Ch>::Digits(int base, int minlen, int maxlen) {
  uint32_t n = 0;
  int len = 0;
  for (; len < maxlen && now < stop; len++) {
    // Widened so that a character of any width or sign compares correctly with the plain digit
    // ranges.
    int64_t c = static_cast<int64_t>(*now);
    int d;
    if (c >= '0' && c <= '9')
      d = static_cast<int>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<int>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<int>(c - 'A' + 10);
    else
      break;
    // Ends the number without an error, for instance at the 9 of "\19" read in base 8, which stays
    // in the input as the next character.
    if (d >= base) break;
    // For "\x41" n goes 0, 4, 65.
    n = n * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    now++;
  }
  // The value is returned even on failure, so a caller has to test failed() before using it.
  if (len < minlen) Fail(RX_ERR_ESCAPE);
  return n;
}

// The character of a collating-element name for an escape: the name is
// looked up (so the pattern notes what a lookup notes), but the escape
// stands for its fallback whatever the lookup says.
template <class Ch>
Ch RxCompileContext<Ch>::NamedCharOr(const Ch* name, const Ch* end, Ch fallback) {
  // The error is set aside so that one recorded by the lookup itself cannot end the compilation;
  // whatever stood before is put back.
  const int saved = status.error;
  status.error = 0;
  LookupCollatingName(name, end);
  status.error = saved;
  return fallback;
}

// The escape after a backslash in the advanced syntax.
template <class Ch>
bool RxCompileContext<Ch>::LexEscape() {
  Ch c = *now++;
  if (!RxIsAlnum(c)) return Ret(TokChar, Rules::Value(c));
  Note(RX_INFO_NONPOSIX);
  switch (static_cast<int>(c)) {
    case 'a': {
      static constexpr auto alert = RxWiden<Ch>("alert");
      return Ret(TokChar, Rules::Value(NamedCharOr(alert.begin(), alert.end(), Ch(0x07))));
    }
    case 'A': return Ret(TokTextStart);
    // In this syntax \b is the backspace and \B a backslash; the word boundary tests are \y and \Y
    // below.
    case 'b': return Ret(TokChar, 0x08);
    case 'B': return Ret(TokChar, '\\');
    case 'c':
      Note(RX_INFO_UNPORTABLE);
      if (now >= stop) return FailToken(RX_ERR_ESCAPE);
      // Keeping the low five bits makes upper and lower case agree: 'A' is 0x41 and 'a' is 0x61,
      // and both give 1.
      return Ret(TokChar, Rules::Value(*now++) & 0x1F);
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
      Note(RX_INFO_LOCALE);
      return Ret(TokClassOpen, static_cast<int>(c));
    case 'e': {
      Note(RX_INFO_UNPORTABLE);
      static constexpr auto esc = RxWiden<Ch>("ESC");
      return Ret(TokChar, Rules::Value(NamedCharOr(esc.begin(), esc.end(), Ch(0x1b))));
    }
    case 'f': return Ret(TokChar, 0x0c);
    case 'm': return Ret(TokWordStart);
    case 'M': return Ret(TokWordEnd);
    case 'n': return Ret(TokChar, 0x0a);
    case 'r': return Ret(TokChar, 0x0d);
    case 't': return Ret(TokChar, 0x09);
    case 'u': {
      uint32_t v = Digits(16, 4, 4);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(TokChar, Rules::Reduce(v));
    }
    case 'U': {
      uint32_t v = Digits(16, 8, 8);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(TokChar, Rules::Reduce(v));
    }
    case 'v': return Ret(TokChar, 0x0b);
    case 'x': {
      Note(RX_INFO_UNPORTABLE);
      uint32_t v = Digits(16, 1, 255);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(TokChar, Rules::Reduce(v));
    }
    case 'y': Note(RX_INFO_LOCALE); return Ret(TokWordBoundary);
    case 'Y': Note(RX_INFO_LOCALE); return Ret(TokNotWordBoundary);
    case 'Z': return Ret(TokTextEnd);
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      // now is already past the first digit; first points back at it so that the text can be read
      // as decimal and, if that is no back-reference, again as octal.
      const Ch* first = now - 1;
      now = first;
      uint32_t n = 0;
      int len = 0;
      for (; len < 255 && now < stop && RxIsDigit(*now); len++)
        n = n * 10u + static_cast<uint32_t>(*now++ - Ch('0'));
      int v = Rules::Reduce(n);
      // A single digit is a back-reference whatever nsubexp is. A longer number has to fit: "\12"
      // refers to group 12 when nsubexp is at least 12, but with nsubexp 3 it is read again as
      // octal, giving character 10.
      if (len == 1 || (v < 0 || static_cast<size_t>(v) <= nsubexp)) {
        Note(RX_INFO_BACKREF);
        return Ret(TokBackref, v);
      }
      now = first;
      Note(RX_INFO_UNPORTABLE);
      uint32_t o = Digits(8, 1, 3);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(TokChar, Rules::Reduce(o));
    }
    case '0': {
      Note(RX_INFO_UNPORTABLE);
      // Steps back so that the 0 counts as one of the three octal digits: a bare "\0" is character
      // 0, and "\0123" is character 10 followed by a literal 3.
      now--;
      uint32_t o = Digits(8, 1, 3);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(TokChar, Rules::Reduce(o));
    }
    default: return FailToken(RX_ERR_ESCAPE);
  }
}

// Takes c already consumed, in the basic syntax outside brackets and bounds. Whether '*', '^' and
// '$' are special depends on their place: the first two look back at lasttype, the last looks
// ahead in the input.
template <class Ch>
bool RxCompileContext<Ch>::BasicNext(Ch c) {
  switch (static_cast<int>(c)) {
    case '*':
      // With nothing before it to repeat, the star is an ordinary character, as in "*a", "\(*a\)"
      // and "^*a".
      if (lasttype == TokStart || lasttype == TokOpen || lasttype == TokCaret)
        return Ret(TokChar, Rules::Value(c));
      return Ret(TokStar, 1);
    case '.': return Ret(TokAny);
    case '^':
      if (lasttype == TokStart) return Ret(TokCaret);
      if (lasttype == TokOpen) {
        Note(RX_INFO_UNSPECIFIED);
        return Ret(TokCaret);
      }
      return Ret(TokChar, Rules::Value(c));
    case '$':
      // Skipped before the test for the end, so that trailing white space or a comment does not
      // turn a final '$' into an ordinary character.
      if (cflags & RX_EXPANDED) SkipWhite();
      if (now >= stop) return Ret(TokDollar);
      if (Have(2) && now[0] == Ch('\\') && now[1] == Ch(')')) {
        Note(RX_INFO_UNSPECIFIED);
        return Ret(TokDollar);
      }
      return Ret(TokChar, Rules::Value(c));
    case '\\': break;
    default: return Ret(TokChar, Rules::Value(c));
  }
  if (now >= stop) return FailToken(RX_ERR_ESCAPE);
  c = *now++;
  switch (static_cast<int>(c)) {
    case '{':
      Note(RX_INFO_BOUNDS);
      lexcon = RX_L_BBOUND;
      return Ret(TokBraceOpen);
    case '(': return Ret(TokOpen, 1);
    case ')': return Ret(TokClose, ')');
    case '<': Note(RX_INFO_NONPOSIX); return Ret(TokWordStart);
    case '>': Note(RX_INFO_NONPOSIX); return Ret(TokWordEnd);
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      Note(RX_INFO_BACKREF);
      // Just one digit is taken here: "\12" is back-reference 1 followed by a literal 2.
      return Ret(TokBackref, static_cast<int>(c - Ch('0')));
    default:
      if (RxIsAlnum(c)) {
        Note(RX_INFO_BS_ALNUM);
        Note(RX_INFO_UNSPECIFIED);
      }
      return Ret(TokChar, Rules::Value(c));
  }
}

template <class Ch>
bool RxCompileContext<Ch>::NextToken() {
  using T = RxLexTexts<Ch>;
  // An error recorded elsewhere (the colour map, the size budget) ends the
  // token stream too, so no loop over tokens can keep going.
  if (failed()) return FailToken(status.error);
  // From here on lasttype is the token before the one being read; the rules that depend on
  // position, for '-' and ']' in brackets among others, rest on it.
  lasttype = nexttype;
  if (nexttype == TokStart && (cflags & RX_BOS_ONLY)) return Ret(TokTextStart);
  // Comes before the white space and end tests, so that the end of a nested text is not taken for
  // the end of the pattern and white space after an escape such as \d is still skipped.
  if (save_now != nullptr && now >= stop) {
    now = save_now;
    stop = save_stop;
    save_now = save_stop = nullptr;
  }
  // Bracket expressions and element names are left out, so a space in "[a b]" remains a member of
  // the set.
  if ((cflags & RX_EXPANDED) && (lexcon == RX_L_ERE || lexcon == RX_L_BRE ||
                                 lexcon == RX_L_EBOUND || lexcon == RX_L_BBOUND))
    SkipWhite();
  if (now >= stop) {
    // Running out of input is a normal end only outside brackets and bounds: "a{2" gives
    // RX_ERR_BRACE and "[ab" gives RX_ERR_BRACKET.
    switch (lexcon) {
      case RX_L_ERE:
      case RX_L_BRE:
      case RX_L_LITERAL: return Ret(TokEnd);
      case RX_L_EBOUND:
      case RX_L_BBOUND: return FailToken(RX_ERR_BRACE);
      default: return FailToken(RX_ERR_BRACKET);
    }
  }
  Ch c = *now++;
  switch (lexcon) {
    case RX_L_LITERAL: return Ret(TokChar, Rules::Value(c));

    case RX_L_EBOUND:
    case RX_L_BBOUND:
      // Digits are handed over singly: a count of 12 arrives as two tokens, 1 and then 2.
      if (RxIsDigit(c)) return Ret(TokDigit, static_cast<int>(c - Ch('0')));
      if (c == Ch(',')) return Ret(TokComma);
      if (lexcon == RX_L_EBOUND && c == Ch('}')) {
        // The context goes back before the token is returned, so the following call reads ordinary
        // syntax again. Value 0 marks the non-greedy "{2,3}?", value 1 the plain form.
        lexcon = RX_L_ERE;
        if (Advanced() && Peek(Ch('?'))) {
          now++;
          Note(RX_INFO_NONPOSIX);
          return Ret(TokBraceClose, 0);
        }
        return Ret(TokBraceClose, 1);
      }
      if (lexcon == RX_L_BBOUND && c == Ch('\\') && Peek(Ch('}'))) {
        now++;
        lexcon = RX_L_BRE;
        return Ret(TokBraceClose, 1);
      }
      return FailToken(RX_ERR_COUNT);

    case RX_L_BRACKET:
      switch (static_cast<int>(c)) {
        case '-':
          // A hyphen is a plain member when it is first or last, as in "[-a]" and "[a-]";
          // elsewhere it makes a range.
          if (lasttype == TokBracketOpen || Peek(Ch(']'))) return Ret(TokChar, Rules::Value(c));
          return Ret(TokRange, '-');
        case '[':
          if (now >= stop) return FailToken(RX_ERR_BRACKET);
          switch (static_cast<int>(*now)) {
            case '.':
              now++;
              lexcon = RX_L_COLLEL;
              return Ret(TokCollOpen);
            case '=':
              now++;
              lexcon = RX_L_ECLASS;
              Note(RX_INFO_LOCALE);
              return Ret(TokEquivOpen);
            case ':':
              now++;
              lexcon = RX_L_CCLASS;
              Note(RX_INFO_LOCALE);
              return Ret(TokClassOpen);
            default: return Ret(TokChar, Rules::Value(c));
          }
        case ']':
          // A ']' right after the opening, or after "[^", is a member: "[]a]" holds ']' and 'a'.
          if (lasttype == TokBracketOpen) return Ret(TokChar, Rules::Value(c));
          // No context is stacked; the flags alone tell which syntax the bracket expression stood
          // in.
          lexcon = (cflags & RX_EXTENDED) ? RX_L_ERE : RX_L_BRE;
          return Ret(TokBracketClose);
        case '\\':
          Note(RX_INFO_BS_BRACKET);
          if (!Advanced()) return Ret(TokChar, Rules::Value(c));
          Note(RX_INFO_NONPOSIX);
          if (now >= stop) return FailToken(RX_ERR_ESCAPE);
          if (!LexEscape()) return false;
          if (nexttype == TokChar) return true;
          // Only characters and the three positive classes can be members, so "[\D]" or "[\A]"
          // ends in RX_ERR_ESCAPE.
          if (nexttype == TokClassOpen) {
            switch (nextvalue) {
              case 'd': Nest(T::brbackd.begin(), T::brbackd.end()); break;
              case 's': Nest(T::brbacks.begin(), T::brbacks.end()); break;
              case 'w': Nest(T::brbackw.begin(), T::brbackw.end()); break;
              default: return FailToken(RX_ERR_ESCAPE);
            }
            // The marker left by LexEscape is replaced by the token before it, so the call below
            // copies that into lasttype as if the escape had never been a token.
            nexttype = lasttype;
            return NextToken();
          }
          return FailToken(RX_ERR_ESCAPE);
        default: return Ret(TokChar, Rules::Value(c));
      }

    case RX_L_COLLEL:
    case RX_L_ECLASS:
    case RX_L_CCLASS: {
      Ch closer = lexcon == RX_L_COLLEL ? Ch('.') : lexcon == RX_L_ECLASS ? Ch('=') : Ch(':');
      // The closer counts only with ']' right after it; otherwise it is part of the name, like the
      // middle colon in "[:a:b:]".
      if (c == closer && Peek(Ch(']'))) {
        now++;
        lexcon = RX_L_BRACKET;
        return Ret(TokElemClose, static_cast<int>(closer));
      }
      return Ret(TokChar, Rules::Value(c));
    }

    case RX_L_BRE:
      // An opening bracket leaves the switch to share the bracket code below with the extended
      // syntax.
      if (c == Ch('[')) break;
      return BasicNext(c);

    default:  // extended and advanced
      break;
  }

  switch (static_cast<int>(c)) {
    case '|': return Ret(TokAlt);
    case '*':
    case '+':
    case '?':
    {
      const int kind = c == Ch('*') ? TokStar : c == Ch('+') ? TokPlus : TokQuestion;
      if (Advanced() && Peek(Ch('?'))) {
        now++;
        Note(RX_INFO_NONPOSIX);
        return Ret(kind, 0);
      }
      return Ret(kind, 1);
    }
    case '{':
      // Skipped before the look at the next character, so that "a{ 2}" is still a bound in
      // expanded syntax. A brace without a digit after it, as in "a{x", is an ordinary character.
      if (cflags & RX_EXPANDED) SkipWhite();
      if (now >= stop || !RxIsDigit(*now)) {
        Note(RX_INFO_BRACES);
        Note(RX_INFO_UNSPECIFIED);
        return Ret(TokChar, Rules::Value(c));
      }
      Note(RX_INFO_BOUNDS);
      lexcon = RX_L_EBOUND;
      return Ret(TokBraceOpen);
    case '(':
      if (Advanced() && Peek(Ch('?'))) {
        Note(RX_INFO_NONPOSIX);
        now++;
        if (now >= stop) return FailToken(RX_ERR_REPEAT);
        switch (static_cast<int>(*now++)) {
          case ':': return Ret(TokOpen, 0);
          case '#':
            while (now < stop && *now != Ch(')')) now++;
            // A comment that is never closed simply runs to the end of the pattern, without an
            // error.
            if (now < stop) now++;
            // No token was produced for the comment, so nexttype still holds the one before it and
            // needs no repair, unlike after a class escape.
            return NextToken();
          case '=':
            Note(RX_INFO_LOOKAHEAD);
            return Ret(TokLookahead, 1);
          case '!':
            Note(RX_INFO_LOOKAHEAD);
            return Ret(TokLookahead, 0);
          default: return FailToken(RX_ERR_REPEAT);
        }
      }
      return Ret(TokOpen, (cflags & RX_NOSUB) ? 0 : 1);
    case ')':
      if (lasttype == TokOpen) Note(RX_INFO_UNSPECIFIED);
      return Ret(TokClose, ')');
    case '[':
      // Recognises "[[:<:]]" and "[[:>:]]" whole, six characters past the first bracket, before
      // the bracket context is entered; lexcon therefore stays as it was.
      if (Have(6) && now[0] == Ch('[') && now[1] == Ch(':') &&
          (now[2] == Ch('<') || now[2] == Ch('>')) && now[3] == Ch(':') && now[4] == Ch(']') &&
          now[5] == Ch(']')) {
        int kind = now[2] == Ch('<') ? TokWordStart : TokWordEnd;
        now += 6;
        Note(RX_INFO_NONPOSIX);
        return Ret(kind);
      }
      lexcon = RX_L_BRACKET;
      if (Peek(Ch('^'))) {
        now++;
        // Value 0 marks a negated set, value 1 a plain one.
        return Ret(TokBracketOpen, 0);
      }
      return Ret(TokBracketOpen, 1);
    case '.': return Ret(TokAny);
    case '^': return Ret(TokCaret);
    case '$': return Ret(TokDollar);
    case '\\':
      if (now >= stop) return FailToken(RX_ERR_ESCAPE);
      if (!Advanced()) {
        c = *now++;
        if (RxIsAlnum(c)) {
          Note(RX_INFO_BS_ALNUM);
          Note(RX_INFO_UNSPECIFIED);
        }
        return Ret(TokChar, Rules::Value(c));
      }
      if (!LexEscape()) return false;
      // Outside brackets the replacement brings its own: "\D" is read on as "[^[:digit:]]",
      // starting with TokBracketOpen of value 0.
      if (nexttype == TokClassOpen) {
        switch (nextvalue) {
          case 'd': Nest(T::backd.begin(), T::backd.end()); break;
          case 'D': Nest(T::backD.begin(), T::backD.end()); break;
          case 's': Nest(T::backs.begin(), T::backs.end()); break;
          case 'S': Nest(T::backS.begin(), T::backS.end()); break;
          case 'w': Nest(T::backw.begin(), T::backw.end()); break;
          case 'W': Nest(T::backW.begin(), T::backW.end()); break;
          default: return FailToken(RX_ERR_INTERNAL);
        }
        nexttype = lasttype;
        return NextToken();
      }
      return true;
    default: return Ret(TokChar, Rules::Value(c));
  }
}

}  // namespace Velk::IMPL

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
  Ch s[N - 1];
  static constexpr size_t size = N - 1;
  const Ch* begin() const { return s; }
  const Ch* end() const { return s + size; }
};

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
  static constexpr auto backd = RxWiden<Ch>("[[:digit:]]");
  static constexpr auto backD = RxWiden<Ch>("[^[:digit:]]");
  static constexpr auto backs = RxWiden<Ch>("[[:space:]]");
  static constexpr auto backS = RxWiden<Ch>("[^[:space:]]");
  static constexpr auto backw = RxWiden<Ch>("[[:alnum:]_]");
  static constexpr auto backW = RxWiden<Ch>("[^[:alnum:]_]");
  static constexpr auto brbackd = RxWiden<Ch>("[:digit:]");
  static constexpr auto brbacks = RxWiden<Ch>("[:space:]");
  static constexpr auto brbackw = RxWiden<Ch>("[:alnum:]_");
};

template <class Ch>
void RxCompileContext<Ch>::Nest(const Ch* begin, const Ch* end) {
  save_now = now;
  save_stop = stop;
  now = begin;
  stop = end;
}

template <class Ch>
void RxCompileContext<Ch>::NestWordChars() {
  Nest(RxLexTexts<Ch>::backw.begin(), RxLexTexts<Ch>::backw.end());
}

// Embedded options, read once at the start of an advanced pattern.
template <class Ch>
void RxCompileContext<Ch>::Prefixes() {
  if ((cflags & RX_ADVANCED) != RX_ADVANCED) return;
  if (!(Have(3) && now[0] == Ch('(') && now[1] == Ch('?') && RxIsAlpha(now[2]))) return;
  Note(RX_INFO_NONPOSIX);
  now += 2;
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
  if (!Peek(Ch(')'))) {
    Fail(RX_ERR_OPTION);
    return;
  }
  now++;
  if (cflags & RX_LITERAL) cflags &= ~(RX_EXPANDED | RX_NEWLINE);
}

template <class Ch>
void RxCompileContext<Ch>::LexStart() {
  if (cflags & RX_LITERAL)
    lexcon = RX_L_LITERAL;
  else if (cflags & RX_EXTENDED)
    lexcon = RX_L_ERE;
  else
    lexcon = RX_L_BRE;
  nexttype = RX_T_START;
  Next();
}

// White space and '#' comments of the expanded syntax.
template <class Ch>
void RxCompileContext<Ch>::SkipWhite() {
  const Ch* start = now;
  while (now < stop && (RxIsSpace(*now) || *now == Ch('#'))) {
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
    if (d >= base) break;
    n = n * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    now++;
  }
  if (len < minlen) Fail(RX_ERR_ESCAPE);
  return n;
}

// The escape after a backslash in the advanced syntax.
template <class Ch>
bool RxCompileContext<Ch>::Escape() {
  Ch c = *now++;
  if (!RxIsAlnum(c)) return Ret(RX_T_PLAIN, Rules::Value(c));
  Note(RX_INFO_NONPOSIX);
  switch (static_cast<int>(c)) {
    case 'a':
      Note(RX_INFO_LOCALE);  // looked up by name
      return Ret(RX_T_PLAIN, 0x07);
    case 'A': return Ret(RX_T_SBEGIN);
    case 'b': return Ret(RX_T_PLAIN, 0x08);
    case 'B': return Ret(RX_T_PLAIN, '\\');
    case 'c':
      Note(RX_INFO_UNPORTABLE);
      if (now >= stop) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Value(*now++) & 0x1F);
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
      Note(RX_INFO_LOCALE);
      return Ret(RX_T_CCLASS, static_cast<int>(c));
    case 'e':
      Note(RX_INFO_UNPORTABLE);
      Note(RX_INFO_LOCALE);  // looked up by name
      return Ret(RX_T_PLAIN, 0x1b);
    case 'f': return Ret(RX_T_PLAIN, 0x0c);
    case 'm': return Ret('<');
    case 'M': return Ret('>');
    case 'n': return Ret(RX_T_PLAIN, 0x0a);
    case 'r': return Ret(RX_T_PLAIN, 0x0d);
    case 't': return Ret(RX_T_PLAIN, 0x09);
    case 'u': {
      uint32_t v = Digits(16, 4, 4);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Reduce(v));
    }
    case 'U': {
      uint32_t v = Digits(16, 8, 8);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Reduce(v));
    }
    case 'v': return Ret(RX_T_PLAIN, 0x0b);
    case 'x': {
      Note(RX_INFO_UNPORTABLE);
      uint32_t v = Digits(16, 1, 255);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Reduce(v));
    }
    case 'y': Note(RX_INFO_LOCALE); return Ret(RX_T_WBDRY);
    case 'Y': Note(RX_INFO_LOCALE); return Ret(RX_T_NWBDRY);
    case 'Z': return Ret(RX_T_SEND);
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const Ch* first = now - 1;
      now = first;
      uint32_t n = 0;
      int len = 0;
      for (; len < 255 && now < stop && RxIsDigit(*now); len++)
        n = n * 10u + static_cast<uint32_t>(*now++ - Ch('0'));
      int v = Rules::Reduce(n);
      if (len == 1 || (v < 0 || static_cast<size_t>(v) <= nsubexp)) {
        Note(RX_INFO_BACKREF);
        return Ret(RX_T_BACKREF, v);
      }
      now = first;
      Note(RX_INFO_UNPORTABLE);
      uint32_t o = Digits(8, 1, 3);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Reduce(o));
    }
    case '0': {
      Note(RX_INFO_UNPORTABLE);
      now--;
      uint32_t o = Digits(8, 1, 3);
      if (failed()) return FailToken(RX_ERR_ESCAPE);
      return Ret(RX_T_PLAIN, Rules::Reduce(o));
    }
    default: return FailToken(RX_ERR_ESCAPE);
  }
}

template <class Ch>
bool RxCompileContext<Ch>::BasicNext(Ch c) {
  switch (static_cast<int>(c)) {
    case '*':
      if (lasttype == RX_T_START || lasttype == '(' || lasttype == '^')
        return Ret(RX_T_PLAIN, Rules::Value(c));
      return Ret('*', 1);
    case '.': return Ret('.');
    case '^':
      if (lasttype == RX_T_START) return Ret('^');
      if (lasttype == '(') {
        Note(RX_INFO_UNSPECIFIED);
        return Ret('^');
      }
      return Ret(RX_T_PLAIN, Rules::Value(c));
    case '$':
      if (cflags & RX_EXPANDED) SkipWhite();
      if (now >= stop) return Ret('$');
      if (Have(2) && now[0] == Ch('\\') && now[1] == Ch(')')) {
        Note(RX_INFO_UNSPECIFIED);
        return Ret('$');
      }
      return Ret(RX_T_PLAIN, Rules::Value(c));
    case '\\': break;
    default: return Ret(RX_T_PLAIN, Rules::Value(c));
  }
  if (now >= stop) return FailToken(RX_ERR_ESCAPE);
  c = *now++;
  switch (static_cast<int>(c)) {
    case '{':
      Note(RX_INFO_BOUNDS);
      lexcon = RX_L_BBOUND;
      return Ret('{');
    case '(': return Ret('(', 1);
    case ')': return Ret(')', ')');
    case '<': Note(RX_INFO_NONPOSIX); return Ret('<');
    case '>': Note(RX_INFO_NONPOSIX); return Ret('>');
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      Note(RX_INFO_BACKREF);
      return Ret(RX_T_BACKREF, static_cast<int>(c - Ch('0')));
    default:
      if (RxIsAlnum(c)) {
        Note(RX_INFO_BS_ALNUM);
        Note(RX_INFO_UNSPECIFIED);
      }
      return Ret(RX_T_PLAIN, Rules::Value(c));
  }
}

template <class Ch>
bool RxCompileContext<Ch>::Next() {
  using T = RxLexTexts<Ch>;
  // An error recorded elsewhere (the colour map, the size budget) ends the
  // token stream too, so no loop over tokens can keep going.
  if (failed()) return FailToken(status.error);
  lasttype = nexttype;
  if (nexttype == RX_T_START && (cflags & RX_BOS_ONLY)) return Ret(RX_T_SBEGIN);
  if (save_now != nullptr && now >= stop) {
    now = save_now;
    stop = save_stop;
    save_now = save_stop = nullptr;
  }
  if ((cflags & RX_EXPANDED) && (lexcon == RX_L_ERE || lexcon == RX_L_BRE ||
                                 lexcon == RX_L_EBOUND || lexcon == RX_L_BBOUND))
    SkipWhite();
  if (now >= stop) {
    switch (lexcon) {
      case RX_L_ERE:
      case RX_L_BRE:
      case RX_L_LITERAL: return Ret(RX_T_EOS);
      case RX_L_EBOUND:
      case RX_L_BBOUND: return FailToken(RX_ERR_BRACE);
      default: return FailToken(RX_ERR_BRACKET);
    }
  }
  Ch c = *now++;
  switch (lexcon) {
    case RX_L_LITERAL: return Ret(RX_T_PLAIN, Rules::Value(c));

    case RX_L_EBOUND:
    case RX_L_BBOUND:
      if (RxIsDigit(c)) return Ret(RX_T_DIGIT, static_cast<int>(c - Ch('0')));
      if (c == Ch(',')) return Ret(',');
      if (lexcon == RX_L_EBOUND && c == Ch('}')) {
        lexcon = RX_L_ERE;
        if (Advanced() && Peek(Ch('?'))) {
          now++;
          Note(RX_INFO_NONPOSIX);
          return Ret('}', 0);
        }
        return Ret('}', 1);
      }
      if (lexcon == RX_L_BBOUND && c == Ch('\\') && Peek(Ch('}'))) {
        now++;
        lexcon = RX_L_BRE;
        return Ret('}', 1);
      }
      return FailToken(RX_ERR_COUNT);

    case RX_L_BRACKET:
      switch (static_cast<int>(c)) {
        case '-':
          if (lasttype == '[' || Peek(Ch(']'))) return Ret(RX_T_PLAIN, Rules::Value(c));
          return Ret(RX_T_RANGE, '-');
        case '[':
          if (now >= stop) return FailToken(RX_ERR_BRACKET);
          switch (static_cast<int>(*now)) {
            case '.':
              now++;
              lexcon = RX_L_COLLEL;
              return Ret(RX_T_COLLEL);
            case '=':
              now++;
              lexcon = RX_L_ECLASS;
              Note(RX_INFO_LOCALE);
              return Ret(RX_T_ECLASS);
            case ':':
              now++;
              lexcon = RX_L_CCLASS;
              Note(RX_INFO_LOCALE);
              return Ret(RX_T_CCLASS);
            default: return Ret(RX_T_PLAIN, Rules::Value(c));
          }
        case ']':
          if (lasttype == '[') return Ret(RX_T_PLAIN, Rules::Value(c));
          lexcon = (cflags & RX_EXTENDED) ? RX_L_ERE : RX_L_BRE;
          return Ret(']');
        case '\\':
          Note(RX_INFO_BS_BRACKET);
          if (!Advanced()) return Ret(RX_T_PLAIN, Rules::Value(c));
          Note(RX_INFO_NONPOSIX);
          if (now >= stop) return FailToken(RX_ERR_ESCAPE);
          if (!Escape()) return false;
          if (nexttype == RX_T_PLAIN) return true;
          if (nexttype == RX_T_CCLASS) {
            switch (nextvalue) {
              case 'd': Nest(T::brbackd.begin(), T::brbackd.end()); break;
              case 's': Nest(T::brbacks.begin(), T::brbacks.end()); break;
              case 'w': Nest(T::brbackw.begin(), T::brbackw.end()); break;
              default: return FailToken(RX_ERR_ESCAPE);
            }
            nexttype = lasttype;
            return Next();
          }
          return FailToken(RX_ERR_ESCAPE);
        default: return Ret(RX_T_PLAIN, Rules::Value(c));
      }

    case RX_L_COLLEL:
    case RX_L_ECLASS:
    case RX_L_CCLASS: {
      Ch closer = lexcon == RX_L_COLLEL ? Ch('.') : lexcon == RX_L_ECLASS ? Ch('=') : Ch(':');
      if (c == closer && Peek(Ch(']'))) {
        now++;
        lexcon = RX_L_BRACKET;
        return Ret(RX_T_END, static_cast<int>(closer));
      }
      return Ret(RX_T_PLAIN, Rules::Value(c));
    }

    case RX_L_BRE:
      if (c == Ch('[')) break;
      return BasicNext(c);

    default:  // extended and advanced
      break;
  }

  switch (static_cast<int>(c)) {
    case '|': return Ret('|');
    case '*':
    case '+':
    case '?':
      if (Advanced() && Peek(Ch('?'))) {
        now++;
        Note(RX_INFO_NONPOSIX);
        return Ret(static_cast<int>(c), 0);
      }
      return Ret(static_cast<int>(c), 1);
    case '{':
      if (cflags & RX_EXPANDED) SkipWhite();
      if (now >= stop || !RxIsDigit(*now)) {
        Note(RX_INFO_BRACES);
        Note(RX_INFO_UNSPECIFIED);
        return Ret(RX_T_PLAIN, Rules::Value(c));
      }
      Note(RX_INFO_BOUNDS);
      lexcon = RX_L_EBOUND;
      return Ret('{');
    case '(':
      if (Advanced() && Peek(Ch('?'))) {
        Note(RX_INFO_NONPOSIX);
        now++;
        if (now >= stop) return FailToken(RX_ERR_REPEAT);
        switch (static_cast<int>(*now++)) {
          case ':': return Ret('(', 0);
          case '#':
            while (now < stop && *now != Ch(')')) now++;
            if (now < stop) now++;
            return Next();
          case '=':
            Note(RX_INFO_LOOKAHEAD);
            return Ret(RX_T_LACON, 1);
          case '!':
            Note(RX_INFO_LOOKAHEAD);
            return Ret(RX_T_LACON, 0);
          default: return FailToken(RX_ERR_REPEAT);
        }
      }
      return Ret('(', (cflags & RX_NOSUB) ? 0 : 1);
    case ')':
      if (lasttype == '(') Note(RX_INFO_UNSPECIFIED);
      return Ret(')', ')');
    case '[':
      if (Have(6) && now[0] == Ch('[') && now[1] == Ch(':') &&
          (now[2] == Ch('<') || now[2] == Ch('>')) && now[3] == Ch(':') && now[4] == Ch(']') &&
          now[5] == Ch(']')) {
        int kind = now[2] == Ch('<') ? '<' : '>';
        now += 6;
        Note(RX_INFO_NONPOSIX);
        return Ret(kind);
      }
      lexcon = RX_L_BRACKET;
      if (Peek(Ch('^'))) {
        now++;
        return Ret('[', 0);
      }
      return Ret('[', 1);
    case '.': return Ret('.');
    case '^': return Ret('^');
    case '$': return Ret('$');
    case '\\':
      if (now >= stop) return FailToken(RX_ERR_ESCAPE);
      if (!Advanced()) {
        c = *now++;
        if (RxIsAlnum(c)) {
          Note(RX_INFO_BS_ALNUM);
          Note(RX_INFO_UNSPECIFIED);
        }
        return Ret(RX_T_PLAIN, Rules::Value(c));
      }
      if (!Escape()) return false;
      if (nexttype == RX_T_CCLASS) {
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
        return Next();
      }
      return true;
    default: return Ret(RX_T_PLAIN, Rules::Value(c));
  }
}

}  // namespace Velk::IMPL

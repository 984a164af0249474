// Pair filter of a literal set: the places where one of up to eight
// literals may begin, told by the two bytes there, sixteen places at a
// time where the processor has AVX2. Each literal owns one bit; nibble
// tables looked up with a byte shuffle give, for the bytes at a place and
// the place after, the literals that begin with both. With one literal per
// bit the test is exact for those two bytes, so most places where a first
// byte alone would stop (common letters) cost nothing more. 8-bit only.
#pragma once

#include <cstddef>

#include "string/needle_search.h"  // FewElementsEqual and, with SSE2, the AVX2 test

namespace Velk::IMPL {

inline constexpr int RX_PAIR_BITS = 8;  // literals a pair filter tells apart

struct RxLiteralPairs {
  // [0]: the byte at the place, [1]: the byte after it; bit i for literal i.
  unsigned char low[2][16];
  unsigned char high[2][16];
  unsigned char single;  // literals of one byte, which need no byte after
};

// Fills the tables for literal i of len bytes (len >= 1, i < RX_PAIR_BITS).
inline void RxAddLiteralPair(RxLiteralPairs* t, int i, const char* literal, int len) {
  const auto bit = static_cast<unsigned char>(1u << i);
  const auto put = [&](int at, unsigned char b) {
    t->low[at][b & 15] |= bit;
    t->high[at][b >> 4] |= bit;
  };
  put(0, static_cast<unsigned char>(literal[0]));
  if (len >= 2) {
    put(1, static_cast<unsigned char>(literal[1]));
    return;
  }
  t->single |= bit;
  for (int n = 0; n < 16; n++) {
    t->low[1][n] |= bit;
    t->high[1][n] |= bit;
  }
}

// The literals that may begin with byte b (then c).
inline unsigned RxPairBits(const RxLiteralPairs& t, unsigned char b) {
  return static_cast<unsigned>(t.low[0][b & 15] & t.high[0][b >> 4]);
}
inline unsigned RxPairBits(const RxLiteralPairs& t, unsigned char b, unsigned char c) {
  return RxPairBits(t, b) & t.low[1][c & 15] & t.high[1][c >> 4];
}

// The longest of the literals in bits that the text shows at p, or 0; the
// bits come from the pair filter, so only the bytes after the pair are new.
template <class Literals>
inline int RxLongestAt(const Literals& lits, unsigned bits, const char* p, const char* stop) {
  int best = 0;
  for (; bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    const int len = lits.len[i];
    if (len > best && stop - p >= len &&
        (len <= 2 || FewElementsEqual(p + 2, lits.literal[i] + 2, static_cast<size_t>(len - 2))))
      best = len;
  }
  return best;
}

// Byte by byte, from p: the leftmost place with a literal, *len its
// longest; null when none.
template <class Literals>
inline const char* RxPairsByByte(const Literals& lits, const RxLiteralPairs& t, const char* p, const char* stop,
                                 int* len) {
  for (; p + 1 < stop; p++)
    if (const unsigned bits = RxPairBits(t, static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1])))
      if ((*len = RxLongestAt(lits, bits, p, stop)) > 0) return p;
  if (p < stop)
    if (const unsigned bits = RxPairBits(t, static_cast<unsigned char>(*p)) & t.single) {
      *len = RxLongestAt(lits, bits, p, stop);
      return p;
    }
  return nullptr;
}

#if defined(VELK_NEEDLE_AVX2)
// The candidate bits of the sixteen places from p (bytes p to p + 16 are
// read), one byte per place, and a mask of the places with any.
__attribute__((target("avx2"))) inline unsigned RxPairBlock(const RxLiteralPairs& t, const char* p,
                                                            unsigned char (&bits)[16]) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const auto table = [](const unsigned char(&nibbles)[16]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles));
  };
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  // (The shuffles stay out of lambdas, which would not take the target.)
  const __m128i at = _mm_and_si128(_mm_shuffle_epi8(table(t.low[0]), _mm_and_si128(x, nibble)),
                                   _mm_shuffle_epi8(table(t.high[0]), _mm_and_si128(_mm_srli_epi16(x, 4), nibble)));
  const __m128i after = _mm_and_si128(_mm_shuffle_epi8(table(t.low[1]), _mm_and_si128(y, nibble)),
                                      _mm_shuffle_epi8(table(t.high[1]), _mm_and_si128(_mm_srli_epi16(y, 4), nibble)));
  const __m128i both = _mm_and_si128(at, after);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bits), both);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(both, _mm_setzero_si128()))) ^ 0xffffu;
}

// The leftmost place in [start, stop) with a literal, *len its longest;
// null when none. AVX2 only.
template <class Literals>
__attribute__((target("avx2"))) const char* RxPairsScan(const Literals& lits, const RxLiteralPairs& t,
                                                         const char* start, const char* stop, int* len) {
  unsigned char bits[16];
  const char* p = start;
  for (; stop - p >= 17; p += 16)
    for (unsigned places = RxPairBlock(t, p, bits); places != 0; places &= places - 1) {
      const int k = __builtin_ctz(places);
      if ((*len = RxLongestAt(lits, bits[k], p + k, stop)) > 0) return p + k;
    }
  if (p + 1 < stop && stop - start >= 17) {
    // The block of the last sixteen places with a byte after them; those
    // before p were tried.
    const char* q = stop - 17;
    for (unsigned places = RxPairBlock(t, q, bits) >> (p - q) << (p - q); places != 0; places &= places - 1) {
      const int k = __builtin_ctz(places);
      if ((*len = RxLongestAt(lits, bits[k], q + k, stop)) > 0) return q + k;
    }
    p = stop - 1;
  }
  return RxPairsByByte(lits, t, p, stop, len);
}
#endif

}  // namespace Velk::IMPL

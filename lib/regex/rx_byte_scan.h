// Vector scans of the engine's texts: the first byte of a text that is one
// of a few given bytes, or lies in a range, for the automata's loop exits
// and the prefilter; and the first wide character that is one of a few,
// for the literal shapes. One loop serves every test: whole 16-byte
// blocks, then the block that ends the text when the characters before it
// may be read, then character by character (the portable form: character
// by character only).
#pragma once

#include <cstddef>
#include <type_traits>

#include "string/cpu_form.h"
#include "string/fast_path.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Velk::IMPL {

inline constexpr int RX_SCAN_FEW = 4;  // characters one scan looks for at once

// The first character from cp on (before end) that block (a mask of hits
// with one bit per character of a 16-byte block, SSE2 only) and one agree
// on, or end; the text from floor to end may be read.
template <class Ch, class Block, class One>
inline const Ch* RxScanUnits(const Ch* cp, const Ch* end, const Ch* floor, [[maybe_unused]] Block block, One one) {
#ifdef __SSE2__
  constexpr ptrdiff_t lanes = 16 / sizeof(Ch);
  if (end - floor >= lanes && UseSse2()) {
    MarkFastPath(FAST_PATH::rx_scan_sse2);
    for (; end - cp >= lanes; cp += lanes)
      if (const unsigned mask = block(cp); mask != 0) return cp + __builtin_ctz(mask);
    if (cp < end) {
      const unsigned mask = block(end - lanes) >> (lanes - (end - cp));
      return mask != 0 ? cp + __builtin_ctz(mask) : end;
    }
  }
#else
  (void)floor;
#endif
  for (; cp < end; cp++)
    if (one(static_cast<std::make_unsigned_t<Ch>>(*cp))) return cp;
  return end;
}

// The first of the RX_SCAN_FEW bytes (repeated to fill when fewer).
inline const char* RxFindAnyOf(const char* cp, const char* end, const unsigned char* bytes, const char* floor) {
#ifdef __SSE2__
  const __m128i a = _mm_set1_epi8(static_cast<char>(bytes[0]));
  const __m128i b = _mm_set1_epi8(static_cast<char>(bytes[1]));
  const __m128i c = _mm_set1_epi8(static_cast<char>(bytes[2]));
  const __m128i d = _mm_set1_epi8(static_cast<char>(bytes[3]));
  auto block = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i ab = _mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b));
    const __m128i cd = _mm_or_si128(_mm_cmpeq_epi8(x, c), _mm_cmpeq_epi8(x, d));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ab, cd)));
  };
#else
  auto block = [](const char*) { return 0u; };
#endif
  return RxScanUnits(cp, end, floor, block, [&](unsigned char u) {
    return u == bytes[0] || u == bytes[1] || u == bytes[2] || u == bytes[3];
  });
}

// The first of the RX_SCAN_FEW wide characters (repeated to fill when
// fewer), four characters at a time.
inline const wchar_t* RxFindAnyOf(const wchar_t* cp, const wchar_t* end, const unsigned* chars,
                                  const wchar_t* floor) {
#ifdef __SSE2__
  const __m128i a = _mm_set1_epi32(static_cast<int>(chars[0]));
  const __m128i b = _mm_set1_epi32(static_cast<int>(chars[1]));
  const __m128i c = _mm_set1_epi32(static_cast<int>(chars[2]));
  const __m128i d = _mm_set1_epi32(static_cast<int>(chars[3]));
  auto block = [&](const wchar_t* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i ab = _mm_or_si128(_mm_cmpeq_epi32(x, a), _mm_cmpeq_epi32(x, b));
    const __m128i cd = _mm_or_si128(_mm_cmpeq_epi32(x, c), _mm_cmpeq_epi32(x, d));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(ab, cd))));
  };
#else
  auto block = [](const wchar_t*) { return 0u; };
#endif
  return RxScanUnits(cp, end, floor, block, [&](unsigned u) {
    return u == chars[0] || u == chars[1] || u == chars[2] || u == chars[3];
  });
}

// The first byte in low..high.
inline const char* RxFindInRange(const char* cp, const char* end, unsigned char low, unsigned char high,
                                 const char* floor) {
#ifdef __SSE2__
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i lo = _mm_set1_epi8(static_cast<char>(low ^ 0x80));
  const __m128i hi = _mm_set1_epi8(static_cast<char>(high ^ 0x80));
  auto block = [&](const char* at) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), flip);
    const __m128i out = _mm_or_si128(_mm_cmplt_epi8(x, lo), _mm_cmpgt_epi8(x, hi));
    return static_cast<unsigned>(_mm_movemask_epi8(out)) ^ 0xFFFFu;
  };
#else
  auto block = [](const char*) { return 0u; };
#endif
  return RxScanUnits(cp, end, floor, block, [&](unsigned char u) { return u >= low && u <= high; });
}

}  // namespace Velk::IMPL

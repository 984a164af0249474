// Prefilter at execution: the first place in a text where a match can
// begin by what the prefilter knows (its byte tests, and its required run
// found by the string layer's needle search), or none, before any
// automaton runs.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "string/needle_search.h"
#include "regex/rx_dfa.h"
#include "regex/rx_prefilter.h"

namespace Velk::IMPL {

// The first byte in low..high from cp on, or end; the text from floor to
// end may be read.
inline const char* RxFindInRange(const char* cp, const char* end, unsigned char low, unsigned char high,
                                 const char* floor) {
#ifdef __SSE2__
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i lo = _mm_set1_epi8(static_cast<char>(low ^ 0x80));
  const __m128i hi = _mm_set1_epi8(static_cast<char>(high ^ 0x80));
  auto hits = [&](const char* at) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), flip);
    const __m128i out = _mm_or_si128(_mm_cmplt_epi8(x, lo), _mm_cmpgt_epi8(x, hi));
    return static_cast<unsigned>(_mm_movemask_epi8(out)) ^ 0xFFFFu;
  };
  for (; end - cp >= 16; cp += 16)
    if (const unsigned mask = hits(cp); mask != 0) return cp + __builtin_ctz(mask);
  if (cp < end && end - floor >= 16) {
    const unsigned mask = hits(end - 16) >> (16 - (end - cp));
    return mask != 0 ? cp + __builtin_ctz(mask) : end;
  }
#else
  (void)floor;
#endif
  for (; cp < end; cp++) {
    const auto u = static_cast<unsigned char>(*cp);
    if (u >= low && u <= high) return cp;
  }
  return end;
}

// The first position in [start, stop) at which a match can begin, or null
// when none can. Matches are never empty when the prefilter is on.
inline const char* RxPrefilterCandidate(const RxPrefilter& pf, const char* start, const char* stop, int eflags) {
  if (start >= stop) return nullptr;
  if (pf.literal_len > 0 &&
      NeedleFinder<char, exact_byte_key, false>(pf.literal, static_cast<size_t>(pf.literal_len))
              .Find(start, static_cast<size_t>(stop - start)) == nullptr)
    return nullptr;
  const auto byte = [](const char* p) { return static_cast<unsigned char>(*p); };
  if (pf.at_start[(eflags & RX_NOT_BOL) ? 0 : 1] && pf.first[byte(start)]) return start;
  if (pf.anchored) {
    if (pf.nafter == 0) return nullptr;
    // A byte that a match may follow, then one it may begin with.
    for (const char* q = start; q + 1 < stop; q++) {
      q = RxFindExit(q, stop - 1, pf.after_few, start);
      if (q + 1 >= stop) return nullptr;
      if (pf.first[byte(q + 1)]) return q + 1;
    }
    return nullptr;
  }
  if (pf.nfirst == 0) return nullptr;
  const char* p = start + 1;
  if (pf.nfirst <= RX_PREFILTER_FEW || pf.first_range) {
    for (; p < stop; p++) {
      p = pf.nfirst <= RX_PREFILTER_FEW ? RxFindExit(p, stop, pf.first_few, start)
                                        : RxFindInRange(p, stop, pf.first_low, pf.first_high, start);
      if (p == stop) return nullptr;
      if (pf.after_all || pf.after[byte(p - 1)]) return p;
    }
    return nullptr;
  }
  if (pf.after_all) {
    for (; p < stop; p++)
      if (pf.first[byte(p)]) return p;
    return nullptr;
  }
  for (; p < stop; p++)
    if (pf.first[byte(p)] && pf.after[byte(p - 1)]) return p;
  return nullptr;
}

}  // namespace Velk::IMPL

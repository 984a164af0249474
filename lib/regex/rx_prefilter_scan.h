// Prefilter at execution: the first place in a text where a match can
// begin by what the prefilter knows (its byte tests, and its required run
// found by the string layer's needle search), or none, before any
// automaton runs.
#pragma once

#include "string/fast_path.h"
#include "string/needle_search.h"
#include "regex/rx_byte_scan.h"
#include "regex/rx_prefilter.h"

namespace Velk::IMPL {

// The first position in [start, stop) at which a match can begin, or null
// when none can. Matches are never empty when the prefilter is on.
inline const char* RxPrefilterCandidate(const RxPrefilter& pf, const char* start, const char* stop, int eflags) {
  if (start >= stop) return nullptr;
  if (pf.literal_len > 0 && FindBytesOnce(start, static_cast<size_t>(stop - start), pf.literal,
                                           static_cast<size_t>(pf.literal_len)) == nullptr) {
    MarkFastPath(FAST_PATH::rx_prefilter_literal);
    return nullptr;
  }
  const auto byte = [](const char* p) { return static_cast<unsigned char>(*p); };
  if (pf.at_start[(eflags & RX_NOT_BOL) ? 0 : 1] && pf.first[byte(start)]) return start;
  if (pf.anchored) {
    if (pf.nafter == 0) return nullptr;
    // A byte that a match may follow, then one it may begin with.
    for (const char* q = start; q + 1 < stop; q++) {
      q = RxFindAnyOf(q, stop - 1, pf.after_few, start);
      if (q + 1 >= stop) return nullptr;
      if (pf.first[byte(q + 1)]) return q + 1;
    }
    return nullptr;
  }
  if (pf.nfirst == 0) return nullptr;
  const char* p = start + 1;
  if (pf.nfirst <= RX_PREFILTER_FEW || pf.first_range) {
    MarkFastPath(FAST_PATH::rx_prefilter_scan);
    for (; p < stop; p++) {
      p = pf.nfirst <= RX_PREFILTER_FEW ? RxFindAnyOf(p, stop, pf.first_few, start)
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

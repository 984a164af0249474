// Prefilter: what every match must hold, read off the optimised whole-match
// automaton at compile time (the bytes a match may begin with and follow,
// whether it begins only at a line or text start, a run of bytes every
// match holds), so that execution can turn a text away, or go straight to
// the first place where a match can begin, with a byte test or a vector
// search before any automaton runs. 8-bit instance only.
#pragma once

#include <algorithm>
#include <cstring>

#include "regex/rx_byte_scan.h"
#include "regex/rx_colour.h"
#include "regex/rx_nfa.h"

namespace Velk::IMPL {

inline constexpr int RX_PREFILTER_FEW = RX_SCAN_FEW;  // bytes found by one vector search
inline constexpr int RX_PREFILTER_LITERAL = 32;  // longest required run kept
// Past this size the search for a required run is not worth its compile time.
inline constexpr int RX_PREFILTER_MAX_STATES = 20000;

struct RxPrefilter {
  bool on;        // false: execution goes the usual way
  bool anchored;  // a match follows only the few bytes in after_few (or the text start)
  bool at_start[2];  // a match may begin at the text start; index 1: the start is a line start
  int nafter;
  int nfirst;
  unsigned char after_few[RX_PREFILTER_FEW];  // repeated to fill when fewer
  unsigned char first_few[RX_PREFILTER_FEW];
  bool after_all;   // a match may follow any byte
  bool first_range;  // the bytes a match may begin with are first_low..first_high
  unsigned char first_low;
  unsigned char first_high;
  bool after[256];  // the bytes a match may follow
  bool first[256];  // the bytes a match may begin with
  int literal_len;  // 0: none
  char literal[RX_PREFILTER_LITERAL];  // bytes every match holds in a row (with its neighbours)
};

namespace rx_prefilter {

inline constexpr int UNSET = -1;
inline constexpr int MIXED = -2;

// Fills few[] from the set when it holds at most RX_PREFILTER_FEW bytes;
// returns how many bytes the set holds.
inline int CountFew(const bool (&set)[256], unsigned char (&few)[RX_PREFILTER_FEW]) {
  int n = 0;
  for (int b = 0; b < 256; b++)
    if (set[b] && n++ < RX_PREFILTER_FEW) few[n - 1] = static_cast<unsigned char>(b);
  for (int i = n; i > 0 && i < RX_PREFILTER_FEW; i++) few[i] = few[0];
  return n;
}

// Per state: the one colour of all its out-arcs (in-arcs) and their one
// target (source), or MIXED, or UNSET when it has none.
struct ArcSummary {
  int* out_colour;
  int* out_to;
  int* in_colour;
  int* in_from;
};

inline void Note(int* colour, int* other, int c, int o) {
  if (*colour == UNSET) {
    *colour = c;
    *other = o;
    return;
  }
  if (*colour != c) *colour = MIXED;
  if (*other != o) *other = MIXED;
}

// Whether every path from pre to post passes through state x.
inline bool Dominates(const RxCompactNfa* c, int x, char* seen, int* stack) {
  const int n = c->state_count;
  std::memset(seen, 0, static_cast<size_t>(n));
  int top = 0;
  stack[top++] = c->pre;
  seen[c->pre] = 1;
  while (top > 0) {
    const int s = stack[--top];
    for (const RxCompactArc* a = c->states[s] + 1; a->colour != RX_NO_COLOUR; a++) {
      const int t = a->to;
      if (t == x || seen[t]) continue;
      if (t == c->post) return false;
      seen[t] = 1;
      stack[top++] = t;
    }
  }
  return true;
}

// The run of bytes around state x that every visit to x reads: back along
// in-arcs of one single-byte colour, forward along out-arcs likewise.
inline int RunAround(const RxCompactNfa* c, const ArcSummary& m, const int* byte_of, int x,
                     char (&out)[RX_PREFILTER_LITERAL]) {
  constexpr int half = RX_PREFILTER_LITERAL / 2;
  char back[half];
  int nb = 0;
  for (int y = x; nb < half && y >= 0 && y != c->pre;) {
    const int co = m.in_colour[y];
    if (co < 0 || byte_of[co] < 0) break;
    back[nb++] = static_cast<char>(byte_of[co]);
    y = m.in_from[y];
  }
  int len = 0;
  while (nb > 0) out[len++] = back[--nb];
  for (int y = x, nf = 0; nf < half && y >= 0 && y != c->post; nf++) {
    const int co = m.out_colour[y];
    if (co < 0 || byte_of[co] < 0) break;
    out[len++] = static_cast<char>(byte_of[co]);
    y = m.out_to[y];
  }
  return len;
}

// A run of at least two bytes that every match holds, into pf; none when
// no state that every path passes through has one.
inline void FindRequiredRun(RxPrefilter* pf, const RxCompactNfa* c, const int* byte_of) {
  const int n = c->state_count;
  if (n > RX_PREFILTER_MAX_STATES) return;
  const size_t count = static_cast<size_t>(n);
  int* ints = RxAlloc<int>(5 * count);
  char* seen = RxAlloc<char>(count);
  if (ints == nullptr || seen == nullptr) {
    RxRelease(ints);
    RxRelease(seen);
    return;
  }
  ArcSummary m{ints, ints + count, ints + 2 * count, ints + 3 * count};
  int* stack = ints + 4 * count;
  std::fill_n(ints, 4 * count, UNSET);
  for (int s = 0; s < n; s++)
    for (const RxCompactArc* a = c->states[s] + 1; a->colour != RX_NO_COLOUR; a++) {
      Note(&m.out_colour[s], &m.out_to[s], a->colour, a->to);
      Note(&m.in_colour[a->to], &m.in_from[a->to], a->colour, s);
    }
  // The longest runs first, a few of them, each tried once.
  constexpr int tries = 4;
  int best_len[tries] = {};
  int best_state[tries] = {};
  char best[tries][RX_PREFILTER_LITERAL];
  for (int x = 0; x < n; x++) {
    if (x == c->pre || x == c->post) continue;
    char run[RX_PREFILTER_LITERAL];
    const int len = RunAround(c, m, byte_of, x, run);
    if (len < 2 || len <= best_len[tries - 1]) continue;
    bool known = false;
    for (int k = 0; k < tries && !known; k++)
      known = best_len[k] == len && std::memcmp(best[k], run, static_cast<size_t>(len)) == 0;
    if (known) continue;
    int k = tries - 1;
    for (; k > 0 && best_len[k - 1] < len; k--) {
      best_len[k] = best_len[k - 1];
      best_state[k] = best_state[k - 1];
      std::memcpy(best[k], best[k - 1], sizeof best[k]);
    }
    best_len[k] = len;
    best_state[k] = x;
    std::memcpy(best[k], run, static_cast<size_t>(len));
  }
  for (int k = 0; k < tries && best_len[k] >= 2; k++)
    if (Dominates(c, best_state[k], seen, stack)) {
      pf->literal_len = best_len[k];
      std::memcpy(pf->literal, best[k], static_cast<size_t>(best_len[k]));
      break;
    }
  RxRelease(ints);
  RxRelease(seen);
}

}  // namespace rx_prefilter

// Reads the prefilter off the whole-match automaton c (the tree root's).
// Leaves it off for automata with lookahead constraints and for patterns
// that may match the empty string (whose matches need not begin on a byte).
inline void RxBuildPrefilter(RxPrefilter* pf, const RxCompactNfa* c, const RxColourMapOf<char>& cm) {
  using namespace rx_prefilter;
  std::memset(static_cast<void*>(pf), 0, sizeof *pf);
  if (c->state_count == 0 || (c->flags & RX_CNFA_HAS_LACONS)) return;
  const int ncolours = c->colour_count;
  auto in_range = [&](int co) { return co >= 0 && co < ncolours; };
  bool* before = RxAlloc<bool>(2 * static_cast<size_t>(ncolours));
  int* byte_of = RxAlloc<int>(static_cast<size_t>(ncolours));
  if (before == nullptr || byte_of == nullptr) {
    RxRelease(before);
    RxRelease(byte_of);
    return;
  }
  bool* begins = before + ncolours;
  std::fill_n(before, 2 * static_cast<size_t>(ncolours), false);
  bool ok = true;
  for (const RxCompactArc* a = c->states[c->pre] + 1; ok && a->colour != RX_NO_COLOUR; a++) {
    if (!in_range(a->colour) || a->to == c->post) {
      ok = false;
      break;
    }
    before[a->colour] = true;
    for (const RxCompactArc* b = c->states[a->to] + 1; b->colour != RX_NO_COLOUR; b++) {
      if (!in_range(b->colour) || b->to == c->post) {
        ok = false;
        break;
      }
      begins[b->colour] = true;
    }
  }
  if (ok) {
    // Colours with one byte name it; others -1.
    std::fill_n(byte_of, ncolours, UNSET);
    for (int b = 0; b < 256; b++) {
      const int co = cm.GetColour(static_cast<char>(b));
      pf->after[b] = in_range(co) && before[co];
      pf->first[b] = in_range(co) && begins[co];
      if (in_range(co)) byte_of[co] = byte_of[co] == UNSET ? b : MIXED;
    }
    for (int i = 0; i < 2; i++) pf->at_start[i] = in_range(c->bos[i]) && before[c->bos[i]];
    pf->nafter = CountFew(pf->after, pf->after_few);
    pf->nfirst = CountFew(pf->first, pf->first_few);
    pf->after_all = pf->nafter == 256;
    if (pf->nfirst > 0) {
      int low = 0, high = 255;
      while (!pf->first[low]) low++;
      while (!pf->first[high]) high--;
      pf->first_range = high - low + 1 == pf->nfirst;
      pf->first_low = static_cast<unsigned char>(low);
      pf->first_high = static_cast<unsigned char>(high);
    }
    pf->anchored = pf->nafter <= RX_PREFILTER_FEW;
    if (!pf->anchored) FindRequiredRun(pf, c, byte_of);
    // A first byte found only by testing byte after byte saves nothing
    // over the search automaton's own skipping.
    pf->on = pf->anchored || pf->nfirst <= RX_PREFILTER_FEW || pf->first_range || pf->literal_len > 0;
  }
  RxRelease(before);
  RxRelease(byte_of);
}

}  // namespace Velk::IMPL

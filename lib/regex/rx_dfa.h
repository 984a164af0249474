// Lazy DFA: takes a compact automaton and a counted text and runs a
// deterministic automaton built state set by state set as the text needs
// it, with a bounded cache of sets (victims chosen by age). Hands the
// searches and dissection the end of the longest or shortest match from a
// position, and the earliest position at which a match can still start.
// Lookahead constraints are evaluated by their own automata at the
// position they are met; such transitions are never cached.
#pragma once

#include <algorithm>
#include <cstring>

#include "regex/rx_driver.h"

namespace Velk::IMPL {

template <class Ch>
struct RxStateSet;

template <class Ch>
struct RxInArc {
  RxStateSet<Ch>* from;
  RxColour colour;
};

inline constexpr int RX_SET_START = 0x1;
inline constexpr int RX_SET_POST = 0x2;
inline constexpr int RX_SET_LOCKED = 0x4;
inline constexpr int RX_SET_NOPROGRESS = 0x8;

template <class Ch>
struct RxStateSet {
  unsigned* members;
  unsigned hash;
  int flags;
  RxInArc<Ch> incoming;
  const Ch* last;  // just after the character that last led here
  RxStateSet** next;
  RxInArc<Ch>* links;
};

template <class Ch>
struct RxDfa {
  int capacity;
  int used;
  int nstates;
  int ncolours;
  int words;
  RxStateSet<Ch>* sets;
  unsigned* members;
  unsigned* scratch;
  RxStateSet<Ch>** next_area;
  RxInArc<Ch>* link_area;
  const RxCompactNfa* cnfa;
  const RxColourMapOf<Ch>* cm;
  const Ch* last_match;
  const Ch* last_idle;
  RxStateSet<Ch>* victim;
  int arrays_allocated;
  void* block;
};

inline constexpr int RX_FEW_SETS = 20;
inline constexpr int RX_FEW_COLOURS = 15;

// An automaton small enough to live without allocation.
template <class Ch>
struct RxDfaBlock {
  RxDfa<Ch> dfa;
  RxStateSet<Ch> sets[2 * RX_FEW_SETS];
  unsigned words[2 * RX_FEW_SETS + 1];
  RxStateSet<Ch>* next[RX_FEW_SETS * RX_FEW_COLOURS * 2];
  RxInArc<Ch> links[RX_FEW_SETS * RX_FEW_COLOURS * 2];
};

// The working state of one execution.
template <class Ch>
struct RxExecState {
  RxRecord* re;
  const RxInnards<Ch>* g;
  int eflags;
  size_t nmatch;
  RxMatch* matches;
  RxDetails* details;
  const Ch* start;
  const Ch* stop;
  int error;
  int64_t* retry;
  int lookahead_depth;
  RxDfaBlock<Ch> small1;
  RxDfaBlock<Ch> small2;

  void Fail(int code) {
    if (error == 0) error = code;
  }
  int64_t Off(const Ch* p) const { return static_cast<int64_t>(p - start); }
};

template <class Ch>
void RxFreeDfa(RxDfa<Ch>* d) {
  if (d == nullptr) return;
  if (d->arrays_allocated) {
    RxRelease(d->sets);
    RxRelease(d->members);
    RxRelease(d->next_area);
    RxRelease(d->link_area);
  }
  RxRelease(d->block);
}

template <class Ch>
RxDfa<Ch>* RxNewDfa(RxExecState<Ch>* v, const RxCompactNfa* cnfa, RxDfaBlock<Ch>* small) {
  const size_t n = static_cast<size_t>(cnfa->state_count);
  const size_t nss = 2 * n;
  const size_t words = (n + 31) / 32;
  const size_t ncolours = static_cast<size_t>(cnfa->colour_count);
  const size_t capacity = (v->eflags & RX_SMALL_CACHE) ? 7 : nss;
  RxDfa<Ch>* d;
  if (nss <= RX_FEW_SETS && ncolours <= RX_FEW_COLOURS) {
    RxDfaBlock<Ch>* blk = small;
    if (blk == nullptr) {
      blk = RxAlloc<RxDfaBlock<Ch>>();
      if (blk == nullptr) {
        v->Fail(RX_ERR_MEMORY);
        return nullptr;
      }
    }
    d = &blk->dfa;
    d->sets = blk->sets;
    d->members = blk->words;
    d->scratch = &blk->words[2 * RX_FEW_SETS];
    d->next_area = blk->next;
    d->link_area = blk->links;
    d->arrays_allocated = 0;
    d->block = small == nullptr ? blk : nullptr;
  } else {
    // Room for the cache even when the small cache holds more sets than
    // twice the state count.
    size_t slots = std::max(nss, capacity);
    d = RxAlloc<RxDfa<Ch>>();
    if (d == nullptr) {
      v->Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    d->sets = RxAlloc<RxStateSet<Ch>>(slots);
    d->members = RxAlloc<unsigned>((slots + 1) * words);
    d->next_area = RxAlloc<RxStateSet<Ch>*>(slots * ncolours);
    d->link_area = RxAlloc<RxInArc<Ch>>(slots * ncolours);
    d->arrays_allocated = 1;
    d->block = d;
    if (d->sets == nullptr || d->members == nullptr || d->next_area == nullptr || d->link_area == nullptr) {
      RxFreeDfa(d);
      v->Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    d->scratch = d->members + slots * words;
  }
  d->capacity = static_cast<int>(capacity);
  d->used = 0;
  d->nstates = static_cast<int>(n);
  d->ncolours = static_cast<int>(ncolours);
  d->words = static_cast<int>(words);
  d->cnfa = cnfa;
  d->cm = &v->g->cm;
  d->last_match = nullptr;
  d->last_idle = nullptr;
  d->victim = d->sets;
  return d;
}

inline unsigned RxHashWords(const unsigned* w, int n) {
  unsigned h = 0;
  for (int i = 0; i < n; i++) h ^= w[i];
  return h;
}

template <class Ch>
RxStateSet<Ch>* RxPickSet(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* cp, const Ch* start) {
  if (d->used < d->capacity) {
    int i = d->used++;
    RxStateSet<Ch>* ss = &d->sets[i];
    ss->members = &d->members[static_cast<size_t>(i) * static_cast<size_t>(d->words)];
    ss->flags = 0;
    ss->incoming.from = nullptr;
    ss->incoming.colour = 0;
    ss->last = nullptr;
    ss->next = &d->next_area[static_cast<size_t>(i) * static_cast<size_t>(d->ncolours)];
    ss->links = &d->link_area[static_cast<size_t>(i) * static_cast<size_t>(d->ncolours)];
    for (int c = 0; c < d->ncolours; c++) {
      ss->next[c] = nullptr;
      ss->links[c].from = nullptr;
    }
    return ss;
  }
  // The oldest third of the positions may be forgotten.
  const int k = d->capacity * 2 / 3;
  const Ch* ancient = (cp - start > k) ? cp - k : start;
  RxStateSet<Ch>* end = d->sets + d->capacity;
  for (RxStateSet<Ch>* ss = d->victim; ss < end; ss++)
    if ((ss->last == nullptr || ss->last < ancient) && !(ss->flags & RX_SET_LOCKED)) {
      d->victim = ss + 1;
      return ss;
    }
  for (RxStateSet<Ch>* ss = d->sets; ss < d->victim; ss++)
    if ((ss->last == nullptr || ss->last < ancient) && !(ss->flags & RX_SET_LOCKED)) {
      d->victim = ss + 1;
      return ss;
    }
  v->Fail(RX_ERR_INTERNAL);
  return d->sets;
}

template <class Ch>
RxStateSet<Ch>* RxGetVacant(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* cp, const Ch* start) {
  RxStateSet<Ch>* ss = RxPickSet(v, d, cp, start);
  // Cached transitions into it go.
  RxInArc<Ch> ap = ss->incoming;
  while (ap.from != nullptr) {
    RxStateSet<Ch>* p = ap.from;
    RxColour co = ap.colour;
    p->next[co] = nullptr;
    ap = p->links[co];
    p->links[co].from = nullptr;
  }
  ss->incoming.from = nullptr;
  // And so do its own, from the chains of their targets.
  for (int i = 0; i < d->ncolours; i++) {
    RxStateSet<Ch>* p = ss->next[i];
    if (p == nullptr) continue;
    if (p->incoming.from == ss && p->incoming.colour == i) {
      p->incoming = ss->links[i];
    } else {
      RxInArc<Ch> prev = p->incoming;
      while (prev.from != nullptr) {
        RxInArc<Ch> cur = prev.from->links[prev.colour];
        if (cur.from == ss && cur.colour == i) {
          prev.from->links[prev.colour] = ss->links[i];
          break;
        }
        prev = cur;
      }
    }
    ss->next[i] = nullptr;
    ss->links[i].from = nullptr;
  }
  // Evicting a set keeps the evidence that a match ended, or that nothing
  // had been consumed, at its last position.
  if ((ss->flags & RX_SET_POST) && ss->last != nullptr && (d->last_match == nullptr || d->last_match < ss->last))
    d->last_match = ss->last;
  if ((ss->flags & RX_SET_NOPROGRESS) && ss->last != nullptr &&
      (d->last_idle == nullptr || d->last_idle < ss->last))
    d->last_idle = ss->last;
  return ss;
}

template <class Ch>
RxStateSet<Ch>* RxStartRun(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* start) {
  RxStateSet<Ch>* ss;
  if (d->used > 0 && (d->sets[0].flags & RX_SET_START)) {
    ss = &d->sets[0];
  } else {
    ss = RxGetVacant(v, d, start, start);
    for (int i = 0; i < d->words; i++) ss->members[i] = 0;
    ss->members[d->cnfa->pre / 32] |= 1u << (d->cnfa->pre % 32);
    ss->hash = RxHashWords(ss->members, d->words);
    ss->flags = RX_SET_START | RX_SET_LOCKED | RX_SET_NOPROGRESS;
  }
  for (int i = 0; i < d->used; i++) d->sets[i].last = nullptr;
  ss->last = start;
  d->last_match = nullptr;
  d->last_idle = nullptr;
  return ss;
}

template <class Ch>
bool RxLookahead(RxExecState<Ch>* v, const Ch* cp, int n);

// The set reached from css on colour co, computed when not cached.
template <class Ch>
RxStateSet<Ch>* RxMiss(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* css, RxColour co, const Ch* cp,
                       const Ch* start) {
  if (css->next[co] != nullptr) return css->next[co];
  const RxCompactNfa* cnfa = d->cnfa;
  unsigned* work = d->scratch;
  for (int i = 0; i < d->words; i++) work[i] = 0;
  bool ispost = false;
  bool noprogress = true;
  bool gotstate = false;
  for (int w = 0; w < d->words; w++) {
    unsigned bits = css->members[w];
    while (bits != 0) {
      int i = w * 32 + __builtin_ctz(bits);
      bits &= bits - 1;
      for (const RxCompactArc* ca = cnfa->states[i] + 1; ca->colour != RX_NO_COLOUR; ca++) {
        if (ca->colour < co) continue;
        if (ca->colour > co) break;  // sorted by colour
        work[ca->to / 32] |= 1u << (ca->to % 32);
        gotstate = true;
        if (ca->to == cnfa->post) ispost = true;
        if (!cnfa->states[ca->to]->colour) noprogress = false;
      }
    }
  }
  bool sawlacons = false;
  bool dolacons = gotstate && (cnfa->flags & RX_CNFA_HAS_LACONS);
  while (dolacons) {
    dolacons = false;
    for (int i = 0; i < d->nstates; i++) {
      if (!(work[i / 32] & (1u << (i % 32)))) continue;
      for (const RxCompactArc* ca = cnfa->states[i] + 1; ca->colour != RX_NO_COLOUR; ca++) {
        if (ca->colour <= cnfa->colour_count) continue;
        sawlacons = true;
        if (work[ca->to / 32] & (1u << (ca->to % 32))) continue;
        if (!RxLookahead(v, cp, ca->colour - cnfa->colour_count)) continue;
        work[ca->to / 32] |= 1u << (ca->to % 32);
        dolacons = true;
        if (ca->to == cnfa->post) ispost = true;
        if (!cnfa->states[ca->to]->colour) noprogress = false;
      }
    }
  }
  if (!gotstate) return nullptr;
  unsigned h = RxHashWords(work, d->words);
  RxStateSet<Ch>* p = nullptr;
  for (int i = 0; i < d->used; i++) {
    RxStateSet<Ch>* s = &d->sets[i];
    if (s->hash == h &&
        (d->words == 1 || std::memcmp(work, s->members, sizeof(unsigned) * static_cast<size_t>(d->words)) == 0)) {
      p = s;
      break;
    }
  }
  if (p == nullptr) {
    p = RxGetVacant(v, d, cp, start);
    for (int i = 0; i < d->words; i++) p->members[i] = work[i];
    p->hash = h;
    p->flags = ispost ? RX_SET_POST : 0;
    if (noprogress) p->flags |= RX_SET_NOPROGRESS;
  }
  if (!sawlacons) {
    css->next[co] = p;
    css->links[co] = p->incoming;
    p->incoming.from = css;
    p->incoming.colour = co;
  }
  return p;
}

template <class Ch>
inline RxColour RxFirstColour(const RxExecState<Ch>* v, const RxDfa<Ch>* d, const Ch* cp) {
  if (cp == v->start) return d->cnfa->bos[(v->eflags & RX_NOT_BOL) ? 0 : 1];
  return d->cm->Get(cp[-1]);
}

template <class Ch>
inline RxColour RxEndColour(const RxExecState<Ch>* v, const RxDfa<Ch>* d) {
  return d->cnfa->eos[(v->eflags & RX_NOT_EOL) ? 0 : 1];
}

// The end of the longest match from begin that ends at or before stop.
template <class Ch, bool Trace>
const Ch* RxScanLongestAs(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* stop, bool* hitstop) {
  const Ch* realstop = (stop == v->stop) ? stop : stop + 1;
  const RxColourMapOf<Ch>* cm = d->cm;
  RxStateSet<Ch>* css = RxStartRun(v, d, begin);
  const Ch* cp = begin;
  if (hitstop != nullptr) *hitstop = false;
  css = RxMiss(v, d, css, RxFirstColour(v, d, cp), cp, begin);
  if (css == nullptr) return nullptr;
  css->last = cp;
  while (cp < realstop) {
    RxColour co = cm->Get(*cp);
    RxStateSet<Ch>* ss = css->next[co];
    if (ss == nullptr) {
      ss = RxMiss(v, d, css, co, cp + 1, begin);
      if (ss == nullptr || v->error != 0) break;
    }
    cp++;
    ss->last = cp;
    css = ss;
  }
  if (v->error != 0) return nullptr;
  if (cp == v->stop && stop == v->stop) {
    if (hitstop != nullptr) *hitstop = true;
    RxStateSet<Ch>* ss = RxMiss(v, d, css, RxEndColour(v, d), cp, begin);
    if (ss != nullptr && (ss->flags & RX_SET_POST)) return cp;
    if (ss != nullptr) ss->last = cp;
  }
  const Ch* post = d->last_match;
  for (int i = 0; i < d->used; i++) {
    const RxStateSet<Ch>* ss = &d->sets[i];
    if ((ss->flags & RX_SET_POST) && ss->last != nullptr && (post == nullptr || post < ss->last)) post = ss->last;
  }
  return post != nullptr ? post - 1 : nullptr;
}

// The latest position at which the run held only no-progress states.
template <class Ch>
const Ch* RxLastCold(const RxExecState<Ch>* v, const RxDfa<Ch>* d) {
  const Ch* nopr = d->last_idle != nullptr ? d->last_idle : v->start;
  for (int i = 0; i < d->used; i++) {
    const RxStateSet<Ch>* ss = &d->sets[i];
    if ((ss->flags & RX_SET_NOPROGRESS) && ss->last != nullptr && nopr < ss->last) nopr = ss->last;
  }
  return nopr;
}

// The end of the shortest match from begin that ends between min and max.
template <class Ch, bool Trace>
const Ch* RxScanShortestAs(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* min, const Ch* max,
                           const Ch** coldp, bool* hitstop) {
  const Ch* realmin = (min == v->stop) ? min : min + 1;
  const Ch* realmax = (max == v->stop) ? max : max + 1;
  const RxColourMapOf<Ch>* cm = d->cm;
  RxStateSet<Ch>* css = RxStartRun(v, d, begin);
  const Ch* cp = begin;
  if (hitstop != nullptr) *hitstop = false;
  css = RxMiss(v, d, css, RxFirstColour(v, d, cp), cp, begin);
  if (css == nullptr) return nullptr;
  css->last = cp;
  RxStateSet<Ch>* ss = css;
  while (cp < realmax) {
    RxColour co = cm->Get(*cp);
    ss = css->next[co];
    if (ss == nullptr) {
      ss = RxMiss(v, d, css, co, cp + 1, begin);
      if (ss == nullptr || v->error != 0) break;
    }
    cp++;
    ss->last = cp;
    css = ss;
    if ((ss->flags & RX_SET_POST) && cp >= realmin) break;
  }
  if (ss == nullptr || v->error != 0) return nullptr;
  if (coldp != nullptr) *coldp = RxLastCold(v, d);
  if ((ss->flags & RX_SET_POST) && cp > min) return cp - 1;
  if (cp == v->stop && max == v->stop) {
    ss = RxMiss(v, d, css, RxEndColour(v, d), cp, begin);
    if ((ss == nullptr || !(ss->flags & RX_SET_POST)) && hitstop != nullptr) *hitstop = true;
  }
  if (ss == nullptr || !(ss->flags & RX_SET_POST)) return nullptr;
  return cp;
}

template <class Ch>
const Ch* RxScanLongest(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* stop, bool* hitstop) {
  if (v->eflags & RX_TRACE) return RxScanLongestAs<Ch, true>(v, d, begin, stop, hitstop);
  return RxScanLongestAs<Ch, false>(v, d, begin, stop, hitstop);
}

template <class Ch>
const Ch* RxScanShortest(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* min, const Ch* max,
                         const Ch** coldp, bool* hitstop) {
  if (v->eflags & RX_TRACE) return RxScanShortestAs<Ch, true>(v, d, begin, min, max, coldp, hitstop);
  return RxScanShortestAs<Ch, false>(v, d, begin, min, max, coldp, hitstop);
}

// Lookahead constraint n at cp. The first levels of nested constraints
// run in a block on their own frame; deeper ones allocate it, so nesting
// cannot exhaust the stack.
inline constexpr int RX_LOOKAHEAD_STACK_DEPTH = 4;

template <class Ch>
bool RxLookaheadIn(RxExecState<Ch>* v, const Ch* cp, int n, RxDfaBlock<Ch>* block) {
  const RxTreeNode* sub = &v->g->lacons[n];
  RxDfa<Ch>* d = RxNewDfa(v, &sub->cnfa, block);
  if (d == nullptr) return false;
  v->lookahead_depth++;
  const Ch* end = RxScanLongest(v, d, cp, v->stop, nullptr);
  v->lookahead_depth--;
  RxFreeDfa(d);
  return sub->group ? end != nullptr : end == nullptr;
}

template <class Ch>
bool RxLookaheadOnStack(RxExecState<Ch>* v, const Ch* cp, int n) {
  RxDfaBlock<Ch> block;
  return RxLookaheadIn(v, cp, n, &block);
}

template <class Ch>
bool RxLookahead(RxExecState<Ch>* v, const Ch* cp, int n) {
  if (v->lookahead_depth < RX_LOOKAHEAD_STACK_DEPTH) return RxLookaheadOnStack(v, cp, n);
  return RxLookaheadIn<Ch>(v, cp, n, nullptr);
}

}  // namespace Velk::IMPL

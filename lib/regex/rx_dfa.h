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
#include <cwchar>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "string/cpu_form.h"
#include "string/fast_path.h"
#include "regex/rx_byte_scan.h"
#include "regex/rx_driver.h"
#include "string/heap_calls.h"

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

// A set's record is followed by its row of next-set slots, one per colour,
// so a cached transition is a single load from the current set.
template <class Ch>
struct RxStateSet {
  unsigned* members;
  unsigned hash;
  int flags;
  RxInArc<Ch> incoming;
  const Ch* last;  // just after the character that last led here; valid
  uint64_t run;    // only while run is the automaton's current run
  RxInArc<Ch>* links;
  // 8-bit instance: the bytes on which the set does not lead back to
  // itself, when there are few (RX_LOOP_UNKNOWN until worked out).
  int loop_exits;
  unsigned char exit_bytes[RX_SCAN_FEW];

  RxStateSet** next() { return reinterpret_cast<RxStateSet**>(this + 1); }
};

template <class Ch>
struct RxDfa {
  int capacity;
  int used;
  int nstates;
  int ncolours;
  int words;
  unsigned char* set_area;  // the sets, each followed by its next-set row
  size_t stride;
  unsigned* members;
  unsigned* scratch;
  RxInArc<Ch>* link_area;
  uint64_t run;
  const RxCompactNfa* cnfa;
  const RxColourMapOf<Ch>* cm;
  const Ch* last_match;
  const Ch* last_idle;
  RxStateSet<Ch>* victim;
  int arrays_allocated;
  void* block;
  // The set a search rests in between partial matches, and the characters
  // on which it leads back to itself: a run resting there skips them
  // without stepping. stay[] answers for the values 0..255; the wide
  // instance answers for the others by colour.
  int skip_state;  // 0 not worked out yet, 1 usable, 2 not usable
  RxStateSet<Ch>* skip_set;
  int skip_exits;  // characters that leave the set
  Ch exit_char;    // the one that does, when there is one
  bool stay[256];
  bool* stay_colours;  // wide instance: by colour; null until worked out
  // The path a run from one first colour takes while each step has one
  // way on (any other character leaves the path): a run whose text follows
  // it is checked a stretch at a time, with no set looked up per step, and
  // goes on from the set at its end.
  int path_state;  // 0 not worked out yet, 1 usable, 2 not usable
  RxStateSet<Ch>* path_start;  // the set it starts from
  int path_len;
  int path_idle;  // the last step whose set holds no progress, -1 none
  RxStateSet<Ch>* path_end;
  uint64_t* path_masks;  // per step, the colours that stay on the path
  // 8-bit instance: the path checked 16 steps at a time, each step against
  // the least and the greatest byte it takes; the steps that do not take
  // every byte between are checked again by colour.
  int path_blocks;  // 0: steps one by one
  int path_block_at[4];
  unsigned char path_low[4][16];
  unsigned char path_high[4][16];
  int path_gappy;
  unsigned char path_gaps[64];

  static size_t StrideFor(size_t ncolours) {
    return sizeof(RxStateSet<Ch>) + ncolours * sizeof(RxStateSet<Ch>*);
  }
  RxStateSet<Ch>* Set(size_t i) const { return reinterpret_cast<RxStateSet<Ch>*>(set_area + i * stride); }
  RxStateSet<Ch>* SetEnd() const { return Set(static_cast<size_t>(capacity)); }
  RxStateSet<Ch>* After(RxStateSet<Ch>* ss) const {
    return reinterpret_cast<RxStateSet<Ch>*>(reinterpret_cast<unsigned char*>(ss) + stride);
  }
  // The last position of a set in the current run, null when none.
  const Ch* Last(const RxStateSet<Ch>* ss) const { return ss->run == run ? ss->last : nullptr; }
};

// A cached transition on which the automaton dies is marked by this value,
// which is not a set; a slot below it is not computed yet.
template <class Ch>
inline RxStateSet<Ch>* RxDeadEnd() {
  return reinterpret_cast<RxStateSet<Ch>*>(static_cast<uintptr_t>(1));
}
template <class Ch>
inline bool RxIsSet(const RxStateSet<Ch>* ss) {
  return reinterpret_cast<uintptr_t>(ss) > 1;
}

inline constexpr int RX_FEW_SETS = 20;
inline constexpr int RX_FEW_COLOURS = 15;

// An automaton small enough to be built in one block.
template <class Ch>
struct RxDfaBlock {
  RxDfa<Ch> dfa;
  alignas(RxStateSet<Ch>) unsigned char sets[2 * RX_FEW_SETS * (sizeof(RxStateSet<Ch>) +
                                                                RX_FEW_COLOURS * sizeof(void*))];
  unsigned words[2 * RX_FEW_SETS + 1];
  RxInArc<Ch> links[RX_FEW_SETS * RX_FEW_COLOURS * 2];
};

template <class Ch>
using RxSmallDfa = RxDfaBlock<Ch>;  // its other name

template <class Ch>
struct RxEndsMemo;
template <class Ch>
struct RxPassMemo;

// The steps one attempt of the back-reference search counts for (a node
// dissected, a split point or a tentative end tried): it costs about what
// an automaton's reading of this many characters does.
inline constexpr size_t RX_ATTEMPT_STEPS = 64;

// The working state of one execution.
template <class Ch>
struct RxExecState {
  const RxRecord* re;
  const RxInnards<Ch>* g;
  int eflags;
  size_t nmatch;
  RxMatch* matches;
  RxDetails* details;
  const Ch* start;
  const Ch* stop;
  const Ch* from;  // no match begins before it (the prefilter says so)
  int error;
  int64_t* retry;
  RxDfa<Ch>** held;          // automata taken for this call, by slot (see
  RxDfa<Ch>** held_storage;  // RxInnards); null until the first is taken
  size_t held_top;           // slots below it are valid in held
  RxEndsMemo<Ch>* ends;      // retrying search only, null when not kept
  RxPassMemo<Ch>** passes;   // by node number (rx_dissect.h), null until used
  size_t work;               // steps taken, against the search's bound
  size_t work_limit;

  void Fail(int code) {
    if (error == 0) error = code;
  }
  // Counts n steps; past the bound the search fails with RX_ERR_STOPPED,
  // since one that needs more would look like a hang to its caller.
  bool Spend(size_t n) {
    work += n;
    if (work <= work_limit) [[likely]]
      return true;
    Fail(RX_ERR_STOPPED);
    return false;
  }
  int64_t Off(const Ch* p) const { return static_cast<int64_t>(p - start); }
};

template <class Ch>
void FreeDfa(RxDfa<Ch>* d) {
  if (d == nullptr) return;
  if (d->arrays_allocated) {
    RxRelease(d->set_area);
    RxRelease(d->members);
    RxRelease(d->link_area);
  }
  RxRelease(d->stay_colours);
  RxRelease(d->path_masks);
  RxRelease(d->block);
}

template <class Ch>
RxDfa<Ch>* NewDfa(RxExecState<Ch>* v, const RxCompactNfa* cnfa, RxDfaBlock<Ch>* small) {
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
    d->set_area = blk->sets;
    d->members = blk->words;
    d->scratch = &blk->words[2 * RX_FEW_SETS];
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
    // What FreeDfa releases, set before a failure below can make it run.
    d->stay_colours = nullptr;
    d->path_masks = nullptr;
    d->set_area = static_cast<unsigned char*>(HeapMalloc(slots * RxDfa<Ch>::StrideFor(ncolours)));
    d->members = RxAlloc<unsigned>((slots + 1) * words);
    d->link_area = RxAlloc<RxInArc<Ch>>(slots * ncolours);
    d->arrays_allocated = 1;
    d->block = d;
    if (d->set_area == nullptr || d->members == nullptr || d->link_area == nullptr) {
      FreeDfa(d);
      v->Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    d->scratch = d->members + slots * words;
  }
  d->capacity = static_cast<int>(capacity);
  d->stride = RxDfa<Ch>::StrideFor(ncolours);
  d->run = 0;
  d->used = 0;
  d->nstates = static_cast<int>(n);
  d->ncolours = static_cast<int>(ncolours);
  d->words = static_cast<int>(words);
  d->cnfa = cnfa;
  d->cm = &v->g->cm;
  d->last_match = nullptr;
  d->last_idle = nullptr;
  d->victim = d->Set(0);
  d->skip_state = 0;
  d->stay_colours = nullptr;
  d->path_state = 0;
  d->path_masks = nullptr;
  d->path_blocks = 0;
  return d;
}

// The automata a record keeps between calls (see RxInnards). A call takes
// an automaton out of its slot on first use and gives every one back when
// it ends; within a call an automaton is never used by two runs at once
// (a node's dissection uses only its children's automata).
template <class Ch>
RxDfa<Ch>* RxTakeFromSlot(RxExecState<Ch>* v, size_t slot, const RxCompactNfa* cnfa) {
  auto& cell = const_cast<RxInnards<Ch>*>(v->g)->cached[slot];
  RxDfa<Ch>* d = cell.exchange(nullptr, std::memory_order_acquire);
  const int capacity = (v->eflags & RX_SMALL_CACHE) ? 7 : 2 * cnfa->state_count;
  if (d != nullptr && d->capacity == capacity) return d;
  FreeDfa(d);
  return NewDfa<Ch>(v, cnfa, nullptr);
}

template <class Ch>
void RxGiveBackToSlot(RxExecState<Ch>* v, size_t slot, RxDfa<Ch>* d) {
  if (d == nullptr) return;
  if (v->error != 0) {  // a failed run may have left it half updated
    FreeDfa(d);
    return;
  }
  auto& cell = const_cast<RxInnards<Ch>*>(v->g)->cached[slot];
  RxDfa<Ch>* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, d, std::memory_order_release)) FreeDfa(d);
}

// Node and lookahead automata are held for the rest of the call once taken.
template <class Ch>
RxDfa<Ch>* RxTakeDfa(RxExecState<Ch>* v, size_t slot, const RxCompactNfa* cnfa) {
  if (v->held == nullptr) {
    v->held = v->held_storage;
    v->held_top = 0;
  }
  // Only as many slots as are used are cleared, not one per node.
  if (slot >= v->held_top) {
    std::fill(v->held + v->held_top, v->held + slot + 1, nullptr);
    v->held_top = slot + 1;
  }
  if (v->held[slot] == nullptr) v->held[slot] = RxTakeFromSlot(v, slot, cnfa);
  return v->held[slot];
}

template <class Ch>
void RxGiveBackAll(RxExecState<Ch>* v) {
  if (v->held == nullptr) return;
  for (size_t slot = 0; slot < v->held_top; slot++) {
    RxGiveBackToSlot(v, slot, v->held[slot]);
    v->held[slot] = nullptr;
  }
}

template <class Ch>
void RxReleaseCachedDfas(RxInnards<Ch>* g) {
  if (g->cached == nullptr) return;
  // A record is freed while nothing else uses it: loads, not exchanges
  // (a locked instruction each), suffice.
  for (size_t i = 0; i < g->ncached; i++)
    if (RxDfa<Ch>* d = g->cached[i].load(std::memory_order_acquire)) {
      g->cached[i].store(nullptr, std::memory_order_relaxed);
      FreeDfa(d);
    }
  if (g->cached != g->cached_in_place) RxRelease(g->cached);
  g->cached = nullptr;
}

template <class Ch>
RxDfa<Ch>* RxTakeNodeDfa(RxExecState<Ch>* v, const RxTreeNode* t) {
  return RxTakeDfa(v, static_cast<size_t>(t->number), &t->cnfa);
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
    RxStateSet<Ch>* ss = d->Set(static_cast<size_t>(i));
    ss->members = &d->members[static_cast<size_t>(i) * static_cast<size_t>(d->words)];
    ss->flags = 0;
    ss->incoming.from = nullptr;
    ss->incoming.colour = 0;
    ss->last = nullptr;
    ss->run = 0;
    ss->loop_exits = -1;
    ss->links = &d->link_area[static_cast<size_t>(i) * static_cast<size_t>(d->ncolours)];
    RxStateSet<Ch>** next = ss->next();
    for (int c = 0; c < d->ncolours; c++) {
      next[c] = nullptr;
      ss->links[c].from = nullptr;
    }
    return ss;
  }
  // The oldest third of the positions may be forgotten.
  const int k = d->capacity * 2 / 3;
  const Ch* ancient = (cp - start > k) ? cp - k : start;
  RxStateSet<Ch>* end = d->SetEnd();
  for (RxStateSet<Ch>* ss = d->victim; ss < end; ss = d->After(ss))
    if ((d->Last(ss) == nullptr || d->Last(ss) < ancient) && !(ss->flags & RX_SET_LOCKED)) {
      d->victim = d->After(ss);
      return ss;
    }
  for (RxStateSet<Ch>* ss = d->Set(0); ss < d->victim; ss = d->After(ss))
    if ((d->Last(ss) == nullptr || d->Last(ss) < ancient) && !(ss->flags & RX_SET_LOCKED)) {
      d->victim = d->After(ss);
      return ss;
    }
  v->Fail(RX_ERR_INTERNAL);
  return d->Set(0);
}

template <class Ch>
RxStateSet<Ch>* RxGetVacant(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* cp, const Ch* start) {
  RxStateSet<Ch>* ss = RxPickSet(v, d, cp, start);
  // Cached transitions into it go.
  RxInArc<Ch> ap = ss->incoming;
  while (ap.from != nullptr) {
    RxStateSet<Ch>* p = ap.from;
    RxColour co = ap.colour;
    p->next()[co] = nullptr;
    ap = p->links[co];
    p->links[co].from = nullptr;
  }
  ss->incoming.from = nullptr;
  // And so do its own, from the chains of their targets.
  RxStateSet<Ch>** next = ss->next();
  for (int i = 0; i < d->ncolours; i++) {
    RxStateSet<Ch>* p = next[i];
    if (!RxIsSet(p)) {
      next[i] = nullptr;
      continue;
    }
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
    next[i] = nullptr;
    ss->links[i].from = nullptr;
  }
  // Evicting a set keeps the evidence that a match ended, or that nothing
  // had been consumed, at its last position.
  const Ch* last = d->Last(ss);
  if ((ss->flags & RX_SET_POST) && last != nullptr && (d->last_match == nullptr || d->last_match < last))
    d->last_match = last;
  if ((ss->flags & RX_SET_NOPROGRESS) && last != nullptr && (d->last_idle == nullptr || d->last_idle < last))
    d->last_idle = last;
  ss->run = 0;
  ss->loop_exits = -1;
  return ss;
}

template <class Ch>
RxStateSet<Ch>* StartSet(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* start) {
  RxStateSet<Ch>* ss;
  // A new run forgets every last position at once.
  d->run++;
  if (d->used > 0 && (d->Set(0)->flags & RX_SET_START)) {
    ss = d->Set(0);
  } else {
    ss = RxGetVacant(v, d, start, start);
    for (int i = 0; i < d->words; i++) ss->members[i] = 0;
    ss->members[d->cnfa->pre / 32] |= 1u << (d->cnfa->pre % 32);
    ss->hash = RxHashWords(ss->members, d->words);
    ss->flags = RX_SET_START | RX_SET_LOCKED | RX_SET_NOPROGRESS;
  }
  ss->last = start;
  ss->run = d->run;
  d->last_match = nullptr;
  d->last_idle = nullptr;
  return ss;
}

template <class Ch>
bool RxLookahead(RxExecState<Ch>* v, const Ch* cp, int n);

// The set holding exactly the states of work: a used one, or a vacant one
// filled (cp and start as for RxGetVacant).
template <class Ch>
RxStateSet<Ch>* RxSetOfVector(RxExecState<Ch>* v, RxDfa<Ch>* d, const unsigned* work, bool ispost, bool noprogress,
                              const Ch* cp, const Ch* start) {
  unsigned h = RxHashWords(work, d->words);
  for (int i = 0; i < d->used; i++) {
    RxStateSet<Ch>* s = d->Set(static_cast<size_t>(i));
    if (s->hash == h &&
        (d->words == 1 || std::memcmp(work, s->members, sizeof(unsigned) * static_cast<size_t>(d->words)) == 0))
      return s;
  }
  RxStateSet<Ch>* p = RxGetVacant(v, d, cp, start);
  for (int i = 0; i < d->words; i++) p->members[i] = work[i];
  p->hash = h;
  p->flags = ispost ? RX_SET_POST : 0;
  if (noprogress) p->flags |= RX_SET_NOPROGRESS;
  return p;
}

// The set reached from css on colour co, computed when not cached.
template <class Ch>
RxStateSet<Ch>* NextSet(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* css, RxColour co, const Ch* cp,
                       const Ch* start) {
  RxStateSet<Ch>* cached = css->next()[co];
  if (cached != nullptr) return RxIsSet(cached) ? cached : nullptr;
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
  if (!gotstate) {
    css->next()[co] = RxDeadEnd<Ch>();  // no constraint was looked at
    return nullptr;
  }
  RxStateSet<Ch>* p = RxSetOfVector(v, d, work, ispost, noprogress, cp, start);
  if (!sawlacons) {
    css->next()[co] = p;
    css->links[co] = p->incoming;
    p->incoming.from = css;
    p->incoming.colour = co;
  }
  return p;
}

// The set reached from css on colour co: cached, or computed.
template <class Ch>
inline RxStateSet<Ch>* RxNext(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* css, RxColour co, const Ch* cp,
                              const Ch* start) {
  RxStateSet<Ch>* ss = css->next()[co];
  if (RxIsSet(ss)) return ss;
  return ss == nullptr ? NextSet(v, d, css, co, cp, start) : nullptr;
}

template <class Ch>
inline RxColour RxFirstColour(const RxExecState<Ch>* v, const RxDfa<Ch>* d, const Ch* cp) {
  if (cp == v->start) return d->cnfa->bos[(v->eflags & RX_NOT_BOL) ? 0 : 1];
  return d->cm->GetColour(cp[-1]);
}

template <class Ch>
inline RxColour RxEndColour(const RxExecState<Ch>* v, const RxDfa<Ch>* d) {
  return d->cnfa->eos[(v->eflags & RX_NOT_EOL) ? 0 : 1];
}

inline constexpr int RX_MAX_SKIP_EXITS = 16;
inline constexpr int RX_MIN_SKIP_CAPACITY = 10;

template <class Ch>
RxStateSet<Ch>* NextSet(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* css, RxColour co, const Ch* cp,
                       const Ch* start);

// The states a set leads to on a colour, into d->scratch.
template <class Ch>
void RxTargets(const RxDfa<Ch>* d, const unsigned* members, RxColour co) {
  unsigned* work = d->scratch;
  for (int w = 0; w < d->words; w++) work[w] = 0;
  for (int i = 0; i < d->nstates; i++) {
    if (!(members[i / 32] & (1u << (i % 32)))) continue;
    for (const RxCompactArc* ca = d->cnfa->states[i] + 1; ca->colour != RX_NO_COLOUR; ca++)
      if (ca->colour == co) work[ca->to / 32] |= 1u << (ca->to % 32);
  }
}

// Whether the states a set leads to on a colour are the set itself.
template <class Ch>
bool RxStays(const RxDfa<Ch>* d, const RxStateSet<Ch>* rest, RxColour co) {
  RxTargets(d, rest->members, co);
  return std::memcmp(d->scratch, rest->members, sizeof(unsigned) * static_cast<size_t>(d->words)) == 0;
}

// The 8-bit instance: which bytes leave the resting set.
inline bool RxSkipExits(RxDfa<char>* d, const RxStateSet<char>* rest) {
  d->skip_exits = 0;
  for (int b = 0; b < 256; b++) {
    d->stay[b] = RxStays(d, rest, d->cm->GetColour(static_cast<char>(b)));
    if (!d->stay[b]) {
      d->skip_exits++;
      d->exit_char = static_cast<char>(b);
    }
  }
  return d->skip_exits <= RX_MAX_SKIP_EXITS;
}

// The wide instance: which colours leave the resting set, and how many
// characters have them.
inline bool RxSkipExits(RxDfa<wchar_t>* d, const RxStateSet<wchar_t>* rest) {
  const RxColourMapOf<wchar_t>* cm = d->cm;
  bool* stay = RxAlloc<bool>(static_cast<size_t>(d->ncolours));
  if (stay == nullptr) return false;
  uint64_t exits = 0;
  RxColour exit = RX_NO_COLOUR;
  for (int co = 0; co < d->ncolours; co++) {
    stay[co] = true;
    if (static_cast<size_t>(co) > cm->highest || cm->Unused(co) || cm->Pseudo(co)) continue;
    stay[co] = RxStays(d, rest, static_cast<RxColour>(co));
    if (!stay[co]) {
      exits += cm->descs[co].count;
      exit = static_cast<RxColour>(co);
    }
  }
  if (exits > RX_MAX_SKIP_EXITS || (exits == 1 && !cm->chars.FindOnly(*cm, exit, &d->exit_char))) {
    RxRelease(stay);
    return false;
  }
  for (int b = 0; b < 256; b++) d->stay[b] = stay[cm->GetColour(static_cast<wchar_t>(b))];
  d->stay_colours = stay;
  d->skip_exits = static_cast<int>(exits);
  return true;
}

// The colour most characters have.
template <class Ch>
RxColour RxCommonColour(RxExecState<Ch>* v, const RxDfa<Ch>* d) {
  if constexpr (sizeof(Ch) == 1) {
    int* bytes = RxAlloc<int>(static_cast<size_t>(d->ncolours));
    if (bytes == nullptr) return RX_NO_COLOUR;
    std::fill_n(bytes, d->ncolours, 0);
    for (int b = 0; b < 256; b++) bytes[d->cm->GetColour(static_cast<Ch>(b))]++;
    RxColour common = static_cast<RxColour>(std::max_element(bytes, bytes + d->ncolours) - bytes);
    RxRelease(bytes);
    return common;
  } else {
    (void)v;
    RxColour common = 0;
    for (size_t co = 1; co <= d->cm->highest; co++)
      if (!d->cm->Unused(co) && !d->cm->Pseudo(co) && d->cm->descs[co].count > d->cm->descs[common].count)
        common = static_cast<RxColour>(co);
    return common;
  }
}

// Works out the resting set of a search and its skippable characters.
// Only without lookahead constraints (their outcome depends on the
// position), and only with a cache large enough that locking one more set
// can never leave a run without a reusable set.
template <class Ch>
void RxPrepareSkip(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* start, const Ch* begin) {
  d->skip_state = 2;
  if ((d->cnfa->flags & RX_CNFA_HAS_LACONS) || d->capacity < RX_MIN_SKIP_CAPACITY) return;
  // The colour most characters have leads the start set to the resting set.
  const RxColour common = RxCommonColour(v, d);
  if (common < 0) return;
  RxStateSet<Ch>* rest = NextSet(v, d, start, common, begin, begin);
  if (rest == nullptr || v->error != 0 || (rest->flags & RX_SET_POST)) return;
  if (!RxSkipExits(d, rest)) return;
  rest->flags |= RX_SET_LOCKED;  // its record must stay this set
  d->skip_set = rest;
  d->skip_state = 1;
}

// The first position from cp on (before end) whose character leaves the
// resting set.
template <class Ch>
inline const Ch* RxSkip(const RxDfa<Ch>* d, const Ch* cp, const Ch* end) {
  if constexpr (sizeof(Ch) == 1) {
    if (d->skip_exits == 1) {
      MarkFastPath(FAST_PATH::rx_skip_one_exit);
      const void* hit = std::memchr(cp, d->exit_char, static_cast<size_t>(end - cp));
      return hit != nullptr ? static_cast<const Ch*>(hit) : end;
    }
    while (cp < end && d->stay[static_cast<unsigned char>(*cp)]) cp++;
  } else {
    if (d->skip_exits == 1) {
      MarkFastPath(FAST_PATH::rx_skip_one_exit);
      const Ch* hit = std::wmemchr(cp, d->exit_char, static_cast<size_t>(end - cp));
      return hit != nullptr ? hit : end;
    }
    for (; cp < end; cp++) {
      const uint32_t u = static_cast<uint32_t>(*cp);
      if (!(u < 256 ? d->stay[u] : d->stay_colours[d->cm->GetColour(*cp)])) break;
    }
  }
  return cp;
}

inline constexpr int RX_MAX_PATH = 64;
inline constexpr int RX_MIN_PATH = 4;
// Start, resting, path start and path end sets are locked: the cache must
// still always hold a reusable set (see RxPickSet's age limit).
inline constexpr int RX_MIN_PATH_CAPACITY = 16;

// The states the members lead to, for every colour at once: out holds one
// vector per colour (without constraint arcs).
inline void RxSpreadTargets(const RxCompactNfa* cnfa, const unsigned* members, size_t words, size_t ncolours,
                            unsigned* out) {
  std::fill_n(out, ncolours * words, 0u);
  for (size_t w = 0; w < words; w++)
    for (unsigned bits = members[w]; bits != 0; bits &= bits - 1) {
      const size_t i = w * 32 + static_cast<size_t>(__builtin_ctz(bits));
      for (const RxCompactArc* ca = cnfa->states[i] + 1; ca->colour != RX_NO_COLOUR; ca++)
        if (static_cast<size_t>(ca->colour) < ncolours)
          out[static_cast<size_t>(ca->colour) * words + static_cast<size_t>(ca->to) / 32] |= 1u << (ca->to % 32);
    }
}

// The 16-step blocks of a path of len steps: the last one overlaps the one
// before it so as to end where the path ends. None in the portable form,
// which takes the steps one by one.
inline void RxPrepareBlocks(RxDfa<char>* d, int len) {
  d->path_blocks = 0;
  d->path_gappy = 0;
#ifdef __SSE2__
  if (len < 16 || !UseSse2()) return;
  int low[64], high[64];
  for (int i = 0; i < len; i++) {
    low[i] = 256;
    high[i] = -1;
    int count = 0;
    for (int b = 0; b < 256; b++)
      if ((d->path_masks[i] >> d->cm->GetColour(static_cast<char>(b))) & 1) {
        low[i] = std::min(low[i], b);
        high[i] = b;
        count++;
      }
    if (count == 0) return;
    if (count != high[i] - low[i] + 1) d->path_gaps[d->path_gappy++] = static_cast<unsigned char>(i);
  }
  const int blocks = (len + 15) / 16;
  for (int k = 0; k < blocks; k++) {
    const int at = std::min(16 * k, len - 16);
    d->path_block_at[k] = at;
    for (int j = 0; j < 16; j++) {
      d->path_low[k][j] = static_cast<unsigned char>(low[at + j] ^ 0x80);
      d->path_high[k][j] = static_cast<unsigned char>(high[at + j] ^ 0x80);
    }
  }
  d->path_blocks = blocks;
#else
  (void)len;
#endif
}

// Works out the path from the set start (where a run stands at its begin):
// step by step, the colours on which every state set leads to one set that
// is neither the post set nor itself. Colours on which a resting set's
// members lead where the current set's do are not a way on: they only say
// that the run falls back to resting.
template <class Ch>
void RxPreparePath(RxExecState<Ch>* v, RxDfa<Ch>* d, RxStateSet<Ch>* start, const Ch* begin) {
  d->path_state = 2;
  const RxCompactNfa* cnfa = d->cnfa;
  const RxColourMapOf<Ch>* cm = d->cm;
  if ((cnfa->flags & RX_CNFA_HAS_LACONS) || d->ncolours > 64 || d->capacity < RX_MIN_PATH_CAPACITY ||
      (start->flags & RX_SET_POST))
    return;
  const size_t words = static_cast<size_t>(d->words);
  const size_t ncolours = static_cast<size_t>(d->ncolours);
  // Per colour the current set's targets and the resting set's, then the
  // current set and the way on.
  unsigned* area = RxAlloc<unsigned>((2 * ncolours + 2) * words);
  uint64_t* masks = RxAlloc<uint64_t>(RX_MAX_PATH);
  if (area == nullptr || masks == nullptr) {
    RxRelease(area);
    RxRelease(masks);
    return;
  }
  unsigned* targets = area;
  unsigned* rest_targets = area + ncolours * words;
  unsigned* cur = area + 2 * ncolours * words;
  unsigned* on = cur + words;
  const size_t bytes = words * sizeof(unsigned);
  // The colours no character has are no way on.
  auto real = [&](size_t co) { return co <= cm->highest && !cm->Unused(co) && !cm->Pseudo(co); };
  auto spread = [&](const unsigned* members, unsigned* out) {
    RxSpreadTargets(cnfa, members, words, ncolours, out);
  };
  auto empty = [&](const unsigned* w) { return std::all_of(w, w + words, [](unsigned x) { return x == 0; }); };
  auto holds = [&](const unsigned* w, int i) { return (w[i / 32] & (1u << (i % 32))) != 0; };
  auto idle = [&](const unsigned* w) {
    for (int i = 0; i < d->nstates; i++)
      if (holds(w, i) && !cnfa->states[i]->colour) return false;
    return true;
  };
  const bool resting = d->skip_state == 1;
  if (resting) spread(d->skip_set->members, rest_targets);
  std::copy_n(start->members, words, cur);
  int len = 0;
  int last_idle = (start->flags & RX_SET_NOPROGRESS) ? 0 : -1;
  while (len < RX_MAX_PATH) {
    spread(cur, targets);
    uint64_t mask = 0;
    bool split = false;
    for (size_t co = 0; co < ncolours && !split; co++) {
      const unsigned* t = targets + co * words;
      if (!real(co) || empty(t)) continue;
      if (resting && std::memcmp(t, rest_targets + co * words, bytes) == 0) continue;
      if (mask == 0)
        std::copy_n(t, words, on);
      else if (std::memcmp(t, on, bytes) != 0)
        split = true;
      mask |= uint64_t{1} << co;
    }
    if (split || mask == 0 || holds(on, cnfa->post) || std::memcmp(on, cur, bytes) == 0) break;
    masks[len++] = mask;
    std::copy_n(on, words, cur);
    if (idle(cur)) last_idle = len;
  }
  RxStateSet<Ch>* end = nullptr;
  if (len >= RX_MIN_PATH) {
    start->flags |= RX_SET_LOCKED;  // both records must stay these sets
    end = RxSetOfVector(v, d, cur, false, idle(cur), begin, begin);
    end->flags |= RX_SET_LOCKED;
  }
  RxRelease(area);
  if (end == nullptr || v->error != 0) {
    RxRelease(masks);
    return;
  }
  d->path_masks = masks;
  if constexpr (sizeof(Ch) == 1) RxPrepareBlocks(d, len);
  d->path_start = start;
  d->path_end = end;
  d->path_len = len;
  d->path_idle = last_idle;
  d->path_state = 1;
}

// Whether the text from cp follows the whole path (cp to limit holds it),
// or its first steps only.
template <class Ch>
inline bool RxOnPath(const RxDfa<Ch>* d, const Ch* cp, const Ch* limit) {
  const int len = d->path_len;
  if (limit - cp < len) return false;
  const uint64_t* masks = d->path_masks;
  const RxColourMapOf<Ch>* cm = d->cm;
#ifdef __SSE2__
  if constexpr (sizeof(Ch) == 1) {
    if (d->path_blocks > 0) {
      MarkFastPath(FAST_PATH::rx_path_sse2);
      const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
      for (int k = 0; k < d->path_blocks; k++) {
        const __m128i x =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cp + d->path_block_at[k])), flip);
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d->path_low[k]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d->path_high[k]));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmpgt_epi8(x, high))) != 0) return false;
      }
      for (int g = 0; g < d->path_gappy; g++) {
        const int i = d->path_gaps[g];
        if (!((masks[i] >> cm->GetColour(cp[i])) & 1)) return false;
      }
      return true;
    }
  }
#endif
  for (int i = 0; i < len; i++)
    if (!((masks[i] >> cm->GetColour(cp[i])) & 1)) return false;
  return true;
}

// Whether a run from begin would start on the path (without running it).
template <class Ch>
bool RxStartsOnPath(const RxExecState<Ch>* v, const RxDfa<Ch>* d, const Ch* begin) {
  if (d->path_state != 1 || d->used == 0 || !(d->Set(0)->flags & RX_SET_START)) return false;
  const RxColour first = begin == v->start ? d->cnfa->bos[(v->eflags & RX_NOT_BOL) ? 0 : 1]
                                           : d->cm->GetColour(begin[-1]);
  return d->Set(0)->next()[first] == d->path_start;
}

// Whether a run from begin would start on the path and the text from begin
// follows it, limit bounding the text (without running it).
template <class Ch>
bool RxFollowsPath(const RxExecState<Ch>* v, const RxDfa<Ch>* d, const Ch* begin, const Ch* limit) {
  return RxStartsOnPath(v, d, begin) && RxOnPath(d, begin, limit);
}

inline constexpr int RX_LOOP_UNKNOWN = -1;
inline constexpr int RX_LOOP_MANY = -2;
inline constexpr int RX_LOOP_FEW = RX_SCAN_FEW;

// Works out the bytes on which a set does not lead back to itself (the
// automaton's states, not the cached transitions, decide). Not with a cache
// so small that sets come and go all the time.
inline void RxPrepareLoop(const RxDfa<char>* d, RxStateSet<char>* ss) {
  ss->loop_exits = RX_LOOP_MANY;
  if ((d->cnfa->flags & RX_CNFA_HAS_LACONS) || d->capacity < RX_MIN_PATH_CAPACITY) return;
  const size_t words = static_cast<size_t>(d->words);
  unsigned* targets = RxAlloc<unsigned>(static_cast<size_t>(d->ncolours) * words);
  if (targets == nullptr) return;
  RxSpreadTargets(d->cnfa, ss->members, words, static_cast<size_t>(d->ncolours), targets);
  int n = 0;
  for (int b = 0; b < 256 && n <= RX_LOOP_FEW; b++) {
    const auto co = static_cast<size_t>(d->cm->GetColour(static_cast<char>(b)));
    const bool stays = std::memcmp(targets + co * words, ss->members, words * sizeof(unsigned)) == 0;
    if (!stays && n++ < RX_LOOP_FEW) ss->exit_bytes[n - 1] = static_cast<unsigned char>(b);
  }
  RxRelease(targets);
  if (n > RX_LOOP_FEW) return;
  for (int i = n; i < RX_LOOP_FEW; i++) ss->exit_bytes[i] = ss->exit_bytes[0];
  ss->loop_exits = n;
}

// The first position from cp on (before end) whose character does not lead
// the set css, which leads back to itself on the character before cp, back
// to itself; the text from floor to end may be read.
template <class Ch>
inline const Ch* RxLoopRun(const RxDfa<Ch>* d, RxStateSet<Ch>* css, const Ch* cp, const Ch* end, const Ch* floor) {
  if constexpr (sizeof(Ch) == 1) {
    if (css->loop_exits == RX_LOOP_UNKNOWN) RxPrepareLoop(d, css);
    if (css->loop_exits >= 0) {
      MarkFastPath(FAST_PATH::rx_loop_exits);
      return css->loop_exits == 0 ? end : RxFindAnyOf(cp, end, css->exit_bytes, floor);
    }
  } else {
    (void)floor;
  }
  RxStateSet<Ch>* const* row = css->next();
  while (cp < end && row[d->cm->GetColour(*cp)] == css) cp++;
  return cp;
}

template <class Ch>
inline void RxTouch(const RxDfa<Ch>* d, RxStateSet<Ch>* ss, const Ch* cp) {
  ss->last = cp;
  ss->run = d->run;
}

// The end of the longest match from begin that ends at or before stop.
template <class Ch, bool Trace>
const Ch* RxScanLongestAs(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* stop, bool* hitstop) {
  const Ch* realstop = (stop == v->stop) ? stop : stop + 1;
  const RxColourMapOf<Ch>* cm = d->cm;
  const uint64_t run = d->run + 1;
  RxStateSet<Ch>* css = StartSet(v, d, begin);
  const Ch* cp = begin;
  if (hitstop != nullptr) *hitstop = false;
  css = RxNext(v, d, css, RxFirstColour(v, d, cp), cp, begin);
  if (css == nullptr) return nullptr;
  RxTouch(d, css, cp);
  // Positions only grow within a run, so the latest last position of a
  // post set is the latest position at which the run was in one.
  const Ch* post = (css->flags & RX_SET_POST) ? cp : nullptr;
  if (d->path_state == 0) RxPreparePath(v, d, css, begin);
  if (v->error != 0) return nullptr;
  // Sets on the path are never post ones.
  if (css == d->path_start && d->path_state == 1 && RxOnPath(d, cp, realstop)) {
    MarkFastPath(FAST_PATH::rx_path);
    cp += d->path_len;
    css = d->path_end;
    RxTouch(d, css, cp);
  }
  while (cp < realstop) {
    RxColour co = cm->GetColour(*cp);
    RxStateSet<Ch>* ss = css->next()[co];
    if (ss == css) {
      // A set that leads back to itself: run on while it does.
      cp = RxLoopRun(d, css, cp + 1, realstop, v->start);
      RxTouch(d, css, cp);
      if (css->flags & RX_SET_POST) post = cp;
      continue;
    }
    if (!RxIsSet(ss)) {
      ss = NextSet(v, d, css, co, cp + 1, begin);
      if (ss == nullptr || v->error != 0) break;
    }
    cp++;
    ss->last = cp;
    ss->run = run;
    if (ss->flags & RX_SET_POST) post = cp;
    css = ss;
  }
  if (!v->Spend(static_cast<size_t>(cp - begin) + 1) || v->error != 0) return nullptr;
  if (cp == v->stop && stop == v->stop) {
    if (hitstop != nullptr) *hitstop = true;
    RxStateSet<Ch>* ss = RxNext(v, d, css, RxEndColour(v, d), cp, begin);
    if (ss != nullptr && (ss->flags & RX_SET_POST)) return cp;
    if (ss != nullptr) RxTouch(d, ss, cp);
  }
  if (d->last_match != nullptr && (post == nullptr || post < d->last_match)) post = d->last_match;
  return post != nullptr ? post - 1 : nullptr;
}

// The end of the shortest match from begin that ends between min and max.
template <class Ch, bool Trace>
const Ch* RxScanShortestAs(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* min, const Ch* max,
                           const Ch** coldp, bool* hitstop) {
  const Ch* realmin = (min == v->stop) ? min : min + 1;
  const Ch* realmax = (max == v->stop) ? max : max + 1;
  const RxColourMapOf<Ch>* cm = d->cm;
  const uint64_t run = d->run + 1;
  RxStateSet<Ch>* css = StartSet(v, d, begin);
  if (d->skip_state == 0) RxPrepareSkip(v, d, css, begin);
  RxStateSet<Ch>* const skip_set = d->skip_state == 1 ? d->skip_set : nullptr;
  const Ch* cp = begin;
  if (hitstop != nullptr) *hitstop = false;
  css = RxNext(v, d, css, RxFirstColour(v, d, cp), cp, begin);
  if (css == nullptr) return nullptr;
  RxTouch(d, css, cp);
  // The start set (at begin) holds only no-progress states; positions only
  // grow, so the latest no-progress position is tracked as the run goes.
  const Ch* idle = begin;
  if (css->flags & RX_SET_NOPROGRESS) idle = cp;
  if (d->path_state == 0) RxPreparePath(v, d, css, begin);
  if (v->error != 0) return nullptr;
  // Sets on the path are never post ones, so the run cannot stop on it.
  if (css == d->path_start && d->path_state == 1 && RxOnPath(d, cp, realmax)) {
    MarkFastPath(FAST_PATH::rx_path);
    cp += d->path_len;
    css = d->path_end;
    RxTouch(d, css, cp);
    if (d->path_idle >= 0) idle = begin + d->path_idle;
  }
  RxStateSet<Ch>* ss = css;
  while (cp < realmax) {
    if (css == skip_set) {
      // Each skipped step would lead the resting set (never post) back to
      // itself.
      const Ch* q = RxSkip(d, cp, realmax);
      if (q != cp) {
        MarkFastPath(FAST_PATH::rx_skip);
        cp = q;
        RxTouch(d, css, cp);
        if (css->flags & RX_SET_NOPROGRESS) idle = cp;
        ss = css;
        if (cp >= realmax) break;
      }
    }
    RxColour co = cm->GetColour(*cp);
    ss = css->next()[co];
    if (ss == css && !(css->flags & RX_SET_POST)) {
      // A set that leads back to itself: run on while it does.
      cp = RxLoopRun(d, css, cp + 1, realmax, v->start);
      RxTouch(d, css, cp);
      if (css->flags & RX_SET_NOPROGRESS) idle = cp;
      continue;
    }
    if (!RxIsSet(ss)) {
      ss = NextSet(v, d, css, co, cp + 1, begin);
      if (ss == nullptr || v->error != 0) break;
    }
    cp++;
    ss->last = cp;
    ss->run = run;
    if (ss->flags & RX_SET_NOPROGRESS) idle = cp;
    css = ss;
    if ((ss->flags & RX_SET_POST) && cp >= realmin) break;
  }
  if (!v->Spend(static_cast<size_t>(cp - begin) + 1) || ss == nullptr || v->error != 0) return nullptr;
  if (coldp != nullptr) {
    if (d->last_idle != nullptr && idle < d->last_idle) idle = d->last_idle;
    *coldp = idle;
  }
  if ((ss->flags & RX_SET_POST) && cp > min) return cp - 1;
  if (cp == v->stop && max == v->stop) {
    ss = RxNext(v, d, css, RxEndColour(v, d), cp, begin);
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

// The two scans under their other names.
template <class Ch>
inline const Ch* MatchLongest(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* stop, bool* hitstop) {
  return RxScanLongest(v, d, begin, stop, hitstop);
}
template <class Ch>
inline const Ch* MatchShortest(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* min, const Ch* max,
                               const Ch** coldp, bool* hitstop) {
  return RxScanShortest(v, d, begin, min, max, coldp, hitstop);
}

// Lookahead constraint n at cp, by its own automaton.
template <class Ch>
bool RxLookahead(RxExecState<Ch>* v, const Ch* cp, int n) {
  const RxTreeNode* sub = &v->g->lacons[n];
  const size_t slot = static_cast<size_t>(v->g->node_count) + static_cast<size_t>(n);
  RxDfa<Ch>* d = RxTakeDfa(v, slot, &sub->cnfa);
  if (d == nullptr) return false;
  const Ch* end = RxScanLongest(v, d, cp, v->stop, nullptr);
  return sub->group ? end != nullptr : end == nullptr;
}

}  // namespace Velk::IMPL

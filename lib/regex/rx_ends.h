// Ends memo: for patterns with back-references the retrying search and the
// dissection ask one node automaton, from one begin, for the longest or the
// shortest match end under bound after bound. One run from a begin tells
// every end a match from there can have; the memo keeps those ends per
// (node, begin) for one execution and answers each bounded question from
// them exactly as the bounded run would. Its size is capped: beyond the cap
// a question goes to the automaton as before. It also keeps what the ends
// filter (rx_feasible.h) needs: its working storage and a few facts of the
// tree, worked out once per record.
//
// Why the answers agree: a run from begin b feeds the colour before b, then
// the characters from b on; the set it is in after the character before p
// holds the post state exactly when a match from b ends at p - 1, whatever
// bound the run has. A longest run up to stop reads up to stop + 1 (up to
// the text end when stop is the end, and then takes the end colour too), so
// it answers the latest end not after stop; a shortest run answers the
// earliest end between min and max. The reached-end flag is set when the
// run lived to the text end with the text end as its bound (a shortest run:
// and found nothing). A set after the first colour that already holds the
// post state would be an end before b; such an entry is not modelled and
// its questions go to the automaton.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "regex/rx_dfa.h"

namespace Velk::IMPL {

// Test switches: with the memo off every question goes to the automaton
// and no tentative match is passed over (see rx_feasible.h); tiny caps make
// the memo fill up and empty itself all the time.
inline std::atomic<bool> rx_ends_memo_on{true};
inline std::atomic<bool> rx_ends_memo_tiny{false};

inline constexpr unsigned RX_ENDS_DIED = 0x1;     // the run died at or before horizon
inline constexpr unsigned RX_ENDS_AT_END = 0x2;   // the run lived to the text end
inline constexpr unsigned RX_ENDS_ODD = 0x4;      // not modelled: ask the automaton

// Caps of one call's memo (entries, ends, the filter's ends), and what is
// kept with the record between calls (a memo grown beyond is released).
inline constexpr size_t RX_ENDS_MAX_ENTRIES = size_t{1} << 16;
inline constexpr size_t RX_ENDS_MAX_POOL = size_t{1} << 19;
inline constexpr size_t RX_ENDS_MAX_SETS = size_t{1} << 18;
inline constexpr size_t RX_ENDS_TINY = 16;
inline constexpr size_t RX_ENDS_KEEP = size_t{1} << 10;
inline constexpr size_t RX_ENDS_KEEP_SLOTS = size_t{1} << 12;
inline constexpr size_t RX_ENDS_DIRECT = size_t{1} << 14;  // lookup table slots at most

// The steps each character a memo's run reads counts for: it steps one
// character at a time and notes every end it meets.
inline constexpr size_t RX_ENDS_RUN_STEPS = 4;

// A growing array that never grows beyond its cap.
template <class T>
struct RxCapped {
  T* data;
  size_t used;
  size_t limit;  // pushes up to here need no growth: min(room, cap)
  size_t room;
  size_t cap;

  bool Init(size_t n) {
    data = RxAlloc<T>(n);
    used = 0;
    room = data != nullptr ? n : 0;
    limit = room;
    cap = n;
    return data != nullptr;
  }
  void SetCap(size_t n) {
    cap = n;
    limit = std::min(room, cap);
  }
  bool Grow() {
    if (room >= cap) return false;
    size_t n = std::min(std::max<size_t>(room * 2, 16), cap);
    T* grown = RxRealloc(data, n);
    if (grown == nullptr) return false;
    data = grown;
    room = n;
    limit = n;
    return true;
  }
  bool Push(const T& x) {
    if (used == limit && !Grow()) return false;
    data[used++] = x;
    return true;
  }
};

// What one run from begin found: every end up to horizon - 1, in order,
// and the text end when the end colour completed a match.
template <class Ch>
struct RxEndsEntry {
  const Ch* begin;
  const Ch* horizon;  // positions before it were run through (or the run died)
  size_t first;       // in the pool
  size_t count;
  int node;
  unsigned flags;
};

struct RxEndsSlot {
  uint32_t stamp;  // the slot is empty unless this is the memo's stamp
  uint32_t entry;
  uint32_t nowhere;  // the memo's stamp: the ends filter found no end (by table only)
};

// A group value as the ends filter sees it (rx_feasible.h), and a stretch
// of the tree whose groups may hold values the filter cannot know.
struct RxKnownGroup {
  int64_t start;  // -1: no part in the match
  int64_t end;
  uint32_t seq;   // when it was set
};
struct RxBlurred {
  int lo, hi;  // node numbers
  uint32_t seq;
};

inline constexpr int RX_FEASIBLE_DEPTH = 64;

template <class Ch>
struct RxEndsMemo {
  RxCapped<RxEndsEntry<Ch>> entries;
  RxCapped<const Ch*> pool;  // the entries' ends
  // Where an entry is found: by node and offset in a table when the text
  // is short, else by hashing into the index.
  RxEndsSlot* direct;
  size_t direct_size;
  size_t stride;      // of the table in use: text length + 1; 0 when hashing
  RxEndsSlot* index;
  size_t index_size;  // a power of two
  uint32_t stamp;
  bool full;  // a cap was reached: emptied at the next safe point
  int holders;  // users of pool places: the memo is not emptied meanwhile
  // The ends filter's working storage.
  RxCapped<const Ch*> sets;
  RxKnownGroup* groups;  // one per group number
  RxBlurred* blurred;    // a stack, at most RX_FEASIBLE_DEPTH deep
  int nblurred;
  uint32_t seq;
  uint64_t reads;        // back-references the filter looked at
  size_t work;           // the filter's budget left
  int useless;           // filters in a row that passed over nothing
  // Facts of the tree: the end of each node's stretch of pre-order
  // numbers, whether a group or a back-reference lies in it, and the node
  // of each group.
  int* node_end;
  bool* has_group;
  bool* has_backref;
  bool* empty_only;  // the node's automaton matches the empty string only
  int* group_node;
};

template <class Ch>
void RxFreeEndsMemo(RxEndsMemo<Ch>* m) {
  if (m == nullptr) return;
  RxRelease(m->entries.data);
  RxRelease(m->pool.data);
  RxRelease(m->sets.data);
  RxRelease(m->direct);
  RxRelease(m->index);
  RxRelease(m->groups);
  RxRelease(m->blurred);
  RxRelease(m->node_end);
  RxRelease(m->has_group);
  RxRelease(m->has_backref);
  RxRelease(m->empty_only);
  RxRelease(m->group_node);
  RxRelease(m);
}

// Pre-order numbers: a node's subtree is the stretch from its number to
// that of the last node below it.
// Whether state i leads only to state to, on every colour but the two
// given (and on no constraint).
inline bool RxLeadsOnlyTo(const RxCompactNfa& c, int i, int to, RxColour skip1, RxColour skip2) {
  int seen = 0;
  RxColour prev = RX_NO_COLOUR;
  for (const RxCompactArc* a = c.states[i] + 1; a->colour != RX_NO_COLOUR; a++) {
    if (a->to != to || a->colour < 0 || a->colour >= c.colour_count) return false;
    if (a->colour != prev && a->colour != skip1 && a->colour != skip2) seen++;
    prev = a->colour;
  }
  return seen == c.colour_count - (skip1 == skip2 ? 1 : 2);
}

// An automaton that leaves its pre state on any colour (but an end colour)
// for one state, which enters the post state on any colour (but a begin
// colour) and nothing else, has from every begin x the one end x.
inline bool RxEmptyOnly(const RxCompactNfa& c) {
  if (c.state_count != 3 || (c.flags & RX_CNFA_HAS_LACONS)) return false;
  const int mid = 3 - c.pre - c.post;
  if (c.pre == c.post || mid < 0 || mid > 2 || mid == c.pre || mid == c.post) return false;
  return RxLeadsOnlyTo(c, c.pre, mid, c.eos[0], c.eos[1]) && RxLeadsOnlyTo(c, mid, c.post, c.bos[0], c.bos[1]) &&
         c.states[c.post][1].colour == RX_NO_COLOUR;
}

// Notes each node's own facts and where its stretch of pre-order numbers
// ends: a node's stretch runs to the end of the last node's along its
// right links. Goes down left links only (as the numbering does); returns
// the end of the chain's stretch.
template <class Ch>
int RxNoteChain(const RxTreeNode* chain, RxEndsMemo<Ch>* m, size_t ngroups) {
  int end = chain->number + 1;
  for (const RxTreeNode* t = chain; t != nullptr; t = t->right) {
    end = t->number + 1;
    if (t->op == '(' && t->group > 0 && static_cast<size_t>(t->group) <= ngroups) {
      m->group_node[t->group] = t->number;
      m->has_group[t->number] = true;
    }
    m->has_backref[t->number] = t->op == 'b';
    m->empty_only[t->number] = RxEmptyOnly(t->cnfa);
    if (t->left != nullptr) end = std::max(end, RxNoteChain(t->left, m, ngroups));
  }
  for (const RxTreeNode* t = chain; t != nullptr; t = t->right) m->node_end[t->number] = end;
  return end;
}

// Whether a group or a back-reference lies in each node's stretch, from
// counts of them up to each number.
template <class Ch>
bool RxNoteStretches(RxEndsMemo<Ch>* m, int nodes) {
  int* counts = RxAlloc<int>(2 * (static_cast<size_t>(nodes) + 1));
  if (counts == nullptr) return false;
  int* groups = counts;
  int* refs = counts + nodes + 1;
  groups[0] = refs[0] = 0;
  for (int i = 0; i < nodes; i++) {
    groups[i + 1] = groups[i] + (m->has_group[i] ? 1 : 0);
    refs[i + 1] = refs[i] + (m->has_backref[i] ? 1 : 0);
  }
  for (int i = 1; i < nodes; i++) {
    const int end = std::min(m->node_end[i], nodes);
    if (end <= i) continue;
    m->has_group[i] = groups[end] > groups[i];
    m->has_backref[i] = refs[end] > refs[i];
  }
  RxRelease(counts);
  return true;
}

template <class Ch>
RxEndsMemo<Ch>* RxNewEndsMemo(const RxInnards<Ch>* g) {
  auto* m = RxAlloc<RxEndsMemo<Ch>>();
  if (m == nullptr) return nullptr;
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  const size_t nodes = static_cast<size_t>(g->node_count) + 1;
  m->index_size = 128;
  m->index = RxAlloc<RxEndsSlot>(m->index_size);
  m->groups = RxAlloc<RxKnownGroup>(g->ngroups + 1);
  m->blurred = RxAlloc<RxBlurred>(RX_FEASIBLE_DEPTH + 1);
  m->node_end = RxAlloc<int>(nodes);
  m->has_group = RxAlloc<bool>(nodes);
  m->has_backref = RxAlloc<bool>(nodes);
  m->empty_only = RxAlloc<bool>(nodes);
  m->group_node = RxAlloc<int>(g->ngroups + 1);
  if (!m->entries.Init(64) || !m->pool.Init(512) || !m->sets.Init(256) || m->index == nullptr ||
      m->groups == nullptr || m->blurred == nullptr || m->node_end == nullptr || m->has_group == nullptr ||
      m->has_backref == nullptr || m->empty_only == nullptr || m->group_node == nullptr) {
    RxFreeEndsMemo(m);
    return nullptr;
  }
  std::memset(m->index, 0, sizeof(RxEndsSlot) * m->index_size);
  for (size_t i = 0; i <= g->ngroups; i++) m->groups[i] = RxKnownGroup{-1, -1, 0};
  std::fill_n(m->node_end, nodes, 0);
  std::fill_n(m->has_group, nodes, false);
  std::fill_n(m->has_backref, nodes, false);
  std::fill_n(m->empty_only, nodes, false);
  std::fill_n(m->group_node, g->ngroups + 1, 0);
  RxNoteChain(g->tree, m, g->ngroups);
  if (!RxNoteStretches(m, static_cast<int>(nodes))) {
    RxFreeEndsMemo(m);
    return nullptr;
  }
  return m;
}

// Empties the memo (the entries of earlier calls or of a full memo).
template <class Ch>
void RxResetEndsMemo(RxEndsMemo<Ch>* m) {
  m->entries.used = 0;
  m->pool.used = 0;
  m->full = false;
  if (++m->stamp == 0) {  // the stamps went round: old slots could look valid
    std::memset(m->index, 0, sizeof(RxEndsSlot) * m->index_size);
    if (m->direct != nullptr) std::memset(m->direct, 0, sizeof(RxEndsSlot) * m->direct_size);
    m->stamp = 1;
  }
}

// Per-record storage, taken for a call like the automata (see RxInnards).
template <class Ch>
RxEndsMemo<Ch>* RxTakeEndsMemo(RxExecState<Ch>* v) {
  auto& cell = const_cast<RxInnards<Ch>*>(v->g)->ends_cache;
  RxEndsMemo<Ch>* m = cell.exchange(nullptr, std::memory_order_acquire);
  if (m == nullptr) m = RxNewEndsMemo(v->g);
  if (m == nullptr) return nullptr;
  RxResetEndsMemo(m);
  m->useless = 0;
  m->holders = 0;
  const bool tiny = rx_ends_memo_tiny.load(std::memory_order_relaxed);
  m->entries.SetCap(tiny ? RX_ENDS_TINY : RX_ENDS_MAX_ENTRIES);
  m->pool.SetCap(tiny ? RX_ENDS_TINY : RX_ENDS_MAX_POOL);
  m->sets.SetCap(tiny ? RX_ENDS_TINY : RX_ENDS_MAX_SETS);
  // A short text is looked up by node and offset.
  const size_t stride = static_cast<size_t>(v->stop - v->start) + 1;
  const size_t need = (static_cast<size_t>(v->g->node_count) + 1) * stride;
  m->stride = 0;
  if (need <= RX_ENDS_DIRECT) {
    if (need > m->direct_size) {
      auto* grown = RxAlloc<RxEndsSlot>(need);
      if (grown != nullptr) {
        std::memset(grown, 0, sizeof(RxEndsSlot) * need);
        RxRelease(m->direct);
        m->direct = grown;
        m->direct_size = need;
      }
    }
    if (need <= m->direct_size) m->stride = stride;
  }
  return m;
}

template <class Ch>
void RxGiveBackEndsMemo(RxExecState<Ch>* v, RxEndsMemo<Ch>* m) {
  if (m == nullptr) return;
  // A long text may have grown it; keep only a modest memo.
  if (m->entries.room > RX_ENDS_KEEP || m->pool.room > RX_ENDS_KEEP || m->sets.room > RX_ENDS_KEEP ||
      m->direct_size > RX_ENDS_KEEP_SLOTS || m->index_size > RX_ENDS_KEEP_SLOTS) {
    RxFreeEndsMemo(m);
    return;
  }
  auto& cell = const_cast<RxInnards<Ch>*>(v->g)->ends_cache;
  RxEndsMemo<Ch>* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, m, std::memory_order_release)) RxFreeEndsMemo(m);
}

template <class Ch>
void RxReleaseEndsMemo(RxInnards<Ch>* g) {
  // As the automata (RxReleaseCachedDfas): nothing else uses the record.
  if (RxEndsMemo<Ch>* m = g->ends_cache.load(std::memory_order_acquire)) {
    g->ends_cache.store(nullptr, std::memory_order_relaxed);
    RxFreeEndsMemo(m);
  }
}

inline size_t RxEndsHash(int node, uint64_t offset, size_t mask) {
  uint64_t h = (offset * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(node) * 0xC2B2AE3D27D4EB4Full);
  return static_cast<size_t>(h ^ (h >> 29)) & mask;
}

// The slot of (node, begin): the one that holds its entry, or the empty
// one its entry would take. Null when the index cannot grow.
template <class Ch>
RxEndsSlot* RxEndsSlotOf(RxExecState<Ch>* v, RxEndsMemo<Ch>* m, int node, const Ch* begin) {
  const size_t offset = static_cast<size_t>(begin - v->start);
  if (m->stride != 0) return &m->direct[static_cast<size_t>(node) * m->stride + offset];
  if ((m->entries.used + 1) * 2 > m->index_size) {
    const size_t n = m->index_size * 2;
    auto* grown = RxAlloc<RxEndsSlot>(n);
    if (grown == nullptr) return nullptr;
    std::memset(grown, 0, sizeof(RxEndsSlot) * n);
    for (size_t i = 0; i < m->entries.used; i++) {
      const RxEndsEntry<Ch>& e = m->entries.data[i];
      size_t j = RxEndsHash(e.node, static_cast<uint64_t>(e.begin - v->start), n - 1);
      while (grown[j].stamp == m->stamp) j = (j + 1) & (n - 1);
      grown[j] = RxEndsSlot{m->stamp, static_cast<uint32_t>(i), 0};
    }
    RxRelease(m->index);
    m->index = grown;
    m->index_size = n;
  }
  const size_t mask = m->index_size - 1;
  for (size_t i = RxEndsHash(node, offset, mask);; i = (i + 1) & mask) {
    RxEndsSlot* s = &m->index[i];
    if (s->stamp != m->stamp) return s;
    const RxEndsEntry<Ch>& e = m->entries.data[s->entry];
    if (e.begin == begin && e.node == node) return s;
  }
}

template <class Ch>
RxEndsEntry<Ch>* RxFindEnds(RxExecState<Ch>* v, RxEndsMemo<Ch>* m, int node, const Ch* begin) {
  const RxEndsSlot* s = RxEndsSlotOf(v, m, node, begin);
  return s != nullptr && s->stamp == m->stamp ? &m->entries.data[s->entry] : nullptr;
}

// Runs d from e->begin through until (at most the text end) and writes
// every end into the pool. False when the pool is full (the entry is then
// left odd) or an error was recorded.
template <class Ch>
bool RxRunEnds(RxExecState<Ch>* v, RxEndsMemo<Ch>* m, RxDfa<Ch>* d, RxEndsEntry<Ch>* e, const Ch* until) {
  const Ch* const begin = e->begin;
  RxCapped<const Ch*>& pool = m->pool;
  if (e->count > 0 && e->first + e->count == pool.used) pool.used = e->first;  // rewritten in place
  e->first = pool.used;
  e->count = 0;
  e->flags = RX_ENDS_ODD;
  const RxColourMapOf<Ch>* cm = d->cm;
  const uint64_t run = d->run + 1;
  RxStateSet<Ch>* css = StartSet(v, d, begin);
  css = RxNext(v, d, css, RxFirstColour(v, d, begin), begin, begin);
  if (v->error != 0) return false;
  if (css == nullptr) {
    e->horizon = begin;
    e->flags = RX_ENDS_DIED;
    return true;
  }
  if (css->flags & RX_SET_POST) return true;  // an end before begin: odd
  RxTouch(d, css, begin);
  const Ch* cp = begin;
  bool died = false;
  while (cp < until) {
    RxStateSet<Ch>* ss = RxNext(v, d, css, cm->GetColour(*cp), cp + 1, begin);
    if (ss == nullptr) {
      if (v->error != 0) return false;
      died = true;
      break;
    }
    cp++;
    ss->last = cp;
    ss->run = run;
    if ((ss->flags & RX_SET_POST) && !pool.Push(cp - 1)) {
      m->full = true;
      return false;
    }
    css = ss;
  }
  // A step here also writes the end it finds: it counts for several.
  if (!v->Spend(RX_ENDS_RUN_STEPS * (static_cast<size_t>(cp - begin) + 1))) return false;
  unsigned flags = died ? RX_ENDS_DIED : 0;
  if (!died && cp == v->stop) {
    flags |= RX_ENDS_AT_END;
    RxStateSet<Ch>* ss = NextSet(v, d, css, RxEndColour(v, d), cp, begin);
    if (v->error != 0) return false;
    if (ss != nullptr && (ss->flags & RX_SET_POST) && !pool.Push(cp)) {
      m->full = true;
      return false;
    }
  }
  e->horizon = cp;
  e->count = pool.used - e->first;
  e->flags = flags;
  return true;
}

// Empties a full memo on a first pass when nobody holds pool places.
template <class Ch>
bool RxMayEmpty(RxEndsMemo<Ch>* m, int pass) {
  if (pass != 0 || m->holders != 0) return false;
  RxResetEndsMemo(m);
  return true;
}

// The entry for node t from begin, run at least through until, or null
// when the memo cannot hold it (or an error was recorded). d is t's
// automaton, or null to take it when a run needs it.
template <class Ch>
RxEndsEntry<Ch>* RxEndsRun(RxExecState<Ch>* v, RxEndsMemo<Ch>* m, const RxTreeNode* t, RxDfa<Ch>* d,
                           const Ch* begin, const Ch* until) {
  // A full memo that nobody holds on to is emptied and the run made
  // again, so a long text costs runs anew, never a run per question.
  for (int pass = 0;; pass++) {
    RxEndsSlot* slot = RxEndsSlotOf(v, m, t->number, begin);
    if (slot == nullptr) {
      m->full = true;
      if (RxMayEmpty(m, pass)) continue;
      return nullptr;
    }
    RxEndsEntry<Ch>* e;
    const Ch* upto = until;
    if (slot->stamp == m->stamp) {
      e = &m->entries.data[slot->entry];
      if ((e->flags & (RX_ENDS_ODD | RX_ENDS_DIED)) || e->horizon >= upto) return e;
      // Further than before: run again, twice as far at least, so a begin
      // asked ever further costs a bounded multiple of its longest run.
      const Ch* further = begin + 2 * (e->horizon - begin);
      if (further > upto) upto = std::min(further, v->stop);
    } else {
      RxCapped<RxEndsEntry<Ch>>& entries = m->entries;
      if (m->full || (entries.used == entries.limit && !entries.Grow())) {
        m->full = true;
        if (RxMayEmpty(m, pass)) continue;
        return nullptr;
      }
      slot->stamp = m->stamp;
      slot->entry = static_cast<uint32_t>(entries.used);
      e = &entries.data[entries.used++];
      e->begin = begin;
      e->horizon = begin;
      e->first = m->pool.used;
      e->count = 0;
      e->node = t->number;
      e->flags = RX_ENDS_ODD;
    }
    if (d == nullptr) d = RxTakeNodeDfa(v, t);
    if (d == nullptr) return nullptr;
    if (RxRunEnds(v, m, d, e, upto)) return e;
    if (v->error != 0) return nullptr;
    // The pool filled up during the run: the entry is left odd (for good
    // when the run alone fills the pool).
    if (!m->full || !RxMayEmpty(m, pass)) return e;
  }
}

template <class Ch>
inline RxEndsEntry<Ch>* RxEndsThrough(RxExecState<Ch>* v, RxEndsMemo<Ch>* m, const RxTreeNode* t, RxDfa<Ch>* d,
                                      const Ch* begin, const Ch* until) {
  if (m->stride != 0) {  // the common case: a short text, an entry run far enough
    const RxEndsSlot& s = m->direct[static_cast<size_t>(t->number) * m->stride + static_cast<size_t>(begin - v->start)];
    if (s.stamp == m->stamp) {
      RxEndsEntry<Ch>* e = &m->entries.data[s.entry];
      if ((e->flags & (RX_ENDS_ODD | RX_ENDS_DIED)) || e->horizon >= until) return e;
    }
  }
  return RxEndsRun(v, m, t, d, begin, until);
}

template <class Ch>
inline bool RxEndsUsable(const RxExecState<Ch>* v) {
  return v->ends != nullptr && v->error == 0;
}

// RxScanLongest of the node's automaton d, answered from the memo.
template <class Ch>
const Ch* RxEndsLongest(RxExecState<Ch>* v, RxDfa<Ch>* d, const RxTreeNode* t, const Ch* begin, const Ch* stop,
                        bool* hitstop) {
  if (!RxEndsUsable(v) || stop < begin) return RxScanLongest(v, d, begin, stop, hitstop);
  RxEndsMemo<Ch>* m = v->ends;
  const Ch* until = stop == v->stop ? stop : stop + 1;
  const RxEndsEntry<Ch>* e = RxEndsThrough(v, m, t, d, begin, until);
  if (v->error != 0) return nullptr;
  if (e == nullptr || (e->flags & RX_ENDS_ODD)) return RxScanLongest(v, d, begin, stop, hitstop);
  if (hitstop != nullptr) *hitstop = stop == v->stop && (e->flags & RX_ENDS_AT_END);
  const Ch* const* list = m->pool.data + e->first;
  const Ch* const* after = std::upper_bound(list, list + e->count, stop);
  return after == list ? nullptr : after[-1];
}

// RxScanShortest (without the earliest start) of the node's automaton d,
// answered from the memo.
template <class Ch>
const Ch* RxEndsShortest(RxExecState<Ch>* v, RxDfa<Ch>* d, const RxTreeNode* t, const Ch* begin, const Ch* min,
                         const Ch* max, bool* hitstop) {
  if (!RxEndsUsable(v) || min < begin || max < min)
    return RxScanShortest(v, d, begin, min, max, static_cast<const Ch**>(nullptr), hitstop);
  RxEndsMemo<Ch>* m = v->ends;
  const Ch* until = max == v->stop ? max : max + 1;
  const RxEndsEntry<Ch>* e = RxFindEnds(v, m, t->number, begin);
  for (int pass = 0; pass < 2; pass++) {
    if (e != nullptr && !(e->flags & RX_ENDS_ODD)) {
      // The list holds every end before the horizon, so the first one from
      // min on is the earliest there.
      const Ch* const* list = m->pool.data + e->first;
      const Ch* const* at = std::lower_bound(list, list + e->count, min);
      if (at != list + e->count && *at <= max) {
        if (hitstop != nullptr) *hitstop = false;
        return *at;
      }
      if ((e->flags & RX_ENDS_DIED) || e->horizon >= until) {
        if (hitstop != nullptr) *hitstop = max == v->stop && (e->flags & RX_ENDS_AT_END);
        return nullptr;
      }
    }
    if (pass == 1 || (e != nullptr && (e->flags & RX_ENDS_ODD))) break;
    e = RxEndsThrough(v, m, t, d, begin, until);
    if (v->error != 0) return nullptr;
  }
  return RxScanShortest(v, d, begin, min, max, static_cast<const Ch**>(nullptr), hitstop);
}

// The last end of a match of the node from begin; null when there is none
// or the memo cannot tell.
template <class Ch>
const Ch* RxLastEnd(RxExecState<Ch>* v, RxDfa<Ch>* d, const RxTreeNode* t, const Ch* begin) {
  if (!RxEndsUsable(v)) return nullptr;
  const RxEndsEntry<Ch>* e = RxEndsThrough(v, v->ends, t, d, begin, v->stop);
  if (e == nullptr || v->error != 0 || (e->flags & RX_ENDS_ODD) || e->count == 0) return nullptr;
  return v->ends->pool.data[e->first + e->count - 1];
}

}  // namespace Velk::IMPL

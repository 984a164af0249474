// Ends filter of the retrying search: takes a begin and the tree, and hands
// back an over-estimate of the ends at which the dissection with
// back-references can succeed from that begin, worked out once from the
// node automata's ends (rx_ends.h) and the text the back-references stand
// for. A tentative match whose end lies outside it would fail its
// dissection, so the search passes it over unopened; every other one is
// dissected as before, so the result is the same.
//
// Why it over-estimates: every dissection of a node starts with the node's
// retry memory and groups cleared, so it succeeds over [x, y) only if
// - a leaf: always;
// - a group: its contents do;
// - a back-reference: y - x is c copies of the group's text, 1 <= c, c
//   within the bounds, each copy equal to the text;
// - a concatenation: some end mid of the left part's automaton from x has
//   the left part succeed over [x, mid), y an end of the right part's
//   automaton from mid, and the right part succeed over [mid, y) with the
//   groups the left part left (a left part that is a group set itself to
//   [x, mid); groups further inside may hold anything);
// - an alternation: some branch has y among its automaton's ends from x and
//   succeeds there, where groups of earlier branches may hold anything.
// A group that nothing set holds -1/-1. A node without back-references
// below may end anywhere (its automaton's ends bound it where it is used).
// Where it cannot tell (too much work, a full memo, a group of unknown
// value) it answers "every end".
#pragma once

#include <algorithm>

#include "regex/rx_ends.h"

namespace Velk::IMPL {

// A set of ends: every end, or the sorted ends in the memo's sets from
// first to its top.
struct RxEndSet {
  bool all;
  size_t first;
};

// The ends of a node's automaton from x up to the filter's last end: in
// the pool, or the one end x of an automaton that matches only the empty
// string.
template <class Ch>
struct RxEndsView {
  bool known;  // false: the memo cannot tell, take every end
  const Ch* only;
  size_t first, count;
  const Ch* At(const RxEndsMemo<Ch>* m, size_t i) const { return only != nullptr ? only : m->pool.data[first + i]; }
};

template <class Ch>
struct RxFeasible {
  RxExecState<Ch>* v;
  RxEndsMemo<Ch>* m;
  const Ch* last;  // no end after it matters
  bool gave_up;
  int depth;
};

template <class Ch>
bool RxSpend(RxFeasible<Ch>* f, size_t units) {
  if (f->gave_up || f->m->work < units) {
    f->gave_up = true;
    return false;
  }
  f->m->work -= units;
  return true;
}

template <class Ch>
RxEndsView<Ch> RxEndsUpTo(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x) {
  RxExecState<Ch>* v = f->v;
  if (f->m->empty_only[t->number]) return {true, x, 0, x <= f->last ? size_t{1} : size_t{0}};
  const Ch* until = f->last == v->stop ? f->last : f->last + 1;
  const RxEndsEntry<Ch>* e = RxEndsThrough(v, f->m, t, static_cast<RxDfa<Ch>*>(nullptr), x, until);
  if (e == nullptr || v->error != 0 || (e->flags & RX_ENDS_ODD)) return {false, nullptr, 0, 0};
  const Ch* const* list = f->m->pool.data + e->first;
  size_t n = static_cast<size_t>(std::upper_bound(list, list + e->count, f->last) - list);
  return {true, nullptr, e->first, n};
}

// Whether a back-reference to group n may see a value the filter does not
// know: some stretch blurred after the group was last set holds its node.
template <class Ch>
bool RxBlurredGroup(const RxEndsMemo<Ch>* m, int n) {
  const int node = m->group_node[n];
  for (int i = 0; i < m->nblurred; i++) {
    const RxBlurred& b = m->blurred[i];
    if (b.seq > m->groups[n].seq && b.lo <= node && node < b.hi) return true;
  }
  return false;
}

template <class Ch>
inline RxEndSet RxFeasibleNode(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x);

template <class Ch>
RxEndSet RxFeasibleBackref(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x) {
  RxEndsMemo<Ch>* m = f->m;
  RxExecState<Ch>* v = f->v;
  const size_t first = m->sets.used;
  m->reads++;
  if (t->group <= 0 || static_cast<size_t>(t->group) > v->g->ngroups || RxBlurredGroup(m, t->group))
    return {true, 0};
  const RxKnownGroup& k = m->groups[t->group];
  if (k.start == -1) return {false, first};
  const size_t len = static_cast<size_t>(k.end - k.start);
  if (len == 0) {
    if (x <= f->last && !m->sets.Push(x)) f->gave_up = true;
    return {f->gave_up, first};
  }
  const Ch* ref = v->start + k.start;
  const int least = std::max<int>(t->min, 1);
  int count = 0;
  if (x > f->last) return {false, first};
  for (const Ch* p = x; static_cast<size_t>(f->last - p) >= len && (count < t->max || t->max == RX_UNBOUNDED);) {
    if (!RxSpend(f, len) || v->g->compare(ref, p, len) != 0) break;
    count++;
    p += len;
    if (count >= least && !m->sets.Push(p)) {
      f->gave_up = true;
      break;
    }
  }
  return {f->gave_up, first};
}

// A part's set, when it is every end, becomes the ends of the part's
// automaton from x (pushed on the sets). A set of its own needs no such
// narrowing: whoever uses it meets it with automaton ends anyway. False
// when the memo cannot tell those ends either.
template <class Ch>
bool RxBoundEnds(RxFeasible<Ch>* f, RxEndSet s, const RxTreeNode* t, const Ch* x) {
  if (!s.all) return true;
  const RxEndsView<Ch> w = RxEndsUpTo(f, t, x);
  if (!w.known) return false;
  if (!RxSpend(f, w.count)) return true;
  RxEndsMemo<Ch>* m = f->m;
  for (size_t i = 0; i < w.count; i++)
    if (!m->sets.Push(w.At(m, i))) {
      f->gave_up = true;
      break;
    }
  return true;
}

// Sorts and thins the ends from first on (parts may overlap) and moves
// them down to dest.
template <class Ch>
RxEndSet RxSettle(RxEndsMemo<Ch>* m, size_t first, size_t dest) {
  if (m->sets.used - first <= 1 && first == dest) return {false, dest};
  const Ch** a = m->sets.data + first;
  const Ch** e = m->sets.data + m->sets.used;
  if (!std::is_sorted(a, e)) std::sort(a, e);
  e = std::unique(a, e);
  const Ch** to = std::copy(a, e, m->sets.data + dest);
  m->sets.used = static_cast<size_t>(to - m->sets.data);
  return {false, dest};
}

template <class Ch>
void RxBlur(RxEndsMemo<Ch>* m, const RxTreeNode* t) {
  m->blurred[m->nblurred++] = RxBlurred{t->number, m->node_end[t->number], ++m->seq};
}

template <class Ch>
RxEndSet RxFeasibleConcat(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x) {
  RxEndsMemo<Ch>* m = f->m;
  const RxTreeNode* a = t->left;
  const RxTreeNode* b = t->right;
  const size_t first = m->sets.used;
  const RxEndSet left = RxFeasibleNode(f, a, x);
  if (f->gave_up) return {true, 0};
  const size_t left_end = m->sets.used;
  if (!left.all && left_end == first) return {false, first};
  const RxEndsView<Ch> mids = RxEndsUpTo(f, a, x);
  if (!mids.known) {
    m->sets.used = first;
    return {true, 0};
  }
  // What the left part leaves in its groups.
  const bool group = a->op == '(' && a->group > 0 && static_cast<size_t>(a->group) <= f->v->g->ngroups;
  const RxKnownGroup saved = group ? m->groups[a->group] : RxKnownGroup{};
  const bool blur = m->has_group[a->number];
  if (blur) RxBlur(m, a);
  bool all = false;
  size_t k = left.first;
  for (size_t i = 0; i < mids.count && !all && !f->gave_up; i++) {
    const Ch* mid = mids.At(m, i);
    if (!left.all) {
      while (k < left_end && m->sets.data[k] < mid) k++;
      if (k == left_end || m->sets.data[k] != mid) continue;
    }
    if (!RxSpend(f, 1)) break;
    if (group) m->groups[a->group] = RxKnownGroup{f->v->Off(x), f->v->Off(mid), ++m->seq};
    const RxEndSet right = RxFeasibleNode(f, b, mid);
    if (f->gave_up) break;
    all = !RxBoundEnds(f, right, b, mid);
  }
  if (blur) m->nblurred--;
  if (group) m->groups[a->group] = saved;
  if (f->gave_up || all) {
    m->sets.used = first;
    return {true, 0};
  }
  return RxSettle(m, left_end, first);
}

template <class Ch>
RxEndSet RxFeasibleAlternation(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x) {
  RxEndsMemo<Ch>* m = f->m;
  const size_t first = m->sets.used;
  const bool blur = m->has_group[t->number];
  if (blur) RxBlur(m, t);
  bool all = false;
  for (; t != nullptr && !all && !f->gave_up; t = t->right) {
    const RxEndSet branch = RxFeasibleNode(f, t->left, x);
    if (f->gave_up) break;
    all = !RxBoundEnds(f, branch, t->left, x);
  }
  if (blur) m->nblurred--;
  if (f->gave_up || all) {
    m->sets.used = first;
    return {true, 0};
  }
  return RxSettle(m, first, first);
}

template <class Ch>
RxEndSet RxFeasibleWork(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x, RxEndsSlot* slot) {
  if (f->depth >= RX_FEASIBLE_DEPTH || !RxSpend(f, 1)) {
    f->gave_up = true;
    return {true, 0};
  }
  RxEndsMemo<Ch>* m = f->m;
  const uint64_t reads = m->reads;
  f->depth++;
  RxEndSet s{true, 0};
  switch (t->op) {
    case '(': s = RxFeasibleNode(f, t->left, x); break;
    case 'b': s = RxFeasibleBackref(f, t, x); break;
    case '.': s = RxFeasibleConcat(f, t, x); break;
    case '|': s = RxFeasibleAlternation(f, t, x); break;
    default: break;  // a leaf: any end
  }
  f->depth--;
  if (slot != nullptr && !f->gave_up && !s.all && s.first == m->sets.used && m->reads == reads)
    slot->nowhere = m->stamp;
  return s;
}

template <class Ch>
inline RxEndSet RxFeasibleNode(RxFeasible<Ch>* f, const RxTreeNode* t, const Ch* x) {
  RxEndsMemo<Ch>* m = f->m;
  // Without back-references below, the node's own automaton says enough.
  if (!m->has_backref[t->number]) return {true, 0};
  // A node found to end nowhere from x, without a look at any group, does
  // so for every begin of the whole match (when no end was left out).
  RxEndsSlot* slot = nullptr;
  if (m->stride != 0 && f->last == f->v->stop) {
    slot = &m->direct[static_cast<size_t>(t->number) * m->stride + static_cast<size_t>(x - f->v->start)];
    if (slot->nowhere == m->stamp) return {false, m->sets.used};
  }
  return RxFeasibleWork(f, t, x, slot);
}

inline constexpr size_t RX_FEASIBLE_WORK = 256;       // budget of one begin: this
inline constexpr size_t RX_FEASIBLE_WORK_PER = 32;    // plus this per character
inline constexpr int RX_FEASIBLE_USELESS = 8;         // begins in a row

// The ends up to last at which the whole match from begin may dissect.
// The set stays on the memo's sets until the next call.
template <class Ch>
RxEndSet RxFeasibleEnds(RxExecState<Ch>* v, const Ch* begin, const Ch* last) {
  RxEndsMemo<Ch>* m = v->ends;
  if (m == nullptr || m->useless >= RX_FEASIBLE_USELESS || v->error != 0) return {true, 0};
  m->sets.used = 0;
  m->nblurred = 0;
  m->seq = 0;  // every group is back at -1/-1, set at 0
  m->work = RX_FEASIBLE_WORK + RX_FEASIBLE_WORK_PER * static_cast<size_t>(last - begin + 1);
  RxFeasible<Ch> f{v, m, last, false, 0};
  m->holders++;  // its views point into the pool
  RxEndSet s = RxFeasibleNode(&f, v->g->tree, begin);
  m->holders--;
  if (f.gave_up || v->error != 0) s = RxEndSet{true, 0};
  m->useless = s.all ? m->useless + 1 : 0;
  return s;
}

template <class Ch>
bool RxMayEnd(const RxExecState<Ch>* v, RxEndSet s, const Ch* end) {
  if (s.all) return true;
  const RxEndsMemo<Ch>* m = v->ends;
  return std::binary_search(m->sets.data + s.first, m->sets.data + m->sets.used, end);
}

}  // namespace Velk::IMPL

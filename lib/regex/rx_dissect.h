// Dissection: takes the span of a whole match and the sub-expression tree
// and splits the span along the tree with the node automata, handing back
// the span of every capturing group. Without back-references every split
// the automata find is final; with them, back-references are verified by
// comparing text and the split points are backtracked, each node
// remembering in the retry memory how far it got.
#pragma once

#include "regex/rx_ends.h"

namespace Velk::IMPL {

inline constexpr int64_t RX_ALT_UNTRIED = 0;
inline constexpr int64_t RX_ALT_TRYING = 1;
inline constexpr int64_t RX_ALT_TRIED = 2;

template <class Ch>
int Dissect(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end);

template <class Ch>
int DissectConcat(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  bool shorter = (t->left->flags & RX_NODE_SHORTER) != 0;
  const Ch* farthest = shorter ? end : begin;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, t->left);
  if (d == nullptr) return v->error;
  RxDfa<Ch>* d2 = RxTakeNodeDfa(v, t->right);
  if (d2 == nullptr) {
    return v->error;
  }
  const Ch* mid = shorter ? RxScanShortest(v, d, begin, begin, end, static_cast<const Ch**>(nullptr), nullptr)
                          : RxScanLongest(v, d, begin, end, nullptr);
  if (v->error != 0) return v->error;
  if (mid == nullptr) return RX_ERR_INTERNAL;
  for (;;) {
    const Ch* e = RxScanLongest(v, d2, mid, end, nullptr);
    if (v->error != 0) return v->error;
    if (e == end) break;
    if (mid == farthest) return RX_ERR_INTERNAL;
    mid = shorter ? RxScanShortest(v, d, begin, mid + 1, end, static_cast<const Ch**>(nullptr), nullptr)
                  : RxScanLongest(v, d, begin, mid - 1, nullptr);
    if (v->error != 0) return v->error;
    if (mid == nullptr) return RX_ERR_INTERNAL;
  }
  int rc = Dissect(v, t->left, begin, mid);
  if (rc != RX_OK) return rc;
  return Dissect(v, t->right, mid, end);
}

template <class Ch>
int DissectAlternation(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  for (; t != nullptr; t = t->right) {
    RxDfa<Ch>* d = RxTakeNodeDfa(v, t->left);
    if (d == nullptr) return v->error;
    const Ch* e = RxScanLongest(v, d, begin, end, nullptr);
    if (v->error != 0) return v->error;
    if (e == end) return Dissect(v, t->left, begin, end);
  }
  return RX_ERR_INTERNAL;
}

// Plain dissection: patterns without back-references.
template <class Ch>
int Dissect(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  switch (t->op) {
    case '=': return RX_OK;
    case '|': return DissectAlternation(v, t, begin, end);
    case '.': return DissectConcat(v, t, begin, end);
    case '(':
      if (static_cast<size_t>(t->group) < v->nmatch) {
        v->matches[t->group].start = v->Off(begin);
        v->matches[t->group].end = v->Off(end);
      }
      return Dissect(v, t->left, begin, end);
    default: return RX_ERR_INTERNAL;
  }
}

// Clears the retry memory of a subtree and the groups in it.
template <class Ch>
void RxClearRetry(RxExecState<Ch>* v, const RxTreeNode* t) {
  for (; t != nullptr; t = t->right) {
    v->retry[t->number] = 0;
    if (t->op == '(') {
      v->matches[t->group].start = -1;
      v->matches[t->group].end = -1;
    }
    if (t->left != nullptr) RxClearRetry(v, t->left);
  }
}

template <class Ch>
int DissectBackrefs(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end);

template <class Ch>
int DissectBackref(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  const RxMatch& ref = v->matches[t->group];
  if (ref.start == -1) return RX_ERR_NOMATCH;
  if (v->retry[t->number] != 0) return RX_ERR_NOMATCH;
  v->retry[t->number] = 1;
  const Ch* paren = v->start + ref.start;
  size_t len = static_cast<size_t>(ref.end - ref.start);
  if (len == 0) return begin == end ? RX_OK : RX_ERR_NOMATCH;
  // Only a whole number of copies within the bounds can fill the span:
  // the text is compared only then.
  const size_t span = static_cast<size_t>(end - begin);
  if (span < len || span % len != 0) return RX_ERR_NOMATCH;
  const size_t copies = span / len;
  if (copies < static_cast<size_t>(std::max<int>(t->min, 0)) ||
      (t->max != RX_UNBOUNDED && copies > static_cast<size_t>(std::max<int>(t->max, 0))))
    return RX_ERR_NOMATCH;
  for (const Ch* p = begin; p != end; p += len)
    if (v->g->compare(paren, p, len) != 0) return RX_ERR_NOMATCH;
  return RX_OK;
}

// A node called again without its retry memory cleared hands back its next
// dissection of the same span, or RX_ERR_NOMATCH when none is left. A
// concatenation tries, for each split point, every dissection of its right
// part for each of its left part, so a back-reference that fails later
// lets the parts before it try their other splits.
template <class Ch>
int DissectBackrefsConcat(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  bool shorter = (t->left->flags & RX_NODE_SHORTER) != 0;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, t->left);
  if (d == nullptr) return v->error;
  RxDfa<Ch>* d2 = RxTakeNodeDfa(v, t->right);
  if (d2 == nullptr) {
    return v->error;
  }
  int64_t& slot = v->retry[t->number];
  const Ch* mid;
  bool next_left;  // false: the right part's next dissection comes first
  if (slot == 0) {
    mid = shorter ? RxEndsShortest(v, d, t->left, begin, begin, end, nullptr)
                  : RxEndsLongest(v, d, t->left, begin, end, nullptr);
    if (v->error != 0) return v->error;
    if (mid == nullptr) return RX_ERR_NOMATCH;
    slot = (mid - begin) + 1;
    RxClearRetry(v, t->left);
    RxClearRetry(v, t->right);
    next_left = true;
  } else {
    mid = begin + (slot - 1);
    next_left = false;
  }
  for (;;) {
    int rc = RX_OK;
    if (next_left) {
      // The right part's automaton does not depend on the left split: a
      // split point it rejects is skipped at once.
      const Ch* e = RxEndsLongest(v, d2, t->right, mid, end, nullptr);
      if (v->error != 0) return v->error;
      rc = e == end ? DissectBackrefs(v, t->left, begin, mid) : RX_ERR_NOMATCH;
      if (rc == RX_OK) RxClearRetry(v, t->right);
    }
    if (rc == RX_OK) {
      rc = DissectBackrefs(v, t->right, mid, end);
      if (rc == RX_OK) return RX_OK;
      if (rc != RX_ERR_NOMATCH) return rc;
      next_left = true;  // the left part's next dissection, same split
      continue;
    }
    if (rc != RX_ERR_NOMATCH) return rc;
    if (shorter ? mid == end : mid == begin) return RX_ERR_NOMATCH;
    mid = shorter ? RxEndsShortest(v, d, t->left, begin, mid + 1, end, nullptr)
                  : RxEndsLongest(v, d, t->left, begin, mid - 1, nullptr);
    if (v->error != 0) return v->error;
    if (mid == nullptr) return RX_ERR_NOMATCH;
    slot = (mid - begin) + 1;
    RxClearRetry(v, t->left);
    RxClearRetry(v, t->right);
  }
}

template <class Ch>
int DissectBackrefsAlternation(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  for (; t != nullptr; t = t->right) {
    int64_t& slot = v->retry[t->number];
    if (slot == RX_ALT_TRIED) continue;
    if (slot == RX_ALT_UNTRIED) {
      RxDfa<Ch>* d = RxTakeNodeDfa(v, t->left);
      if (d == nullptr) return v->error;
      const Ch* e = RxEndsLongest(v, d, t->left, begin, end, nullptr);
      if (v->error != 0) return v->error;
      if (e != end) {
        slot = RX_ALT_TRIED;
        continue;
      }
      slot = RX_ALT_TRYING;
    }
    int rc = DissectBackrefs(v, t->left, begin, end);
    if (rc != RX_ERR_NOMATCH) return rc;
    // The failed branch's groups did not take part: later back-references
    // and the caller must not see them.
    RxClearRetry(v, t->left);
    slot = RX_ALT_TRIED;
  }
  return RX_ERR_NOMATCH;
}

// Dissection with back-references: RX_ERR_NOMATCH means this split is
// impossible and the caller may try another.
template <class Ch>
int DissectBackrefs(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  switch (t->op) {
    case '=': {
      // One dissection only: a second call has no other to give.
      int64_t& slot = v->retry[t->number];
      if (slot != 0) return RX_ERR_NOMATCH;
      slot = 1;
      return RX_OK;
    }
    case '|': return DissectBackrefsAlternation(v, t, begin, end);
    case 'b': return DissectBackref(v, t, begin, end);
    case '.': return DissectBackrefsConcat(v, t, begin, end);
    case '(': {
      int rc = DissectBackrefs(v, t->left, begin, end);
      if (rc == RX_OK && static_cast<size_t>(t->group) < v->nmatch) {
        v->matches[t->group].start = v->Off(begin);
        v->matches[t->group].end = v->Off(end);
      }
      return rc;
    }
    default: return RX_ERR_INTERNAL;
  }
}

}  // namespace Velk::IMPL

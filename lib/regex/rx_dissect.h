// Dissection: takes the span of a whole match and the sub-expression tree
// and splits the span along the tree with the node automata, handing back
// the span of every capturing group. Without back-references every split
// the automata find is final; with them, back-references are verified by
// comparing text and the split points are backtracked, each node
// remembering in the retry memory how far it got.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "regex/rx_ends.h"
#include "regex/rx_reverse.h"

namespace Velk::IMPL {

inline constexpr int64_t RX_ALT_UNTRIED = 0;
inline constexpr int64_t RX_ALT_TRYING = 1;
inline constexpr int64_t RX_ALT_TRIED = 2;

template <class Ch>
int Dissect(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end);

// The split of concatenation t over [begin, end) that the candidates
// tried one by one would give: the latest (or, for a shortest-preferring
// left part, the earliest) end of the left part from begin at which the
// right part begins a match ending at end. Left ends are marked by one run
// forwards, right begins found by one run of the reversed right part back.
template <class Ch>
int RxSplitBack(RxExecState<Ch>* v, const RxTreeNode* t, RxDfa<Ch>* left, const Ch* begin, const Ch* end,
                const Ch** midp) {
  const bool shorter = (t->left->flags & RX_NODE_SHORTER) != 0;
  const size_t words = static_cast<size_t>(end - begin) / 64 + 1;
  uint64_t* ends = RxAlloc<uint64_t>(words);
  if (ends == nullptr) {
    v->Fail(RX_ERR_MEMORY);
    return v->error;
  }
  std::fill_n(ends, words, 0);
  RxMarkEnds(v, left, begin, end, ends);
  const Ch* mid = nullptr;
  if (v->error == 0) {
    RxBackRun<Ch> back;
    if (back.Make(v, t->right->cnfa, RxBack::exact))
      RxScanBack(v, back.d, end, begin, [&](const Ch* p) {
        if (!RxBitAt(ends, static_cast<size_t>(p - begin))) return true;
        mid = p;
        return shorter;  // the first met is the latest; the earliest is met last
      });
  }
  RxRelease(ends);
  if (v->error != 0) return v->error;
  if (mid == nullptr) return RX_ERR_INTERNAL;
  *midp = mid;
  return RX_OK;
}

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
  // Each split tried reads its parts again: past a few readings of the
  // span, the splits are read off two runs over it.
  const size_t budget = v->work + RX_RESCANS * static_cast<size_t>(end - begin + 1);
  const bool reversible = RxReversible(t->right->cnfa);
  const Ch* mid = shorter ? RxScanShortest(v, d, begin, begin, end, static_cast<const Ch**>(nullptr), nullptr)
                          : RxScanLongest(v, d, begin, end, nullptr);
  if (v->error != 0) return v->error;
  if (mid == nullptr) return RX_ERR_INTERNAL;
  for (;;) {
    if (reversible && RxReadBackNow(v, budget)) {
      const int rc = RxSplitBack(v, t, d, begin, end, &mid);
      if (rc != RX_OK) return rc;
      break;
    }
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
  if (!v->Spend(span)) return v->error;
  if (copies < static_cast<size_t>(std::max<int>(t->min, 0)) ||
      (t->max != RX_UNBOUNDED && copies > static_cast<size_t>(std::max<int>(t->max, 0))))
    return RX_ERR_NOMATCH;
  for (const Ch* p = begin; p != end; p += len)
    if (v->g->compare(paren, p, len) != 0) return RX_ERR_NOMATCH;
  return RX_OK;
}

// Earlier passes of a repeated group that holds back-references. Only the
// last pass captures; the leaf before it stands for the earlier ones, and
// each of those must dissect as the group does: its back-references read
// what the group captured within that pass (a pass starts with them
// cleared, as every dissection of a node does) and the captures before the
// group. How the leaf's span is cut into passes matters to nothing after
// it, since the last pass clears what they captured, so the leaf asks only
// whether some cut exists: a walk over the positions of the span, each
// taken once per count of passes that still matters. The split search
// above asks about many ends from one begin, so the leaf keeps its answers
// from its last begin while the captures its passes read stay the same.
template <class Ch>
struct RxPassMemo {
  const Ch* from;  // null: nothing kept
  const Ch* upto;  // the answers cover the ends from..upto
  size_t room;     // words in each bit vector
  uint64_t* fills; // bit i: passes can fill [from, from + i)
  uint64_t* layer; // ends after exactly k passes, and the next k
  uint64_t* next;
  int nrefs;
  int* refs;       // the groups outside the group that its back-references read
  RxMatch* seen;   // their spans when the answers were worked out
};

template <class Ch>
void RxReleasePassMemos(RxExecState<Ch>* v) {
  if (v->passes == nullptr) return;
  for (int i = 0; i < v->g->node_count; i++) {
    RxPassMemo<Ch>* m = v->passes[i];
    if (m == nullptr) continue;
    RxRelease(m->fills);
    RxRelease(m->layer);
    RxRelease(m->next);
    RxRelease(m->refs);
    RxRelease(m->seen);
    RxRelease(m);
  }
  RxRelease(v->passes);
  v->passes = nullptr;
}

inline void RxNoteBackrefs(const RxTreeNode* t, int* lo, int* hi, int* refs, int* nrefs) {
  for (; t != nullptr; t = t->right) {
    if (t->op == '(') {
      *lo = std::min(*lo, t->group);
      *hi = std::max(*hi, t->group);
    } else if (t->op == 'b') {
      if (refs != nullptr) refs[*nrefs] = t->group;
      ++*nrefs;
    }
    if (t->left != nullptr) RxNoteBackrefs(t->left, lo, hi, refs, nrefs);
  }
}

// The memo of leaf t, with the groups its passes read from outside.
template <class Ch>
RxPassMemo<Ch>* RxTakePassMemo(RxExecState<Ch>* v, const RxTreeNode* t) {
  if (v->passes == nullptr) {
    const size_t n = static_cast<size_t>(v->g->node_count);
    v->passes = RxAlloc<RxPassMemo<Ch>*>(n);
    if (v->passes == nullptr) {
      v->Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    std::fill_n(v->passes, n, nullptr);
  }
  RxPassMemo<Ch>*& m = v->passes[t->number];
  if (m != nullptr) return m;
  m = RxAlloc<RxPassMemo<Ch>>();
  if (m == nullptr) {
    v->Fail(RX_ERR_MEMORY);
    return nullptr;
  }
  *m = RxPassMemo<Ch>{nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr};
  // The groups inside the repeated group have consecutive numbers.
  int lo = INT_MAX, hi = INT_MIN, all = 0;
  RxNoteBackrefs(t->passes_of, &lo, &hi, static_cast<int*>(nullptr), &all);
  m->refs = RxAlloc<int>(static_cast<size_t>(all) + 1);
  m->seen = RxAlloc<RxMatch>(static_cast<size_t>(all) + 1);
  if (m->refs == nullptr || m->seen == nullptr) {
    v->Fail(RX_ERR_MEMORY);
    return nullptr;
  }
  RxNoteBackrefs(t->passes_of, &lo, &hi, m->refs, &m->nrefs);
  m->nrefs = static_cast<int>(std::remove_if(m->refs, m->refs + m->nrefs, [&](int n) { return lo <= n && n <= hi; }) -
                              m->refs);
  return m;
}

template <class Ch>
bool RxSameRefs(const RxExecState<Ch>* v, const RxPassMemo<Ch>* m) {
  for (int i = 0; i < m->nrefs; i++) {
    const RxMatch& now = v->matches[m->refs[i]];
    if (now.start != m->seen[i].start || now.end != m->seen[i].end) return false;
  }
  return true;
}

// Marks in `to` every end q of the group's automaton from p, up to upto
// (from p + 1 on unless an empty pass counts), over which a pass
// dissects afresh; bits count from `from`.
template <class Ch>
int RxPassesFrom(RxExecState<Ch>* v, RxDfa<Ch>* d, const RxTreeNode* group, const Ch* from, const Ch* p,
                 const Ch* upto, bool empty, uint64_t* to) {
  if (!empty && p == upto) return RX_OK;
  for (const Ch* q = RxEndsShortest(v, d, group, p, empty ? p : p + 1, upto, nullptr); q != nullptr;
       q = RxEndsShortest(v, d, group, p, q + 1, upto, nullptr)) {
    if (v->error != 0) return v->error;
    const size_t i = static_cast<size_t>(q - from);
    if (!RxBitAt(to, i)) {
      RxClearRetry(v, group);
      const int rc = DissectBackrefs(v, group, p, q);
      if (rc == RX_OK) RxSetBit(to, i);
      else if (rc != RX_ERR_NOMATCH) return rc;
    }
    if (q == upto) break;
  }
  return v->error;
}

// Works out which ends from `from` up to upto leaf t's passes can fill.
template <class Ch>
int RxFillPasses(RxExecState<Ch>* v, const RxTreeNode* t, RxPassMemo<Ch>* m, const Ch* from, const Ch* upto) {
  const RxTreeNode* group = t->passes_of;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, group);
  if (d == nullptr) return v->error;
  m->from = nullptr;
  const size_t n = static_cast<size_t>(upto - from) + 1;
  const size_t words = (n + 63) / 64;
  if (words > m->room) {
    RxRelease(m->fills);
    RxRelease(m->layer);
    RxRelease(m->next);
    m->fills = RxAlloc<uint64_t>(words);
    m->layer = RxAlloc<uint64_t>(words);
    m->next = RxAlloc<uint64_t>(words);
    m->room = words;
    if (m->fills == nullptr || m->layer == nullptr || m->next == nullptr) {
      m->room = 0;
      v->Fail(RX_ERR_MEMORY);
      return v->error;
    }
  }
  uint64_t* fills = m->fills;
  std::fill_n(fills, words, 0);
  std::fill_n(m->layer, words, 0);
  m->layer[0] = 1;
  // Exact counts as long as they matter: up to the least count when the
  // passes are unbounded, else up to the most.
  const int least = t->passes_min;
  const int most = t->passes_max;
  bool onward = false;  // every count from least on is allowed
  for (int k = 0;; k++) {
    if (!v->Spend(n)) return v->error;
    if (k >= least)
      for (size_t w = 0; w < words; w++) fills[w] |= m->layer[w];
    if (most == RX_UNBOUNDED && k >= least) {
      onward = true;
      break;
    }
    if (k >= most) break;
    uint64_t* next = m->next;
    std::fill_n(next, words, 0);
    for (size_t i = 0; i < n; i++) {
      if (!RxBitAt(m->layer, i)) continue;
      const int rc = RxPassesFrom(v, d, group, from, from + i, upto, true, next);
      if (rc != RX_OK) return rc;
    }
    if (std::all_of(next, next + words, [](uint64_t w) { return w == 0; })) break;
    // From here on every count gives the same ends.
    if (k >= least && std::equal(next, next + words, m->layer)) break;
    std::swap(m->layer, m->next);
  }
  // With no upper bound, passes go on from every end reached: later ends
  // are taken after earlier ones, so one walk up the span finds them all.
  if (onward)
    for (size_t i = 0; i + 1 < n; i++) {
      if (!RxBitAt(fills, i)) continue;
      const int rc = RxPassesFrom(v, d, group, from, from + i, upto, false, fills);
      if (rc != RX_OK) return rc;
    }
  for (int i = 0; i < m->nrefs; i++) m->seen[i] = v->matches[m->refs[i]];
  m->from = from;
  m->upto = upto;
  return RX_OK;
}

// Leaf t over [begin, end): whether its passes fill the span.
template <class Ch>
int DissectPasses(RxExecState<Ch>* v, const RxTreeNode* t, const Ch* begin, const Ch* end) {
  RxPassMemo<Ch>* m = RxTakePassMemo(v, t);
  if (m == nullptr) return v->error;
  const bool same = m->from == begin && RxSameRefs(v, m);
  if (!same || end > m->upto) {
    // Asked further from the same begin: twice as far at least, so a
    // split search that moves up costs a bounded multiple of its last walk.
    const Ch* upto = end;
    if (same) upto = std::max(end, begin + std::min(2 * (m->upto - begin), v->stop - begin));
    const int rc = RxFillPasses(v, t, m, begin, upto);
    if (rc != RX_OK) return rc;
  }
  return RxBitAt(m->fills, static_cast<size_t>(end - begin)) ? RX_OK : RX_ERR_NOMATCH;
}

// Whether automaton c matches at most the empty string: every way from pre
// to post takes the colour before and the colour after, nothing between.
inline bool RxAtMostEmpty(const RxCompactNfa& c) {
  if (c.state_count == 0 || (c.flags & RX_CNFA_HAS_LACONS)) return false;
  for (const RxCompactArc* a = c.states[c.pre] + 1; a->colour != RX_NO_COLOUR; a++) {
    if (a->to == c.post) return false;
    for (const RxCompactArc* b = c.states[a->to] + 1; b->colour != RX_NO_COLOUR; b++)
      if (b->to != c.post) return false;
  }
  return true;
}

// How the back-references of concatenation t tie its split to the text.
struct RxCopyRule {
  enum Kind { none, copies, group_then_copies } kind = none;
  const RxTreeNode* ref = nullptr;  // the back-reference
  bool copies_only = false;         // group_then_copies: nothing but them on the right
};

// A back-reference on the left takes whole copies of its group's text; a
// group on the left whose back-reference begins the right part (after
// parts that match nothing but the empty string) has its text repeated
// there, nothing else when what follows the copies matches nothing but
// the empty string.
inline RxCopyRule RxCopyRuleOf(const RxTreeNode* t) {
  RxCopyRule rule;
  if (t->left->op == 'b') {
    rule.kind = RxCopyRule::copies;
    rule.ref = t->left;
    return rule;
  }
  if (t->left->op != '(') return rule;
  const RxTreeNode* r = t->right;
  while (r->op == '.' && RxAtMostEmpty(r->left->cnfa)) r = r->right;
  const RxTreeNode* rest = nullptr;
  if (r->op == '.' && r->left->op == 'b') {
    rest = r->right;
    r = r->left;
  }
  if (r->op != 'b' || r->group != t->left->group) return rule;
  rule.kind = RxCopyRule::group_then_copies;
  rule.ref = r;
  rule.copies_only = rest == nullptr || RxAtMostEmpty(rest->cnfa);
  return rule;
}

// The latest split at or before x, over [begin, end), that rule allows (a
// longest-preferring left part): whole copies of the group's text on the
// left, or, with the group on the left, room on the right for its copies
// (exactly that room when the copies are all there is). Other splits fail
// the comparison, so only these are tried: each length of a copy once,
// not each split point with runs of its own. Null when none is left.
template <class Ch>
const Ch* RxCopiesBelow(const RxExecState<Ch>* v, const RxCopyRule& rule, const Ch* begin, const Ch* end,
                        const Ch* x) {
  const int64_t least = std::max<int64_t>(rule.ref->min, 1);
  const int64_t most = rule.ref->max == RX_UNBOUNDED ? INT64_MAX : rule.ref->max;
  if (rule.kind == RxCopyRule::copies) {
    const RxMatch& group = v->matches[rule.ref->group];
    if (group.start == -1) return nullptr;
    const int64_t len = group.end - group.start;
    if (len == 0) return begin;
    const int64_t copies = std::min<int64_t>(most, (x - begin) / len);
    return copies < least ? nullptr : begin + copies * len;
  }
  // The left part takes len, the right at least least x len more.
  const int64_t span = end - begin;
  if (!rule.copies_only) return std::min(x, begin + span / (least + 1));
  if (span == 0) return begin;
  for (int64_t k = least; k <= most && k < span; k++) {
    const int64_t len = span / (k + 1);
    if (len <= x - begin && span % (k + 1) == 0) return begin + len;
  }
  return nullptr;
}

// The latest end of the left part of t from begin at or before x that the
// back-references allow: with the group on the left, its text must also be
// what follows the split.
template <class Ch>
const Ch* RxAllowedLongest(RxExecState<Ch>* v, RxDfa<Ch>* d, const RxTreeNode* t, const RxCopyRule& rule,
                           const Ch* begin, const Ch* end, const Ch* x) {
  const Ch* mid = RxEndsLongest(v, d, t->left, begin, x, nullptr);
  if (rule.kind == RxCopyRule::none) return mid;
  while (mid != nullptr && v->error == 0) {
    const Ch* allowed = RxCopiesBelow(v, rule, begin, end, mid);
    if (allowed == nullptr) return nullptr;
    if (allowed == mid) {
      const size_t len = static_cast<size_t>(mid - begin);
      if (rule.kind == RxCopyRule::copies || v->g->compare(begin, mid, len) == 0) return mid;
      if (mid == begin) return nullptr;
      allowed = mid - 1;
    }
    mid = RxEndsLongest(v, d, t->left, begin, allowed, nullptr);
  }
  return mid;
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
  const RxCopyRule rule = shorter ? RxCopyRule{} : RxCopyRuleOf(t);
  int64_t& slot = v->retry[t->number];
  const Ch* mid;
  bool next_left;  // false: the right part's next dissection comes first
  if (slot == 0) {
    mid = shorter ? RxEndsShortest(v, d, t->left, begin, begin, end, nullptr)
                  : RxAllowedLongest(v, d, t, rule, begin, end, end);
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
    if (!v->Spend(RX_ATTEMPT_STEPS)) return v->error;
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
                  : RxAllowedLongest(v, d, t, rule, begin, end, mid - 1);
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
  if (!v->Spend(RX_ATTEMPT_STEPS)) return v->error;
  switch (t->op) {
    case '=': {
      // One dissection only: a second call has no other to give.
      int64_t& slot = v->retry[t->number];
      if (slot != 0) return RX_ERR_NOMATCH;
      slot = 1;
      return t->passes_of != nullptr ? DissectPasses(v, t, begin, end) : RX_OK;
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

// The everyday back-reference shape, a group of one class repeated, a
// literal, the reference, a literal ("([a-z]+) \1", "(a+)\1b"), recognised
// on the final tree at compile time and matched at execution by comparing
// text, without automata or retries. It applies only where the literal
// after the group (or, with none, after the reference) begins with a byte
// outside the class: then the group must end where the class's run ends,
// and each begin has one possible match, found in time linear in its
// length (quadratic in a run at worst, as the general path). 8-bit
// instance only.
#pragma once

#include <cstring>

#include "regex/rx_colour.h"
#include "regex/rx_nfa.h"

namespace Velk::IMPL {

inline constexpr int RX_SHAPE_LITERAL = 32;

struct RxBackrefShape {
  bool on;
  bool in_class[256];  // the bytes the group repeats
  int sep_len;         // the literal between the group and the reference
  int tail_len;        // the literal after the reference
  char sep[RX_SHAPE_LITERAL];
  char tail[RX_SHAPE_LITERAL];
};

namespace rx_shape {

// The colours an arc out of pre (or into post) takes when the leaf says
// nothing of the character before (after) it: every byte's, and the two
// begin (end) colours.
inline bool CoversAll(const RxCompactArc* arcs, int to, const RxColour (&ends)[2], const RxColourMapOf<char>& cm,
                      int ncolours) {
  bool seen[512] = {};
  if (ncolours > 512) return false;
  for (const RxCompactArc* a = arcs; a->colour != RX_NO_COLOUR; a++) {
    if (a->to != to || a->colour < 0 || a->colour >= ncolours) return false;
    seen[a->colour] = true;
  }
  for (int b = 0; b < 256; b++) {
    const RxColour co = cm.GetColour(static_cast<char>(b));
    if (co < 0 || co >= ncolours || !seen[co]) return false;
  }
  return ends[0] >= 0 && ends[0] < ncolours && seen[ends[0]] && ends[1] >= 0 && ends[1] < ncolours &&
         seen[ends[1]];
}

inline const RxCompactArc* ArcsOf(const RxCompactNfa* c, int s) { return c->states[s] + 1; }

// The state after pre when the leaf's automaton says nothing of the
// character before it, else -1.
inline int Entry(const RxCompactNfa* c, const RxColourMapOf<char>& cm) {
  if (c->state_count == 0 || c->flags != 0) return -1;
  const RxCompactArc* a = ArcsOf(c, c->pre);
  if (a->colour == RX_NO_COLOUR || a->to == c->post) return -1;
  return CoversAll(a, a->to, c->bos, cm, c->colour_count) ? a->to : -1;
}

// A leaf matching exactly one string (empty too), which says nothing of its
// neighbours: its bytes into out, their count, or -1.
inline int LeafLiteral(const RxTreeNode* t, const RxColourMapOf<char>& cm, char (&out)[RX_SHAPE_LITERAL]) {
  const RxCompactNfa* c = &t->cnfa;
  int x = Entry(c, cm);
  int len = 0;
  while (x >= 0) {
    const RxCompactArc* a = ArcsOf(c, x);
    if (a->colour == RX_NO_COLOUR) return -1;
    if (a->to == c->post) return CoversAll(a, c->post, c->eos, cm, c->colour_count) ? len : -1;
    // One arc, on a colour of one byte.
    if (a[1].colour != RX_NO_COLOUR || len == RX_SHAPE_LITERAL) return -1;
    int byte = -1;
    for (int b = 0; b < 256; b++)
      if (cm.GetColour(static_cast<char>(b)) == a->colour) {
        if (byte >= 0) return -1;
        byte = b;
      }
    if (byte < 0) return -1;
    out[len++] = static_cast<char>(byte);
    x = a->to;
  }
  return -1;
}

// A state's arcs: the colours that lead back to it, and those that lead to
// one other state (its number into *to, -1 when none); false when they
// lead to more than one other state.
struct Split {
  bool loop[512] = {};
  bool out[512] = {};
  int nloop = 0;
  int nout = 0;
  int to = -1;
};

inline bool SplitArcs(const RxCompactNfa* c, int s, Split* sp) {
  for (const RxCompactArc* a = ArcsOf(c, s); a->colour != RX_NO_COLOUR; a++) {
    if (a->colour < 0 || a->colour >= 512) return false;
    if (a->to == s) {
      sp->nloop += !sp->loop[a->colour];
      sp->loop[a->colour] = true;
      continue;
    }
    if (sp->to >= 0 && sp->to != a->to) return false;
    sp->to = a->to;
    sp->nout += !sp->out[a->colour];
    sp->out[a->colour] = true;
  }
  return true;
}

inline bool SameColours(const Split& sp) {
  return sp.nloop == sp.nout && std::memcmp(sp.loop, sp.out, sizeof sp.loop) == 0;
}

// A leaf matching one or more bytes of one class, which says nothing of its
// neighbours: the class into in_class. Its automaton either loops on the
// class where it enters and leaves on it to a state that ends the leaf, or
// enters on the class a state that loops on it and ends the leaf.
inline bool LeafClassRun(const RxTreeNode* t, const RxColourMapOf<char>& cm, bool (&in_class)[256]) {
  const RxCompactNfa* c = &t->cnfa;
  const int e = Entry(c, cm);
  if (e < 0) return false;
  Split first;
  if (!SplitArcs(c, e, &first) || first.to < 0 || first.to == c->post || first.nout == 0) return false;
  const bool* colours = first.out;
  int last;
  if (first.nloop > 0) {
    if (!SameColours(first)) return false;
    last = first.to;
  } else {
    Split run;
    if (!SplitArcs(c, first.to, &run) || run.to != c->post || run.nloop != first.nout ||
        std::memcmp(run.loop, first.out, sizeof run.loop) != 0)
      return false;
    last = -1;
    RxCompactArc ends[513];
    int n = 0;
    for (const RxCompactArc* a = ArcsOf(c, first.to); a->colour != RX_NO_COLOUR; a++)
      if (a->to == c->post) ends[n++] = *a;
    ends[n].colour = RX_NO_COLOUR;
    if (!CoversAll(ends, c->post, c->eos, cm, c->colour_count)) return false;
  }
  if (last >= 0 && !CoversAll(ArcsOf(c, last), c->post, c->eos, cm, c->colour_count)) return false;
  for (int b = 0; b < 256; b++) {
    const RxColour co = cm.GetColour(static_cast<char>(b));
    in_class[b] = co >= 0 && co < 512 && colours[co];
  }
  return true;
}

// The items of a chain of concatenations, left to right; false past max.
inline bool Flatten(const RxTreeNode* t, const RxTreeNode** items, int* n, int max) {
  if (t == nullptr) return true;
  if (t->op == '.') return Flatten(t->left, items, n, max) && Flatten(t->right, items, n, max);
  if (*n == max) return false;
  items[(*n)++] = t;
  return true;
}

}  // namespace rx_shape

// Recognises the shape on the final tree of a pattern with one group.
inline void RxBuildBackrefShape(RxBackrefShape* sh, const RxTreeNode* root, size_t ngroups,
                                const RxColourMapOf<char>& cm) {
  using namespace rx_shape;
  std::memset(static_cast<void*>(sh), 0, sizeof *sh);
  if (ngroups != 1) return;
  constexpr int max_items = 16;
  const RxTreeNode* items[max_items];
  int n = 0;
  if (!Flatten(root, items, &n, max_items)) return;
  // Empty leaves go; what is left must be group, literal, reference, literal.
  const RxTreeNode* kept[max_items];
  int nkept = 0;
  char scratch[RX_SHAPE_LITERAL];
  for (int i = 0; i < n; i++) {
    const RxTreeNode* t = items[i];
    if (t->passes_of != nullptr) return;
    if (t->op == '=' && LeafLiteral(t, cm, scratch) == 0) continue;
    kept[nkept++] = t;
  }
  int at = 0;
  if (at >= nkept || kept[at]->op != '(' || kept[at]->group != 1) return;
  const RxTreeNode* group = kept[at++];
  if (group->left == nullptr || group->left->op != '=' || group->left->passes_of != nullptr ||
      !LeafClassRun(group->left, cm, sh->in_class))
    return;
  if (at < nkept && kept[at]->op == '=') {
    sh->sep_len = LeafLiteral(kept[at++], cm, sh->sep);
    if (sh->sep_len <= 0) return;
  }
  if (at >= nkept || kept[at]->op != 'b' || kept[at]->group != 1 || kept[at]->min != 1 || kept[at]->max != 1) return;
  at++;
  if (at < nkept && kept[at]->op == '=') {
    sh->tail_len = LeafLiteral(kept[at++], cm, sh->tail);
    if (sh->tail_len <= 0) return;
  }
  if (at != nkept) return;
  // The byte after the group's run must leave the class.
  const char* after = sh->sep_len > 0 ? sh->sep : sh->tail_len > 0 ? sh->tail : nullptr;
  if (after == nullptr || sh->in_class[static_cast<unsigned char>(after[0])]) return;
  sh->on = true;
}

// The leftmost match in [start, stop): RX_OK with the whole match and the
// group, or RX_ERR_NOMATCH. compare is the record's (case-folding under
// RX_ICASE).
inline int RxMatchBackrefShape(const RxBackrefShape& sh, const char* start, const char* stop,
                               int (*compare)(const char*, const char*, size_t), RxMatch* whole, RxMatch* group) {
  const auto in = [&](const char* p) { return sh.in_class[static_cast<unsigned char>(*p)]; };
  const auto holds = [&](const char* p, const char* lit, int len) {
    return stop - p >= len && std::memcmp(p, lit, static_cast<size_t>(len)) == 0;
  };
  const size_t sep = static_cast<size_t>(sh.sep_len);
  for (const char* p = start; p < stop;) {
    if (!in(p)) {
      p++;
      continue;
    }
    const char* run = p;
    const char* r = p + 1;
    while (r < stop && in(r)) r++;
    p = r;
    if (sh.sep_len > 0) {
      // The group is [b, r); its copy follows the separator.
      if (!holds(r, sh.sep, sh.sep_len)) continue;
      const char* copy = r + sep;
      for (const char* b = run; b < r; b++) {
        const size_t k = static_cast<size_t>(r - b);
        if (static_cast<size_t>(stop - copy) < k || compare(b, copy, k) != 0) continue;
        if (!holds(copy + k, sh.tail, sh.tail_len)) continue;
        *whole = RxMatch{b - start, copy + k + sh.tail_len - start};
        *group = RxMatch{b - start, r - start};
        return RX_OK;
      }
    } else {
      // The group and its copy make up [b, r), the tail follows.
      if (!holds(r, sh.tail, sh.tail_len)) continue;
      for (const char* b = run; b < r; b++) {
        if ((r - b) % 2 != 0) continue;
        const size_t k = static_cast<size_t>(r - b) / 2;
        if (compare(b, b + k, k) != 0) continue;
        *whole = RxMatch{b - start, r + sh.tail_len - start};
        *group = RxMatch{b - start, b + static_cast<ptrdiff_t>(k) - start};
        return RX_OK;
      }
    }
  }
  return RX_ERR_NOMATCH;
}

}  // namespace Velk::IMPL

// The everyday back-reference shape, a group of one class repeated, a
// literal, the reference, a literal ("([a-z]+) \1", "(a+)\1b"), recognised
// on the final tree at compile time and matched at execution by comparing
// text, without automata or retries. It applies only where the literal
// after the group (or, with none, after the reference) begins with a byte
// outside the class: then the group must end where the class's run ends,
// and each begin has one possible match, found in time linear in its
// length (quadratic in a run at worst, as the general path). Both
// instances: a wide one tests its class by colour beyond U+00FF.
#pragma once

#include <cstring>

#include "regex/rx_colour.h"
#include "regex/rx_nfa.h"

namespace Velk::IMPL {

inline constexpr int RX_SHAPE_LITERAL = 32;
inline constexpr int RX_SHAPE_COLOURS = 512;  // automata with more colours have no shape

// The characters a shape's class run repeats: looked up by byte in 8-bit
// text; in wide text by value up to U+00FF, by colour beyond it.
template <class Ch>
struct RxShapeClass;

template <>
struct RxShapeClass<char> {
  bool in[256];
  bool Has(char c, const RxColourMapOf<char>&) const { return in[static_cast<unsigned char>(c)]; }
  void Fill(const RxColourMapOf<char>& cm, const bool (&colours)[RX_SHAPE_COLOURS]) {
    for (int b = 0; b < 256; b++) {
      const RxColour co = cm.GetColour(static_cast<char>(b));
      in[b] = co >= 0 && co < RX_SHAPE_COLOURS && colours[co];
    }
  }
};

template <>
struct RxShapeClass<wchar_t> {
  bool low[256];
  bool colour[RX_SHAPE_COLOURS];
  bool Has(wchar_t c, const RxColourMapOf<wchar_t>& cm) const {
    const auto u = static_cast<uint32_t>(c);
    if (u < 256) return low[u];
    const RxColour co = cm.GetColour(c);
    return co >= 0 && co < RX_SHAPE_COLOURS && colour[co];
  }
  void Fill(const RxColourMapOf<wchar_t>& cm, const bool (&colours)[RX_SHAPE_COLOURS]) {
    std::memcpy(colour, colours, sizeof colour);
    for (int u = 0; u < 256; u++) {
      const RxColour co = cm.GetColour(static_cast<wchar_t>(u));
      low[u] = co >= 0 && co < RX_SHAPE_COLOURS && colours[co];
    }
  }
};

template <class Ch>
struct RxBackrefShape {
  bool on;
  RxShapeClass<Ch> in_class;  // what the group repeats
  int sep_len;                // the literal between the group and the reference
  int tail_len;               // the literal after the reference
  Ch sep[RX_SHAPE_LITERAL];
  Ch tail[RX_SHAPE_LITERAL];
};

namespace rx_shape {

// Whether every colour that characters have is marked in seen (of
// ncolours): for 8-bit text every byte's, for wide text every colour in use
// that is not a pseudo-colour.
template <class Ch>
bool EveryCharColour(const RxColourMapOf<Ch>& cm, const bool* seen, int ncolours) {
  if constexpr (sizeof(Ch) == 1) {
    for (int b = 0; b < 256; b++) {
      const RxColour co = cm.GetColour(static_cast<char>(b));
      if (co < 0 || co >= ncolours || !seen[co]) return false;
    }
  } else {
    for (size_t co = 0; co <= cm.highest; co++) {
      if (cm.Unused(co) || cm.Pseudo(co) || cm.descs[co].count == 0) continue;
      if (co >= static_cast<size_t>(ncolours) || !seen[co]) return false;
    }
  }
  return true;
}

// The one character of colour co, when it has exactly one.
template <class Ch>
bool SoleChar(const RxColourMapOf<Ch>& cm, RxColour co, Ch* out) {
  if constexpr (sizeof(Ch) == 1) {
    int byte = -1;
    for (int b = 0; b < 256; b++)
      if (cm.GetColour(static_cast<char>(b)) == co) {
        if (byte >= 0) return false;
        byte = b;
      }
    *out = static_cast<char>(byte);
    return byte >= 0;
  } else {
    if (co < 0 || static_cast<size_t>(co) > cm.highest || cm.Unused(static_cast<size_t>(co)) ||
        cm.Pseudo(static_cast<size_t>(co)) || cm.descs[co].count != 1)
      return false;
    return cm.chars.FindOnly(cm, co, out);
  }
}

// The colours an arc out of pre (or into post) takes when the leaf says
// nothing of the character before (after) it: every character's, and the
// two begin (end) colours.
template <class Ch>
bool CoversAll(const RxCompactArc* arcs, int to, const RxColour (&ends)[2], const RxColourMapOf<Ch>& cm,
               int ncolours) {
  bool seen[RX_SHAPE_COLOURS] = {};
  if (ncolours > RX_SHAPE_COLOURS) return false;
  for (const RxCompactArc* a = arcs; a->colour != RX_NO_COLOUR; a++) {
    if (a->to != to || a->colour < 0 || a->colour >= ncolours) return false;
    seen[a->colour] = true;
  }
  if (!EveryCharColour(cm, seen, ncolours)) return false;
  return ends[0] >= 0 && ends[0] < ncolours && seen[ends[0]] && ends[1] >= 0 && ends[1] < ncolours &&
         seen[ends[1]];
}

inline const RxCompactArc* ArcsOf(const RxCompactNfa* c, int s) { return c->states[s] + 1; }

// The state after pre when the leaf's automaton says nothing of the
// character before it, else -1.
template <class Ch>
int Entry(const RxCompactNfa* c, const RxColourMapOf<Ch>& cm) {
  if (c->state_count == 0 || c->flags != 0) return -1;
  const RxCompactArc* a = ArcsOf(c, c->pre);
  if (a->colour == RX_NO_COLOUR || a->to == c->post) return -1;
  return CoversAll(a, a->to, c->bos, cm, c->colour_count) ? a->to : -1;
}

// A leaf matching exactly one string (empty too), which says nothing of its
// neighbours: its characters into out, their count, or -1.
template <class Ch>
int LeafLiteral(const RxTreeNode* t, const RxColourMapOf<Ch>& cm, Ch (&out)[RX_SHAPE_LITERAL]) {
  const RxCompactNfa* c = &t->cnfa;
  int x = Entry(c, cm);
  int len = 0;
  while (x >= 0) {
    const RxCompactArc* a = ArcsOf(c, x);
    if (a->colour == RX_NO_COLOUR) return -1;
    if (a->to == c->post) return CoversAll(a, c->post, c->eos, cm, c->colour_count) ? len : -1;
    // One arc, on a colour of one character.
    if (a[1].colour != RX_NO_COLOUR || len == RX_SHAPE_LITERAL) return -1;
    if (!SoleChar(cm, a->colour, &out[len])) return -1;
    len++;
    x = a->to;
  }
  return -1;
}

// A state's arcs: the colours that lead back to it, and those that lead to
// one other state (its number into *to, -1 when none); false when they
// lead to more than one other state.
struct Split {
  bool loop[RX_SHAPE_COLOURS] = {};
  bool out[RX_SHAPE_COLOURS] = {};
  int nloop = 0;
  int nout = 0;
  int to = -1;
};

inline bool SplitArcs(const RxCompactNfa* c, int s, Split* sp) {
  for (const RxCompactArc* a = ArcsOf(c, s); a->colour != RX_NO_COLOUR; a++) {
    if (a->colour < 0 || a->colour >= RX_SHAPE_COLOURS) return false;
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

// A leaf matching one or more characters of one class, which says nothing
// of its neighbours: the class into in_class. Its automaton either loops on
// the class where it enters and leaves on it to a state that ends the leaf,
// or enters on the class a state that loops on it and ends the leaf.
template <class Ch>
bool LeafClassRun(const RxTreeNode* t, const RxColourMapOf<Ch>& cm, RxShapeClass<Ch>* in_class) {
  const RxCompactNfa* c = &t->cnfa;
  const int e = Entry(c, cm);
  if (e < 0) return false;
  Split first;
  if (!SplitArcs(c, e, &first) || first.to < 0 || first.to == c->post || first.nout == 0) return false;
  const bool(&colours)[RX_SHAPE_COLOURS] = first.out;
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
    RxCompactArc ends[RX_SHAPE_COLOURS + 1];
    int n = 0;
    for (const RxCompactArc* a = ArcsOf(c, first.to); a->colour != RX_NO_COLOUR; a++)
      if (a->to == c->post) ends[n++] = *a;
    ends[n].colour = RX_NO_COLOUR;
    if (!CoversAll(ends, c->post, c->eos, cm, c->colour_count)) return false;
  }
  if (last >= 0 && !CoversAll(ArcsOf(c, last), c->post, c->eos, cm, c->colour_count)) return false;
  in_class->Fill(cm, colours);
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
template <class Ch>
void RxBuildBackrefShape(RxBackrefShape<Ch>* sh, const RxTreeNode* root, size_t ngroups,
                         const RxColourMapOf<Ch>& cm) {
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
  Ch scratch[RX_SHAPE_LITERAL];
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
      !LeafClassRun(group->left, cm, &sh->in_class))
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
  // The character after the group's run must leave the class.
  const Ch* after = sh->sep_len > 0 ? sh->sep : sh->tail_len > 0 ? sh->tail : nullptr;
  if (after == nullptr || sh->in_class.Has(after[0], cm)) return;
  sh->on = true;
}

// The leftmost match in [start, stop): RX_OK with the whole match and the
// group, or RX_ERR_NOMATCH; RX_ERR_STOPPED once the characters compared pass
// bound (a search's bound on its steps). compare is the record's
// (case-folding under RX_ICASE), cm its colour map.
template <class Ch>
int RxMatchBackrefShape(const RxBackrefShape<Ch>& sh, const RxColourMapOf<Ch>& cm, const Ch* start, const Ch* stop,
                        int (*compare)(const Ch*, const Ch*, size_t), RxMatch* whole, RxMatch* group, size_t bound) {
  size_t work = 0;
  const auto in = [&](const Ch* p) { return sh.in_class.Has(*p, cm); };
  const auto holds = [&](const Ch* p, const Ch* lit, int len) {
    return stop - p >= len && std::memcmp(p, lit, static_cast<size_t>(len) * sizeof(Ch)) == 0;
  };
  const size_t sep = static_cast<size_t>(sh.sep_len);
  for (const Ch* p = start; p < stop;) {
    if (!in(p)) {
      p++;
      continue;
    }
    const Ch* run = p;
    const Ch* r = p + 1;
    while (r < stop && in(r)) r++;
    p = r;
    if (sh.sep_len > 0) {
      // The group is [b, r); its copy follows the separator.
      if (!holds(r, sh.sep, sh.sep_len)) continue;
      const Ch* copy = r + sep;
      for (const Ch* b = run; b < r; b++) {
        const size_t k = static_cast<size_t>(r - b);
        if (static_cast<size_t>(stop - copy) < k) continue;
        work += k + 1;
        if (work > bound) return RX_ERR_STOPPED;
        if (compare(b, copy, k) != 0) continue;
        if (!holds(copy + k, sh.tail, sh.tail_len)) continue;
        *whole = RxMatch{b - start, copy + k + sh.tail_len - start};
        *group = RxMatch{b - start, r - start};
        return RX_OK;
      }
    } else {
      // The group and its copy make up [b, r), the tail follows.
      if (!holds(r, sh.tail, sh.tail_len)) continue;
      for (const Ch* b = run; b < r; b++) {
        if ((r - b) % 2 != 0) continue;
        const size_t k = static_cast<size_t>(r - b) / 2;
        work += k + 1;
        if (work > bound) return RX_ERR_STOPPED;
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

// Literal shapes: patterns whose matches are one of a few literals
// ("download|upload|failed") or a run of one class followed by a literal
// whose first byte leaves the class ("[0-9]+ MB"), unanchored and saying
// nothing of their neighbours. They are recognised on the whole-match
// automaton at compile time and matched at execution by a vector search and
// byte compares, without automata: each leftmost start has one longest end
// that the text shows at once; a set of literals is found by its pair
// filter where the processor allows (8-bit text). Both instances: a wide
// one's literals are characters alone in their colours, its class is
// tested by colour beyond U+00FF.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "string/cpu_form.h"
#include "string/fast_path.h"
#include "string/needle_search.h"
#include "regex/rx_backref_shape.h"
#include "regex/rx_byte_scan.h"
#include "regex/rx_literal_pairs.h"

namespace Velk::IMPL {

inline constexpr int RX_LITSET_MAX = RX_PAIR_BITS;  // literals of a set
inline constexpr int RX_LITSET_LEN = 32;  // characters of one literal

template <class Ch>
struct RxLiteralShape {
  bool on;
  bool class_run;      // a run of in_class characters before literal 0
  RxShapeClass<Ch> in_class;
  int count;           // literals
  int len[RX_LITSET_MAX];
  Ch literal[RX_LITSET_MAX][RX_LITSET_LEN];
  int nfirst;          // distinct first characters of the literals
  std::make_unsigned_t<Ch> first_few[RX_SCAN_FEW];  // repeated to fill when fewer
  bool first[256];     // first characters up to U+00FF
  bool first_above;    // some literal begins above U+00FF (wide)
  RxLiteralPairs pairs;  // of a set of literals (8-bit)
};

namespace rx_litshape {

inline constexpr int MAX_COLOURS = RX_SHAPE_COLOURS;

// The character of each colour below MAX_COLOURS that has one, found when
// first asked for: for 8-bit text all at once by a walk of the bytes.
template <class Ch>
class SoleChars {
 public:
  SoleChars(const RxColourMapOf<Ch>& cm, int ncolours) : cm_(cm) {
    std::fill_n(state_, ncolours, UNKNOWN);
    if constexpr (sizeof(Ch) == 1) {
      std::fill_n(state_, ncolours, NONE);
      bool many[MAX_COLOURS] = {};
      for (int b = 0; b < 256; b++) {
        const RxColour co = cm.GetColour(static_cast<char>(b));
        if (co < 0 || co >= ncolours) continue;
        if (state_[co] == ONE || many[co]) {
          many[co] = true;
          state_[co] = NONE;
        } else {
          state_[co] = ONE;
          char_[co] = static_cast<char>(b);
        }
      }
    }
  }
  bool Get(RxColour co, Ch* out) {
    if (state_[co] == UNKNOWN) state_[co] = rx_shape::SoleChar(cm_, co, &char_[co]) ? ONE : NONE;
    if (state_[co] != ONE) return false;
    *out = char_[co];
    return true;
  }

 private:
  enum : unsigned char { UNKNOWN, NONE, ONE };
  const RxColourMapOf<Ch>& cm_;
  unsigned char state_[MAX_COLOURS];
  Ch char_[MAX_COLOURS];
};

// Every string read from state x to post, appended to the prefix of length
// len; false when one is not a plain literal, there are too many, or the
// budget of states visited runs out.
template <class Ch>
bool Walk(const RxCompactNfa* c, const RxColourMapOf<Ch>& cm, SoleChars<Ch>& sole, int x, Ch* prefix, int len,
          RxLiteralShape<Ch>* sh, int* budget) {
  if ((*budget)-- == 0) return false;
  bool ends[MAX_COLOURS] = {};
  bool end = false, more = false;
  for (const RxCompactArc* a = rx_shape::ArcsOf(c, x); a->colour != RX_NO_COLOUR; a++) {
    if (a->colour < 0 || a->colour >= c->colour_count) return false;
    if (a->to == c->post)
      end = ends[a->colour] = true;
    else
      more = true;
  }
  if (end) {
    // A literal ends here whatever follows it.
    if (!rx_shape::EveryCharColour(cm, ends, c->colour_count)) return false;
    if (!ends[c->eos[0]] || !ends[c->eos[1]] || len == 0 || sh->count == RX_LITSET_MAX) return false;
    sh->len[sh->count] = len;
    std::memcpy(sh->literal[sh->count++], prefix, static_cast<size_t>(len) * sizeof(Ch));
  }
  if (!more) return true;
  if (len == RX_LITSET_LEN) return false;
  for (const RxCompactArc* a = rx_shape::ArcsOf(c, x); a->colour != RX_NO_COLOUR; a++) {
    if (a->to == c->post) continue;
    if (!sole.Get(a->colour, &prefix[len])) return false;
    if (!Walk(c, cm, sole, a->to, prefix, len + 1, sh, budget)) return false;
  }
  return true;
}

// The class run's first literal character and the state after it, from the
// state e after pre; false when the automaton is not a run of one class
// that leaves on one character outside it.
template <class Ch>
bool RunThenChar(const RxCompactNfa* c, const RxColourMapOf<Ch>& cm, SoleChars<Ch>& sole, int e,
                 RxLiteralShape<Ch>* sh, Ch* lead, int* after) {
  using namespace rx_shape;
  Split first;
  if (!SplitArcs(c, e, &first) || first.to < 0 || first.to == c->post || first.nout == 0) return false;
  Split leave;
  if (!SplitArcs(c, first.to, &leave) || leave.to < 0 || leave.to == c->post || leave.nout != 1) return false;
  if (first.nloop > 0) {
    // Loops on the class where it enters, leaves on it to the run's end.
    if (!SameColours(first) || leave.nloop != 0) return false;
  } else if (leave.nloop != first.nout || std::memcmp(leave.loop, first.out, sizeof leave.loop) != 0) {
    return false;  // enters on the class a state that loops on it
  }
  RxColour colour = 0;
  while (!leave.out[colour]) colour++;
  if (!sole.Get(colour, lead)) return false;
  sh->in_class.Fill(cm, first.out);
  *after = leave.to;
  return !sh->in_class.Has(*lead, cm);
}

}  // namespace rx_litshape

// Recognises a literal shape on the whole-match automaton of a pattern
// without back-references or lookahead constraints, whose root prefers
// the longest match (a shortest-preferring one ends where another literal
// ends first).
template <class Ch>
void RxBuildLiteralShape(RxLiteralShape<Ch>* sh, const RxTreeNode* root, const RxColourMapOf<Ch>& cm) {
  using namespace rx_litshape;
  std::memset(static_cast<void*>(sh), 0, sizeof *sh);
  if (root->flags & RX_NODE_SHORTER) return;
  // Every shape has a character of a colour of its own: a wide pattern
  // without one (a class of thousands) is spared the automaton walks.
  if constexpr (sizeof(Ch) > 1) {
    bool sole = false;
    for (size_t co = 0; co <= cm.highest && !sole; co++)
      sole = !cm.Unused(co) && !cm.Pseudo(co) && cm.descs[co].count == 1;
    if (!sole) return;
  }
  const RxCompactNfa* c = &root->cnfa;
  const int e = rx_shape::Entry(c, cm);
  if (e < 0 || c->colour_count > MAX_COLOURS) return;
  if constexpr (sizeof(Ch) == 1)
    for (int b = 0; b < 256; b++) {
      const RxColour co = cm.GetColour(static_cast<char>(b));
      if (co < 0 || co >= c->colour_count) return;
    }
  SoleChars<Ch> sole(cm, c->colour_count);
  Ch prefix[RX_LITSET_LEN];
  int after = -1;
  int budget = 64 * RX_LITSET_MAX * RX_LITSET_LEN;
  RxLiteralShape<Ch> trial;
  std::memset(static_cast<void*>(&trial), 0, sizeof trial);
  if (RunThenChar(c, cm, sole, e, &trial, prefix, &after)) {
    if (!Walk(c, cm, sole, after, prefix, 1, &trial, &budget) || trial.count != 1) return;
    trial.class_run = true;
  } else {
    std::memset(static_cast<void*>(&trial), 0, sizeof trial);
    if (!Walk(c, cm, sole, e, prefix, 0, &trial, &budget) || trial.count == 0) return;
  }
  *sh = trial;
  for (int i = 0; i < sh->count; i++) {
    const auto u = static_cast<std::make_unsigned_t<Ch>>(sh->literal[i][0]);
    bool known = u < 256 && sh->first[u];
    for (int k = 0; k < i && !known; k++) known = sh->literal[k][0] == sh->literal[i][0];
    if (!known && sh->nfirst++ < RX_SCAN_FEW) sh->first_few[sh->nfirst - 1] = u;
    if (u < 256)
      sh->first[u] = true;
    else
      sh->first_above = true;
    if constexpr (sizeof(Ch) == 1) RxAddLiteralPair(&sh->pairs, i, sh->literal[i], sh->len[i]);
  }
  for (int i = std::min(sh->nfirst, RX_SCAN_FEW); i < RX_SCAN_FEW; i++) sh->first_few[i] = sh->first_few[0];
  sh->on = true;
}

// The leftmost-longest match in [start, stop) as offsets from start:
// RX_OK, or RX_ERR_NOMATCH. cm is the record's colour map.
template <class Ch>
int RxMatchLiteralShape(const RxLiteralShape<Ch>& sh, const RxColourMapOf<Ch>& cm, const Ch* start, const Ch* stop,
                        RxMatch* whole) {
  const auto found = [&](const Ch* b, const Ch* e) {
    *whole = RxMatch{b - start, e - start};
    return RX_OK;
  };
  if (sh.count == 1) {
    const auto len = static_cast<size_t>(sh.len[0]);
    for (const Ch* p = start; p < stop;) {
      const Ch* q = FindOnce(p, static_cast<size_t>(stop - p), sh.literal[0], len);
      if (q == nullptr) break;
      if (!sh.class_run) return found(q, q + len);
      // The literal leaves the class, so runs before two occurrences never
      // meet, and only the first run that holds a character can begin a
      // match.
      const Ch* b = q;
      while (b > p && sh.in_class.Has(b[-1], cm)) b--;
      if (b < q) return found(b, q + len);
      p = q + 1;
    }
    return RX_ERR_NOMATCH;
  }
#if defined(VELK_NEEDLE_AVX2)
  if constexpr (sizeof(Ch) == 1)
    if (UseAvx2()) {
      MarkFastPath(FAST_PATH::rx_literal_pairs_avx2);
      int len = 0;
      const char* p = RxPairsScan(sh, sh.pairs, start, stop, &len);
      return p != nullptr ? found(p, p + len) : RX_ERR_NOMATCH;
    }
#endif
  const auto may_begin = [&](Ch c) {
    const auto u = static_cast<std::make_unsigned_t<Ch>>(c);
    if (u < 256) return sh.first[u];
    for (int i = 0; sh.first_above && i < sh.count; i++)
      if (sh.literal[i][0] == c) return true;
    return false;
  };
  const bool scan = sh.nfirst <= RX_SCAN_FEW;
  if (scan) MarkFastPath(FAST_PATH::rx_literal_first_scan);
  for (const Ch* p = start; p < stop; p++) {
    if (scan) {
      p = RxFindAnyOf(p, stop, sh.first_few, start);
      if (p == stop) break;
    } else if (!may_begin(*p)) {
      continue;
    }
    int best = 0;
    for (int i = 0; i < sh.count; i++) {
      const int len = sh.len[i];
      if (len > best && sh.literal[i][0] == *p && stop - p >= len &&
          std::memcmp(p, sh.literal[i], static_cast<size_t>(len) * sizeof(Ch)) == 0)
        best = len;
    }
    if (best > 0) return found(p, p + best);
  }
  return RX_ERR_NOMATCH;
}

}  // namespace Velk::IMPL

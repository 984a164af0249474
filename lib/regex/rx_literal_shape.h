// Literal shapes: patterns whose matches are one of a few literals
// ("download|upload|failed") or a run of one class followed by a literal
// whose first byte leaves the class ("[0-9]+ MB"), unanchored and saying
// nothing of their neighbours. They are recognised on the whole-match
// automaton at compile time and matched at execution by a vector search and
// byte compares, without automata: each leftmost start has one longest end
// that the text shows at once; a set of literals is found by its pair
// filter where the processor allows. 8-bit instance only.
#pragma once

#include <algorithm>
#include <cstring>

#include "string/cpu_form.h"
#include "string/needle_search.h"
#include "regex/rx_backref_shape.h"
#include "regex/rx_byte_scan.h"
#include "regex/rx_literal_pairs.h"

namespace Velk::IMPL {

inline constexpr int RX_LITSET_MAX = RX_PAIR_BITS;  // literals of a set
inline constexpr int RX_LITSET_LEN = 32;  // bytes of one literal

struct RxLiteralShape {
  bool on;
  bool class_run;      // a run of in_class bytes before literal 0
  bool in_class[256];
  int count;           // literals
  int len[RX_LITSET_MAX];
  char literal[RX_LITSET_MAX][RX_LITSET_LEN];
  int nfirst;          // distinct first bytes of the literals
  unsigned char first_few[RX_SCAN_FEW];  // repeated to fill when fewer
  bool first[256];
  RxLiteralPairs pairs;  // of a set of literals
};

namespace rx_litshape {

inline constexpr int MAX_COLOURS = 512;

// Every string read from state x to post, appended to the prefix of length
// len; false when one is not a plain literal, there are too many, or the
// budget of states visited runs out.
inline bool Walk(const RxCompactNfa* c, const RxColourMapOf<char>& cm, const int* byte_of, int x, char* prefix,
                 int len, RxLiteralShape* sh, int* budget) {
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
    for (int b = 0; b < 256; b++)
      if (!ends[cm.GetColour(static_cast<char>(b))]) return false;
    if (!ends[c->eos[0]] || !ends[c->eos[1]] || len == 0 || sh->count == RX_LITSET_MAX) return false;
    sh->len[sh->count] = len;
    std::memcpy(sh->literal[sh->count++], prefix, static_cast<size_t>(len));
  }
  if (!more) return true;
  if (len == RX_LITSET_LEN) return false;
  for (const RxCompactArc* a = rx_shape::ArcsOf(c, x); a->colour != RX_NO_COLOUR; a++) {
    if (a->to == c->post) continue;
    const int byte = byte_of[a->colour];
    if (byte < 0) return false;
    prefix[len] = static_cast<char>(byte);
    if (!Walk(c, cm, byte_of, a->to, prefix, len + 1, sh, budget)) return false;
  }
  return true;
}

// The class run's first literal byte and the state after it, from the
// state e after pre; false when the automaton is not a run of one class
// that leaves on one byte outside it.
inline bool RunThenByte(const RxCompactNfa* c, const RxColourMapOf<char>& cm, const int* byte_of, int e,
                        RxLiteralShape* sh, char* lead, int* after) {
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
  int colour = 0;
  while (!leave.out[colour]) colour++;
  if (byte_of[colour] < 0) return false;
  for (int b = 0; b < 256; b++) {
    const RxColour co = cm.GetColour(static_cast<char>(b));
    sh->in_class[b] = co >= 0 && co < MAX_COLOURS && first.out[co];
  }
  *lead = static_cast<char>(byte_of[colour]);
  *after = leave.to;
  return !sh->in_class[static_cast<unsigned char>(*lead)];
}

}  // namespace rx_litshape

// Recognises a literal shape on the whole-match automaton of a pattern
// without back-references or lookahead constraints, whose root prefers
// the longest match (a shortest-preferring one ends where another literal
// ends first).
inline void RxBuildLiteralShape(RxLiteralShape* sh, const RxTreeNode* root, const RxColourMapOf<char>& cm) {
  using namespace rx_litshape;
  std::memset(static_cast<void*>(sh), 0, sizeof *sh);
  if (root->flags & RX_NODE_SHORTER) return;
  const RxCompactNfa* c = &root->cnfa;
  const int e = rx_shape::Entry(c, cm);
  if (e < 0 || c->colour_count > MAX_COLOURS) return;
  int byte_of[MAX_COLOURS];
  std::fill_n(byte_of, c->colour_count, -1);
  bool many[MAX_COLOURS] = {};
  for (int b = 0; b < 256; b++) {
    const RxColour co = cm.GetColour(static_cast<char>(b));
    if (co < 0 || co >= c->colour_count) return;
    if (byte_of[co] >= 0 || many[co]) {
      many[co] = true;
      byte_of[co] = -1;
    } else {
      byte_of[co] = b;
    }
  }
  char prefix[RX_LITSET_LEN];
  int after = -1;
  int budget = 64 * RX_LITSET_MAX * RX_LITSET_LEN;
  RxLiteralShape trial;
  std::memset(static_cast<void*>(&trial), 0, sizeof trial);
  if (RunThenByte(c, cm, byte_of, e, &trial, prefix, &after)) {
    if (!Walk(c, cm, byte_of, after, prefix, 1, &trial, &budget) || trial.count != 1) return;
    trial.class_run = true;
  } else {
    std::memset(static_cast<void*>(&trial), 0, sizeof trial);
    if (!Walk(c, cm, byte_of, e, prefix, 0, &trial, &budget) || trial.count == 0) return;
  }
  *sh = trial;
  for (int i = 0; i < sh->count; i++) {
    const auto b = static_cast<unsigned char>(sh->literal[i][0]);
    if (!sh->first[b] && sh->nfirst++ < RX_SCAN_FEW) sh->first_few[sh->nfirst - 1] = b;
    sh->first[b] = true;
    RxAddLiteralPair(&sh->pairs, i, sh->literal[i], sh->len[i]);
  }
  for (int i = std::min(sh->nfirst, RX_SCAN_FEW); i < RX_SCAN_FEW; i++) sh->first_few[i] = sh->first_few[0];
  sh->on = true;
}

// The leftmost-longest match in [start, stop) as offsets from start:
// RX_OK, or RX_ERR_NOMATCH.
inline int RxMatchLiteralShape(const RxLiteralShape& sh, const char* start, const char* stop, RxMatch* whole) {
  const auto found = [&](const char* b, const char* e) {
    *whole = RxMatch{b - start, e - start};
    return RX_OK;
  };
  if (sh.count == 1) {
    const auto len = static_cast<size_t>(sh.len[0]);
    for (const char* p = start; p < stop;) {
      const char* q = FindBytesOnce(p, static_cast<size_t>(stop - p), sh.literal[0], len);
      if (q == nullptr) break;
      if (!sh.class_run) return found(q, q + len);
      // The literal leaves the class, so runs before two occurrences never
      // meet, and only the first run that holds a byte can begin a match.
      const char* b = q;
      while (b > p && sh.in_class[static_cast<unsigned char>(b[-1])]) b--;
      if (b < q) return found(b, q + len);
      p = q + 1;
    }
    return RX_ERR_NOMATCH;
  }
#if defined(VELK_NEEDLE_AVX2)
  if (UseAvx2()) {
    int len = 0;
    const char* p = RxPairsScan(sh, sh.pairs, start, stop, &len);
    return p != nullptr ? found(p, p + len) : RX_ERR_NOMATCH;
  }
#endif
  for (const char* p = start; p < stop; p++) {
    if (sh.nfirst <= RX_SCAN_FEW) {
      p = RxFindAnyOf(p, stop, sh.first_few, start);
      if (p == stop) break;
    } else if (!sh.first[static_cast<unsigned char>(*p)]) {
      continue;
    }
    int best = 0;
    for (int i = 0; i < sh.count; i++) {
      const int len = sh.len[i];
      if (len > best && sh.literal[i][0] == *p && stop - p >= len &&
          std::memcmp(p, sh.literal[i], static_cast<size_t>(len)) == 0)
        best = len;
    }
    if (best > 0) return found(p, p + best);
  }
  return RX_ERR_NOMATCH;
}

}  // namespace Velk::IMPL

// Reversed automata: takes a compact automaton and gives one that reads the
// text backwards from where a match ends to where it begins, and runs it.
// The plain search and dissection fall back on them when trying one begin
// or one split after another would read the text again and again: one run
// back from the text's end tells every place a match can begin, one run
// back from a part's end every place it can begin, so the answer comes in
// time linear in the text. Not for automata with lookahead constraints,
// which are evaluated forwards at the place they are met.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "regex/rx_dfa.h"

namespace Velk::IMPL {

inline bool RxBitAt(const uint64_t* bits, size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
inline void RxSetBit(uint64_t* bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

// How many readings of the text the plain search and dissection allow
// themselves before they read it back with a reversed automaton.
inline constexpr size_t RX_RESCANS = 16;

// Test switch: read back at once, without trying a begin or a split first.
inline std::atomic<bool> rx_read_back_at_once{false};

// Whether a search or dissection that has taken v->work steps, of which it
// allowed itself budget, reads the rest back.
template <class Ch>
inline bool RxReadBackNow(const RxExecState<Ch>* v, size_t budget) {
  if (v->work <= budget && !rx_read_back_at_once.load(std::memory_order_relaxed)) return false;
  MarkFastPath(FAST_PATH::rx_read_back);
  return true;
}

// What the reversed automaton's start leads to besides the turned arcs.
enum class RxBack {
  exact,   // nothing: runs find the begins of matches that end where they start
  search,  // itself, on every colour: matches may end anywhere before
  live,    // every state, on the end colours: runs find the begins from
           // which a forward run lives to the text's end
};

// The automaton of `in` turned round: every arc reversed, pre and post
// swapped, the begin and end colours swapped. False when `in` has
// lookahead constraints or memory runs out.
inline bool RxReverseCompact(const RxCompactNfa& in, RxCompactNfa* out, RxBack kind) {
  *out = RxCompactNfa{};
  if (in.state_count == 0 || (in.flags & RX_CNFA_HAS_LACONS)) return false;
  const size_t n = static_cast<size_t>(in.state_count);
  const int start = in.post;
  // Arcs into each state of `in`: the out-arcs of the reversed one.
  size_t* count = RxAlloc<size_t>(n + 1);
  if (count == nullptr) return false;
  std::fill_n(count, n + 1, 0);
  for (size_t i = 0; i < n; i++)
    for (const RxCompactArc* a = in.states[i] + 1; a->colour != RX_NO_COLOUR; a++) count[a->to]++;
  size_t extra = 0;
  if (kind == RxBack::search) extra = static_cast<size_t>(in.colour_count);
  if (kind == RxBack::live) extra = 2 * n;
  count[start] += extra;
  size_t narcs = 0;
  for (size_t i = 0; i < n; i++) narcs += count[i] + 2;
  if (!RxAllocCompact(out, n, narcs)) {
    RxRelease(count);
    return false;
  }
  // Each list's mark first, then its arcs from `fill` on.
  size_t* fill = count;  // reused: where each list's next arc goes
  RxCompactArc* ca = out->arcs;
  for (size_t i = 0; i < n; i++) {
    const size_t arcs = count[i];
    out->states[i] = ca;
    ca->colour = static_cast<RxColour>(static_cast<int>(i) == start ? 1 : 0);
    ca->to = 0;
    fill[i] = static_cast<size_t>(ca + 1 - out->arcs);
    ca += arcs + 1;
    ca->colour = RX_NO_COLOUR;
    ca->to = 0;
    ca++;
  }
  for (size_t i = 0; i < n; i++)
    for (const RxCompactArc* a = in.states[i] + 1; a->colour != RX_NO_COLOUR; a++)
      out->arcs[fill[a->to]++] = RxCompactArc{a->colour, static_cast<int>(i)};
  RxCompactArc* more = out->arcs + fill[start];
  if (kind == RxBack::search)
    for (int co = 0; co < in.colour_count; co++) *more++ = RxCompactArc{static_cast<RxColour>(co), start};
  if (kind == RxBack::live)
    for (size_t i = 0; i < n; i++)
      for (const RxColour co : in.eos) *more++ = RxCompactArc{co, static_cast<int>(i)};
  RxRelease(count);
  // Sorted by colour, then target, as the automata read them; the start's
  // added arcs may repeat turned ones.
  for (size_t i = 0; i < n; i++) {
    RxCompactArc* b = out->states[i] + 1;
    RxCompactArc* e = b;
    while (e->colour != RX_NO_COLOUR) e++;
    auto less = [](const RxCompactArc& x, const RxCompactArc& y) {
      return x.colour != y.colour ? x.colour < y.colour : x.to < y.to;
    };
    std::sort(b, e, less);
    RxCompactArc* u = std::unique(b, e, [](const RxCompactArc& x, const RxCompactArc& y) {
      return x.colour == y.colour && x.to == y.to;
    });
    for (; u != e; u++) *u = RxCompactArc{RX_NO_COLOUR, 0};  // ends the list early
  }
  out->state_count = in.state_count;
  out->colour_count = in.colour_count;
  out->flags = 0;
  out->pre = in.post;
  out->post = in.pre;
  out->bos[0] = in.eos[0];
  out->bos[1] = in.eos[1];
  out->eos[0] = in.bos[0];
  out->eos[1] = in.bos[1];
  return true;
}

// A reversed automaton and its lazy automaton, for one call.
template <class Ch>
struct RxBackRun {
  RxCompactNfa cnfa{};
  RxDfa<Ch>* d = nullptr;

  // False (with v's error set when memory ran out) when there is none.
  bool Make(RxExecState<Ch>* v, const RxCompactNfa& in, RxBack kind) {
    if (in.flags & RX_CNFA_HAS_LACONS) return false;
    if (!RxReverseCompact(in, &cnfa, kind)) {
      v->Fail(RX_ERR_MEMORY);
      return false;
    }
    d = NewDfa<Ch>(v, &cnfa, nullptr);
    return d != nullptr;
  }
  ~RxBackRun() {
    FreeDfa(d);
    if (cnfa.block != nullptr) RxReleaseCompact(&cnfa);
  }
};

// Whether the reversed automata can stand in for an automaton.
inline bool RxReversible(const RxCompactNfa& c) { return c.state_count != 0 && !(c.flags & RX_CNFA_HAS_LACONS); }

// Runs reversed automaton d back from hi down to lo (lo <= hi): for each p
// from hi down at which a match of the forward automaton begins (ending at
// hi, or for a search automaton anywhere up to hi), found(p). Stops when
// the automaton dies or found returns false. The lazy automaton's cache
// keeps the sets met latest: it is told the steps taken so far, counted
// from the text's start, in place of positions.
template <class Ch, class Found>
void RxScanBack(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* hi, const Ch* lo, Found found) {
  const RxCompactNfa* c = d->cnfa;
  const RxColourMapOf<Ch>* cm = d->cm;
  const size_t room = static_cast<size_t>(v->stop - v->start);
  auto age = [&](size_t steps) { return v->start + std::min(steps, room); };
  RxStateSet<Ch>* css = StartSet(v, d, v->start);
  const RxColour after = hi == v->stop ? c->bos[(v->eflags & RX_NOT_EOL) ? 0 : 1] : cm->GetColour(*hi);
  css = RxNext(v, d, css, after, v->start, v->start);
  const Ch* p = hi;
  while (css != nullptr && v->error == 0) {
    RxTouch(d, css, age(static_cast<size_t>(hi - p)));
    const RxColour before = p == v->start ? c->eos[(v->eflags & RX_NOT_BOL) ? 0 : 1] : cm->GetColour(p[-1]);
    RxStateSet<Ch>* next = RxNext(v, d, css, before, age(static_cast<size_t>(hi - p) + 1), v->start);
    if (v->error != 0) break;
    if (next != nullptr && (next->flags & RX_SET_POST) && !found(p)) break;
    if (p == lo) break;
    p--;
    css = next;
  }
  v->Spend(static_cast<size_t>(hi - p) + 1);
}

// Every end of a match from begin up to stop (begin <= stop), by forward
// automaton d: bit i of ends is set when one ends at begin + i. The run
// reads as a longest run up to stop does.
template <class Ch>
void RxMarkEnds(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch* stop, uint64_t* ends) {
  const Ch* realstop = (stop == v->stop) ? stop : stop + 1;
  RxStateSet<Ch>* css = StartSet(v, d, begin);
  const Ch* cp = begin;
  css = RxNext(v, d, css, RxFirstColour(v, d, cp), cp, begin);
  while (css != nullptr && v->error == 0) {
    RxTouch(d, css, cp);
    if (cp == realstop) {
      if (cp == v->stop) {
        RxStateSet<Ch>* ss = RxNext(v, d, css, RxEndColour(v, d), cp, begin);
        if (ss != nullptr && (ss->flags & RX_SET_POST)) RxSetBit(ends, static_cast<size_t>(cp - begin));
      }
      break;
    }
    RxStateSet<Ch>* ss = RxNext(v, d, css, d->cm->GetColour(*cp), cp + 1, begin);
    if (ss != nullptr && (ss->flags & RX_SET_POST)) RxSetBit(ends, static_cast<size_t>(cp - begin));
    cp++;
    css = ss;
  }
  v->Spend(static_cast<size_t>(cp - begin) + 1);
}

}  // namespace Velk::IMPL

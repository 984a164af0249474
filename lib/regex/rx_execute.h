// Execution driver: takes a compiled record, a counted text and the
// execute flags, checks them, runs the plain search (or, for patterns with
// back-references, the retrying search) over the lazy automata and the
// dissection, and hands back the match array.
#pragma once

#include "regex/rx_dfa.h"
#include "regex/rx_dissect.h"

namespace Velk::IMPL {

template <class Ch>
void RxSetDetails(RxExecState<Ch>* v, const Ch* cold) {
  if (!(v->g->cflags & RX_EXPECT_DETAILS)) return;
  v->details->expect_span.start = v->Off(cold != nullptr ? cold : v->stop);
  v->details->expect_span.end = v->Off(v->stop);
}

template <class Ch>
void RxClearMatches(RxMatch* m, size_t n) {
  for (size_t i = 1; i < n; i++) m[i].start = m[i].end = -1;
}

// The plain search: patterns without back-references.
template <class Ch>
int RxFind(RxExecState<Ch>* v) {
  const RxInnards<Ch>* g = v->g;
  const Ch* cold = nullptr;
  RxDfa<Ch>* s = RxTakeFromSlot(v, RX_CACHED_SEARCH, &g->search);
  if (s == nullptr) return v->error;
  const Ch* close = RxScanShortest(v, s, v->start, v->start, v->stop, &cold, nullptr);
  RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
  if (v->error != 0) return v->error;
  RxSetDetails(v, cold);
  if (close == nullptr) return RX_ERR_NOMATCH;
  if (v->nmatch == 0) return RX_OK;

  const Ch* open = cold;
  cold = nullptr;
  const bool shorter = (g->tree->flags & RX_NODE_SHORTER) != 0;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, g->tree);
  if (d == nullptr) return v->error;
  const Ch* begin;
  const Ch* end = nullptr;
  for (begin = open; begin <= close; begin++) {
    bool hitend = false;
    end = shorter ? RxScanShortest(v, d, begin, begin, v->stop, static_cast<const Ch**>(nullptr), &hitend)
                  : RxScanLongest(v, d, begin, v->stop, &hitend);
    if (v->error != 0) return v->error;
    if (hitend && cold == nullptr) cold = begin;
    if (end != nullptr) break;
  }
  if (end == nullptr) return RX_ERR_INTERNAL;  // the search found a match the root does not

  v->matches[0].start = v->Off(begin);
  v->matches[0].end = v->Off(end);
  RxSetDetails(v, cold);
  if (v->nmatch == 1) return RX_OK;
  RxClearMatches<Ch>(v->matches, v->nmatch);
  return RxDissect(v, g->tree, begin, end);
}

template <class Ch>
int RxFindLoop(RxExecState<Ch>* v, RxDfa<Ch>* d, RxDfa<Ch>* s, const Ch** coldp) {
  const RxInnards<Ch>* g = v->g;
  const bool shorter = (g->tree->flags & RX_NODE_SHORTER) != 0;
  const Ch* cold = nullptr;
  const Ch* close = v->start;
  const Ch* least = close;
  do {
    const Ch* from = close;
    close = RxScanShortest(v, s, from, least, v->stop, &cold, nullptr);
    if (v->error != 0) break;
    if (close == nullptr) break;
    // A step whose end is where it started would, asked again, find the
    // same end and fail the same begins for ever: the next one looks past it.
    least = close == from && close < v->stop ? close + 1 : close;
    const Ch* open = cold;
    cold = nullptr;
    for (const Ch* begin = open; begin <= close; begin++) {
      const Ch* estart = begin;
      const Ch* estop = v->stop;
      for (;;) {
        bool hitend = false;
        const Ch* end = shorter ? RxScanShortest(v, d, begin, estart, estop, static_cast<const Ch**>(nullptr), &hitend)
                                : RxScanLongest(v, d, begin, estop, &hitend);
        if (v->error != 0) {
          *coldp = cold;
          return v->error;
        }
        if (hitend && cold == nullptr) cold = begin;
        if (end == nullptr) break;
        RxClearMatches<Ch>(v->matches, v->nmatch);
        RxClearRetry(v, g->tree);
        int er = RxDissectRefs(v, g->tree, begin, end);
        if (er == RX_OK) {
          if (v->nmatch > 0) {
            v->matches[0].start = v->Off(begin);
            v->matches[0].end = v->Off(end);
          }
          *coldp = cold;
          return RX_OK;
        }
        if (er != RX_ERR_NOMATCH) {
          v->Fail(er);
          *coldp = cold;
          return er;
        }
        if (shorter ? end == estop : end == begin) {
          *coldp = cold;
          return RX_ERR_NOMATCH;
        }
        if (shorter)
          estart = end + 1;
        else
          estop = end - 1;
      }
    }
  } while (close < v->stop);
  *coldp = cold;
  return v->error != 0 ? v->error : RX_ERR_NOMATCH;
}

// The retrying search: patterns with back-references.
template <class Ch>
int RxFindWithRefs(RxExecState<Ch>* v) {
  RxDfa<Ch>* s = RxTakeFromSlot(v, RX_CACHED_SEARCH, &v->g->search);
  if (s == nullptr) return v->error;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, v->g->tree);
  if (d == nullptr) {
    RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
    return v->error;
  }
  const Ch* cold = nullptr;
  int rc = RxFindLoop(v, d, s, &cold);
  RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
  if (v->error != 0) return v->error;
  RxSetDetails(v, cold);
  return rc;
}

inline constexpr size_t RX_LOCAL_MATCHES = 20;
inline constexpr size_t RX_LOCAL_RETRY = 40;

template <class Ch>
int RxExecuteAs(RxRecord* re, const Ch* text, size_t length, RxDetails* details, size_t nmatch,
                RxMatch* matches, int eflags) {
  if (re == nullptr || text == nullptr || re->magic != RX_MAGIC) return RX_ERR_ARG;
  if (re->char_size != RxCharRules<Ch>::char_size) return RX_ERR_WIDTH;
  const auto* g = static_cast<const RxInnards<Ch>*>(re->innards);
  if (g == nullptr || g->magic != RX_INNARDS_MAGIC) return RX_ERR_ARG;
  if ((g->cflags & RX_EXPECT_DETAILS) && details == nullptr) return RX_ERR_ARG;
  if (g->info & RX_INFO_IMPOSSIBLE) return RX_ERR_NOMATCH;
  if (g->cflags & RX_NOSUB) nmatch = 0;
  if (nmatch > 0 && matches == nullptr) return RX_ERR_ARG;

  RxExecState<Ch> v;
  v.re = re;
  v.g = g;
  v.eflags = eflags;
  v.details = details;
  v.start = text;
  v.stop = text + length;
  v.error = 0;
  v.retry = nullptr;

  RxDfa<Ch>* local_held[RX_LOCAL_RETRY + 2];
  RxDfa<Ch>** held = nullptr;
  v.held = nullptr;
  if (g->ncached <= std::size(local_held)) {
    v.held_storage = local_held;
  } else {
    held = RxAlloc<RxDfa<Ch>*>(g->ncached);
    if (held == nullptr) return RX_ERR_MEMORY;
    v.held_storage = held;
  }
  const bool refs = (g->info & RX_INFO_BACKREF) != 0;
  RxMatch local_matches[RX_LOCAL_MATCHES];
  int64_t local_retry[RX_LOCAL_RETRY];
  RxMatch* work = nullptr;
  int64_t* retry = nullptr;
  if (refs) {
    v.nmatch = g->ngroups + 1;
    if (v.nmatch <= RX_LOCAL_MATCHES) {
      v.matches = local_matches;
    } else {
      work = RxAlloc<RxMatch>(v.nmatch);
      if (work == nullptr) {
        RxRelease(held);
        return RX_ERR_MEMORY;
      }
      v.matches = work;
    }
    size_t slots = static_cast<size_t>(g->node_count);
    if (slots <= RX_LOCAL_RETRY) {
      v.retry = local_retry;
    } else {
      retry = RxAlloc<int64_t>(slots);
      if (retry == nullptr) {
        RxRelease(work);
        RxRelease(held);
        return RX_ERR_MEMORY;
      }
      v.retry = retry;
    }
  } else {
    v.nmatch = nmatch;
    v.matches = matches;
  }

  int rc = refs ? RxFindWithRefs(&v) : RxFind(&v);
  RxGiveBackAll(&v);

  if (rc == RX_OK && v.matches != matches && nmatch > 0) {
    RxClearMatches<Ch>(matches, nmatch);
    size_t n = std::min(nmatch, v.nmatch);
    for (size_t i = 0; i < n; i++) matches[i] = v.matches[i];
  }
  RxRelease(work);
  RxRelease(retry);
  RxRelease(held);
  return rc;
}

}  // namespace Velk::IMPL

// Execution driver: takes a compiled record, a counted text and the
// execute flags, checks them, runs the plain search (or, for patterns with
// back-references, the retrying search) over the lazy automata and the
// dissection, and hands back the match array.
#pragma once

#include "regex/rx_dfa.h"
#include "regex/rx_dissect.h"
#include "regex/rx_feasible.h"
#include "regex/rx_prefilter_scan.h"
#include "string/fast_path.h"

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

// The match found from begin: entry 0, then the groups.
template <class Ch>
int RxTakeMatch(RxExecState<Ch>* v, const Ch* begin, const Ch* end) {
  v->matches[0].start = v->Off(begin);
  v->matches[0].end = v->Off(end);
  if (v->nmatch == 1) return RX_OK;
  RxClearMatches<Ch>(v->matches, v->nmatch);
  return Dissect(v, v->g->tree, begin, end);
}

// The leftmost begin from `from` on (the search found a match ending by
// close, so one begins there at the latest) and its end, with the root's
// reversed automaton read back once from the text's end; *coldp, when
// still unset, the first begin from `from` on whose run lives to the end.
template <class Ch>
int RxLeftmostBack(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* from, const Ch* close, const Ch** beginp,
                   const Ch** endp, const Ch** coldp) {
  const RxTreeNode* root = v->g->tree;
  const bool shorter = (root->flags & RX_NODE_SHORTER) != 0;
  const Ch* begin = nullptr;
  {
    RxBackRun<Ch> back;
    if (!back.Make(v, root->cnfa, RxBack::search)) return v->error != 0 ? v->error : RX_ERR_INTERNAL;
    RxScanBack(v, back.d, v->stop, from, [&](const Ch* p) {
      begin = p;
      return true;
    });
  }
  if (v->error != 0) return v->error;
  if (begin == nullptr || begin > close) return RX_ERR_INTERNAL;  // the search found a match the root does not
  // A longest run from the match's begin may live to the end too; a
  // shortest one stops at its end.
  if (*coldp == nullptr && (v->g->cflags & RX_EXPECT_DETAILS)) {
    RxBackRun<Ch> live;
    if (!live.Make(v, root->cnfa, RxBack::live)) return v->error != 0 ? v->error : RX_ERR_INTERNAL;
    RxScanBack(v, live.d, v->stop, from, [&](const Ch* p) {
      if (shorter ? p < begin : p <= begin) *coldp = p;
      return true;
    });
    if (v->error != 0) return v->error;
  }
  const Ch* end = shorter ? RxScanShortest(v, d, begin, begin, v->stop, static_cast<const Ch**>(nullptr),
                                           static_cast<bool*>(nullptr))
                          : RxScanLongest(v, d, begin, v->stop, static_cast<bool*>(nullptr));
  if (v->error != 0) return v->error;
  if (end == nullptr) return RX_ERR_INTERNAL;
  *beginp = begin;
  *endp = end;
  return RX_OK;
}

// The plain search: patterns without back-references.
template <class Ch>
int FindMatch(RxExecState<Ch>* v) {
  const RxInnards<Ch>* g = v->g;
  const Ch* cold = nullptr;
  const bool shorter = (g->tree->flags & RX_NODE_SHORTER) != 0;
  RxDfa<Ch>* d = nullptr;
  if (v->nmatch > 0 && !(g->cflags & RX_EXPECT_DETAILS)) {
    // A text that follows the root's path from its start most likely
    // matches there, and a match there is the leftmost: its ends come from
    // one run of the root, without the search before it. A longest run
    // off the path dies on the step that leaves it, so it is not looked at
    // first. The whole match alone needs the root only for this run.
    const size_t slot = static_cast<size_t>(g->tree->number);
    d = v->nmatch == 1 ? RxTakeFromSlot(v, slot, &g->tree->cnfa) : RxTakeNodeDfa(v, g->tree);
    if (d == nullptr) return v->error;
    const Ch* end = nullptr;
    if (shorter ? RxFollowsPath(v, d, v->from, v->stop) : RxStartsOnPath(v, d, v->from)) {
      end = shorter ? RxScanShortest(v, d, v->from, v->from, v->stop, static_cast<const Ch**>(nullptr),
                                     static_cast<bool*>(nullptr))
                    : RxScanLongest(v, d, v->from, v->stop, static_cast<bool*>(nullptr));
    }
    if (v->nmatch == 1) {
      RxGiveBackToSlot(v, slot, d);
      d = nullptr;
    }
    if (v->error != 0) return v->error;
    if (end != nullptr) {
      MarkFastPath(FAST_PATH::rx_root_first);
      return RxTakeMatch(v, v->from, end);
    }
  }
  RxDfa<Ch>* s = RxTakeFromSlot(v, RX_CACHED_SEARCH, &g->search);
  if (s == nullptr) return v->error;
  const Ch* close = RxScanShortest(v, s, v->from, v->from, v->stop, &cold, nullptr);
  RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
  if (v->error != 0) return v->error;
  RxSetDetails(v, cold);
  if (close == nullptr) return RX_ERR_NOMATCH;
  if (v->nmatch == 0) return RX_OK;
  if (d == nullptr) d = RxTakeNodeDfa(v, g->tree);
  if (d == nullptr) return v->error;

  const Ch* open = cold;
  cold = nullptr;
  const Ch* begin;
  const Ch* end = nullptr;
  // Each begin's run may read on to the text's end: past a few readings of
  // the text the rest is read back once instead.
  const size_t budget = v->work + RX_RESCANS * static_cast<size_t>(v->stop - open + 1);
  const bool reversible = RxReversible(g->tree->cnfa);
  for (begin = open; begin <= close; begin++) {
    if (reversible && RxReadBackNow(v, budget)) {
      const int rc = RxLeftmostBack(v, d, begin, close, &begin, &end, &cold);
      if (rc != RX_OK) return rc;
      break;
    }
    bool hitend = false;
    end = shorter ? RxScanShortest(v, d, begin, begin, v->stop, static_cast<const Ch**>(nullptr), &hitend)
                  : RxScanLongest(v, d, begin, v->stop, &hitend);
    if (v->error != 0) return v->error;
    if (hitend && cold == nullptr) cold = begin;
    if (end != nullptr) break;
  }
  if (end == nullptr) return RX_ERR_INTERNAL;  // the search found a match the root does not

  RxSetDetails(v, cold);
  return RxTakeMatch(v, begin, end);
}

// Dissects the tentative match [begin, end) afresh.
template <class Ch>
int RxTryMatch(RxExecState<Ch>* v, const Ch* begin, const Ch* end) {
  RxClearMatches<Ch>(v->matches, v->nmatch);
  RxClearRetry(v, v->g->tree);
  return DissectBackrefs(v, v->g->tree, begin, end);
}

// The tentative ends of a longest-preferring root from begin, latest first
// from end on, when only those in the set may dissect: the others would
// fail, so only the root's ends in the set are opened. RX_OK with *endp the
// end that dissected, RX_ERR_NOMATCH when none did, or an error.
template <class Ch>
int RxTryFilteredEnds(RxExecState<Ch>* v, RxDfa<Ch>* d, const Ch* begin, const Ch** endp, RxEndSet may) {
  const RxTreeNode* root = v->g->tree;
  const RxEndsMemo<Ch>* m = v->ends;  // dissections leave its sets alone
  const Ch* const* set = m->sets.data;
  size_t i = static_cast<size_t>(std::upper_bound(set + may.first, set + m->sets.used, *endp) - set);
  while (i > may.first) {
    if (!v->Spend(RX_ATTEMPT_STEPS)) return v->error;
    const Ch* end = m->sets.data[--i];
    const Ch* rooted = RxEndsLongest(v, d, root, begin, end, nullptr);
    if (v->error != 0) return v->error;
    if (rooted != end) continue;
    int er = RxTryMatch(v, begin, end);
    if (er != RX_ERR_NOMATCH) {
      *endp = end;
      return er;
    }
  }
  return RX_ERR_NOMATCH;
}

template <class Ch>
int RxFindLoop(RxExecState<Ch>* v, RxDfa<Ch>* d, RxDfa<Ch>* s, const Ch** coldp) {
  const RxInnards<Ch>* g = v->g;
  const bool shorter = (g->tree->flags & RX_NODE_SHORTER) != 0;
  const Ch* cold = nullptr;
  const Ch* close = v->from;
  auto done = [&](int rc) {
    *coldp = cold;
    if (rc != RX_OK && rc != RX_ERR_NOMATCH) v->Fail(rc);
    return rc;
  };
  auto matched = [&](const Ch* begin, const Ch* end) {
    if (v->nmatch > 0) {
      v->matches[0].start = v->Off(begin);
      v->matches[0].end = v->Off(end);
    }
    return done(RX_OK);
  };
  const Ch* least = close;
  bool memo_tried = false;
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
    // The memo is taken once a tentative match is to be found.
    if (v->ends == nullptr && !memo_tried) {
      memo_tried = true;
      if (rx_ends_memo_on.load(std::memory_order_relaxed)) v->ends = RxTakeEndsMemo(v);
      if (v->ends != nullptr) MarkFastPath(FAST_PATH::rx_ends_memo);
    }
    for (const Ch* begin = open; begin <= close; begin++) {
      // Nothing holds on to the memo's entries between begins.
      if (v->ends != nullptr && v->ends->full) RxResetEndsMemo(v->ends);
      const Ch* estart = begin;
      const Ch* estop = v->stop;
      bool filtered = v->ends == nullptr;
      RxEndSet may{true, 0};
      // Before a longest-preferring root is run: the filter tells which of
      // its ends to try, so it runs only as far as those (unless its run
      // must note the earliest start for the details).
      if (!filtered && !shorter && (cold != nullptr || !(g->cflags & RX_EXPECT_DETAILS))) {
        filtered = true;
        may = RxFeasibleEnds(v, begin, v->stop);
        if (v->error != 0) return done(v->error);
        if (!may.all) {
          const Ch* end = v->stop;
          int er = RxTryFilteredEnds(v, d, begin, &end, may);
          if (er == RX_OK) return matched(begin, end);
          if (er != RX_ERR_NOMATCH) return done(er);
          continue;
        }
      }
      for (;;) {
        if (!v->Spend(RX_ATTEMPT_STEPS)) return done(v->error);
        bool hitend = false;
        const Ch* end = shorter ? RxEndsShortest(v, d, g->tree, begin, estart, estop, &hitend)
                                : RxEndsLongest(v, d, g->tree, begin, estop, &hitend);
        if (v->error != 0) return done(v->error);
        if (hitend && cold == nullptr) cold = begin;
        if (end == nullptr) break;
        // Ends the dissection cannot accept are passed over unopened; a
        // shortest-preferring root looks ahead only once its first end failed.
        if (!filtered && (!shorter || estart != begin)) {
          filtered = true;
          const Ch* last = shorter ? RxLastEnd(v, d, g->tree, begin) : end;
          if (last != nullptr) may = RxFeasibleEnds(v, begin, last);
          if (v->error != 0) return done(v->error);
          if (!may.all && !shorter) {
            int er = RxTryFilteredEnds(v, d, begin, &end, may);
            if (er == RX_OK) return matched(begin, end);
            if (er != RX_ERR_NOMATCH) return done(er);
            break;
          }
        }
        int er = RX_ERR_NOMATCH;
        if (RxMayEnd(v, may, end)) er = RxTryMatch(v, begin, end);
        if (er == RX_OK) return matched(begin, end);
        if (er != RX_ERR_NOMATCH) return done(er);
        // The last end of this begin failed: a later begin may still match.
        if (shorter ? end == estop : end == begin) break;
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
int FindWithBackrefs(RxExecState<Ch>* v) {
  RxDfa<Ch>* s = RxTakeFromSlot(v, RX_CACHED_SEARCH, &v->g->search);
  if (s == nullptr) return v->error;
  RxDfa<Ch>* d = RxTakeNodeDfa(v, v->g->tree);
  if (d == nullptr) {
    RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
    return v->error;
  }
  const Ch* cold = nullptr;
  int rc = RxFindLoop(v, d, s, &cold);
  RxGiveBackEndsMemo(v, v->ends);
  v->ends = nullptr;
  RxGiveBackToSlot(v, RX_CACHED_SEARCH, s);
  if (v->error != 0) return v->error;
  RxSetDetails(v, cold);
  return rc;
}

inline constexpr size_t RX_LOCAL_MATCHES = 20;
inline constexpr size_t RX_LOCAL_RETRY = 40;

template <class Ch>
int RxExecuteAs(const RxRecord* re, const Ch* text, size_t length, RxDetails* details, size_t nmatch,
                RxMatch* matches, int eflags) {
  if (re == nullptr || text == nullptr || re->magic != RX_MAGIC) return RX_ERR_ARG;
  if (re->char_size != RxCharRules<Ch>::char_size) return RX_ERR_WIDTH;
  const auto* g = static_cast<const RxInnards<Ch>*>(re->innards);
  if (g == nullptr || g->magic != RX_INNARDS_MAGIC) return RX_ERR_ARG;
  if ((g->cflags & RX_EXPECT_DETAILS) && details == nullptr) return RX_ERR_ARG;
  if (g->info & RX_INFO_IMPOSSIBLE) return RX_ERR_NOMATCH;
  if (g->cflags & RX_NOSUB) nmatch = 0;
  if (nmatch > 0 && matches == nullptr) return RX_ERR_ARG;

  // No match begins before the first place the prefilter allows (the
  // details' earliest start needs the whole scan).
  const Ch* from = text;
  if (!(g->cflags & RX_EXPECT_DETAILS)) {
    // A literal shape gives the whole match; the automata are needed only
    // to split it into groups.
    if (g->literal_shape.on) {
      MarkFastPath(FAST_PATH::rx_literal_shape);
      RxMatch whole;
      const int rc = RxMatchLiteralShape(g->literal_shape, g->cm, text, text + length, &whole);
      if (rc != RX_OK) return rc;
      if (nmatch <= 1 || g->ngroups == 0) {
        if (nmatch > 0) {
          RxClearMatches<Ch>(matches, nmatch);
          matches[0] = whole;
        }
        return RX_OK;
      }
      from = text + whole.start;
    } else if constexpr (sizeof(Ch) == 1) {
      if (g->prefilter.on) {
        MarkFastPath(FAST_PATH::rx_prefilter);
        from = RxPrefilterCandidate(g->prefilter, text, text + length, eflags);
        if (from == nullptr) return RX_ERR_NOMATCH;
      }
    }
    // The everyday back-reference shape is matched by comparing text.
    if (g->shape.on) {
      MarkFastPath(FAST_PATH::rx_backref_shape);
      RxMatch whole, group;
      const int rc = RxMatchBackrefShape(g->shape, g->cm, from, text + length, g->compare, &whole, &group,
                                          RxSearchBound(length, g->node_count));
      if (rc == RX_OK && nmatch > 0) {
        const int64_t shift = from - text;
        RxClearMatches<Ch>(matches, nmatch);
        matches[0] = RxMatch{whole.start + shift, whole.end + shift};
        if (nmatch > 1) matches[1] = RxMatch{group.start + shift, group.end + shift};
      }
      return rc;
    }
  }

  RxExecState<Ch> v;
  v.re = re;
  v.g = g;
  v.eflags = eflags;
  v.details = details;
  v.start = text;
  v.stop = text + length;
  v.from = from;
  v.error = 0;
  v.retry = nullptr;
  v.ends = nullptr;
  v.passes = nullptr;
  v.work = 0;
  v.work_limit = RxSearchBound(length, g->node_count);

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

  int rc = refs ? FindWithBackrefs(&v) : FindMatch(&v);
  RxGiveBackAll(&v);
  RxReleasePassMemos(&v);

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

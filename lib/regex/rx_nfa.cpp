// NFA primitives: states, arcs and whole sub-automata (see rx_nfa.h).
#include "regex/rx_nfa.h"

#include <algorithm>
#include <cstring>

namespace Velk::IMPL {

namespace {

bool IsChained(const RxNfa* nfa, int type) {
  return nfa->parent == nullptr &&
         (type == ArcPlain || type == ArcAhead || type == ArcBehind);
}

void ReleaseStateStorage(RxState* s) {
  RxArcBatch* b = s->in_place.next;
  while (b != nullptr) {
    RxArcBatch* next = b->next;
    RxRelease(b);
    b = next;
  }
  RxRelease(s);
}

}  // namespace

bool RxReserveFrames(RxNfa* nfa, size_t n) {
  if (n <= nfa->frame_capacity) return true;
  size_t cap = nfa->frame_capacity == 0 ? 64 : nfa->frame_capacity * 2;
  while (cap < n) cap *= 2;
  RxTraversalFrame* p = RxRealloc(nfa->frames, cap);
  if (p == nullptr) {
    nfa->status->fail(RX_ERR_MEMORY);
    return false;
  }
  nfa->frames = p;
  nfa->frame_capacity = cap;
  return true;
}

RxState* NewState(RxNfa* nfa) {
  if (nfa->failed()) return nullptr;
  RxState* s = nfa->free_states;
  if (s != nullptr) {
    nfa->free_states = s->next;
  } else {
    if (nfa->status->live_states >= RX_MAX_STATES) {
      nfa->status->fail(RX_ERR_MEMORY);
      return nullptr;
    }
    s = RxAlloc<RxState>();
    if (s == nullptr) {
      nfa->status->fail(RX_ERR_MEMORY);
      return nullptr;
    }
    s->in_place.next = nullptr;
    s->used_in_place = 0;
    s->free_arcs = nullptr;
    nfa->states_held++;
    nfa->status->live_states++;
  }
  s->number = nfa->next_number++;
  s->flag = 0;
  s->in_count = 0;
  s->ins = nullptr;
  s->out_count = 0;
  s->outs = nullptr;
  s->mark = nullptr;
  s->next = nullptr;
  s->prev = nfa->last;
  if (nfa->last != nullptr)
    nfa->last->next = s;
  else
    nfa->first = s;
  nfa->last = s;
  return s;
}

void FreeState(RxNfa* nfa, RxState* s) {
  if (nfa->walk == s) nfa->walk = s->next;
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    nfa->first = s->next;
  if (s->next != nullptr)
    s->next->prev = s->prev;
  else
    nfa->last = s->prev;
  s->number = -1;
  s->flag = 0;
  s->prev = nullptr;
  s->next = nfa->free_states;
  nfa->free_states = s;
}

void RxDropState(RxNfa* nfa, RxState* s) {
  while (s->ins != nullptr) FreeArc(nfa, s->ins);
  while (s->outs != nullptr) FreeArc(nfa, s->outs);
  FreeState(nfa, s);
}

RxArc* RxFindArc(RxState* s, int type, RxColour co) {
  for (RxArc* a = s->outs; a != nullptr; a = a->out_next)
    if (a->type == type && a->colour == co) return a;
  return nullptr;
}

void NewArc(RxNfa* nfa, int type, RxColour co, RxState* from, RxState* to) {
  if (nfa->failed()) return;
  // No duplicates: search whichever of the two lists is shorter.
  if (!nfa->status->Spend(static_cast<size_t>(std::min(from->out_count, to->in_count)))) return;
  if (from->out_count <= to->in_count) {
    for (RxArc* a = from->outs; a != nullptr; a = a->out_next)
      if (a->to == to && a->colour == co && a->type == type) return;
  } else {
    for (RxArc* a = to->ins; a != nullptr; a = a->in_next)
      if (a->from == from && a->colour == co && a->type == type) return;
  }
  if (nfa->status->live_arcs >= RX_MAX_ARCS) {
    nfa->status->fail(RX_ERR_MEMORY);
    return;
  }
  RxArc* a = from->free_arcs;
  if (a != nullptr) {
    from->free_arcs = a->out_next;
  } else if (from->used_in_place < RX_ARCS_PER_BATCH) {
    a = &from->in_place.arcs[from->used_in_place++];
  } else {
    RxArcBatch* b = RxAlloc<RxArcBatch>();
    if (b == nullptr) {
      nfa->status->fail(RX_ERR_MEMORY);
      return;
    }
    b->next = from->in_place.next;
    from->in_place.next = b;
    for (int i = RX_ARCS_PER_BATCH - 1; i >= 1; i--) {
      b->arcs[i].type = 0;
      b->arcs[i].out_next = from->free_arcs;
      from->free_arcs = &b->arcs[i];
    }
    a = &b->arcs[0];
  }
  a->type = type;
  a->colour = co;
  a->from = from;
  a->to = to;
  a->out_prev = nullptr;
  a->out_next = from->outs;
  if (from->outs != nullptr) from->outs->out_prev = a;
  from->outs = a;
  from->out_count++;
  a->in_prev = nullptr;
  a->in_next = to->ins;
  if (to->ins != nullptr) to->ins->in_prev = a;
  to->ins = a;
  to->in_count++;
  a->colour_next = nullptr;
  a->colour_prev = nullptr;
  if (IsChained(nfa, type)) nfa->cm->ChainArc(a);
  nfa->arcs_live++;
  nfa->status->live_arcs++;
}

void FreeArc(RxNfa* nfa, RxArc* a) {
  RxState* from = a->from;
  RxState* to = a->to;
  if (IsChained(nfa, a->type)) nfa->cm->UnchainArc(a);
  if (a->out_prev != nullptr)
    a->out_prev->out_next = a->out_next;
  else
    from->outs = a->out_next;
  if (a->out_next != nullptr) a->out_next->out_prev = a->out_prev;
  from->out_count--;
  if (a->in_prev != nullptr)
    a->in_prev->in_next = a->in_next;
  else
    to->ins = a->in_next;
  if (a->in_next != nullptr) a->in_next->in_prev = a->in_prev;
  to->in_count--;
  a->type = 0;
  a->from = nullptr;
  a->to = nullptr;
  a->out_next = from->free_arcs;
  from->free_arcs = a;
  nfa->arcs_live--;
  nfa->status->live_arcs--;
}

void MoveOutArcs(RxNfa* nfa, RxState* old_state, RxState* new_state) {
  RxArc* a;
  while ((a = old_state->outs) != nullptr) {
    RxCopyArc(nfa, a, new_state, a->to);
    FreeArc(nfa, a);
  }
}

void MoveInArcs(RxNfa* nfa, RxState* old_state, RxState* new_state) {
  RxArc* a;
  while ((a = old_state->ins) != nullptr) {
    RxCopyArc(nfa, a, a->from, new_state);
    FreeArc(nfa, a);
  }
}

void CopyOutArcs(RxNfa* nfa, RxState* old_state, RxState* new_state) {
  for (RxArc* a = old_state->outs; a != nullptr && !nfa->failed(); a = a->out_next)
    RxCopyArc(nfa, a, new_state, a->to);
}

void CopyInArcs(RxNfa* nfa, RxState* old_state, RxState* new_state) {
  for (RxArc* a = old_state->ins; a != nullptr && !nfa->failed(); a = a->in_next)
    RxCopyArc(nfa, a, a->from, new_state);
}

void RxCloneOuts(RxNfa* nfa, RxState* old_state, RxState* from, RxState* to, int type) {
  for (RxArc* a = old_state->outs; a != nullptr && !nfa->failed(); a = a->out_next)
    NewArc(nfa, type, a->colour, from, to);
}

void DeletePiece(RxNfa* nfa, RxState* lp, RxState* rp) {
  if (nfa->failed()) return;
  rp->mark = rp;
  if (lp->out_count != 0 && lp->mark == nullptr) {
    size_t depth = 0;
    if (!RxReserveFrames(nfa, 1)) return;
    lp->mark = lp;
    nfa->frames[depth++].state = lp;
    while (depth > 0) {
      RxState* s = nfa->frames[depth - 1].state;
      RxArc* a = s->outs;
      if (a == nullptr) {
        s->mark = nullptr;
        depth--;
        continue;
      }
      RxState* to = a->to;
      if (to->out_count != 0 && to->mark == nullptr) {
        if (!RxReserveFrames(nfa, depth + 1)) return;
        to->mark = to;
        nfa->frames[depth++].state = to;
        continue;
      }
      FreeArc(nfa, a);
      if (to->in_count == 0 && to->mark == nullptr) FreeState(nfa, to);
    }
  }
  rp->mark = nullptr;
  lp->mark = nullptr;
}

namespace {

void ClearMarks(RxNfa* nfa, RxState* start) {
  if (start->mark == nullptr) return;
  if (!RxReserveFrames(nfa, 1)) return;
  size_t depth = 0;
  start->mark = nullptr;
  nfa->frames[depth++] = {start, start->outs};
  while (depth > 0) {
    RxTraversalFrame& f = nfa->frames[depth - 1];
    RxArc* a = f.arc;
    if (a == nullptr) {
      depth--;
      continue;
    }
    f.arc = a->out_next;
    RxState* t = a->to;
    if (t->mark != nullptr) {
      if (!RxReserveFrames(nfa, depth + 1)) return;
      t->mark = nullptr;
      nfa->frames[depth++] = {t, t->outs};
    }
  }
}

}  // namespace

void CopyPiece(RxNfa* nfa, RxState* start, RxState* stop, RxState* from, RxState* to) {
  if (nfa->failed()) return;
  if (start == stop) {
    RxEmptyArc(nfa, from, to);
    return;
  }
  stop->mark = to;
  if (RxReserveFrames(nfa, 1)) {
    size_t depth = 0;
    start->mark = from;
    nfa->frames[depth++] = {start, start->outs};
    while (depth > 0 && !nfa->failed()) {
      RxTraversalFrame* f = &nfa->frames[depth - 1];
      RxArc* a = f->arc;
      if (a == nullptr) {
        depth--;
        continue;
      }
      RxState* t = a->to;
      if (t->mark == nullptr) {
        RxState* copy = NewState(nfa);
        if (copy == nullptr || !RxReserveFrames(nfa, depth + 1)) break;
        t->mark = copy;
        nfa->frames[depth++] = {t, t->outs};
        continue;
      }
      RxCopyArc(nfa, a, f->state->mark, t->mark);
      f->arc = a->out_next;
    }
  }
  stop->mark = nullptr;
  // The marks must be cleared even after a failure: the states stay in use.
  int saved = nfa->status->error;
  nfa->status->error = 0;
  ClearMarks(nfa, start);
  if (saved != 0) nfa->status->error = saved;
}

RxNfa* NewNfa(RxCompileStatus* st, RxColourMap* cm, RxNfa* parent) {
  if (st->failed()) return nullptr;
  RxNfa* nfa = RxAlloc<RxNfa>();
  if (nfa == nullptr) {
    st->fail(RX_ERR_MEMORY);
    return nullptr;
  }
  std::memset(static_cast<void*>(nfa), 0, sizeof *nfa);
  nfa->cm = cm;
  nfa->status = st;
  nfa->parent = parent;
  nfa->bos[0] = nfa->bos[1] = RX_NO_COLOUR;
  nfa->eos[0] = nfa->eos[1] = RX_NO_COLOUR;
  nfa->post = NewState(nfa);
  nfa->pre = NewState(nfa);
  nfa->initial = NewState(nfa);
  nfa->final = NewState(nfa);
  if (st->failed()) {
    FreeNfa(nfa);
    return nullptr;
  }
  nfa->post->flag = '@';
  nfa->pre->flag = '>';
  cm->AddRainbowArcs(nfa, ArcPlain, RX_NO_COLOUR, nfa->pre, nfa->initial);
  NewArc(nfa, ArcBegin, 1, nfa->pre, nfa->initial);
  NewArc(nfa, ArcBegin, 0, nfa->pre, nfa->initial);
  cm->AddRainbowArcs(nfa, ArcPlain, RX_NO_COLOUR, nfa->final, nfa->post);
  NewArc(nfa, ArcEnd, 1, nfa->final, nfa->post);
  NewArc(nfa, ArcEnd, 0, nfa->final, nfa->post);
  if (st->failed()) {
    FreeNfa(nfa);
    return nullptr;
  }
  return nfa;
}

void FreeNfa(RxNfa* nfa) {
  if (nfa == nullptr) return;
  // The colour chains hold only main-automaton arcs: they go with it.
  if (nfa->parent == nullptr && nfa->cm != nullptr) {
    for (size_t co = 0; co <= nfa->cm->highest; co++) nfa->cm->descs[co].arcs = nullptr;
  }
  RxState* s = nfa->first;
  while (s != nullptr) {
    RxState* next = s->next;
    s->next = nfa->free_states;
    nfa->free_states = s;
    s = next;
  }
  s = nfa->free_states;
  while (s != nullptr) {
    RxState* next = s->next;
    ReleaseStateStorage(s);
    s = next;
  }
  nfa->status->live_states -= nfa->states_held;
  nfa->status->live_arcs -= nfa->arcs_live;
  RxRelease(nfa->frames);
  RxRelease(nfa);
}

void RxReleaseCompact(RxCompactNfa* cnfa) {
  RxRelease(cnfa->states);
  RxRelease(cnfa->arcs);
  cnfa->states = nullptr;
  cnfa->arcs = nullptr;
  cnfa->state_count = 0;
}

}  // namespace Velk::IMPL

// NFA primitives: states, arcs and whole sub-automata (see rx_nfa.h).
#include "regex/rx_nfa.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/mman.h>

#include "string/heap_calls.h"

namespace Velk::IMPL {

thread_local size_t rx_compile_work_limit = RX_MAX_COMPILE_WORK;

namespace {

bool IsChained(const RxNfa* nfa, int type) {
  return nfa->parent == nullptr &&
         (type == ArcPlain || type == ArcAhead || type == ArcBehind);
}

}  // namespace

struct RxChunk {
  RxChunk* next;
  void* base;    // what was allocated: malloc's block or the mapping
  size_t bytes;  // the mapping's length; 0 for a malloc block
};

namespace {

constexpr size_t RX_CHUNK_MIN = size_t{16} << 10;
constexpr size_t RX_CHUNK_MAX = size_t{32} << 20;
constexpr size_t RX_HUGE_PAGE = size_t{2} << 20;

// Chunks grow with what the compilation holds; from the huge-page size on
// they are mappings aligned to it and advised for huge pages, so that a
// large compilation faults in a few huge pages instead of thousands of
// small ones (mapped memory is only touched as it is carved).
RxChunk* NewChunk(RxCompileStatus* st, size_t need) {
  if (st->chunks == nullptr && st->chunk_bytes == 0 && need + sizeof(RxChunk) <= sizeof st->first_chunk) {
    auto* c = reinterpret_cast<RxChunk*>(st->first_chunk);
    c->base = nullptr;  // nothing to free
    c->bytes = 0;
    c->next = nullptr;
    st->chunks = c;
    st->chunk_bytes = sizeof st->first_chunk;
    st->chunk_next = st->first_chunk + ((sizeof(RxChunk) + 15) & ~size_t{15});
    st->chunk_end = st->first_chunk + sizeof st->first_chunk;
    return c;
  }
  size_t size = std::clamp(st->chunk_bytes, RX_CHUNK_MIN, RX_CHUNK_MAX);
  if (size < need + sizeof(RxChunk)) size = need + sizeof(RxChunk);
  RxChunk* c = nullptr;
  if (size >= RX_HUGE_PAGE) {
    size = (size + RX_HUGE_PAGE - 1) & ~(RX_HUGE_PAGE - 1);
    const size_t span = size + RX_HUGE_PAGE;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      NoteHeapFailure();  // memory ran out as surely as when malloc gives null
      return nullptr;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (at + RX_HUGE_PAGE - 1) & ~(RX_HUGE_PAGE - 1);
    if (aligned > at) munmap(m, aligned - at);
    if (aligned + size < at + span) munmap(reinterpret_cast<void*>(aligned + size), at + span - aligned - size);
    void* base = reinterpret_cast<void*>(aligned);
    madvise(base, size, MADV_HUGEPAGE);  // a hint: without it, small pages
    c = static_cast<RxChunk*>(base);
    c->base = base;
    c->bytes = size;
  } else {
    void* base = HeapMalloc(size);
    if (base == nullptr) return nullptr;
    c = static_cast<RxChunk*>(base);
    c->base = base;
    c->bytes = 0;
  }
  c->next = st->chunks;
  st->chunks = c;
  st->chunk_bytes += size;
  st->chunk_next = reinterpret_cast<char*>(c) + ((sizeof(RxChunk) + 15) & ~size_t{15});
  st->chunk_end = reinterpret_cast<char*>(c) + size;
  return c;
}

// Storage for the compilation's automata, freed with it; null when memory
// runs out. `zeroed`, when given, tells whether the block is all zeros
// (carved from a fresh mapping).
void* CarveBlock(RxCompileStatus* st, size_t bytes, bool* zeroed = nullptr) {
  bytes = (bytes + 15) & ~size_t{15};
  if (static_cast<size_t>(st->chunk_end - st->chunk_next) < bytes && NewChunk(st, bytes + 16) == nullptr)
    return nullptr;
  void* p = st->chunk_next;
  st->chunk_next += bytes;
  if (zeroed != nullptr) *zeroed = st->chunks->bytes != 0;
  return p;
}

// A state and its extra arc batches go to the compilation's spares.
void SpareStateStorage(RxCompileStatus* st, RxState* s) {
  RxArcBatch* b = s->in_place.next;
  while (b != nullptr) {
    RxArcBatch* next = b->next;
    b->next = st->spare_batches;
    st->spare_batches = b;
    b = next;
  }
  s->next = st->spare_states;
  st->spare_states = s;
}

// Spare slot tables by size (a power of two), chained through their first
// slot.
size_t SlotClass(size_t count) { return static_cast<size_t>(std::countr_zero(count)); }

// Slot storage for `count` (a power of two) slots, zeroed: a spare of that
// size or up to four times larger when there is one. `room` receives what
// the storage holds.
RxArc** TakeSlots(RxCompileStatus* st, size_t count, size_t* room) {
  const size_t k = SlotClass(count);
  for (size_t j = k; j < k + 3 && j < RX_SLOT_CLASSES; j++) {
    if (!((st->spare_slot_classes >> j) & 1)) continue;
    RxArc** slots = st->spare_slots[j];
    if (slots == nullptr) continue;
    st->spare_slots[j] = reinterpret_cast<RxArc**>(slots[0]);
    *room = size_t{1} << j;
    std::memset(static_cast<void*>(slots), 0, count * sizeof(RxArc*));
    return slots;
  }
  *room = count;
  bool zeroed = false;
  RxArc** slots = static_cast<RxArc**>(CarveBlock(st, count * sizeof(RxArc*), &zeroed));
  if (slots != nullptr && !zeroed) std::memset(static_cast<void*>(slots), 0, count * sizeof(RxArc*));
  return slots;
}

// A table no automaton uses any more waits for the next one (its storage
// stays in its chunk until the compilation ends).
void SpareSlots(RxCompileStatus* st, RxArc** slots, size_t room) {
  const size_t j = SlotClass(room);
  if (!((st->spare_slot_classes >> j) & 1)) {
    st->spare_slots[j] = nullptr;
    st->spare_slot_classes |= uint64_t{1} << j;
  }
  slots[0] = reinterpret_cast<RxArc*>(st->spare_slots[j]);
  st->spare_slots[j] = slots;
}

// A vacated slot of the arc index: probing goes on past it.
RxArc vacated_slot;
RxArc* const kVacated = &vacated_slot;

size_t ArcHash(const RxState* from, const RxState* to, int type, RxColour co) {
  uint64_t h = reinterpret_cast<uintptr_t>(from) * 0x9E3779B97F4A7C15ull ^
               reinterpret_cast<uintptr_t>(to) * 0xC2B2AE3D27D4EB4Full ^
               (static_cast<uint64_t>(static_cast<unsigned>(type)) << 16 | static_cast<uint16_t>(co)) *
                   0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

RxArc** ArcSlot(const RxNfa* nfa, const RxState* from, const RxState* to, int type, RxColour co) {
  const size_t mask = nfa->arc_slot_count - 1;
  for (size_t i = ArcHash(from, to, type, co) & mask;; i = (i + 1) & mask) {
    RxArc* a = nfa->arc_slots[i];
    if (a == nullptr) return &nfa->arc_slots[i];
    if (a != kVacated && a->from == from && a->to == to && a->type == type && a->colour == co)
      return &nfa->arc_slots[i];
  }
}

// Until a look-up meets two states that both hold more arcs than this, an
// automaton has no arc index: a look-up walks the shorter arc list of the
// two, cheaper than hashing (and keeping the hash table) for the
// automata most patterns make, whatever their size.
constexpr int RX_INDEX_FROM_LIST = 24;

RxArc* ScanTwin(int type, RxColour co, const RxState* from, const RxState* to) {
  if (from->out_count <= to->in_count) {
    for (RxArc* a = from->outs; a != nullptr; a = a->out_next)
      if (a->to == to && a->type == type && a->colour == co) return a;
  } else {
    for (RxArc* a = to->ins; a != nullptr; a = a->in_next)
      if (a->from == from && a->type == type && a->colour == co) return a;
  }
  return nullptr;
}

// Files an arc whose key is not in the table yet. A vacated slot on the
// way is taken again: arcs made and freed over and over between the same
// states would otherwise lengthen one run of slots without end.
void IndexArc(RxNfa* nfa, RxArc* a) {
  if (nfa->arc_slot_count == 0) return;
  const size_t mask = nfa->arc_slot_count - 1;
  for (size_t i = ArcHash(a->from, a->to, a->type, a->colour) & mask;; i = (i + 1) & mask) {
    RxArc* b = nfa->arc_slots[i];
    if (b == kVacated || b == nullptr) {
      if (b == nullptr) nfa->arc_slots_used++;
      nfa->arc_slots[i] = a;
      return;
    }
  }
}

// Room for one more arc: the table is kept at most half full (vacated
// slots included) and is rebuilt from the live arcs when it is not.
bool GrowArcIndex(RxNfa* nfa) {
  size_t count = 64;
  while (count < (nfa->arcs_live + 1) * 3) count *= 2;
  RxArc** old = nfa->arc_slots;
  const size_t old_count = nfa->arc_slot_count;
  const size_t old_room = nfa->arc_slot_room;
  size_t room = 0;
  RxArc** slots = TakeSlots(nfa->status, count, &room);
  if (slots == nullptr) {
    nfa->status->fail(RX_ERR_MEMORY);
    return false;
  }
  nfa->arc_slots = slots;
  nfa->arc_slot_count = count;
  nfa->arc_slot_room = room;
  nfa->arc_slots_used = 0;
  if (old == nullptr) {  // the first index: every live arc
    for (RxState* s = nfa->first; s != nullptr; s = s->next)
      for (RxArc* a = s->outs; a != nullptr; a = a->out_next) IndexArc(nfa, a);
    return true;
  }
  for (size_t i = 0; i < old_count; i++) {
    RxArc* a = old[i];
    if (a == nullptr || a == kVacated) continue;
    IndexArc(nfa, a);
  }
  SpareSlots(nfa->status, old, old_room);
  return true;
}

inline bool ReserveArcSlot(RxNfa* nfa) {
  if (nfa->arc_slot_count == 0 || (nfa->arc_slots_used + 1) * 2 <= nfa->arc_slot_count) return true;
  return GrowArcIndex(nfa);
}

// Looks for the arc itself: no arc is read on the way.
void UnindexArc(RxNfa* nfa, RxArc* a) {
  if (nfa->arc_slot_count == 0) return;
  const size_t mask = nfa->arc_slot_count - 1;
  for (size_t i = ArcHash(a->from, a->to, a->type, a->colour) & mask;; i = (i + 1) & mask) {
    RxArc*& slot = nfa->arc_slots[i];
    if (slot == a) {
      slot = kVacated;
      return;
    }
    if (slot == nullptr) return;  // a twin kept it out of the table
  }
}

}  // namespace

RxArc* RxFindTwin(RxNfa* nfa, int type, RxColour co, const RxState* from, const RxState* to) {
  if (nfa->arc_slot_count == 0 &&
      (std::min(from->out_count, to->in_count) <= RX_INDEX_FROM_LIST || !GrowArcIndex(nfa)))
    return ScanTwin(type, co, from, to);
  RxArc* a = *ArcSlot(nfa, from, to, type, co);
  return a == kVacated ? nullptr : a;
}

void RxRecolourArc(RxNfa* nfa, RxArc* a, RxColour co) {
  UnindexArc(nfa, a);
  a->colour = co;
  if (nfa->arc_slot_count == 0) return;  // no index yet
  if (RxFindTwin(nfa, a->type, co, a->from, a->to) == nullptr && ReserveArcSlot(nfa)) IndexArc(nfa, a);
}

bool RxGrowFrames(RxNfa* nfa, size_t n) {
  size_t cap = nfa->frame_capacity * 2;
  while (cap < n) cap *= 2;
  const bool in_place = nfa->frames == nfa->frames_in_place;
  RxTraversalFrame* p = RxRealloc(in_place ? nullptr : nfa->frames, cap);
  if (p == nullptr) {
    nfa->status->fail(RX_ERR_MEMORY);
    return false;
  }
  if (in_place) std::memcpy(p, nfa->frames_in_place, sizeof nfa->frames_in_place);
  nfa->frames = p;
  nfa->frame_capacity = cap;
  return true;
}

RxState* NewState(RxNfa* nfa) {
  if (nfa->failed() || !nfa->status->Spend(RX_NEW_STATE_WORK)) return nullptr;
  RxState* s = nfa->free_states;
  if (s != nullptr) {
    nfa->free_states = s->next;
  } else {
    if (nfa->status->live_states >= RX_MAX_STATES) {
      nfa->status->fail(RX_ERR_MEMORY);
      return nullptr;
    }
    s = nfa->status->spare_states;
    if (s != nullptr)
      nfa->status->spare_states = s->next;
    else
      s = static_cast<RxState*>(CarveBlock(nfa->status, sizeof(RxState)));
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
  // No duplicates: one look-up in the arc index (a cache miss more than
  // a step of a list walk, hence the weight).
  if (!nfa->status->Spend(RX_ARC_WORK)) return;
  if (RxFindTwin(nfa, type, co, from, to) != nullptr) return;
  if (!ReserveArcSlot(nfa)) return;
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
    RxArcBatch* b = nfa->status->spare_batches;
    if (b != nullptr)
      nfa->status->spare_batches = b->next;
    else
      b = static_cast<RxArcBatch*>(CarveBlock(nfa->status, sizeof(RxArcBatch)));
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
  IndexArc(nfa, a);
  nfa->arcs_live++;
  nfa->status->live_arcs++;
}

void FreeArc(RxNfa* nfa, RxArc* a) {
  RxState* from = a->from;
  RxState* to = a->to;
  if (IsChained(nfa, a->type)) nfa->cm->UnchainArc(a);
  UnindexArc(nfa, a);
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

RxNfa* NewNfa(RxCompileStatus* st, RxColourMap* cm, RxNfa* parent, bool bare) {
  if (st->failed()) return nullptr;
  // From the compilation's storage: a freed automaton's, else carved.
  RxNfa* nfa = st->spare_nfas;
  if (nfa != nullptr)
    st->spare_nfas = nfa->next_spare;
  else
    nfa = static_cast<RxNfa*>(CarveBlock(st, sizeof(RxNfa)));
  if (nfa == nullptr) {
    st->fail(RX_ERR_MEMORY);
    return nullptr;
  }
  // Field by field: the inline `rep stos` the compiler makes of a memset
  // this size costs more to start than the whole clearing. (A new field
  // must be set here; the assertion is the reminder.)
  static_assert(offsetof(RxNfa, frames_in_place) == 192);
  nfa->pre = nfa->initial = nfa->final = nfa->post = nullptr;
  nfa->next_number = 0;
  nfa->first = nfa->last = nfa->free_states = nullptr;
  nfa->walk = nullptr;
  nfa->states_held = nfa->arcs_live = 0;
  nfa->arc_slots = nullptr;
  nfa->arc_slot_count = nfa->arc_slot_room = nfa->arc_slots_used = 0;
  nfa->pass_states_left = 0;
  nfa->pass_overrun = false;
  nfa->next_spare = nullptr;
  nfa->frames = nfa->frames_in_place;
  nfa->frame_capacity = std::size(nfa->frames_in_place);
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
  if (bare) return nfa;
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
    SpareStateStorage(nfa->status, s);
    s = next;
  }
  nfa->status->live_states -= nfa->states_held;
  nfa->status->live_arcs -= nfa->arcs_live;
  if (nfa->frames != nfa->frames_in_place) RxRelease(nfa->frames);
  if (nfa->arc_slots != nullptr) SpareSlots(nfa->status, nfa->arc_slots, nfa->arc_slot_room);
  nfa->next_spare = nfa->status->spare_nfas;
  nfa->status->spare_nfas = nfa;
}

void RxDropNfa(RxNfa* nfa) {
  if (nfa->frames != nfa->frames_in_place) RxRelease(nfa->frames);
}

void RxReleaseSpares(RxCompileStatus* st) {
  while (RxChunk* c = st->chunks) {
    st->chunks = c->next;
    if (c->bytes != 0)
      munmap(c->base, c->bytes);
    else
      std::free(c->base);
  }
  // The spares lay in the chunks. The slot tables' lists are left as they
  // are: nothing takes from them after this last step.
  st->chunk_next = st->chunk_end = nullptr;
  st->chunk_bytes = 0;
  st->spare_states = nullptr;
  st->spare_batches = nullptr;
  st->spare_nfas = nullptr;
}

bool RxCopyCompact(const RxCompactNfa& from, RxCompactNfa* to, RxCompileStatus* st) {
  *to = from;
  if (from.state_count == 0) return true;
  // Arcs lie in state-number order, each list ending with RX_NO_COLOUR.
  const RxCompactArc* last = from.states[from.state_count - 1] + 1;
  while (last->colour != RX_NO_COLOUR) last++;
  const size_t narcs = static_cast<size_t>(last - from.arcs) + 1;
  if (!RxAllocCompact(to, static_cast<size_t>(from.state_count), narcs)) {
    st->fail(RX_ERR_MEMORY);
    return false;
  }
  std::memcpy(to->arcs, from.arcs, narcs * sizeof(RxCompactArc));
  for (int i = 0; i < from.state_count; i++) to->states[i] = to->arcs + (from.states[i] - from.arcs);
  return true;
}

bool RxAllocCompact(RxCompactNfa* cnfa, size_t nstates, size_t narcs) {
  static_assert(alignof(RxCompactArc) <= alignof(RxCompactArc*));
  void* block = HeapMalloc(nstates * sizeof(RxCompactArc*) + narcs * sizeof(RxCompactArc));
  cnfa->block = block;
  cnfa->states = static_cast<RxCompactArc**>(block);
  cnfa->arcs = block == nullptr ? nullptr : reinterpret_cast<RxCompactArc*>(cnfa->states + nstates);
  if (block == nullptr) cnfa->state_count = 0;
  return block != nullptr;
}

void RxReleaseCompact(RxCompactNfa* cnfa) {
  RxRelease(cnfa->block);
  cnfa->block = nullptr;
  cnfa->states = nullptr;
  cnfa->arcs = nullptr;
  cnfa->state_count = 0;
}

}  // namespace Velk::IMPL

// NFA records and primitives: the automaton the parser builds over colours
// (states with arcs in place, arcs linked into their states and colours),
// the sub-expression tree nodes, and the flat compact automata that the
// optimiser hands on to execution. The primitives take states and arcs and
// keep the links consistent; they record RX_ERR_MEMORY (allocation failure
// or the size budget) and do nothing once an error is recorded.
// Every traversal is iterative, so deep automata cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <cstring>

#include "regex/rx_colour.h"
#include "regex/rx_common.h"

namespace Velk::IMPL {

// Arc types (as stored).
inline constexpr int ArcPlain = 'p';
inline constexpr int ArcEmpty = 'n';
inline constexpr int ArcLookahead = 'L';
inline constexpr int ArcAhead = 'a';
inline constexpr int ArcBehind = 'r';
inline constexpr int ArcBegin = '^';
inline constexpr int ArcEnd = '$';

struct RxArc {
  int type;  // 0 while free
  RxColour colour;
  RxState* from;
  RxState* to;
  RxArc* out_next;  // also the free-arc link
  RxArc* out_prev;
  RxArc* in_next;
  RxArc* in_prev;
  RxArc* colour_next;
  RxArc* colour_prev;
};

inline constexpr int RX_ARCS_PER_BATCH = 10;

struct RxArcBatch {
  RxArcBatch* next;
  RxArc arcs[RX_ARCS_PER_BATCH];
};

struct RxState {
  int number;  // -1 while free
  char flag;   // '>' pre, '@' post
  int in_count;
  RxArc* ins;
  int out_count;
  RxArc* outs;
  RxArc* free_arcs;
  RxState* mark;
  RxState* next;
  RxState* prev;
  RxArcBatch in_place;
  int used_in_place;
};

// The state and arc under their other names.
using RxNfaState = RxState;
using RxNfaArc = RxArc;

struct RxTraversalFrame {
  RxState* state;
  RxArc* arc;
};

struct RxNfa {
  RxState* pre;
  RxState* initial;
  RxState* final;
  RxState* post;
  int next_number;
  RxState* first;
  RxState* last;
  RxState* free_states;
  RxColourMap* cm;
  RxColour bos[2];
  RxColour eos[2];
  RxCompileStatus* status;
  RxNfa* parent;
  // Bookkeeping of this implementation.
  RxState* walk;  // safe cursor of a pass over the chain; freeing advances it
  size_t states_held;
  size_t arcs_live;
  RxTraversalFrame* frames;  // frames_in_place until a walk needs more
  size_t frame_capacity;
  // Every live arc by (from, to, type, colour), open addressing: the
  // duplicate check of a new arc takes constant time however long the
  // state's arc lists grow.
  RxArc** arc_slots;
  size_t arc_slot_count;  // a power of two, or 0
  size_t arc_slot_room;   // slots the storage holds (a spare may be larger)
  size_t arc_slots_used;  // live arcs plus vacated slots
  // States the constraint passes may still make before the optimiser
  // turns to resolving the constraints over colours (see rx_optimise.cpp).
  size_t pass_states_left;
  bool pass_overrun;
  RxNfa* next_spare;  // while on the compilation's spares
  RxTraversalFrame frames_in_place[32];

  bool failed() const { return status->failed(); }
};

// The sub-expression tree.
inline constexpr char RX_NODE_LONGER = 0x01;
inline constexpr char RX_NODE_SHORTER = 0x02;
inline constexpr char RX_NODE_MIXED = 0x04;
inline constexpr char RX_NODE_CAPTURE = 0x08;
inline constexpr char RX_NODE_BACKREF = 0x10;
inline constexpr char RX_NODE_INUSE = 0x40;

inline constexpr char RxUp(int f) {
  return static_cast<char>((f & ~(RX_NODE_LONGER | RX_NODE_SHORTER)) |
                           (((f & RX_NODE_LONGER) && (f & RX_NODE_SHORTER)) ? RX_NODE_MIXED : 0));
}
inline constexpr bool RxMessy(int f) {
  return (f & (RX_NODE_MIXED | RX_NODE_CAPTURE | RX_NODE_BACKREF)) != 0;
}
inline constexpr char RxPref(int f) { return static_cast<char>(f & (RX_NODE_LONGER | RX_NODE_SHORTER)); }
inline constexpr char RxPref2(int f, int g) { return RxPref(f) != 0 ? RxPref(f) : RxPref(g); }
inline constexpr char RxCombine(int f, int g) {
  return static_cast<char>(RxUp(f | g) | RxPref2(f, g));
}

struct RxCompactArc {
  RxColour colour;
  int to;
};

inline constexpr int RX_CNFA_HAS_LACONS = 0x1;

struct RxCompactNfa {
  int state_count;  // 0: no automaton
  int colour_count;
  int flags;
  int pre;
  int post;
  RxColour bos[2];
  RxColour eos[2];
  RxCompactArc** states;  // one allocation: the state table, then the arcs
  RxCompactArc* arcs;
  void* block;  // what release frees; null when both lie in another automaton's block
};

// Room for the small automata of a one-atom pattern inside the record.
struct RxCompactRoom {
  RxCompactArc* states[8];
  RxCompactArc arcs[64];
};

struct RxTreeNode {
  char op;  // '|' '.' '(' 'b' '='
  char flags;
  int number;
  int group;
  short min;
  short max;
  RxTreeNode* left;
  RxTreeNode* right;
  RxState* begin;
  RxState* end;
  RxCompactNfa cnfa;
  RxTreeNode* chain;
  // A leaf made for the earlier passes of a repeated group that holds
  // back-references: the group's node, whose dissection each pass must
  // pass, and how many earlier passes there may be (max 256: unbounded).
  // Null for every other node.
  const RxTreeNode* passes_of;
  short passes_min;
  short passes_max;
  bool in_place;  // lies in the record's innards: never freed alone
};

// A node's fields for a new use; where it lies (chain, in_place) is kept.
inline void RxResetNode(RxTreeNode* t, int op, int flags, RxState* begin, RxState* end) {
  t->op = static_cast<char>(op);
  t->flags = static_cast<char>(flags);
  t->number = 0;
  t->group = 0;
  t->min = t->max = 1;
  t->left = t->right = nullptr;
  t->passes_of = nullptr;
  t->passes_min = t->passes_max = 0;
  t->begin = begin;
  t->end = end;
  std::memset(&t->cnfa, 0, sizeof t->cnfa);
}

inline void RxReleaseNode(RxTreeNode* t) {
  if (!t->in_place) RxRelease(t);
}

// Automaton primitives.
// A bare automaton has no arcs at its ends yet: the one-atom shortcut
// (rx_optimise.h) knows them from the colour map.
RxNfa* NewNfa(RxCompileStatus* st, RxColourMap* cm, RxNfa* parent, bool bare = false);
// Leaves the automaton's storage to the compilation's spares.
void FreeNfa(RxNfa* nfa);
// Frees the spares; the compilation's last step.
void RxReleaseSpares(RxCompileStatus* st);
// Lets go of an automaton just before the spares are freed: its states and
// arcs lie in the compilation's storage, so only what lies outside it is
// freed. The colours' arc chains, read only while compiling, are left.
void RxDropNfa(RxNfa* nfa);
RxState* NewState(RxNfa* nfa);
void FreeState(RxNfa* nfa, RxState* s);
void RxDropState(RxNfa* nfa, RxState* s);
void NewArc(RxNfa* nfa, int type, RxColour co, RxState* from, RxState* to);
void FreeArc(RxNfa* nfa, RxArc* a);
RxArc* RxFindArc(RxState* s, int type, RxColour co);
// The live arc of that type and colour between the two states, or null.
RxArc* RxFindTwin(RxNfa* nfa, int type, RxColour co, const RxState* from, const RxState* to);
// Gives a live arc another colour; the caller keeps the colour chains.
void RxRecolourArc(RxNfa* nfa, RxArc* a, RxColour co);
void MoveOutArcs(RxNfa* nfa, RxState* old_state, RxState* new_state);
void MoveInArcs(RxNfa* nfa, RxState* old_state, RxState* new_state);
void CopyOutArcs(RxNfa* nfa, RxState* old_state, RxState* new_state);
void CopyInArcs(RxNfa* nfa, RxState* old_state, RxState* new_state);
void RxCloneOuts(RxNfa* nfa, RxState* old_state, RxState* from, RxState* to, int type);
void DeletePiece(RxNfa* nfa, RxState* lp, RxState* rp);
void CopyPiece(RxNfa* nfa, RxState* start, RxState* stop, RxState* from, RxState* to);

inline void RxEmptyArc(RxNfa* nfa, RxState* from, RxState* to) {
  NewArc(nfa, ArcEmpty, 0, from, to);
}
inline void RxCopyArc(RxNfa* nfa, const RxArc* a, RxState* from, RxState* to) {
  NewArc(nfa, a->type, a->colour, from, to);
}

// Grows the automaton's traversal stack to hold at least n frames.
bool RxGrowFrames(RxNfa* nfa, size_t n);
inline bool RxReserveFrames(RxNfa* nfa, size_t n) { return n <= nfa->frame_capacity || RxGrowFrames(nfa, n); }

// Room for a compact automaton's state table and arcs (one block); false
// when memory runs out.
bool RxAllocCompact(RxCompactNfa* cnfa, size_t nstates, size_t narcs);
void RxReleaseCompact(RxCompactNfa* cnfa);
// A deep copy of a built compact automaton; false (and the status failed)
// when memory runs out.
bool RxCopyCompact(const RxCompactNfa& from, RxCompactNfa* to, RxCompileStatus* st);

}  // namespace Velk::IMPL

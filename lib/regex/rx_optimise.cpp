// Optimiser and compaction (see rx_optimise.h).
#include "regex/rx_optimise.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "string/fast_path.h"

namespace Velk::IMPL {

thread_local int rx_resolve_constraints_at_once = 0;
thread_local bool rx_build_each_node = false;
thread_local bool rx_single_atom_shortcut = true;
thread_local void (*rx_build_phase_clock)(bool) = nullptr;

namespace {

// States the constraint passes may make: this many per state at the start,
// plus the slack.
constexpr size_t RX_PASS_GROWTH = 1;
constexpr size_t RX_PASS_SLACK = 64;
// Arcs the removal of empty arcs may grow to, times the arcs at its start,
// plus the slack, before constraints inside the automaton are settled at
// once with the empty arcs left (see RemoveEmpties).
constexpr size_t RX_EMPTIES_GROWTH = 4;
constexpr size_t RX_EMPTIES_SLACK = 4096;
// Rounds of a pass: a constraint moves about one state per round, so long
// runs of constraints would cost rounds times states.
constexpr size_t RX_PASS_ROUNDS = 8;
// The steps a (state, conditions) pair remembered or an arc made while
// settling constraints at once counts for: hashed sets and scattered
// automata make them far dearer than a step of a list walk.
constexpr size_t RX_RESOLVE_WORK = 8;

// Counts one state visit of a pass against the compilation's budget.
bool PassBudget(RxNfa* nfa) { return nfa->status->Spend(1); }

// A state made by the constraint passes, counted against the budget: its
// storage costs far more than an arc check.
// Past the passes' allowance it makes nothing and records the overrun,
// which ends the passes (each step they took kept the language).
RxState* PassState(RxNfa* nfa) {
  if (nfa->pass_states_left == 0) {
    nfa->pass_overrun = true;
    return nullptr;
  }
  nfa->pass_states_left--;
  if (!nfa->status->Spend(RX_STATE_WORK)) return nullptr;
  return NewState(nfa);
}

enum class RxFit { incompatible, satisfied, compatible };

// Marks every state reachable from start (forward along out-arcs, or
// backward along in-arcs) whose mark is `okay` with `mark`.
void MarkReach(RxNfa* nfa, RxState* start, RxState* okay, RxState* mark, bool forward) {
  if (start->mark != okay) return;
  if (!RxReserveFrames(nfa, 1)) return;
  size_t depth = 0;
  start->mark = mark;
  nfa->frames[depth++] = {start, forward ? start->outs : start->ins};
  while (depth > 0) {
    RxTraversalFrame& f = nfa->frames[depth - 1];
    RxArc* a = f.arc;
    if (a == nullptr) {
      depth--;
      continue;
    }
    f.arc = forward ? a->out_next : a->in_next;
    RxState* t = forward ? a->to : a->from;
    if (t->mark == okay) {
      if (!RxReserveFrames(nfa, depth + 1)) return;
      t->mark = mark;
      nfa->frames[depth++] = {t, forward ? t->outs : t->ins};
    }
  }
}

void CleanUp(RxNfa* nfa) {
  if (nfa->failed()) return;
  MarkReach(nfa, nfa->pre, nullptr, nfa->pre, true);
  MarkReach(nfa, nfa->post, nfa->pre, nfa->post, false);
  if (nfa->failed()) return;
  RxState* next;
  for (RxState* s = nfa->first; s != nullptr; s = next) {
    next = s->next;
    if (s->mark != nfa->post && s->flag == 0) RxDropState(nfa, s);
  }
  for (RxState* s = nfa->first; s != nullptr; s = s->next) s->mark = nullptr;
  int n = 0;
  for (RxState* s = nfa->first; s != nullptr; s = s->next) s->number = n++;
  nfa->next_number = n;
}

bool IsConstraint(int type) { return type != ArcPlain && type != ArcEmpty; }

// An empty arc from a state to itself changes nothing, so the copies made
// while removing empty arcs neither carry nor create one; otherwise a
// target's empty loop would recreate the arc being removed, pass after pass.
bool EmptyLoop(const RxArc* a, const RxState* from, const RxState* to) {
  return a->type == ArcEmpty && from == to;
}

void CopyInsTo(RxNfa* nfa, RxState* s, RxState* t) {
  for (RxArc* a = s->ins; a != nullptr && !nfa->failed(); a = a->in_next)
    if (!EmptyLoop(a, a->from, t) && !EmptyLoop(a, a->from, s)) RxCopyArc(nfa, a, a->from, t);
}

void CopyOutsTo(RxNfa* nfa, RxState* t, RxState* s) {
  for (RxArc* a = t->outs; a != nullptr && !nfa->failed(); a = a->out_next)
    if (!EmptyLoop(a, s, a->to) && !EmptyLoop(a, t, a->to)) RxCopyArc(nfa, a, s, a->to);
}

// Removes one empty arc; true when its source state was freed.
bool Unempty(RxNfa* nfa, RxArc* a) {
  RxState* from = a->from;
  RxState* to = a->to;
  if (from == to) {
    FreeArc(nfa, a);
    return false;
  }
  bool usefrom = true;
  if (from->out_count > to->in_count)
    usefrom = false;
  else if (from->out_count == to->in_count && from->in_count > to->out_count)
    usefrom = false;
  FreeArc(nfa, a);
  if (usefrom) {
    CopyInsTo(nfa, from, to);
    if (from->out_count == 0) {
      while (from->ins != nullptr) FreeArc(nfa, from->ins);
      FreeState(nfa, from);
      return true;
    }
  } else {
    CopyOutsTo(nfa, to, from);
    if (to->in_count == 0) {
      while (to->outs != nullptr) FreeArc(nfa, to->outs);
      FreeState(nfa, to);
    }
  }
  return false;
}

// Whether a constraint arc lies inside the automaton (not an anchor out of
// its start or into its end).
bool HasInnerConstraints(const RxNfa* nfa) {
  for (const RxState* s = nfa->first; s != nullptr; s = s->next)
    for (const RxArc* a = s->outs; a != nullptr; a = a->out_next)
      if (IsConstraint(a->type) && s != nfa->pre && a->to != nfa->post) return true;
  return false;
}

// Passes over every state's out-arcs until no empty arc is left. Arcs made
// during a pass go to the head of a list, behind the cursor, so each pass
// ends; a removal frees no out-arc of its source but the empty arc itself,
// unless it frees the source, which ends that state's turn.
// With constraints inside the automaton (not only the anchors at its
// ends), removing empty arcs can multiply the constraint arcs, which the
// passes below then cannot settle either (optional constraints in a long
// repetition); past `RX_EMPTIES_GROWTH` times the arcs there were (plus
// the slack) it stops, each removal having kept the language, and returns
// false: the rest is settled at once together with the constraints.
bool RemoveEmpties(RxNfa* nfa) {
  // Test hook 4: stop as soon as the arcs grow.
  size_t cap = rx_resolve_constraints_at_once == 4 ? nfa->arcs_live
                                                   : RX_EMPTIES_GROWTH * nfa->arcs_live + RX_EMPTIES_SLACK;
  bool progress;
  do {
    progress = false;
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed(); s = nfa->walk) {
      nfa->walk = s->next;
      if (!PassBudget(nfa)) break;
      if (nfa->arcs_live > cap) {
        // Only worth it with constraints inside; asked once.
        if (!HasInnerConstraints(nfa)) {
          cap = SIZE_MAX;
        } else {
          nfa->walk = nullptr;
          return false;
        }
      }
      RxArc* next;
      for (RxArc* a = s->outs; a != nullptr && !nfa->failed(); a = next) {
        next = a->out_next;
        if (a->type != ArcEmpty) continue;
        progress = true;
        if (Unempty(nfa, a)) break;
      }
    }
    nfa->walk = nullptr;
  } while (progress && !nfa->failed());
  return true;
}

RxFit Combine(const RxArc* con, const RxArc* a) {
  auto same = [&] { return con->colour == a->colour ? RxFit::satisfied : RxFit::incompatible; };
  switch (con->type) {
    case ArcBegin:
      switch (a->type) {
        case ArcPlain: return RxFit::incompatible;
        case ArcBegin: return same();
        case ArcEnd: return RxFit::compatible;
        case ArcAhead: return RxFit::compatible;
        case ArcBehind: return RxFit::incompatible;
        case ArcLookahead: return RxFit::compatible;
      }
      break;
    case ArcEnd:
      switch (a->type) {
        case ArcPlain: return RxFit::incompatible;
        case ArcBegin: return RxFit::compatible;
        case ArcEnd: return same();
        case ArcAhead: return RxFit::incompatible;
        case ArcBehind: return RxFit::compatible;
        case ArcLookahead: return RxFit::compatible;
      }
      break;
    case ArcAhead:
      switch (a->type) {
        case ArcPlain: return same();
        case ArcBegin: return RxFit::compatible;
        case ArcEnd: return RxFit::incompatible;
        case ArcAhead: return same();
        case ArcBehind: return RxFit::compatible;
        case ArcLookahead: return RxFit::compatible;
      }
      break;
    case ArcBehind:
      switch (a->type) {
        case ArcPlain: return same();
        case ArcBegin: return RxFit::incompatible;
        case ArcEnd: return RxFit::compatible;
        case ArcAhead: return RxFit::compatible;
        case ArcBehind: return same();
        case ArcLookahead: return RxFit::compatible;
      }
      break;
  }
  return RxFit::incompatible;
}

// A state whose only out-arc is an arc like `a` into `to` (other than
// `not_this`), or null. Two states with the same out-arcs accept the same
// rest of the text, so a pull that would make a new one of them reuses it
// instead: runs of optional constraints then grow the automaton linearly,
// not exponentially.
RxState* TwinSource(RxNfa* nfa, const RxArc* a, RxState* to, const RxState* not_this) {
  if (!nfa->status->Spend(static_cast<size_t>(to->in_count))) return nullptr;
  for (RxArc* b = to->ins; b != nullptr; b = b->in_next) {
    RxState* s = b->from;
    if (b->type == a->type && b->colour == a->colour && s->out_count == 1 && s->flag == 0 && s != not_this &&
        s != to)
      return s;
  }
  return nullptr;
}

// The mirror image: a state whose only in-arc is an arc like `a` out of
// `from`.
RxState* TwinTarget(RxNfa* nfa, const RxArc* a, RxState* from, const RxState* not_this) {
  if (!nfa->status->Spend(static_cast<size_t>(from->out_count))) return nullptr;
  for (RxArc* b = from->outs; b != nullptr; b = b->out_next) {
    RxState* s = b->to;
    if (b->type == a->type && b->colour == a->colour && s->in_count == 1 && s->flag == 0 && s != not_this &&
        s != from)
      return s;
  }
  return nullptr;
}

// Pulls a begin-anchor or behind constraint back over its source's in-arcs.
bool Pull(RxNfa* nfa, RxArc* con) {
  RxState* from = con->from;
  RxState* to = con->to;
  if (from == to) {
    FreeArc(nfa, con);
    return true;
  }
  if (from->flag != 0) return false;
  if (from->in_count == 0) {
    FreeArc(nfa, con);
    return true;
  }
  if (from->out_count > 1) {
    RxState* s = PassState(nfa);
    if (s == nullptr) return false;
    CopyInArcs(nfa, from, s);
    RxCopyArc(nfa, con, s, to);
    FreeArc(nfa, con);
    if (nfa->failed()) return false;
    from = s;
    con = from->outs;
  }
  RxArc* next;
  for (RxArc* a = from->ins; a != nullptr; a = next) {
    next = a->in_next;
    switch (Combine(con, a)) {
      case RxFit::incompatible: FreeArc(nfa, a); break;
      case RxFit::satisfied: break;
      case RxFit::compatible: {
        RxState* s = TwinSource(nfa, a, to, from);
        if (s == nullptr) {
          s = PassState(nfa);
          if (s == nullptr) return false;
          RxCopyArc(nfa, a, s, to);
        }
        RxCopyArc(nfa, con, a->from, s);
        if (nfa->failed()) return false;
        FreeArc(nfa, a);
        break;
      }
    }
  }
  MoveInArcs(nfa, from, to);
  RxDropState(nfa, from);
  return true;
}

// Pushes an end-anchor or ahead constraint forward over its target's
// out-arcs.
bool Push(RxNfa* nfa, RxArc* con) {
  RxState* from = con->from;
  RxState* to = con->to;
  if (from == to) {
    FreeArc(nfa, con);
    return true;
  }
  if (to->flag != 0) return false;
  if (to->out_count == 0) {
    FreeArc(nfa, con);
    return true;
  }
  if (to->in_count > 1) {
    RxState* s = PassState(nfa);
    if (s == nullptr) return false;
    CopyOutArcs(nfa, to, s);
    RxCopyArc(nfa, con, from, s);
    FreeArc(nfa, con);
    if (nfa->failed()) return false;
    to = s;
    con = to->ins;
  }
  RxArc* next;
  for (RxArc* a = to->outs; a != nullptr; a = next) {
    next = a->out_next;
    switch (Combine(con, a)) {
      case RxFit::incompatible: FreeArc(nfa, a); break;
      case RxFit::satisfied: break;
      case RxFit::compatible: {
        RxState* s = TwinTarget(nfa, a, from, to);
        if (s == nullptr) {
          s = PassState(nfa);
          if (s == nullptr) return false;
          RxCopyArc(nfa, a, from, s);
        }
        RxCopyArc(nfa, con, s, a->to);
        if (nfa->failed()) return false;
        FreeArc(nfa, a);
        break;
      }
    }
  }
  MoveOutArcs(nfa, to, from);
  RxDropState(nfa, to);
  return true;
}

// A constraint arc (anchor, lookaround or lookahead) from a state to
// itself consumes nothing and ends where it began, so it can always be
// skipped; left in place, the passes below copy it around loops and grow
// the automaton without end. Every pass starts by dropping them all.
void DropConstraintLoops(RxNfa* nfa) {
  for (RxState* s = nfa->first; s != nullptr; s = s->next) {
    RxArc* next;
    for (RxArc* a = s->outs; a != nullptr; a = next) {
      next = a->out_next;
      if (a->to == s && a->type != ArcPlain && a->type != ArcEmpty) FreeArc(nfa, a);
    }
  }
}

// Zero-width cycles. A cycle made only of constraint arcs consumes nothing
// and only adds conditions, and the constraint passes below would go round
// it without end. A strongly connected set of states joined by constraint
// arcs is replaced by what its paths say: from each of its states, for every state
// of the set a path reaches and every different set of conditions met on
// the way, one chain of constraint arcs to a copy of that state holding
// only its arcs out of the set. The conditions of a path are kept as one
// canonical conjunction, so the walk ends.

struct RxCond {
  int back_type = 0;  // 0, ArcBegin or ArcBehind
  RxColour back = 0;
  int ahead_type = 0;  // 0, ArcEnd or ArcAhead
  RxColour ahead = 0;
  std::vector<RxColour> lookaheads;  // sorted constraint numbers

  bool operator==(const RxCond&) const = default;
};

// The conjunction of c and one more constraint arc; false: it can never
// hold.
bool AddCond(RxCond& c, const RxArc* a) {
  switch (a->type) {
    case ArcEmpty:
      return true;
    case ArcBegin:
    case ArcBehind:
      if (c.back_type == 0) {
        c.back_type = a->type;
        c.back = a->colour;
        return true;
      }
      return c.back_type == a->type && c.back == a->colour;
    case ArcEnd:
    case ArcAhead:
      if (c.ahead_type == 0) {
        c.ahead_type = a->type;
        c.ahead = a->colour;
        return true;
      }
      return c.ahead_type == a->type && c.ahead == a->colour;
    case ArcLookahead: {
      auto it = std::lower_bound(c.lookaheads.begin(), c.lookaheads.end(), a->colour);
      if (it == c.lookaheads.end() || *it != a->colour) c.lookaheads.insert(it, a->colour);
      return true;
    }
  }
  return false;
}

// Whether some cycle is made of constraint arcs only: the passes below
// would go round it without end (a strongly connected set of two or more
// states over constraint arcs, iterative Tarjan).
bool HasConstraintCycle(RxNfa* nfa) {
  size_t n = 0;
  for (RxState* s = nfa->first; s != nullptr; s = s->next) n++;
  // One block for the walk: a state is on the walk's path at most once, so
  // its next arc lives in its own entry and the path holds numbers only.
  struct Entry {
    RxState* state;
    RxArc* arc;  // the next out-arc to follow while on the path
    size_t index;
    size_t low;
    bool on_stack;
  };
  std::vector<Entry> entries(n);
  std::vector<size_t> lists(2 * n);
  size_t* const stack = lists.data();
  size_t* const path = lists.data() + n;
  size_t stack_size = 0;
  size_t path_size = 0;
  {
    size_t i = 0;
    for (RxState* s = nfa->first; s != nullptr; s = s->next, i++) {
      entries[i] = {s, nullptr, SIZE_MAX, 0, false};
      s->mark = reinterpret_cast<RxState*>(i + 1);  // temporary dense numbers
    }
  }
  auto id = [](const RxState* s) { return reinterpret_cast<size_t>(s->mark) - 1; };
  auto enter = [&](size_t v, size_t& counter) {
    Entry& e = entries[v];
    e.index = e.low = counter++;
    e.arc = e.state->outs;
    e.on_stack = true;
    stack[stack_size++] = v;
    path[path_size++] = v;
  };
  size_t counter = 0;
  bool found = false;
  for (size_t root = 0; root < n && !found; root++) {
    if (entries[root].index != SIZE_MAX) continue;
    enter(root, counter);
    while (path_size > 0 && !found) {
      const size_t v = path[path_size - 1];
      Entry& f = entries[v];
      if (f.arc != nullptr) {
        RxArc* a = f.arc;
        f.arc = a->out_next;
        if (!IsConstraint(a->type) || a->to == a->from) continue;
        const size_t w = id(a->to);
        if (entries[w].index == SIZE_MAX)
          enter(w, counter);
        else if (entries[w].on_stack)
          f.low = std::min(f.low, entries[w].index);
        continue;
      }
      path_size--;
      if (path_size > 0) {
        Entry& up = entries[path[path_size - 1]];
        up.low = std::min(up.low, f.low);
      }
      if (f.low == f.index) {
        found = stack[stack_size - 1] != v;  // more than one state in the set
        size_t w;
        do {
          w = stack[--stack_size];
          entries[w].on_stack = false;
        } while (w != v);
      }
    }
  }
  for (Entry& e : entries) e.state->mark = nullptr;
  nfa->status->Spend(n);
  return found;
}

// The (state, conditions) pairs met on the walks from one origin: open
// addressing, emptied for the next origin by a new generation number
// instead of a sweep.
class RxSeenPairs {
 public:
  void Clear() {
    used_ = 0;
    if (++generation_ == 0) {
      for (Slot& s : slots_) s.generation = 0;
      generation_ = 1;
    }
  }

  // False when the pair was there already.
  bool Insert(size_t state, uint64_t cond) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(state, cond) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.generation != generation_) {
        s = {cond, state, generation_};
        used_++;
        return true;
      }
      if (s.state == state && s.cond == cond) return false;
    }
  }

 private:
  struct Slot {
    uint64_t cond;
    size_t state;
    uint32_t generation;
  };

  static size_t Hash(size_t state, uint64_t cond) {
    uint64_t h = (cond ^ (static_cast<uint64_t>(state) * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 31));
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, 0, 0});
    const uint32_t g = generation_;
    generation_ = 1;
    used_ = 0;
    for (const Slot& s : old)
      if (s.generation == g) Insert(s.state, s.cond);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint32_t generation_ = 1;
};

struct RxResolver {
  RxNfa* nfa;
  std::vector<RxState*> states;  // dense numbers through the marks
  std::vector<std::vector<RxColour>> lookahead_sets;  // interned; 0 is the empty set
  std::map<std::vector<RxColour>, uint32_t> lookahead_ids;

  size_t Id(const RxState* s) const { return reinterpret_cast<size_t>(s->mark) - 1; }

  uint32_t Intern(const std::vector<RxColour>& set) {
    if (set.empty()) return 0;
    auto [it, added] = lookahead_ids.emplace(set, static_cast<uint32_t>(lookahead_sets.size()));
    if (added) lookahead_sets.push_back(set);
    return it->second;
  }

  // Packs a conjunction: the colour asked behind (or none), the colour
  // asked ahead (or none), and the lookahead set's number.
  uint64_t Pack(const RxCond& c) {
    auto colour = [&](int type, RxColour co) -> uint64_t {
      RxColour actual = co;
      if (type == ArcBegin) actual = nfa->bos[co];
      if (type == ArcEnd) actual = nfa->eos[co];
      return type == 0 ? 0 : static_cast<uint64_t>(static_cast<uint16_t>(actual)) + 1;
    };
    return colour(c.back_type, c.back) | colour(c.ahead_type, c.ahead) << 17 |
           static_cast<uint64_t>(Intern(c.lookaheads)) << 34;
  }
};

// Resolving every constraint over colours at once, when moving them arc by
// arc grows the automaton too fast (runs of optional constraints double
// the states per constraint). A behind or begin constraint asks for the
// colour of the character before, an ahead or end constraint for the
// colour of the one after. From every state with zero-width arcs (the
// constraints, and the empty arcs when their removal stopped early) the
// zero-width paths are followed to each state they reach, with the
// conditions met on the way as one canonical conjunction; each plain arc
// out of a state so reached becomes an arc out of the source whose colour
// settles the ahead condition; the behind condition is settled by a copy
// of the source entered only by arcs of the colour it asks for. Lookahead
// constraints stay arcs, chained before the plain arc. What is left holds
// plain and lookahead arcs only; its size follows the number of (state,
// reached state) pairs, as the removal of empty arcs does, instead of the
// number of paths.
void ResolveConstraints(RxNfa* nfa) {
  if (nfa->failed()) return;
  RxResolver r{nfa, {}, {{}}, {}};  // lookahead set 0: the empty one
  // Anchors at the ends are the special colours, as the passes leave them;
  // a behind constraint at the start or an ahead one at the end never holds.
  RxArc* next;
  for (RxArc* a = nfa->pre->outs; a != nullptr; a = next) {
    next = a->out_next;
    if (a->type == ArcBegin) NewArc(nfa, ArcPlain, nfa->bos[a->colour], a->from, a->to);
    if (a->type == ArcBegin || a->type == ArcBehind) FreeArc(nfa, a);
  }
  for (RxArc* a = nfa->post->ins; a != nullptr; a = next) {
    next = a->in_next;
    if (a->type == ArcEnd) NewArc(nfa, ArcPlain, nfa->eos[a->colour], a->from, a->to);
    if (a->type == ArcEnd || a->type == ArcAhead) FreeArc(nfa, a);
  }
  if (nfa->failed()) return;
  for (RxState* s = nfa->first; s != nullptr; s = s->next) {
    r.states.push_back(s);
    s->mark = reinterpret_cast<RxState*>(r.states.size());
  }
  const size_t n = r.states.size();
  auto has_constraint = [](const RxState* s) {
    for (const RxArc* a = s->outs; a != nullptr; a = a->out_next)
      if (a->type != ArcPlain && a->to != s) return true;
    return false;
  };
  // The copies entered by one colour: made on first need with the plain
  // arcs of that colour into their state; every plain arc added later into
  // the state goes into the copy too. The arcs added are all plain or
  // lookahead arcs, so the constraint-only paths still to follow do not
  // change under them; the constraint arcs go at the end.
  std::unordered_map<uint64_t, RxState*> entered;
  auto key_of = [](size_t state, RxColour co) {
    return static_cast<uint64_t>(state) << 16 | static_cast<uint16_t>(co);
  };
  std::vector<bool> has_entered(n);  // spares most look-ups
  auto entered_by = [&](RxState* s, RxColour co) -> RxState* {
    if (s->mark == nullptr || !has_entered[r.Id(s)]) return nullptr;
    auto it = entered.find(key_of(r.Id(s), co));
    return it == entered.end() ? nullptr : it->second;
  };
  // Settling makes plain arcs only into states that already have one of
  // the same colour, so a state no plain arc of a colour enters now never
  // gets one: its copy for that colour would stay unreachable, and is not
  // made (null, as when making a state fails).
  auto enter = [&](RxState* s, RxColour co) -> RxState* {
    auto [it, added] = entered.emplace(key_of(r.Id(s), co), nullptr);
    if (!added) return it->second;
    const RxArc* a = s->ins;
    while (a != nullptr && !(a->type == ArcPlain && a->colour == co)) a = a->in_next;
    if (a == nullptr) return nullptr;
    has_entered[r.Id(s)] = true;
    RxState* copy = PassState(nfa);
    it->second = copy;
    for (; copy != nullptr && a != nullptr && !nfa->failed(); a = a->in_next)
      if (a->type == ArcPlain && a->colour == co) NewArc(nfa, ArcPlain, co, a->from, copy);
    return copy;
  };
  auto plain = [&](RxState* from, RxColour co, RxState* to) {
    if (!nfa->status->Spend(RX_RESOLVE_WORK)) return;
    NewArc(nfa, ArcPlain, co, from, to);
    if (RxState* copy = entered_by(to, co)) NewArc(nfa, ArcPlain, co, from, copy);
  };
  std::map<std::pair<RxState*, uint32_t>, RxState*> chains;
  // What a constraint-only path from the origin to t, with the conditions
  // packed in cond, lets through.
  auto settle = [&](RxState* origin, RxState* t, uint64_t cond) {
    const bool behind = (cond & 0x1FFFF) != 0;
    const bool ahead = ((cond >> 17) & 0x1FFFF) != 0;
    const RxColour want = static_cast<RxColour>(((cond >> 17) & 0x1FFFF) - 1);
    bool any = false;
    for (RxArc* a = t->outs; a != nullptr && !any; a = a->out_next)
      any = a->type == ArcPlain && (!ahead || a->colour == want);
    if (!any) return;
    RxState* from = origin;
    if (behind) {
      if (origin == nfa->pre) return;  // nothing lies behind the start
      from = enter(origin, static_cast<RxColour>((cond & 0x1FFFF) - 1));
      if (from == nullptr) return;
    }
    const uint32_t la = static_cast<uint32_t>(cond >> 34);
    if (la != 0) {
      auto [it, added] = chains.emplace(std::make_pair(from, la), nullptr);
      if (added) {
        RxState* at = from;
        for (RxColour c : r.lookahead_sets[la]) {
          RxState* to = PassState(nfa);
          if (to == nullptr) return;
          NewArc(nfa, ArcLookahead, c, at, to);
          at = to;
        }
        it->second = at;
      }
      from = it->second;
    }
    for (RxArc* a = t->outs; a != nullptr && !nfa->failed(); a = a->out_next)
      if (a->type == ArcPlain && (!ahead || a->colour == want)) plain(from, a->colour, a->to);
  };
  std::vector<bool> onward(n);
  for (size_t i = 0; i < n; i++) onward[i] = has_constraint(r.states[i]);
  RxSeenPairs seen;
  std::vector<std::pair<size_t, RxCond>> work;
  // A state no plain arc enters (but the start) is left unreachable once
  // the zero-width arcs go: what would be settled out of it is not made.
  auto entered_plainly = [&](const RxState* s) {
    if (s == nfa->pre) return true;
    for (const RxArc* a = s->ins; a != nullptr; a = a->in_next)
      if (a->type == ArcPlain) return true;
    return false;
  };
  for (size_t i = 0; i < n && !nfa->failed(); i++) {
    RxState* origin = r.states[i];
    if (!onward[i] || !entered_plainly(origin)) continue;
    seen.Clear();
    work.clear();
    work.push_back({i, RxCond{}});
    while (!work.empty() && !nfa->failed()) {
      auto [at, cond] = std::move(work.back());
      work.pop_back();
      for (RxArc* a = r.states[at]->outs; a != nullptr && !nfa->failed(); a = a->out_next) {
        if (!nfa->status->Spend(1)) break;
        // Lookahead chains made by this walk lead to new states: not part
        // of the paths being followed.
        if (a->type == ArcPlain || a->to == a->from || a->to->mark == nullptr) continue;
        RxCond more = cond;
        if (!AddCond(more, a)) continue;
        const size_t state = r.Id(a->to);
        const uint64_t packed = r.Pack(more);
        if (!onward[state]) {
          // The path ends here: nothing to remember.
          settle(origin, a->to, packed);
          continue;
        }
        if (!nfa->status->Spend(RX_RESOLVE_WORK) || !seen.Insert(state, packed)) continue;
        settle(origin, a->to, packed);
        work.push_back({state, std::move(more)});
      }
    }
  }
  // Every constraint arc there was goes; what its paths let through stands
  // for it. The lookahead arcs just made lead into new states (unmarked)
  // and stay.
  for (RxState* s : r.states) {
    RxArc* next;
    for (RxArc* a = s->outs; a != nullptr; a = next) {
      next = a->out_next;
      if (a->type != ArcPlain && a->to->mark != nullptr) FreeArc(nfa, a);
    }
  }
  for (RxState* s : r.states) s->mark = nullptr;
}

void PullBack(RxNfa* nfa) {
  bool progress;
  size_t rounds = 0;
  do {
    progress = false;
    if (++rounds > RX_PASS_ROUNDS) nfa->pass_overrun = true;
    DropConstraintLoops(nfa);
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed() && !nfa->pass_overrun; s = nfa->walk) {
      nfa->walk = s->next;
      if (!PassBudget(nfa)) break;
      RxArc* next;
      for (RxArc* a = s->outs; a != nullptr && !nfa->failed(); a = next) {
        next = a->out_next;
        if (a->type == ArcBegin || a->type == ArcBehind) {
          if (Pull(nfa, a)) progress = true;
          if (s->number < 0) break;  // the state went with the pull
        }
      }
    }
    nfa->walk = nullptr;
  } while (progress && !nfa->failed() && !nfa->pass_overrun);
  if (nfa->failed() || nfa->pass_overrun) return;
  RxArc* next;
  for (RxArc* a = nfa->pre->outs; a != nullptr; a = next) {
    next = a->out_next;
    if (a->type == ArcBegin) {
      NewArc(nfa, ArcPlain, nfa->bos[a->colour], a->from, a->to);
      FreeArc(nfa, a);
    }
  }
}

void PushForward(RxNfa* nfa) {
  bool progress;
  size_t rounds = 0;
  do {
    progress = false;
    if (++rounds > RX_PASS_ROUNDS) nfa->pass_overrun = true;
    DropConstraintLoops(nfa);
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed() && !nfa->pass_overrun; s = nfa->walk) {
      nfa->walk = s->next;
      if (!PassBudget(nfa)) break;
      RxArc* next;
      for (RxArc* a = s->ins; a != nullptr && !nfa->failed(); a = next) {
        next = a->in_next;
        if (a->type == ArcEnd || a->type == ArcAhead) {
          if (Push(nfa, a)) progress = true;
          if (s->number < 0) break;
        }
      }
    }
    nfa->walk = nullptr;
  } while (progress && !nfa->failed() && !nfa->pass_overrun);
  if (nfa->failed() || nfa->pass_overrun) return;
  RxArc* next;
  for (RxArc* a = nfa->post->ins; a != nullptr; a = next) {
    next = a->in_next;
    if (a->type == ArcEnd) {
      NewArc(nfa, ArcPlain, nfa->eos[a->colour], a->from, a->to);
      FreeArc(nfa, a);
    }
  }
}

long Analyse(RxNfa* nfa) {
  if (nfa->pre->outs == nullptr) return RX_INFO_IMPOSSIBLE;
  for (RxArc* a = nfa->pre->outs; a != nullptr; a = a->out_next)
    for (RxArc* aa = a->to->outs; aa != nullptr; aa = aa->out_next)
      if (aa->to == nfa->post) return RX_INFO_EMPTY_MATCH;
  return 0;
}

}  // namespace

long Optimise(RxNfa* nfa, std::FILE* debug) {
  if (debug) std::fputs("\ninitial cleanup:\n", debug);
  CleanUp(nfa);
  if (debug) std::fputs("\nempties:\n", debug);
  // Test hook 3: every empty arc is settled with the constraints.
  bool at_once = rx_resolve_constraints_at_once == 3 || !RemoveEmpties(nfa);
  if (debug) std::fputs("\nconstraints:\n", debug);
  nfa->pass_states_left = SIZE_MAX;
  nfa->pass_overrun = false;
  at_once = at_once || rx_resolve_constraints_at_once == 1;
  // A cycle of constraint arcs needs one inside the automaton: the common
  // automaton, with anchors only at its ends, skips the search for one.
  if (!at_once && !nfa->failed()) {
    if (!HasInnerConstraints(nfa)) {
      MarkFastPath(FAST_PATH::rx_no_cycle_search);
    } else {
      try {
        at_once = HasConstraintCycle(nfa);
      } catch (const std::bad_alloc&) {
        for (RxState* s = nfa->first; s != nullptr; s = s->next) s->mark = nullptr;
        nfa->status->fail(RX_ERR_MEMORY);
      }
    }
  }
  if (at_once) {
    nfa->pass_overrun = true;
  } else {
    // The passes may add about as many states as there are; runs of
    // optional constraints would grow the automaton exponentially, and are
    // resolved at once.
    size_t live = 0;
    for (RxState* s = nfa->first; s != nullptr; s = s->next) live++;
    nfa->pass_states_left = rx_resolve_constraints_at_once == 2 ? 2 : RX_PASS_GROWTH * live + RX_PASS_SLACK;
    PullBack(nfa);
    if (!nfa->pass_overrun) PushForward(nfa);
    if (!nfa->pass_overrun) MarkFastPath(FAST_PATH::rx_constraint_passes);
  }
  if (nfa->pass_overrun && !nfa->failed()) {
    nfa->pass_states_left = SIZE_MAX;
    nfa->pass_overrun = false;
    try {
      ResolveConstraints(nfa);
    } catch (const std::bad_alloc&) {
      for (RxState* s = nfa->first; s != nullptr; s = s->next) s->mark = nullptr;
      nfa->status->fail(RX_ERR_MEMORY);
    }
  }
  if (debug) std::fputs("\nfinal cleanup:\n", debug);
  CleanUp(nfa);
  return Analyse(nfa);
}

void Compact(RxNfa* nfa, RxCompactNfa* cnfa) {
  if (nfa->failed()) return;
  size_t nstates = 0;
  size_t narcs = 0;
  for (RxState* s = nfa->first; s != nullptr; s = s->next) {
    nstates++;
    narcs += static_cast<size_t>(s->out_count) + 2;
  }
  if (!RxAllocCompact(cnfa, nstates, narcs)) {
    nfa->status->fail(RX_ERR_MEMORY);
    return;
  }
  cnfa->state_count = static_cast<int>(nstates);
  cnfa->pre = nfa->pre->number;
  cnfa->post = nfa->post->number;
  cnfa->bos[0] = nfa->bos[0];
  cnfa->bos[1] = nfa->bos[1];
  cnfa->eos[0] = nfa->eos[0];
  cnfa->eos[1] = nfa->eos[1];
  cnfa->colour_count = static_cast<int>(nfa->cm->highest) + 1;
  cnfa->flags = 0;
  RxCompactArc* ca = cnfa->arcs;
  for (RxState* s = nfa->first; s != nullptr; s = s->next) {
    cnfa->states[s->number] = ca;
    ca->colour = 0;
    ca->to = 0;
    ca++;
    RxCompactArc* first = ca;
    for (RxArc* a = s->outs; a != nullptr; a = a->out_next) {
      if (a->type == ArcPlain) {
        ca->colour = a->colour;
      } else if (a->type == ArcLookahead) {
        ca->colour = static_cast<RxColour>(cnfa->colour_count + a->colour);
        cnfa->flags |= RX_CNFA_HAS_LACONS;
      } else {
        continue;  // nothing else survives optimisation
      }
      ca->to = a->to->number;
      ca++;
    }
    std::sort(first, ca, [](const RxCompactArc& x, const RxCompactArc& y) {
      return x.colour != y.colour ? x.colour < y.colour : x.to < y.to;
    });
    ca->colour = RX_NO_COLOUR;
    ca->to = 0;
    ca++;
  }
  for (RxArc* a = nfa->pre->outs; a != nullptr; a = a->out_next) cnfa->states[a->to->number]->colour = 1;
  cnfa->states[nfa->pre->number]->colour = 1;
}

void MakeSearch(RxNfa* nfa) {
  if (nfa->failed()) return;
  RxState* pre = nfa->pre;
  RxArc* a;
  for (a = pre->outs; a != nullptr; a = a->out_next)
    if (a->colour != nfa->bos[0] && a->colour != nfa->bos[1]) break;
  if (a != nullptr) {
    nfa->cm->AddRainbowArcs(nfa, ArcPlain, RX_NO_COLOUR, pre, pre);
    NewArc(nfa, ArcPlain, nfa->bos[0], pre, pre);
    NewArc(nfa, ArcPlain, nfa->bos[1], pre, pre);
  }
  // States right after pre that can also be entered later are split, so
  // that the no-progress marks stay exact.
  RxState* listed = nullptr;
  RxState* end_of_list = pre;  // marks "listed" without a null mark
  for (a = pre->outs; a != nullptr; a = a->out_next) {
    RxState* s = a->to;
    RxArc* b;
    for (b = s->ins; b != nullptr; b = b->in_next)
      if (b->from != pre) break;
    if (b != nullptr && s->mark == nullptr) {
      s->mark = listed != nullptr ? listed : end_of_list;
      listed = s;
    }
  }
  RxState* s = listed;
  while (s != nullptr && !nfa->failed()) {
    RxState* s2 = NewState(nfa);
    if (s2 == nullptr) break;
    CopyOutArcs(nfa, s, s2);
    RxArc* next;
    for (RxArc* in = s->ins; in != nullptr; in = next) {
      next = in->in_next;
      if (in->from != pre) {
        RxCopyArc(nfa, in, in->from, s2);
        FreeArc(nfa, in);
      }
    }
    RxState* following = s->mark == end_of_list ? nullptr : s->mark;
    s->mark = nullptr;
    s = following;
  }
  for (RxState* t = nfa->first; t != nullptr; t = t->next) t->mark = nullptr;
}

void RxNodeId(const RxTreeNode* t, char* buf, size_t size) {
  if (t->number != 0)
    std::snprintf(buf, size, "%d", t->number);
  else
    std::snprintf(buf, size, "%p", static_cast<const void*>(t));
}

namespace {

// Builds a node's automaton from its part of the main one; with `search`,
// the optimised automaton then also becomes the search automaton (the
// root's part accepts what the whole main automaton does, and optimising
// that too would repeat the same work).
long BuildNfa(RxNfa* main, RxTreeNode* t, std::FILE* debug, RxCompactNfa* search) {
  if (debug) {
    char id[40];
    RxNodeId(t, id, sizeof id);
    std::fprintf(debug, "\n\n\n========= TREE NODE %s ==========\n", id);
  }
  RxNfa* nfa = NewNfa(main->status, main->cm, main);
  if (nfa == nullptr) return 0;
  CopyPiece(nfa, t->begin, t->end, nfa->initial, nfa->final);
  long bits = 0;
  if (!nfa->failed()) {
    main->cm->SetSpecialColours(nfa);
    bits = Optimise(nfa, debug);
  }
  if (!nfa->failed()) Compact(nfa, &t->cnfa);
  if (search != nullptr && !nfa->failed()) {
    MakeSearch(nfa);
    Compact(nfa, search);
  }
  FreeNfa(nfa);
  return bits;
}

// The root's automaton (and the search automaton) made in the main
// automaton itself, when nothing is to be copied from it any more and the
// root's part accepts what all of it does: a copy would accept the same.
long BuildInMain(RxNfa* main, RxTreeNode* t, RxCompactNfa* search) {
  const long bits = Optimise(main, nullptr);
  if (!main->failed()) Compact(main, &t->cnfa);
  if (!main->failed()) {
    MakeSearch(main);
    Compact(main, search);
  }
  return bits;
}

using RxSpan = std::pair<const RxState*, const RxState*>;

struct RxSpanHash {
  size_t operator()(const RxSpan& k) const {
    return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
  }
};

// The one arc out of s that can lead to end, when it is empty; null
// otherwise. An arc into a state with no way out leads nowhere (the parser
// leaves a few).
const RxArc* LoneEmptyOut(const RxState* s, const RxState* end) {
  const RxArc* found = nullptr;
  for (const RxArc* a = s->outs; a != nullptr; a = a->out_next) {
    if (a->to != end && a->to->out_count == 0) continue;
    if (found != nullptr || a->type != ArcEmpty) return nullptr;
    found = a;
  }
  return found;
}

// The mirror image: the one arc into s that begin can reach, when empty.
const RxArc* LoneEmptyIn(const RxState* s, const RxState* begin) {
  const RxArc* found = nullptr;
  for (const RxArc* a = s->ins; a != nullptr; a = a->in_next) {
    if (a->from != begin && a->from->in_count == 0) continue;
    if (found != nullptr || a->type != ArcEmpty) return nullptr;
    found = a;
  }
  return found;
}

// The part from begin to end with the empty arcs that only lead in or out
// stripped: a lone empty arc out of begin, or a lone empty arc into end
// from a state with no other way out, adds nothing to what the part
// accepts. A group's own states are joined to its content so, and nested
// groups over one content come down to the same part.
RxSpan Core(RxNfa* main, const RxState* begin, const RxState* end) {
  for (size_t steps = 0; begin != end && steps <= main->status->live_states; steps++) {
    const RxArc* a = LoneEmptyOut(begin, end);
    if (a != nullptr && a->to != end && a->to != begin) {
      begin = a->to;
      continue;
    }
    a = LoneEmptyIn(end, begin);
    if (a != nullptr && a->from != begin && a->from != end && LoneEmptyOut(a->from, end) == a) {
      end = a->from;
      continue;
    }
    break;
  }
  return {begin, end};
}

// Nodes over parts that accept the same (a group and its only content, a
// concatenation and its one non-empty side, nested groups) get the same
// automaton: it is built once and copied. The debug dump shows every
// node's own steps, so it builds each.
struct RxTreeBuild {
  RxNfa* main;
  std::FILE* debug;
  RxCompactNfa* search;
  RxSpan whole;  // the root's part: the whole pattern
  const RxTreeNode* root;  // built last
  bool main_spent;         // nothing else copies from the main automaton
  // Parts built so far: the first few in place (most patterns have no
  // more nodes), the rest hashed.
  struct Built {
    RxSpan span;
    const RxTreeNode* node;
    long bits;
  };
  Built first[8] = {};
  size_t nfirst = 0;
  std::unordered_map<RxSpan, std::pair<const RxTreeNode*, long>, RxSpanHash> built = {};

  const Built* Find(const RxSpan& span) {
    for (size_t i = 0; i < nfirst; i++)
      if (first[i].span == span) return &first[i];
    return nullptr;
  }
  void Add(const RxSpan& span, const RxTreeNode* t, long bits) {
    if (nfirst < std::size(first))
      first[nfirst++] = {span, t, bits};
    else
      built.emplace(span, std::make_pair(t, bits));
  }

  long Node(RxTreeNode* t) {
    if (t->left != nullptr) Node(t->left);
    if (t->right != nullptr) Node(t->right);
    if (main->failed()) return 0;
    if (debug != nullptr || rx_build_each_node) return BuildNfa(main, t, debug, nullptr);
    const RxSpan span = Core(main, t->begin, t->end);
    RxCompactNfa* s = span == whole ? search : nullptr;
    if (s == nullptr) {
      if (const Built* b = Find(span)) {
        RxCopyCompact(b->node->cnfa, &t->cnfa, main->status);
        return b->bits;
      }
      auto it = built.find(span);
      if (it != built.end()) {
        RxCopyCompact(it->second.first->cnfa, &t->cnfa, main->status);
        return it->second.second;
      }
    }
    const bool in_main = s != nullptr && t == root && main_spent && span == Core(main, main->initial, main->final);
    const long bits = in_main ? BuildInMain(main, t, s) : BuildNfa(main, t, debug, s);
    if (s != nullptr) search = nullptr;  // made once
    Add(span, t, bits);
    return bits;
  }
};

}  // namespace

namespace {

// Up to this many arcs out of one state on the shortcut.
constexpr int RX_ATOM_ARCS = 64;

// The compact colours of a state's arcs, all to `to` and of the given
// kinds (plain, or the anchor whose colours map through `special`), in
// the order compaction sorts them; false for any other arc.
// Sorts a few colours (an atom has one or a handful).
void SortFew(RxColour* c, int n) {
  for (int i = 1; i < n; i++) {
    const RxColour x = c[i];
    int j = i;
    for (; j > 0 && c[j - 1] > x; j--) c[j] = c[j - 1];
    c[j] = x;
  }
}

// The sorted colours `in` with x and y (neither among them) put in order.
void MergeTwo(const RxColour* in, int n, RxColour x, RxColour y, RxColour* out) {
  if (y < x) std::swap(x, y);
  int i = 0;
  for (; i < n && in[i] < x; i++) *out++ = in[i];
  *out++ = x;
  for (; i < n && in[i] < y; i++) *out++ = in[i];
  *out++ = y;
  for (; i < n; i++) *out++ = in[i];
}

bool AtomArcs(const RxState* s, const RxState* to, int anchor, const RxColour* special, RxColour* out) {
  int n = 0;
  for (const RxArc* a = s->outs; a != nullptr; a = a->out_next) {
    if (a->to != to || n == RX_ATOM_ARCS) return false;
    if (a->type == ArcPlain)
      out[n++] = a->colour;
    else if (a->type == anchor && anchor != 0 && (a->colour == 0 || a->colour == 1))
      out[n++] = special[a->colour];
    else
      return false;
  }
  SortFew(out, n);
  return true;
}

// One state's list: its flag, its arcs to `to`, the end.
RxCompactArc* PutList(RxCompactArc* ca, RxCompactArc** entry, int flag, const RxColour* colours, int n, int to) {
  *entry = ca;
  *ca++ = {static_cast<RxColour>(flag), 0};
  for (int i = 0; i < n; i++) *ca++ = {colours[i], to};
  *ca++ = {RX_NO_COLOUR, 0};
  return ca;
}

}  // namespace

namespace {

// Every colour a character can have, in order; -1 when there are more
// than the shortcut takes.
int RealColours(const RxColourMap& cm, RxColour* reals) {
  int nr = 0;
  for (size_t co = 0; co <= cm.highest; co++) {
    const RxColourDesc& d = cm.descs[co];
    if (cm.Unused(co) || static_cast<size_t>(d.sub) == co || cm.Pseudo(co)) continue;
    if (nr == RX_ATOM_ARCS - 2) return -1;
    reals[nr++] = static_cast<RxColour>(co);
  }
  return nr;
}

// The two automata of one atom from its colours (see BuildSingleAtom):
// pre's (np) to initial, the atom's (na), final's (nf) to post, all
// sorted; `sarcs` the search automaton's pre list, or null on a bare
// automaton (its loops beside each of pre's arcs).
void WriteAtom(const RxColourMap& cm, const RxColour bos[2], const RxColour eos[2], const RxColour* pcols, int np,
               const RxColour* acols, int na, const RxColour* fcols, int nf, const RxCompactArc* sarcs, int ns,
               RxTreeNode* t, RxCompactNfa* search, RxCompactRoom* room, RxCompileStatus* status) {
  const bool bare = sarcs == nullptr;
  if (bare) ns = 2 * np;
  auto fill_header = [&](RxCompactNfa* c, int nstates) {
    c->state_count = nstates;
    c->colour_count = static_cast<int>(cm.highest) + 1;
    c->flags = 0;
    c->pre = 1;
    c->post = 0;
    c->bos[0] = bos[0];
    c->bos[1] = bos[1];
    c->eos[0] = eos[0];
    c->eos[1] = eos[1];
  };

  const size_t tree_arcs = static_cast<size_t>(np + na + nf) + 8;
  const size_t search_arcs = static_cast<size_t>(ns + na + nf) + 8;
  // One block: the node's automaton owns it, the search automaton's
  // states and arcs follow (the record frees them together).
  if (room != nullptr && tree_arcs + search_arcs <= std::size(room->arcs)) {
    t->cnfa.block = nullptr;  // the record's
    t->cnfa.states = room->states;
    t->cnfa.arcs = room->arcs;
  } else if (!RxAllocCompact(&t->cnfa, 8, tree_arcs + search_arcs)) {
    status->fail(RX_ERR_MEMORY);
    return;
  }
  search->block = nullptr;
  search->states = t->cnfa.states + 4;
  search->arcs = t->cnfa.arcs + tree_arcs;
  fill_header(&t->cnfa, 4);
  RxCompactArc* ca = t->cnfa.arcs;
  ca = PutList(ca, &t->cnfa.states[0], 0, nullptr, 0, 0);
  ca = PutList(ca, &t->cnfa.states[1], 1, pcols, np, 2);
  ca = PutList(ca, &t->cnfa.states[2], 1, acols, na, 3);
  PutList(ca, &t->cnfa.states[3], 0, fcols, nf, 0);

  fill_header(search, 4);
  ca = search->arcs;
  ca = PutList(ca, &search->states[0], 0, nullptr, 0, 0);
  search->states[1] = ca;
  *ca++ = {1, 0};
  if (bare) {
    for (int i = 0; i < np; i++) {
      *ca++ = {pcols[i], 1};
      *ca++ = {pcols[i], 2};
    }
  } else {
    for (int i = 0; i < ns; i++) *ca++ = sarcs[i];
  }
  *ca++ = {RX_NO_COLOUR, 0};
  // The lists of initial and final are the node's own.
  const RxCompactArc* const rest = t->cnfa.states[2];
  search->states[2] = ca;
  search->states[3] = ca + (t->cnfa.states[3] - rest);
  std::copy(rest, rest + (na + 2) + (nf + 2), ca);
}

}  // namespace

// The main automaton of one atom is pre -> initial -> b -> e -> final ->
// post, the arcs b -> e the atom's, the others empty or the anchors'. The
// optimiser removes the two empty arcs by keeping initial and final (when
// the atom has fewer arcs than come into initial and at most as many as
// leave final), turns the anchors' arcs into arcs on the special colours,
// and numbers post, pre, initial, final 0..3; the search automaton adds
// pre's loops on every colour. A bare main automaton has no arcs out of pre
// and final: they would be one on every colour and the anchors' two.
bool BuildSingleAtom(RxNfa* main, RxTreeNode* t, RxCompactNfa* search, bool bare, RxCompactRoom* room) {
  if (!rx_single_atom_shortcut || main->failed() || t->left != nullptr || t->right != nullptr) return false;
  RxState* const pre = main->pre;
  RxState* const initial = main->initial;
  RxState* const final = main->final;
  RxState* const post = main->post;
  RxState* const b = t->begin;
  RxState* const e = t->end;
  if (b == e || b == initial || b == final || b == pre || b == post || e == initial || e == final || e == pre ||
      e == post)
    return false;
  int states = 0;
  for (const RxState* s = main->first; s != nullptr && states <= 6; s = s->next) states++;
  if (states != 6 || post->outs != nullptr) return false;
  // initial: in from pre only, one empty arc out to b; b: in from it
  // only; e: one empty arc out to final, in from b only; final: in from it only.
  if (initial->out_count != 1 || initial->outs->type != ArcEmpty || initial->outs->to != b) return false;
  if (b->in_count != 1 || e->out_count != 1 || e->outs->type != ArcEmpty || e->outs->to != final) return false;
  if (final->in_count != 1 || e->in_count != b->out_count || b->out_count == 0) return false;
  for (int i = 0; i < 2; i++)
    if (main->bos[i] < 0 || main->eos[i] < 0) return false;

  const RxColourMap& cm = *main->cm;
  RxColour reals[RX_ATOM_ARCS];
  const int nr = RealColours(cm, reals);
  if (nr < 0) return false;
  RxColour pcols[RX_ATOM_ARCS], acols[RX_ATOM_ARCS], fcols[RX_ATOM_ARCS];
  int np, nf;
  if (bare) {
    if (pre->outs != nullptr || final->outs != nullptr || initial->in_count != 0 || post->in_count != 0)
      return false;
    MergeTwo(reals, nr, main->bos[0], main->bos[1], pcols);
    MergeTwo(reals, nr, main->eos[0], main->eos[1], fcols);
    np = nf = nr + 2;
  } else {
    if (initial->in_count != pre->out_count || post->in_count != final->out_count) return false;
    if (!AtomArcs(pre, initial, ArcBegin, main->bos, pcols) || !AtomArcs(final, post, ArcEnd, main->eos, fcols))
      return false;
    np = pre->out_count;
    nf = final->out_count;
  }
  if (!AtomArcs(b, e, 0, nullptr, acols)) return false;
  const int na = b->out_count;
  if (!(na < np && na <= nf)) return false;

  // The search automaton's pre: its arcs to initial, and loops on every
  // colour (as MakeSearch adds them) when one of its arcs is not a start.
  // A bare automaton's pre has arcs on every colour: each gets its loop
  // beside it, written below.
  RxCompactArc sarcs[2 * RX_ATOM_ARCS + 8];
  int ns = 0;
  if (!bare) {
    bool loops = false;
    for (int i = 0; i < np; i++)
      if (pcols[i] != main->bos[0] && pcols[i] != main->bos[1]) loops = true;
    if (loops) {
      for (int i = 0; i < nr; i++) sarcs[ns++] = {reals[i], 1};
      sarcs[ns++] = {main->bos[0], 1};
      sarcs[ns++] = {main->bos[1], 1};
    }
    for (int i = 0; i < np; i++) sarcs[ns++] = {pcols[i], 2};
    std::sort(sarcs, sarcs + ns, [](const RxCompactArc& x, const RxCompactArc& y) {
      return x.colour != y.colour ? x.colour < y.colour : x.to < y.to;
    });
    for (int i = 1; i < ns; i++)
      if (sarcs[i].colour == sarcs[i - 1].colour && sarcs[i].to == sarcs[i - 1].to) return false;  // a twin
  }

  WriteAtom(cm, main->bos, main->eos, pcols, np, acols, na, fcols, nf, bare ? nullptr : sarcs, ns, t, search, room,
            main->status);
  MarkFastPath(FAST_PATH::rx_single_atom);
  return true;
}

bool BuildLoneColour(const RxColourMap& cm, RxColour co, bool negated, const RxColour bos[2], const RxColour eos[2],
                     RxTreeNode* t, RxCompactNfa* search, RxCompactRoom* room, RxCompileStatus* status) {
  if (!rx_single_atom_shortcut) return false;
  RxColour reals[RX_ATOM_ARCS];
  const int nr = RealColours(cm, reals);
  if (nr < 0) return false;
  RxColour pcols[RX_ATOM_ARCS], fcols[RX_ATOM_ARCS], acols[RX_ATOM_ARCS];
  int na = 0;
  if (negated) {
    for (int i = 0; i < nr; i++)
      if (reals[i] != co) acols[na++] = reals[i];
  } else {
    acols[na++] = co;
  }
  if (na == 0) return false;
  MergeTwo(reals, nr, bos[0], bos[1], pcols);
  MergeTwo(reals, nr, eos[0], eos[1], fcols);
  WriteAtom(cm, bos, eos, pcols, nr + 2, acols, na, fcols, nr + 2, nullptr, 0, t, search, room, status);
  return true;
}

long BuildNodeNfa(RxNfa* main, RxTreeNode* t, std::FILE* debug) { return BuildNfa(main, t, debug, nullptr); }

long BuildTreeNfas(RxNfa* main, RxTreeNode* t, std::FILE* debug, RxCompactNfa* search, bool main_spent) {
  const bool each = debug != nullptr || rx_build_each_node;
  RxTreeBuild build{main, debug, each ? nullptr : search, Core(main, t->begin, t->end), t, main_spent};
  try {
    return build.Node(t);
  } catch (const std::bad_alloc&) {
    main->status->fail(RX_ERR_MEMORY);
    return 0;
  }
}

}  // namespace Velk::IMPL

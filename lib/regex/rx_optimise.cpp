// Optimiser and compaction (see rx_optimise.h).
#include "regex/rx_optimise.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace Velk::IMPL {

namespace {

// Counts one state visit of a pass against the compilation's budget.
bool PassBudget(RxNfa* nfa) { return nfa->status->Spend(1); }

// A state made by the constraint passes, counted against the budget: its
// storage costs far more than an arc check.
RxState* PassState(RxNfa* nfa) {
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

// Passes over every state's out-arcs until no empty arc is left. Arcs made
// during a pass go to the head of a list, behind the cursor, so each pass
// ends; a removal frees no out-arc of its source but the empty arc itself,
// unless it frees the source, which ends that state's turn.
void RemoveEmpties(RxNfa* nfa) {
  bool progress;
  do {
    progress = false;
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed(); s = nfa->walk) {
      nfa->walk = s->next;
      if (!PassBudget(nfa)) break;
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
    if (nfa->failed()) return false;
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
          if (nfa->failed()) return false;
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
    if (nfa->failed()) return false;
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
          if (nfa->failed()) return false;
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
bool IsConstraint(int type) { return type != ArcPlain && type != ArcEmpty; }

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

struct RxReach {
  RxState* state;
  RxCond cond;
};

void BreakSet(RxNfa* nfa, const std::vector<RxState*>& set) {
  // Every state of the set marks itself, so arcs inside it are told apart.
  for (RxState* s : set) s->mark = s;
  auto inside = [](const RxArc* a) {
    return IsConstraint(a->type) && a->to->mark == a->to && a->from->mark == a->from;
  };
  // Reachable (state, conditions) pairs from each state, by paths inside.
  std::vector<std::vector<RxReach>> reach(set.size());
  for (size_t i = 0; i < set.size() && !nfa->failed(); i++) {
    std::vector<RxReach>& found = reach[i];
    std::vector<RxReach> work;
    work.push_back({set[i], RxCond{}});
    while (!work.empty() && !nfa->failed()) {
      RxReach r = std::move(work.back());
      work.pop_back();
      for (RxArc* a = r.state->outs; a != nullptr; a = a->out_next) {
        if (!nfa->status->Spend(1)) break;
        if (!inside(a)) continue;
        RxReach next{a->to, r.cond};
        if (!AddCond(next.cond, a)) continue;
        if (!nfa->status->Spend(found.size())) break;
        bool seen = false;
        for (const RxReach& f : found)
          if (f.state == next.state && f.cond == next.cond) {
            seen = true;
            break;
          }
        if (seen) continue;
        found.push_back(next);
        work.push_back(std::move(next));
      }
    }
  }
  if (nfa->failed()) {
    for (RxState* s : set) s->mark = nullptr;
    return;
  }
  // The copies: each state's arcs out of the set.
  std::vector<RxState*> exit(set.size(), nullptr);
  for (size_t i = 0; i < set.size(); i++) set[i]->mark = nullptr;
  for (size_t i = 0; i < set.size(); i++) set[i]->mark = reinterpret_cast<RxState*>(i + 1);
  auto index_of = [&](const RxState* s) -> size_t {
    return reinterpret_cast<size_t>(s->mark) - 1;
  };
  auto in_set = [&](const RxState* s) {
    size_t k = reinterpret_cast<size_t>(s->mark);
    return k >= 1 && k <= set.size() && set[k - 1] == s;
  };
  auto inside2 = [&](const RxArc* a) { return IsConstraint(a->type) && in_set(a->from) && in_set(a->to); };
  std::vector<bool> needed(set.size(), false);
  for (const auto& rs : reach)
    for (const RxReach& r : rs) needed[index_of(r.state)] = true;
  for (size_t i = 0; i < set.size() && !nfa->failed(); i++) {
    if (!needed[i]) continue;
    if (set[i] == nfa->post) {
      exit[i] = nfa->post;
      continue;
    }
    RxState* e = PassState(nfa);
    if (e == nullptr) break;
    for (RxArc* a = set[i]->outs; a != nullptr && !nfa->failed(); a = a->out_next)
      if (!inside2(a)) RxCopyArc(nfa, a, e, a->to);
    exit[i] = e;
  }
  // The chains, then the arcs inside the set go.
  for (size_t i = 0; i < set.size() && !nfa->failed(); i++) {
    for (const RxReach& r : reach[i]) {
      RxState* target = exit[index_of(r.state)];
      RxState* at = set[i];
      auto step = [&](int type, RxColour co, bool last) {
        RxState* to = last ? target : PassState(nfa);
        if (to == nullptr) return;
        NewArc(nfa, type, co, at, to);
        at = to;
      };
      size_t n = (r.cond.back_type != 0) + (r.cond.ahead_type != 0) + r.cond.lookaheads.size();
      size_t k = 0;
      if (r.cond.back_type != 0) step(r.cond.back_type, r.cond.back, ++k == n);
      if (r.cond.ahead_type != 0) step(r.cond.ahead_type, r.cond.ahead, ++k == n);
      for (RxColour la : r.cond.lookaheads) step(ArcLookahead, la, ++k == n);
      if (nfa->failed()) break;
    }
  }
  for (size_t i = 0; i < set.size() && !nfa->failed(); i++) {
    RxArc* next;
    for (RxArc* a = set[i]->outs; a != nullptr; a = next) {
      next = a->out_next;
      if (inside2(a) && a->to != exit[index_of(a->to)]) FreeArc(nfa, a);
    }
  }
  for (RxState* s : set) s->mark = nullptr;
}

// Finds the strongly connected sets of states over constraint arcs
// (iterative Tarjan) and breaks each set of two or more states.
void BreakConstraintCycles(RxNfa* nfa) {
  if (nfa->failed()) return;
  try {
    std::vector<RxState*> states;
    for (RxState* s = nfa->first; s != nullptr; s = s->next) states.push_back(s);
    const size_t n = states.size();
    // Temporary dense numbers through the marks.
    for (size_t i = 0; i < n; i++) states[i]->mark = reinterpret_cast<RxState*>(i + 1);
    auto id = [&](const RxState* s) { return reinterpret_cast<size_t>(s->mark) - 1; };
    std::vector<size_t> index(n, SIZE_MAX), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<size_t> stack;
    std::vector<std::vector<RxState*>> sets;
    struct Frame {
      size_t v;
      RxArc* arc;
    };
    std::vector<Frame> frames;
    size_t counter = 0;
    for (size_t root = 0; root < n; root++) {
      if (index[root] != SIZE_MAX) continue;
      frames.push_back({root, states[root]->outs});
      index[root] = low[root] = counter++;
      stack.push_back(root);
      on_stack[root] = true;
      while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.arc != nullptr) {
          RxArc* a = f.arc;
          f.arc = a->out_next;
          if (!IsConstraint(a->type) || a->to == a->from) continue;
          size_t w = id(a->to);
          if (index[w] == SIZE_MAX) {
            index[w] = low[w] = counter++;
            stack.push_back(w);
            on_stack[w] = true;
            frames.push_back({w, states[w]->outs});
          } else if (on_stack[w]) {
            low[f.v] = std::min(low[f.v], index[w]);
          }
          continue;
        }
        size_t v = f.v;
        frames.pop_back();
        if (!frames.empty()) low[frames.back().v] = std::min(low[frames.back().v], low[v]);
        if (low[v] == index[v]) {
          std::vector<RxState*> set;
          size_t w;
          do {
            w = stack.back();
            stack.pop_back();
            on_stack[w] = false;
            set.push_back(states[w]);
          } while (w != v);
          if (set.size() > 1) sets.push_back(std::move(set));
        }
      }
    }
    for (RxState* s : states) s->mark = nullptr;
    for (const auto& set : sets) {
      BreakSet(nfa, set);
      if (nfa->failed()) break;
    }
  } catch (const std::bad_alloc&) {
    for (RxState* s = nfa->first; s != nullptr; s = s->next) s->mark = nullptr;
    nfa->status->fail(RX_ERR_MEMORY);
  }
}

void PullBack(RxNfa* nfa) {
  bool progress;
  do {
    progress = false;
    DropConstraintLoops(nfa);
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed(); s = nfa->walk) {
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
  } while (progress && !nfa->failed());
  if (nfa->failed()) return;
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
  do {
    progress = false;
    DropConstraintLoops(nfa);
    for (RxState* s = nfa->first; s != nullptr && !nfa->failed(); s = nfa->walk) {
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
  } while (progress && !nfa->failed());
  if (nfa->failed()) return;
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
  RemoveEmpties(nfa);
  if (debug) std::fputs("\nconstraints:\n", debug);
  BreakConstraintCycles(nfa);
  PullBack(nfa);
  PushForward(nfa);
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
  cnfa->states = RxAlloc<RxCompactArc*>(nstates);
  cnfa->arcs = RxAlloc<RxCompactArc>(narcs);
  if (cnfa->states == nullptr || cnfa->arcs == nullptr) {
    RxRelease(cnfa->states);
    RxRelease(cnfa->arcs);
    cnfa->states = nullptr;
    cnfa->arcs = nullptr;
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

long BuildNodeNfa(RxNfa* main, RxTreeNode* t, std::FILE* debug) {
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
  FreeNfa(nfa);
  return bits;
}

long BuildTreeNfas(RxNfa* main, RxTreeNode* t, std::FILE* debug) {
  if (t->left != nullptr) BuildTreeNfas(main, t->left, debug);
  if (t->right != nullptr) BuildTreeNfas(main, t->right, debug);
  return BuildNodeNfa(main, t, debug);
}

}  // namespace Velk::IMPL

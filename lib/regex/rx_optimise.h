// Optimiser and compaction: takes the parsed automata (the part of the main
// automaton under each tree node, each lookahead constraint, the whole main
// automaton), removes empty arcs, moves anchors and lookaround constraints
// to the ends where they become arcs on the special colours, drops useless
// states, tells whether an automaton can match at all or can match the
// empty string, and hands execution flat compact automata.
#pragma once

#include <cstdio>

#include "regex/rx_nfa.h"

namespace Velk::IMPL {

// Set by tests: 1, the optimiser resolves every constraint over colours at
// once instead of moving constraints arc by arc first; 2, it does so after
// the passes made a couple of states; 3, it resolves the empty arcs with
// them instead of removing those first; 4, it does so once removing empty
// arcs has added any.
extern thread_local int rx_resolve_constraints_at_once;
// Set by tests: every tree node builds its own automaton and the search
// automaton is built apart, as for the debug dump.
extern thread_local bool rx_build_each_node;

// Set by tests: false, a pattern of one atom is optimised and compacted
// as any other instead of by the shortcut below.
extern thread_local bool rx_single_atom_shortcut;

// Set by benchmarks, to time that phase alone: called with true as a
// compilation starts optimising and compacting its parsed automata, and
// with false when that is done (a compilation that fails there says
// nothing more).
extern thread_local void (*rx_build_phase_clock)(bool starts);

// Optimises in place; returns RX_INFO_IMPOSSIBLE, RX_INFO_EMPTY_MATCH or 0.
long Optimise(RxNfa* nfa, std::FILE* debug);

// Flattens an optimised automaton.
void Compact(RxNfa* nfa, RxCompactNfa* cnfa);

// Turns the optimised main automaton into the search automaton.
void MakeSearch(RxNfa* nfa);

// Builds the compact automaton of a tree node or lookahead record from its
// part of the main automaton; returns the optimiser's information bits.
long BuildNodeNfa(RxNfa* main, RxTreeNode* t, std::FILE* debug);

// Every node of a tree, children first; returns the root's bits. With
// `search`, the first node over the root's part also makes the search
// automaton there (its state_count stays 0 when none does), so the main
// automaton need not be optimised a second time. With `main_spent` (no
// lookahead constraint still to copy from it), the root, built last, takes
// the main automaton itself when its part is the whole of it.
long BuildTreeNfas(RxNfa* main, RxTreeNode* t, std::FILE* debug, RxCompactNfa* search, bool main_spent = false);

// A pattern that is one atom (a character, a bracket, a class, '.')
// between the anchors' arcs: its tree node's automaton and the search
// automaton written straight from the main automaton, as the optimiser and
// compaction would make them. False (nothing done) for any other shape.
// `room`, when the two fit in it, holds them instead of an allocation.
bool BuildSingleAtom(RxNfa* main, RxTreeNode* t, RxCompactNfa* search, bool bare, RxCompactRoom* room);

// The same for a pattern of one character of colour `co` (or, `negated`,
// of any other) with no main automaton at all: the arcs a bare main
// automaton would have are those of every colour of the map. False when
// the shortcut is off.
bool BuildLoneColour(const RxColourMap& cm, RxColour co, bool negated, const RxColour bos[2], const RxColour eos[2],
                     RxTreeNode* t, RxCompactNfa* search, RxCompactRoom* room, RxCompileStatus* status);

// "%d" of a node's number, or "%p" of its address while it has none.
void RxNodeId(const RxTreeNode* t, char* buf, size_t size);

}  // namespace Velk::IMPL

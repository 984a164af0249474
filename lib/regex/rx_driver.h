// Compile driver: takes the caller's record, pattern and flags, checks the
// arguments, reads the directors, runs the lexer and parser, the optimiser
// and compaction over the tree, the lookahead constraints and the search
// automaton, prints the debug dumps asked for, and hands back the record
// with its innards (RxInnards) filled - or an error code with the record
// invalid. Also the release of a record's innards.
#pragma once

#include <atomic>
#include <cstdio>
#include <iterator>

#include "regex/rx_backref_shape.h"
#include "regex/rx_literal_shape.h"
#include "regex/rx_charset.h"
#include "regex/rx_context.h"
#include "regex/rx_lexer.h"
#include "regex/rx_optimise.h"
#include "regex/rx_parser.h"
#include "regex/rx_prefilter.h"
#include "regex/rx_wide_classes.h"
#include "string/fast_path.h"

namespace Velk::IMPL {

inline constexpr int RX_INNARDS_MAGIC = 0xfed9;

template <class Ch>
struct RxDfa;
template <class Ch>
struct RxEndsMemo;

// Built automata a record keeps between executions: slot 0 the search
// automaton, slot n the automaton of tree node n, slot node count + i that
// of lookahead constraint i. A call takes one out of its slot (so no two
// threads ever share one) and puts it back when done; a run restarts an
// automaton as the first run of a call would, so keeping it changes no
// result.
inline constexpr int RX_CACHED_SEARCH = 0;


// The ways around the automata: the shapes serve both instances, the
// prefilter (byte tests) the 8-bit one only.
template <class Ch>
struct RxShapes {
  RxBackrefShape<Ch> shape;
  RxLiteralShape<Ch> literal_shape;
};

template <>
struct RxShapes<char> {
  RxPrefilter prefilter;
  RxBackrefShape<char> shape;
  RxLiteralShape<char> literal_shape;
};

// What a compiled record keeps.
template <class Ch>
struct RxInnards : RxShapes<Ch> {
  int magic;
  int cflags;
  long info;
  size_t ngroups;
  RxTreeNode* tree;
  RxCompactNfa search;
  int node_count;
  RxColourMapOf<Ch> cm;
  int (*compare)(const Ch*, const Ch*, size_t);
  RxTreeNode* lacons;
  int nlacons;
  RxTreeNode* nodes;  // chain of the final tree's nodes
  std::atomic<RxDfa<Ch>*>* cached;
  size_t ncached;
  std::atomic<RxEndsMemo<Ch>*> ends_cache;  // taken for a call like the automata
  // Room that spares small patterns allocations of their own (last: set
  // as used, never cleared): the first tree node, the automaton cache's
  // slots, and the one-atom automata. Two nodes: the parser makes an
  // alternation's before it knows there is one branch only.
  RxTreeNode nodes_in_place[2];
  std::atomic<RxDfa<Ch>*> cached_in_place[4];
  RxCompactRoom compact_in_place;
};

// The wide instance's innards are larger than the allocator keeps at hand
// per thread, so compiling and freeing a small pattern would pay its slow
// path both ways: each thread keeps the last block it let go of for its
// next compilation. Take gives null when there is none; Keep declines (the
// caller frees the block) when the thread holds one already or is ending.
void* RxTakeSpareInnards();
bool RxKeepSpareInnards(void* g);

// `kept`: set when the block is one released before.
template <class Ch>
RxInnards<Ch>* RxNewInnards(bool* kept) {
  if constexpr (sizeof(Ch) > 1)
    if (void* g = RxTakeSpareInnards()) {
      *kept = true;
      return static_cast<RxInnards<Ch>*>(g);
    }
  *kept = false;
  return RxAlloc<RxInnards<Ch>>();
}

template <class Ch>
void RxReleaseInnards(RxInnards<Ch>* g) {
  if constexpr (sizeof(Ch) > 1)
    if (RxKeepSpareInnards(g)) return;
  RxRelease(g);
}

template <class Ch>
void RxReleaseCachedDfas(RxInnards<Ch>* g);
template <class Ch>
void RxReleaseEndsMemo(RxInnards<Ch>* g);

template <class Ch>
int CompareExact(const Ch* a, const Ch* b, size_t len) {
  return std::memcmp(a, b, len * sizeof(Ch));
}

template <class Ch>
int CompareNoCase(const Ch* a, const Ch* b, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (a[i] != b[i] && RxCaseFold<Ch>::Lower(a[i]) != RxCaseFold<Ch>::Lower(b[i])) return 1;
  return 0;
}

inline int RxNumberTree(RxTreeNode* t, int start) {
  int i = start;
  for (; t != nullptr; t = t->right) {
    t->number = i++;
    if (t->left != nullptr) i = RxNumberTree(t->left, i);
  }
  return i;
}

inline void RxMarkInUse(RxTreeNode* t) {
  for (; t != nullptr; t = t->right) {
    t->flags |= RX_NODE_INUSE;
    if (t->left != nullptr) RxMarkInUse(t->left);
  }
}

inline void RxDumpTree(const RxTreeNode* t, std::FILE* f) {
  for (; t != nullptr; t = t->right) {
    char id[40];
    RxNodeId(t, id, sizeof id);
    std::fprintf(f, "%s. `%c'", id, t->op);
    if (t->flags & RX_NODE_LONGER) std::fputs(" longest", f);
    if (t->flags & RX_NODE_SHORTER) std::fputs(" shortest", f);
    if (t->flags & RX_NODE_MIXED) std::fputs(" hasmixed", f);
    if (t->flags & RX_NODE_CAPTURE) std::fputs(" hascapture", f);
    if (t->flags & RX_NODE_BACKREF) std::fputs(" hasbackref", f);
    if (!(t->flags & RX_NODE_INUSE)) std::fputs(" UNUSED", f);
    if (t->group != 0) std::fprintf(f, " (#%d)", t->group);
    if (t->min != 1 || t->max != 1) {
      std::fprintf(f, " {%d,", t->min);
      if (t->max != RX_UNBOUNDED) std::fprintf(f, "%d", t->max);
      std::fputs("}", f);
    }
    if (t->begin != nullptr && t->end != nullptr)
      std::fprintf(f, " %ld-%ld", static_cast<long>(t->begin->number), static_cast<long>(t->end->number));
    if (t->left != nullptr) {
      RxNodeId(t->left, id, sizeof id);
      std::fprintf(f, " L:%s", id);
    }
    if (t->right != nullptr) {
      RxNodeId(t->right, id, sizeof id);
      std::fprintf(f, " R:%s", id);
    }
    if (t->cnfa.state_count != 0) std::fputs("\n\n", f);
    if (t->left != nullptr) RxDumpTree(t->left, f);
  }
}

inline void RxDumpHeading(const char* heading, const RxTreeNode* tree, std::FILE* f) {
  std::fputs(heading, f);
  if (tree != nullptr)
    RxDumpTree(tree, f);
  else
    std::fputs("null tree\n", f);
  std::fflush(f);
}

template <class Ch>
void RxFreeRecord(RxRecord* record) {
  if (record == nullptr || record->magic != RX_MAGIC) return;
  auto* g = static_cast<RxInnards<Ch>*>(record->innards);
  record->magic = 0;
  record->innards = nullptr;
  record->functions = nullptr;
  if (g == nullptr) return;
  g->magic = 0;
  RxReleaseCachedDfas(g);
  RxReleaseEndsMemo(g);
  g->cm.Release();
  RxTreeNode* t = g->nodes;
  while (t != nullptr) {
    RxTreeNode* next = t->chain;
    if (t->cnfa.state_count != 0) RxReleaseCompact(&t->cnfa);
    RxReleaseNode(t);
    t = next;
  }
  if (g->lacons != nullptr) {
    for (int i = 1; i < g->nlacons; i++)
      if (g->lacons[i].cnfa.state_count != 0) RxReleaseCompact(&g->lacons[i].cnfa);
    RxRelease(g->lacons);
  }
  if (g->search.state_count != 0) RxReleaseCompact(&g->search);
  RxReleaseInnards(g);
}

template <class Ch>
void RxInitInnards(RxInnards<Ch>* g, RxCompileStatus* st, bool kept) {
  // Everything zero but the shapes, which are built whole or stay off,
  // the colour map (kilobytes of tables), which its Init sets field by
  // field, and the rooms at the end.
  g->shape.on = false;
  g->literal_shape.on = false;
  if constexpr (sizeof(Ch) == 1) g->prefilter.on = false;
  char* const all = reinterpret_cast<char*>(&g->magic);
  char* const map = reinterpret_cast<char*>(&g->cm);
  char* const after = reinterpret_cast<char*>(&g->compare);
  char* const rooms = reinterpret_cast<char*>(&g->nodes_in_place);
  std::memset(static_cast<void*>(all), 0, static_cast<size_t>(map - all));
  std::memset(static_cast<void*>(after), 0, static_cast<size_t>(rooms - after));
  new (&g->ends_cache) std::atomic<RxEndsMemo<Ch>*>(nullptr);
  g->cm.Init(st, kept);
}

// The innards' remaining fields once the automata are built (the
// lookaheads and the node chain set already); false when the automata's
// slots cannot be had.
template <class Ch>
bool RxCompleteInnards(RxInnards<Ch>* g, RxRecord* record, int cflags, size_t ngroups, RxTreeNode* tree, int ntree) {
  g->magic = RX_INNARDS_MAGIC;
  g->cflags = cflags;
  g->info = record->info;
  g->ngroups = ngroups;
  record->subexp_count = ngroups;
  g->tree = tree;
  g->node_count = ntree;
  g->compare = (cflags & RX_ICASE) ? CompareNoCase<Ch> : CompareExact<Ch>;
  g->ncached = 1 + static_cast<size_t>(ntree) + static_cast<size_t>(g->nlacons);
  g->cached = g->ncached <= std::size(g->cached_in_place) ? g->cached_in_place
                                                          : RxAlloc<std::atomic<RxDfa<Ch>*>>(g->ncached);
  if (g->cached == nullptr) return false;
  for (size_t i = 0; i < g->ncached; i++) new (&g->cached[i]) std::atomic<RxDfa<Ch>*>(nullptr);
  return true;
}

// What a compilation on a bare main automaton returns when the pattern
// turned out not to be one atom: compile it again the usual way.
inline constexpr int RX_RETRY_IN_FULL = -1;

// Whether a pattern may be one atom (a character, '.', an escape, one
// bracket): those compile on a bare main automaton, whose arcs at the ends
// the one-atom shortcut knows without making them. The test is cheap and
// may say yes wrongly; such a compilation starts again in full.
template <class Ch>
bool RxMaybeOneAtom(const Ch* pattern, size_t length, int cflags) {
  if (!rx_single_atom_shortcut || rx_build_each_node || length == 0) return false;
  if (cflags & (RX_DEBUG_DUMP | RX_EXPANDED | RX_ANCHORED)) return false;
  if (length == 1) return true;
  if (cflags & RX_LITERAL) return false;
  if (pattern[0] == Ch('\\')) return length <= 10;
  return pattern[0] == Ch('[') && pattern[length - 1] == Ch(']');
}

// The record of a compilation under way, with its innards; null (the
// record left invalid) when they cannot be had. `kept`: as RxNewInnards.
template <class Ch>
RxInnards<Ch>* RxStartRecord(RxRecord* record, const RxFunctions* functions, bool* kept) {
  record->magic = RX_MAGIC;
  record->info = 0;
  record->subexp_count = 0;
  record->char_size = RxCharRules<Ch>::char_size;
  record->functions = functions;
  auto* g = RxNewInnards<Ch>(kept);
  record->innards = g;
  if (g == nullptr) {
    record->magic = 0;
    record->functions = nullptr;
  }
  return g;
}

// Whether a pattern is one character that stands for itself under these
// (valid) flags, or a negated bracket of one such character, with nothing
// that adds arcs or colours around it (case variants, the newline colour,
// directors, options): such a pattern needs no automaton to be built at
// all. The 8-bit instance builds its scans from a parse, so it takes the
// usual way.
template <class Ch>
bool RxLoneChar(const Ch* pattern, size_t length, int cflags, bool* negated) {
  if constexpr (sizeof(Ch) == 1) return false;
  if ((length != 1 && length != 4) || !rx_single_atom_shortcut || rx_build_each_node) return false;
  if (cflags & (RX_DEBUG_DUMP | RX_EXPANDED | RX_ANCHORED | RX_ICASE | RX_NL_STOP | RX_NL_ANCHOR)) return false;
  if ((cflags & RX_ADVANCED_FEATURES) && !(cflags & RX_EXTENDED)) return false;
  if (cflags & RX_LITERAL) return length == 1 && !(cflags & 0xE3);
  *negated = length == 4;
  if (*negated) {
    if (pattern[0] != Ch('[') || pattern[1] != Ch('^') || pattern[3] != Ch(']')) return false;
    for (const char special : "\\[]-")
      if (pattern[2] == Ch(special)) return false;
    return true;
  }
  for (const char special : "\\[](){}|*+?.^$")
    if (pattern[0] == Ch(special)) return false;
  return true;
}

// The end shared by the lone compiles: colour `co`, split off white
// (`usable` when it may serve), settled with the four special colours, one
// tree node in place and the two automata of one atom; `highest`, when not
// 0, the highest colour the map must end with. RX_RETRY_IN_FULL,
// the record freed, on any failure.
template <class Ch>
int RxFinishLoneColour(RxRecord* record, RxInnards<Ch>* g, RxCompileStatus& status, RxColour co, bool usable,
                       bool negated, int cflags, size_t highest = 0) {
  RxColourMapOf<Ch>& cm = g->cm;
  cm.SettleSubColours(nullptr);  // no arcs to split
  RxColour bos[2], eos[2];
  cm.NewSpecialColours(bos, eos);
  RxTreeNode* t = &g->nodes_in_place[0];
  RxResetNode(t, '=', RX_NODE_INUSE, nullptr, nullptr);
  t->number = 1;
  t->chain = nullptr;
  t->in_place = true;
  g->nodes = t;
  if (status.failed() || !usable || (highest != 0 && cm.highest != highest) ||
      !BuildLoneColour(cm, co, negated, bos, eos, t, &g->search, &g->compact_in_place, &status) ||
      status.failed() || !RxCompleteInnards(g, record, cflags, 0, t, 2)) {
    cm.status = nullptr;
    record->magic = RX_MAGIC;
    RxFreeRecord<Ch>(record);
    return RX_RETRY_IN_FULL;
  }
  cm.status = nullptr;
  return RX_OK;
}

// A pattern RxLoneChar accepts, compiled to what the long way makes: the
// character's colour split off white, the four special colours, one tree
// node and the two automata of one atom. RX_RETRY_IN_FULL on any failure.
template <class Ch>
int RxCompileLoneChar(RxRecord* record, Ch c, bool negated, int cflags, const RxFunctions* functions) {
  bool kept = false;
  RxInnards<Ch>* g = RxStartRecord<Ch>(record, functions, &kept);
  if (g == nullptr) return RX_RETRY_IN_FULL;
  RxCompileStatus status;
  RxInitInnards(g, &status, kept);
  const RxColour co = g->cm.SubColourChar(c);
  return RxFinishLoneColour(record, g, status, co, co >= 0, negated, cflags);
}

// Whether a wide pattern is one bracket holding one named class alone,
// "[[:graph:]]" or "[^[:graph:]]", under flags that add nothing around it
// (as for RxLoneChar; case-independent "lower" and "upper" are "alpha"):
// over a table still white the class's values take one subcolour of white,
// and the pattern compiles as a lone character of that colour would. The
// class, or null.
inline const RxWideClass* RxLoneClass(const wchar_t* pattern, size_t length, int cflags, bool* negated) {
  if (length < 7 || !rx_single_atom_shortcut || rx_build_each_node) return nullptr;
  if (cflags & (RX_DEBUG_DUMP | RX_EXPANDED | RX_ANCHORED | RX_ICASE | RX_NL_STOP | RX_NL_ANCHOR | RX_LITERAL))
    return nullptr;
  if ((cflags & RX_ADVANCED_FEATURES) && !(cflags & RX_EXTENDED)) return nullptr;
  *negated = pattern[1] == L'^';
  const size_t open = *negated ? 2 : 1;
  if (pattern[0] != L'[' || pattern[open] != L'[' || pattern[open + 1] != L':' || length < open + 6 ||
      pattern[length - 3] != L':' || pattern[length - 2] != L']' || pattern[length - 1] != L']')
    return nullptr;
  return RxFindWideClass(pattern + open + 2, pattern + length - 3);
}

// A pattern RxLoneClass accepts, compiled to what the long way makes: the
// class split off white (noting the locale, as the bracket's class does),
// the four special colours, one tree node and the two automata of one atom.
// RX_RETRY_IN_FULL on any failure, or when the table was not white.
inline int RxCompileLoneClass(RxRecord* record, const RxWideClass* wc, bool negated, int cflags,
                              const RxFunctions* functions) {
  bool kept = false;
  RxInnards<wchar_t>* g = RxStartRecord<wchar_t>(record, functions, &kept);
  if (g == nullptr) return RX_RETRY_IN_FULL;
  RxCompileStatus status;
  RxInitInnards(g, &status, kept);
  RxColourMapOf<wchar_t>& cm = g->cm;
  cm.SubColourBlocks(wc->blocks, rx_wide_class_masks, nullptr, nullptr, nullptr);
  const RxColour co = cm.GetColour(static_cast<wchar_t>(wc->ranges[0].first));
  record->info |= RX_INFO_LOCALE;
  // The class's colour is the first split off a white table: white, it and
  // the four special colours.
  return RxFinishLoneColour(record, g, status, co, co == 1, negated, cflags, 5);
}

template <class Ch>
int RxCompileOnce(RxRecord* record, const Ch* pattern, size_t length, int cflags, const RxFunctions* functions,
                  bool bare) {
  if (record == nullptr || pattern == nullptr) return RX_ERR_ARG;
  if ((cflags & RX_LITERAL) && (cflags & 0xE3)) return RX_ERR_ARG;
  if ((cflags & RX_ADVANCED_FEATURES) && !(cflags & RX_EXTENDED)) return RX_ERR_ARG;

  bool kept = false;
  RxInnards<Ch>* g = RxStartRecord<Ch>(record, functions, &kept);
  if (g == nullptr) return RX_ERR_MEMORY;

  RxCompileContext<Ch> v;
  RxInitInnards(g, &v.status, kept);
  std::FILE* debug = (cflags & RX_DEBUG_DUMP) ? stdout : nullptr;

  auto fail = [&]() {
    int code = bare ? RX_RETRY_IN_FULL : v.status.error;
    FreeNfa(v.nfa);  // before the colour map it refers to
    v.nfa = nullptr;
    v.cm = nullptr;
    v.ReleaseNodes();
    g->cm.status = nullptr;
    record->magic = RX_MAGIC;
    RxFreeRecord<Ch>(record);
    return code;
  };

  v.now = pattern;
  v.stop = pattern + length;
  v.cflags = cflags;
  v.re = record;
  v.subs = v.sub10;
  v.node_room = g->nodes_in_place;
  v.node_room_left = std::size(g->nodes_in_place);
  v.nsubs = 10;
  v.cm = &g->cm;
  v.nfa = NewNfa(&v.status, &g->cm, nullptr, bare);
  if (v.failed() || !v.MakeFirstVector()) return fail();

  // Directors.
  if (!(v.cflags & RX_LITERAL) && length >= 4 && pattern[0] == Ch('*') && pattern[1] == Ch('*') &&
      pattern[2] == Ch('*')) {
    Ch c = pattern[3];
    if (c == Ch('=')) {
      v.Note(RX_INFO_NONPOSIX);
      v.cflags &= ~0xE3;
      v.cflags |= RX_LITERAL;
      v.now += 4;
    } else if (c == Ch(':')) {
      v.Note(RX_INFO_NONPOSIX);
      v.cflags |= RX_ADVANCED;
      v.now += 4;
    } else if (c == Ch('?')) {
      v.Fail(RX_ERR_PATTERN);
      return fail();
    } else {
      v.Fail(RX_ERR_REPEAT);
      return fail();
    }
  }
  v.Prefixes();
  if (v.failed()) return fail();
  v.LexStart();
  if (v.failed()) return fail();
  if (v.cflags & (RX_NL_STOP | RX_NL_ANCHOR)) v.NewlineColour();
  if (v.failed()) return fail();

  RxNfa* nfa = v.nfa;
  v.tree = bare ? v.ParseLoneBranch(nfa->initial, nfa->final)
               : v.ParseAlternation(TokEnd, RX_PARSE_PLAIN, nfa->initial, nfa->final);
  if (v.failed()) return fail();

  g->cm.SetSpecialColours(nfa);
  if (v.failed()) return fail();

  if (debug) RxDumpHeading("\n\n\n========= RAW ==========\n", v.tree, debug);

  v.ntree = RxNumberTree(v.tree, 1);
  RxMarkInUse(v.tree);
  {
    RxTreeNode* kept = nullptr;
    RxTreeNode* t = v.treechain;
    while (t != nullptr) {
      RxTreeNode* next = t->chain;
      if (t->flags & RX_NODE_INUSE) {
        t->chain = kept;
        kept = t;
      } else {
        if (t->cnfa.state_count != 0) RxReleaseCompact(&t->cnfa);
        RxReleaseNode(t);
      }
      t = next;
    }
    v.treechain = kept;
    v.treefree = nullptr;
  }

  if (debug) RxDumpHeading("\n\n\n========= TREE FIXED ==========\n", v.tree, debug);

  if (rx_build_phase_clock != nullptr) rx_build_phase_clock(true);
  // One atom: both automata straight from the main one (no information
  // bits: such a pattern neither matches empty nor is impossible).
  if (debug != nullptr || rx_build_each_node || v.nlacons != 0 || !BuildSingleAtom(nfa, v.tree, &g->search, bare, &g->compact_in_place)) {
    if (bare) return fail();
    record->info |= BuildTreeNfas(nfa, v.tree, debug, &g->search, v.nlacons == 0);
  }
  if (v.failed()) return fail();

  for (int i = 1; i < v.nlacons; i++) {
    if (debug) std::fprintf(debug, "\n\n\n========= LA%d ==========\n", i);
    BuildNodeNfa(nfa, &v.lacons[i], debug);
    if (v.failed()) return fail();
  }

  if (v.tree->flags & RX_NODE_SHORTER) record->info |= RX_INFO_SHORTEST;

  if (debug) std::fputs("\n\n\n========= SEARCH ==========\n", debug);
  if (g->search.state_count == 0) {  // not made by the root's build (debug dump, test hook)
    Optimise(nfa, debug);
    MakeSearch(nfa);
    Compact(nfa, &g->search);
  } else {
    MarkFastPath(FAST_PATH::rx_search_from_root);
  }
  if (rx_build_phase_clock != nullptr) rx_build_phase_clock(false);
  if (debug) std::fflush(debug);
  if (v.failed()) return fail();

  g->lacons = v.lacons;
  g->nlacons = v.nlacons;
  g->nodes = v.treechain;
  if (!RxCompleteInnards(g, record, v.cflags, v.nsubexp, v.tree, v.ntree)) {
    v.Fail(RX_ERR_MEMORY);
    g->nodes = nullptr;
    g->lacons = nullptr;
    g->nlacons = 0;
    return fail();
  }
  if (!(g->info & RX_INFO_LOOKAHEAD)) {
    if constexpr (sizeof(Ch) == 1) RxBuildPrefilter(&g->prefilter, &g->tree->cnfa, g->cm);
    if (g->info & RX_INFO_BACKREF)
      RxBuildBackrefShape(&g->shape, g->tree, g->ngroups, g->cm);
    else
      RxBuildLiteralShape(&g->literal_shape, g->tree, g->cm);
  }
  g->cm.status = nullptr;
  v.lacons = nullptr;
  v.nlacons = 0;
  v.treechain = nullptr;
  v.cm = nullptr;
  return RX_OK;
}

template <class Ch>
int RxCompileAs(RxRecord* record, const Ch* pattern, size_t length, int cflags, const RxFunctions* functions) {
  bool negated = false;
  if (record != nullptr && pattern != nullptr && RxLoneChar(pattern, length, cflags, &negated)) {
    const int code = RxCompileLoneChar(record, pattern[negated ? 2 : 0], negated, cflags, functions);
    if (code == RX_OK) MarkFastPath(FAST_PATH::rx_lone_colour);
    if (code != RX_RETRY_IN_FULL) return code;
  }
  if constexpr (sizeof(Ch) > 1)
    if (record != nullptr && pattern != nullptr)
      if (const RxWideClass* wc = RxLoneClass(pattern, length, cflags, &negated)) {
        const int code = RxCompileLoneClass(record, wc, negated, cflags, functions);
        if (code == RX_OK) MarkFastPath(FAST_PATH::rx_lone_colour);
        if (code != RX_RETRY_IN_FULL) return code;
      }
  if (pattern != nullptr && RxMaybeOneAtom(pattern, length, cflags)) {
    const int code = RxCompileOnce(record, pattern, length, cflags, functions, true);
    if (code == RX_OK) MarkFastPath(FAST_PATH::rx_bare_atom);
    if (code != RX_RETRY_IN_FULL) return code;
  }
  return RxCompileOnce(record, pattern, length, cflags, functions, false);
}

}  // namespace Velk::IMPL

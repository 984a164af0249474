// Parser: takes the lexer's tokens by recursive descent and builds, in one
// pass, the main automaton (between the given initial and final states)
// and the sub-expression tree that dissection needs (groups,
// back-references, clashing preferences); hands both to the optimiser.
// The nesting of groups, lookaheads and messy atoms is limited, so a
// hostile pattern fails with RX_ERR_MEMORY instead of exhausting the stack.
#pragma once

#include "regex/rx_charset.h"
#include "regex/rx_context.h"
#include "regex/rx_lexer.h"

namespace Velk::IMPL {

// Tokens become automaton arcs and tree nodes together: the alternation parser calls the branch
// parser, which hands atoms one at a time to ParseQuantifiedAtom, and that calls back for groups
// and for the rest of a branch after a messy atom. A call receives two states and fills the space
// between them. A branch stays a single '=' leaf until a capture, back-reference or preference
// clash splits it into further nodes. The methods share the current token, the automaton, the
// table of groups and a failure status, which is tested after steps that can fail.
inline constexpr int RX_PARSE_PLAIN = 'p';
inline constexpr int RX_PARSE_LACON = 'L';

// Reused nodes count neither against RX_MAX_TREE_NODES nor join treechain again, as they are still
// on it. New ones come from node_room while it lasts, then from RxAlloc; in_place records which.
template <class Ch>
RxTreeNode* RxCompileContext<Ch>::NewTreeNode(int op, int flags, RxState* begin, RxState* end) {
  if (failed()) return nullptr;
  RxTreeNode* t = treefree;
  if (t != nullptr) {
    treefree = t->left;
  } else {
    if (status.tree_nodes >= RX_MAX_TREE_NODES) {
      Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    if (node_room_left != 0) {
      t = node_room++;
      node_room_left--;
      t->in_place = true;
    } else {
      t = RxAlloc<RxTreeNode>();
      if (t == nullptr) {
        Fail(RX_ERR_MEMORY);
        return nullptr;
      }
      t->in_place = false;
    }
    status.tree_nodes++;
    t->chain = treechain;
    treechain = t;
  }
  RxResetNode(t, op, flags, begin, end);
  return t;
}

// Puts a whole subtree on the free list, which is linked through left, so both links are read
// before they are overwritten. Only left links recurse; right links are followed in the loop, so a
// long alternation costs no stack. Null is accepted. NewTreeNode may hand these nodes out again at
// once.
template <class Ch>
void RxCompileContext<Ch>::FreeTree(RxTreeNode* t) {
  while (t != nullptr) {
    if (t->left != nullptr) FreeTree(t->left);
    RxTreeNode* right = t->right;
    if (t->cnfa.state_count != 0) RxReleaseCompact(&t->cnfa);
    t->flags = 0;
    t->right = nullptr;
    t->left = treefree;
    treefree = t;
    t = right;
  }
}

// Makes `wanted` a valid index into subs, not just a count; 10, for example, gives 16 entries. New
// entries are null, which is how a back-reference recognises a group that is not closed yet. If
// allocation fails, the old table stays in place.
template <class Ch>
bool RxCompileContext<Ch>::MoreSubs(size_t wanted) {
  if (wanted < nsubs) return true;
  size_t n = wanted * 3 / 2 + 1;
  RxTreeNode** p;
  if (subs == sub10) {
    p = RxAlloc<RxTreeNode*>(n);
    if (p != nullptr) std::memcpy(p, sub10, sizeof sub10);
  } else {
    p = RxRealloc(subs, n);
  }
  if (p == nullptr) {
    Fail(RX_ERR_MEMORY);
    return false;
  }
  for (size_t i = nsubs; i < n; i++) p[i] = nullptr;
  subs = p;
  nsubs = n;
  return true;
}

// Index 0 is never given out, because 0 is what a failure returns; the first call therefore
// allocates two records and uses the second. Growing may move the array, so keep the number and
// not a pointer to the record.
template <class Ch>
int RxCompileContext<Ch>::NewLookahead(RxState* begin, RxState* end, int positive) {
  if (nlacons >= RX_MAX_LOOKAHEADS) {
    Fail(RX_ERR_MEMORY);
    return 0;
  }
  int n;
  if (nlacons == 0) {
    lacons = RxAlloc<RxTreeNode>(2);
    if (lacons == nullptr) {
      Fail(RX_ERR_MEMORY);
      return 0;
    }
    std::memset(static_cast<void*>(lacons), 0, sizeof(RxTreeNode) * 2);
    n = 1;
    nlacons = 2;
  } else {
    RxTreeNode* p = RxRealloc(lacons, static_cast<size_t>(nlacons) + 1);
    if (p == nullptr) {
      Fail(RX_ERR_MEMORY);
      return 0;
    }
    lacons = p;
    n = nlacons++;
  }
  RxTreeNode* sub = &lacons[n];
  std::memset(static_cast<void*>(sub), 0, sizeof *sub);
  sub->begin = begin;
  sub->end = end;
  sub->group = positive;
  sub->min = sub->max = 1;
  return n;
}

// Stopping once n reaches RX_DUP_MAX keeps a long run of digits from overflowing. With a limit of
// 255, 999 fails the range test, and 2550 stops at 255 with a digit still waiting and fails too.
// No digit at all gives 0.
template <class Ch>
int RxCompileContext<Ch>::ScanNumber() {
  int n = 0;
  while (See(TokDigit) && n < RX_DUP_MAX) {
    n = n * 10 + nextvalue;
    NextToken();
  }
  if (See(TokDigit) || n > RX_DUP_MAX) {
    Fail(RX_ERR_COUNT);
    return 0;
  }
  return n;
}

// Builds the word characters once, between two states not joined to the pattern, and keeps the
// left one as a template for Word and NonWord. On both paths the escape's token is consumed here,
// so the callers do not call NextToken themselves.
template <class Ch>
void RxCompileContext<Ch>::WordChars() {
  if (wordchrs != nullptr) {
    NextToken();
    return;
  }
  RxState* left = NewState(nfa);
  RxState* right = NewState(nfa);
  if (failed()) return;
  NestWordChars();
  NextToken();
  ReadBracket(left, right);
  NextToken();
  wordchrs = left;
}

template <class Ch>
void RxCompileContext<Ch>::Word(int dir, RxState* lp, RxState* rp) {
  RxCloneOuts(nfa, wordchrs, lp, rp, dir);
}

// Both anchor colours are added because an edge of the text has to count as a non-word neighbour;
// without them a word at the very start or end would have no boundary there.
template <class Ch>
void RxCompileContext<Ch>::NonWord(int dir, RxState* lp, RxState* rp) {
  int anchor = dir == ArcAhead ? ArcEnd : ArcBegin;
  NewArc(nfa, anchor, 1, lp, rp);
  NewArc(nfa, anchor, 0, lp, rp);
  cm->AddComplementArcs(nfa, dir, wordchrs, lp, rp);
}

// Parses alternatives up to `stopper`, which stays the current token for the caller to skip. An
// alternative gets its own pair of states, joined to init and final by empty arcs, so its arcs do
// not mix with its neighbours'. The '|' nodes form a list through right, with the branches on
// left.
template <class Ch>
RxTreeNode* RxCompileContext<Ch>::ParseAlternation(int stopper, int type, RxState* init, RxState* final) {
  if (failed()) return nullptr;
  if (depth >= RX_MAX_NESTING) {
    Fail(RX_ERR_MEMORY);
    return nullptr;
  }
  depth++;
  RxTreeNode* branches = NewTreeNode('|', RX_NODE_LONGER, init, final);
  RxTreeNode* t = branches;
  bool first = true;
  while (!failed()) {
    if (!first) {
      t->right = NewTreeNode('|', RX_NODE_LONGER, init, final);
      if (failed()) break;
      t = t->right;
    }
    first = false;
    RxState* left = NewState(nfa);
    RxState* right = NewState(nfa);
    if (failed()) break;
    RxEmptyArc(nfa, init, left);
    RxEmptyArc(nfa, right, final);
    t->left = ParseBranch(stopper, type, left, right, false);
    if (failed()) break;
    t->flags |= RxUp(t->flags | t->left->flags);
    // Flags the head lacks are copied back to the earlier nodes, so the head alone can answer for
    // the whole list in the RxMessy test below.
    if ((t->flags & ~branches->flags) != 0)
      for (RxTreeNode* t2 = branches; t2 != t; t2 = t2->right) t2->flags |= t->flags;
    if (!Eat(TokAlt)) break;
  }
  depth--;
  if (failed()) return nullptr;
  // A branch ends at a bar, the stopper or the end of the pattern, and bars were eaten above, so
  // this means a group was never closed.
  if (!See(stopper)) {
    Fail(RX_ERR_PAREN);
    return nullptr;
  }
  if (branches->right == nullptr) {
    RxTreeNode* only = branches->left;
    // Detached first, or FreeTree would recycle the branch that is about to be returned.
    branches->left = nullptr;
    FreeTree(branches);
    return only;
  }
  if (!RxMessy(branches->flags)) {
    FreeTree(branches->left);
    FreeTree(branches->right);
    branches->left = branches->right = nullptr;
    branches->op = '=';
  }
  return branches;
}

// The whole pattern as one branch between init and final: what
// ParseAlternation makes of a pattern without a vertical bar, without its
// passing alternation node. A bar fails (a bare compilation then starts
// again in full).
template <class Ch>
RxTreeNode* RxCompileContext<Ch>::ParseLoneBranch(RxState* init, RxState* final) {
  if (failed()) return nullptr;
  RxState* left = NewState(nfa);
  RxState* right = NewState(nfa);
  if (failed()) return nullptr;
  RxEmptyArc(nfa, init, left);
  RxEmptyArc(nfa, right, final);
  depth++;
  RxTreeNode* t = ParseBranch(TokEnd, RX_PARSE_PLAIN, left, right, false);
  depth--;
  if (failed()) return nullptr;
  // With TokEnd as the stopper, ParseBranch returns at the end or at a bar, so only a bar leads to
  // this failure.
  if (!See(TokEnd)) {
    Fail(RX_ERR_PAREN);
    return nullptr;
  }
  return t;
}

// Concatenates without empty arcs: an atom is built up to `right`, and before the next one the
// arcs into `right` move to a new state where that atom starts. For ab, a first runs from left to
// right, then from left to lp, and b from lp to right. A messy atom parses the remainder itself,
// which ends the loop.
template <class Ch>
RxTreeNode* RxCompileContext<Ch>::ParseBranch(int stopper, int type, RxState* left, RxState* right,
                                          bool partial) {
  RxTreeNode* t = NewTreeNode('=', 0, left, right);
  if (failed()) return nullptr;
  bool seen = false;
  while (!See(TokAlt) && !See(stopper) && !See(TokEnd)) {
    RxState* lp = left;
    if (seen) {
      lp = NewState(nfa);
      if (failed()) return nullptr;
      MoveInArcs(nfa, right, lp);
    }
    seen = true;
    ParseQuantifiedAtom(stopper, type, lp, right, t);
    if (failed()) return nullptr;
  }
  if (!seen) {
    if (!partial) Note(RX_INFO_UNSPECIFIED);
    RxEmptyArc(nfa, left, right);
  }
  return t;
}

// Rewrites the piece between lp and rp in place so that it matches m to n times. Whole arc lists
// are moved, so lp may have no arcs out, and rp none in, except the piece's own. m must not exceed
// n: 2 and 1, for instance, reach the default case and fail.
template <class Ch>
void RxCompileContext<Ch>::RepeatPiece(RxState* lp, RxState* rp, int m, int n) {
  auto reduce = [](int x) { return x == RX_UNBOUNDED ? 3 : x > 1 ? 2 : x; };
  for (;;) {
    if (failed()) return;
    int rm = reduce(m);
    int rn = reduce(n);
    RxState* s;
    switch (rm * 4 + rn) {
      case 0 * 4 + 0:
        DeletePiece(nfa, lp, rp);
        RxEmptyArc(nfa, lp, rp);
        return;
      case 0 * 4 + 1:
        RxEmptyArc(nfa, lp, rp);
        return;
      case 0 * 4 + 2:
        RepeatPiece(lp, rp, 1, n);
        // Added after the repetition, which would otherwise move and copy this arc along with the
        // piece.
        RxEmptyArc(nfa, lp, rp);
        return;
      // Both ends of the piece meet in s, forming the loop, and passing straight through s gives
      // zero passes. lp and rp stay outside it, so arcs added to them later are not repeated.
      case 0 * 4 + 3:
        s = NewState(nfa);
        if (failed()) return;
        MoveOutArcs(nfa, lp, s);
        MoveInArcs(nfa, rp, s);
        RxEmptyArc(nfa, lp, s);
        RxEmptyArc(nfa, s, rp);
        return;
      case 1 * 4 + 1: return;
      // x{1,n} becomes an optional x{1,n-1} followed by x. For x{1,3}, the copy between lp and s
      // repeats once or twice or is skipped, and the original follows from s to rp: one to three
      // in all.
      case 1 * 4 + 2:
        s = NewState(nfa);
        if (failed()) return;
        MoveOutArcs(nfa, lp, s);
        CopyPiece(nfa, s, rp, lp, s);
        RepeatPiece(lp, s, 1, n - 1);
        RxEmptyArc(nfa, lp, s);
        return;
      case 1 * 4 + 3: {
        s = NewState(nfa);
        RxState* s2 = NewState(nfa);
        if (failed()) return;
        MoveOutArcs(nfa, lp, s);
        MoveInArcs(nfa, rp, s2);
        RxEmptyArc(nfa, lp, s);
        RxEmptyArc(nfa, s2, rp);
        RxEmptyArc(nfa, s2, s);
        return;
      }
      // Splits off one compulsory copy per round: x{3,5} becomes x{2,4}x, then x{1,3}xx, which the
      // case for 1 and several finishes.
      case 2 * 4 + 2:
      case 2 * 4 + 3:
        s = NewState(nfa);
        if (failed()) return;
        MoveOutArcs(nfa, lp, s);
        CopyPiece(nfa, s, rp, lp, s);
        rp = s;
        m = m - 1;
        if (n != RX_UNBOUNDED) n = n - 1;
        continue;  // repeat(lp, s, m - 1, n - 1 or unbounded)
      default: Fail(RX_ERR_INTERNAL); return;
    }
  }
}

// Parses one atom with its quantifier and enters the result in `top`, the branch's node. Anchors,
// word constraints and lookaheads return before the quantifier, so a star after one arrives here
// as an atom and fails with RX_ERR_REPEAT.
template <class Ch>
void RxCompileContext<Ch>::ParseQuantifiedAtom(int stopper, int type, RxState* lp, RxState* rp,
                                           RxTreeNode* top) {
  RxTreeNode* atom = nullptr;
  RxTreeNode* t;
  RxState* s;
  RxState* s2;
  int subno = 0;
  int atomtype = nexttype;

  switch (nexttype) {
    case TokCaret:
      NewArc(nfa, ArcBegin, 1, lp, rp);
      if (cflags & RX_NL_ANCHOR) NewArc(nfa, ArcBehind, nlcolour, lp, rp);
      NextToken();
      return;
    case TokDollar:
      NewArc(nfa, ArcEnd, 1, lp, rp);
      if (cflags & RX_NL_ANCHOR) NewArc(nfa, ArcAhead, nlcolour, lp, rp);
      NextToken();
      return;
    case TokTextStart:
      NewArc(nfa, ArcBegin, 1, lp, rp);
      NewArc(nfa, ArcBegin, 0, lp, rp);
      NextToken();
      return;
    case TokTextEnd:
      NewArc(nfa, ArcEnd, 1, lp, rp);
      NewArc(nfa, ArcEnd, 0, lp, rp);
      NextToken();
      return;
    case TokWordStart:
      WordChars();
      s = NewState(nfa);
      if (failed()) return;
      NonWord(ArcBehind, lp, s);
      Word(ArcAhead, s, rp);
      return;
    case TokWordEnd:
      WordChars();
      s = NewState(nfa);
      if (failed()) return;
      Word(ArcBehind, lp, s);
      NonWord(ArcAhead, s, rp);
      return;
    // Two parallel ways lead from lp to rp, one for a word starting here and one for a word
    // ending. On either way the two constraints meet in s, so both must hold at the same position.
    case TokWordBoundary:
      WordChars();
      s = NewState(nfa);
      if (failed()) return;
      NonWord(ArcBehind, lp, s);
      Word(ArcAhead, s, rp);
      s = NewState(nfa);
      if (failed()) return;
      Word(ArcBehind, lp, s);
      NonWord(ArcAhead, s, rp);
      return;
    case TokNotWordBoundary:
      WordChars();
      s = NewState(nfa);
      if (failed()) return;
      Word(ArcBehind, lp, s);
      Word(ArcAhead, s, rp);
      s = NewState(nfa);
      if (failed()) return;
      NonWord(ArcBehind, lp, s);
      NonWord(ArcAhead, s, rp);
      return;
    case TokLookahead: {
      int positive = nextvalue;
      NextToken();
      s = NewState(nfa);
      s2 = NewState(nfa);
      if (failed()) return;
      // No arc joins this automaton to lp or rp; the arc added below refers to it by number. Its
      // tree is dropped, as nothing inside captures. Nested constraints are recorded first and get
      // lower numbers.
      t = ParseAlternation(TokClose, RX_PARSE_LACON, s, s2);
      if (t != nullptr) FreeTree(t);
      if (failed()) return;
      NextToken();
      int n = NewLookahead(s, s2, positive);
      if (failed()) return;
      NewArc(nfa, ArcLookahead, static_cast<RxColour>(n), lp, rp);
      return;
    }
    case TokStar:
    case TokPlus:
    case TokQuestion:
    case TokBraceOpen: Fail(RX_ERR_REPEAT); return;
    // Inside a group the branch parser stops at a close, so one that gets here has no open group.
    case TokClose:
      if ((cflags & RX_ADVANCED) != RX_EXTENDED) {
        Fail(RX_ERR_PAREN);
        return;
      }
      Note(RX_INFO_PAREN_BOTCH);
      [[fallthrough]];
    case TokChar:
      OneChar(Rules::FromValue(nextvalue), lp, rp);
      cm->SettleSubColours(nfa);
      if (failed()) return;
      NextToken();
      break;
    case TokBracketOpen:
      if (nextvalue == 1)
        ReadBracket(lp, rp);
      else
        NegatedBracket(lp, rp);
      if (failed()) return;
      NextToken();
      break;
    case TokAny:
      cm->AddRainbowArcs(nfa, ArcPlain, (cflags & RX_NL_STOP) ? nlcolour : RX_NO_COLOUR, lp, rp);
      if (failed()) return;
      NextToken();
      break;
    case TokOpen: {
      // Inside a lookahead constraint no group captures, however deep.
      bool cap = type != RX_PARSE_LACON && nextvalue == 1;
      if (cap) {
        // Counted before the contents are parsed, so an outer group has a lower number than those
        // inside it.
        nsubexp++;
        subno = static_cast<int>(nsubexp);
        if (!MoreSubs(static_cast<size_t>(subno))) return;
      } else {
        // Passing as a plain atom lets the easy case below absorb the group when its contents are
        // not messy.
        atomtype = TokChar;
      }
      NextToken();
      s = NewState(nfa);
      s2 = NewState(nfa);
      if (failed()) return;
      RxEmptyArc(nfa, lp, s);
      RxEmptyArc(nfa, s2, rp);
      atom = ParseAlternation(TokClose, type, s, s2);
      if (failed()) return;
      NextToken();
      if (cap) {
        // Entered only after the contents are parsed, so a back-reference inside its own group
        // finds null and fails.
        subs[subno] = atom;
        t = NewTreeNode('(', atom->flags | RX_NODE_CAPTURE, lp, rp);
        if (failed()) return;
        t->group = subno;
        t->left = atom;
        atom = t;
      }
      break;
    }
    case TokBackref: {
      if (type == RX_PARSE_LACON) {
        Fail(RX_ERR_BACKREF);
        return;
      }
      int n = nextvalue;
      if (n < 1 || static_cast<size_t>(n) >= nsubs || subs[n] == nullptr) {
        Fail(RX_ERR_BACKREF);
        return;
      }
      subno = n;
      atom = NewTreeNode('b', RX_NODE_BACKREF, lp, rp);
      if (failed()) return;
      atom->group = n;
      // A placeholder, replaced in the hard part by a copy of the group's automaton.
      RxEmptyArc(nfa, lp, rp);
      NextToken();
      break;
    }
    default: Fail(RX_ERR_INTERNAL); return;
  }

  // The quantifier.
  int m, n, qprefer;
  switch (nexttype) {
    case TokStar:
      m = 0;
      n = RX_UNBOUNDED;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      NextToken();
      break;
    case TokPlus:
      m = 1;
      n = RX_UNBOUNDED;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      NextToken();
      break;
    case TokQuestion:
      m = 0;
      n = 1;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      NextToken();
      break;
    case TokBraceOpen:
      NextToken();
      m = ScanNumber();
      if (Eat(TokComma)) {
        n = See(TokDigit) ? ScanNumber() : RX_UNBOUNDED;
        if (m > n) {
          Fail(RX_ERR_COUNT);
          return;
        }
        // The current token should now be the closing brace, whose value carries the preference;
        // any other token is refused just below.
        qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      } else {
        n = m;
        qprefer = 0;
      }
      if (!See(TokBraceClose)) {
        Fail(RX_ERR_COUNT);
        return;
      }
      NextToken();
      break;
    default:
      m = n = 1;
      qprefer = 0;
      break;
  }
  if (failed()) return;

  // {0} cancels the atom.
  if (m == 0 && n == 0) {
    if (atom != nullptr) FreeTree(atom);
    if (atomtype == TokOpen) subs[subno] = nullptr;
    DeletePiece(nfa, lp, rp);
    RxEmptyArc(nfa, lp, rp);
    return;
  }

  // The easy case: nothing messy.
  int f = top->flags | qprefer | (atom != nullptr ? atom->flags : 0);
  // Repeats the arcs in place and leaves `top` a leaf. Captures and back-references never qualify,
  // even unquantified, because dissection needs their nodes.
  if (atomtype != TokOpen && atomtype != TokBackref && !RxMessy(RxUp(f))) {
    if (!(m == 1 && n == 1)) RepeatPiece(lp, rp, m, n);
    if (atom != nullptr) FreeTree(atom);
    top->flags = static_cast<char>(f);
    return;
  }

  // The hard part: the atom becomes a subtree of its own.
  if (atom == nullptr) {
    atom = NewTreeNode('=', 0, lp, rp);
    if (failed()) return;
  }
  // The atom moves off lp and rp to its own states s and s2. The path becomes lp, st, any earlier
  // copies, the atom, the rest of the branch, rp; `by` starts the way round the atom when it may
  // be skipped.
  s = NewState(nfa);
  s2 = NewState(nfa);
  if (failed()) return;
  MoveOutArcs(nfa, lp, s);
  MoveInArcs(nfa, rp, s2);
  atom->begin = s;
  atom->end = s2;
  RxState* st = NewState(nfa);
  RxState* by = NewState(nfa);
  if (failed()) return;
  RxEmptyArc(nfa, lp, st);
  RxEmptyArc(nfa, lp, by);
  t = NewTreeNode('.', RxCombine(qprefer, atom->flags), lp, rp);
  if (failed()) return;
  t->left = atom;
  // Points at the link holding the atom, so the wrapping nodes made below can be put in its place.
  RxTreeNode** atomp = &t->left;

  top->left = NewTreeNode('=', top->flags, top->begin, lp);
  if (failed()) return;
  top->op = '.';
  top->right = t;

  // Arcs cannot compare text, so the automaton accepts whatever the group could match, and the
  // node is left for dissection to check.
  if (atomtype == TokBackref) {
    DeletePiece(nfa, atom->begin, atom->end);
    CopyPiece(nfa, subs[subno]->begin, subs[subno]->end, atom->begin, atom->end);
  }

  // The way round a back-reference is added after its repetition below,
  // which moves the arcs into its end: the way round must not take the
  // repetition's loop.
  const bool skippable = m == 0;
  if (skippable && atomtype != TokBackref) RxEmptyArc(nfa, by, atom->end);
  // Zero passes become a separate alternative with an empty leaf, so the atom itself is needed at
  // least once: {0,3} goes on as {1,3}.
  if (skippable) {
    int af = RxCombine(qprefer, atom->flags);
    RxTreeNode* alt = NewTreeNode('|', af, lp, atom->end);
    if (failed()) return;
    alt->left = atom;
    alt->right = NewTreeNode('|', RxPref(af), by, atom->end);
    if (failed()) return;
    alt->right->left = NewTreeNode('=', 0, by, atom->end);
    if (failed()) return;
    *atomp = alt;
    atomp = &alt->left;
    m = 1;
  }

  // The node carries its own counts, so no copies are made in the tree. m is at least 1 here, zero
  // passes being the other alternative.
  if (atomtype == TokBackref) {
    RxEmptyArc(nfa, st, atom->begin);
    RepeatPiece(atom->begin, atom->end, m, n);
    if (skippable) RxEmptyArc(nfa, by, atom->end);
    atom->min = static_cast<short>(m);
    atom->max = static_cast<short>(n);
    atom->flags |= RxCombine(qprefer, atom->flags);
  } else if (m == 1 && n == 1) {
    RxEmptyArc(nfa, st, atom->begin);
  } else {
    // x{m,n} becomes x{m-1,n-1}x: only the last copy captures.
    CopyPiece(nfa, atom->begin, atom->end, st, atom->begin);
    // For (x){2,4}, the copy before the atom repeats one to three times and the original adds the
    // last pass. For (x)+ the copy repeats from zero times up.
    RepeatPiece(st, atom->begin, m - 1, n == RX_UNBOUNDED ? n : n - 1);
    int cf = RxCombine(qprefer, atom->flags);
    RxTreeNode* cat = NewTreeNode('.', cf, st, atom->end);
    if (failed()) return;
    cat->left = NewTreeNode('=', RxPref(cf), st, atom->begin);
    if (failed()) return;
    // The earlier copies capture nothing, but their back-references must
    // hold all the same: dissection checks them pass by pass.
    if (atom->flags & RX_NODE_BACKREF) {
      cat->left->passes_of = atom;
      cat->left->passes_min = static_cast<short>(m - 1);
      cat->left->passes_max = static_cast<short>(n == RX_UNBOUNDED ? n : n - 1);
    }
    cat->right = atom;
    *atomp = cat;
  }
  if (failed()) return;

  // The rest of the branch.
  t = top->right;
  // The rest is parsed one level deeper, so a run of messy atoms nests and is held to
  // RX_MAX_NESTING. rp is free to end it, as its incoming arcs were moved to s2.
  if (!(See(TokAlt) || See(stopper) || See(TokEnd))) {
    if (depth >= RX_MAX_NESTING) {
      Fail(RX_ERR_MEMORY);
      return;
    }
    depth++;
    t->right = ParseBranch(stopper, type, atom->end, rp, true);
    depth--;
    if (failed()) return;
  } else {
    // An empty rest still gets a leaf, so the '.' node has both children.
    RxEmptyArc(nfa, atom->end, rp);
    t->right = NewTreeNode('=', 0, atom->end, rp);
    if (failed()) return;
  }
  t->flags |= RxCombine(t->flags, t->right->flags);
  top->flags |= RxCombine(top->flags, t->flags);
}

}  // namespace Velk::IMPL

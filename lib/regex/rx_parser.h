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

inline constexpr int RX_PARSE_PLAIN = 'p';
inline constexpr int RX_PARSE_LACON = 'L';

template <class Ch>
RxTreeNode* RxCompileContext<Ch>::NewNode(int op, int flags, RxState* begin, RxState* end) {
  if (failed()) return nullptr;
  RxTreeNode* t = treefree;
  if (t != nullptr) {
    treefree = t->left;
  } else {
    if (status.tree_nodes >= RX_MAX_TREE_NODES) {
      Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    t = RxAlloc<RxTreeNode>();
    if (t == nullptr) {
      Fail(RX_ERR_MEMORY);
      return nullptr;
    }
    status.tree_nodes++;
    t->chain = treechain;
    treechain = t;
  }
  t->op = static_cast<char>(op);
  t->flags = static_cast<char>(flags);
  t->number = 0;
  t->group = 0;
  t->min = t->max = 1;
  t->left = t->right = nullptr;
  t->begin = begin;
  t->end = end;
  std::memset(&t->cnfa, 0, sizeof t->cnfa);
  return t;
}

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

template <class Ch>
int RxCompileContext<Ch>::ScanNumber() {
  int n = 0;
  while (See(RX_T_DIGIT) && n < RX_DUP_MAX) {
    n = n * 10 + nextvalue;
    Next();
  }
  if (See(RX_T_DIGIT) || n > RX_DUP_MAX) {
    Fail(RX_ERR_COUNT);
    return 0;
  }
  return n;
}

template <class Ch>
void RxCompileContext<Ch>::WordChars() {
  if (wordchrs != nullptr) {
    Next();
    return;
  }
  RxState* left = RxNewState(nfa);
  RxState* right = RxNewState(nfa);
  if (failed()) return;
  NestWordChars();
  Next();
  Bracket(left, right);
  Next();
  wordchrs = left;
}

template <class Ch>
void RxCompileContext<Ch>::Word(int dir, RxState* lp, RxState* rp) {
  RxCloneOuts(nfa, wordchrs, lp, rp, dir);
}

template <class Ch>
void RxCompileContext<Ch>::NonWord(int dir, RxState* lp, RxState* rp) {
  int anchor = dir == RX_ARC_AHEAD ? RX_ARC_EOS : RX_ARC_BOS;
  RxNewArc(nfa, anchor, 1, lp, rp);
  RxNewArc(nfa, anchor, 0, lp, rp);
  cm->AddComplementArcs(nfa, dir, wordchrs, lp, rp);
}

template <class Ch>
RxTreeNode* RxCompileContext<Ch>::Parse(int stopper, int type, RxState* init, RxState* final) {
  if (failed()) return nullptr;
  if (depth >= RX_MAX_NESTING) {
    Fail(RX_ERR_MEMORY);
    return nullptr;
  }
  depth++;
  RxTreeNode* branches = NewNode('|', RX_NODE_LONGER, init, final);
  RxTreeNode* t = branches;
  bool first = true;
  while (!failed()) {
    if (!first) {
      t->right = NewNode('|', RX_NODE_LONGER, init, final);
      if (failed()) break;
      t = t->right;
    }
    first = false;
    RxState* left = RxNewState(nfa);
    RxState* right = RxNewState(nfa);
    if (failed()) break;
    RxEmptyArc(nfa, init, left);
    RxEmptyArc(nfa, right, final);
    t->left = Branch(stopper, type, left, right, false);
    if (failed()) break;
    t->flags |= RxUp(t->flags | t->left->flags);
    if ((t->flags & ~branches->flags) != 0)
      for (RxTreeNode* t2 = branches; t2 != t; t2 = t2->right) t2->flags |= t->flags;
    if (!Eat('|')) break;
  }
  depth--;
  if (failed()) return nullptr;
  if (!See(stopper)) {
    Fail(RX_ERR_PAREN);
    return nullptr;
  }
  if (branches->right == nullptr) {
    RxTreeNode* only = branches->left;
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

template <class Ch>
RxTreeNode* RxCompileContext<Ch>::Branch(int stopper, int type, RxState* left, RxState* right,
                                          bool partial) {
  RxTreeNode* t = NewNode('=', 0, left, right);
  if (failed()) return nullptr;
  bool seen = false;
  while (!See('|') && !See(stopper) && !See(RX_T_EOS)) {
    RxState* lp = left;
    if (seen) {
      lp = RxNewState(nfa);
      if (failed()) return nullptr;
      RxMoveIns(nfa, right, lp);
    }
    seen = true;
    QuantifiedAtom(stopper, type, lp, right, t);
    if (failed()) return nullptr;
  }
  if (!seen) {
    if (!partial) Note(RX_INFO_UNSPECIFIED);
    RxEmptyArc(nfa, left, right);
  }
  return t;
}

template <class Ch>
void RxCompileContext<Ch>::Repeat(RxState* lp, RxState* rp, int m, int n) {
  auto reduce = [](int x) { return x == RX_UNBOUNDED ? 3 : x > 1 ? 2 : x; };
  for (;;) {
    if (failed()) return;
    int rm = reduce(m);
    int rn = reduce(n);
    RxState* s;
    switch (rm * 4 + rn) {
      case 0 * 4 + 0:
        RxDeleteSub(nfa, lp, rp);
        RxEmptyArc(nfa, lp, rp);
        return;
      case 0 * 4 + 1:
        RxEmptyArc(nfa, lp, rp);
        return;
      case 0 * 4 + 2:
        Repeat(lp, rp, 1, n);
        RxEmptyArc(nfa, lp, rp);
        return;
      case 0 * 4 + 3:
        s = RxNewState(nfa);
        if (failed()) return;
        RxMoveOuts(nfa, lp, s);
        RxMoveIns(nfa, rp, s);
        RxEmptyArc(nfa, lp, s);
        RxEmptyArc(nfa, s, rp);
        return;
      case 1 * 4 + 1: return;
      case 1 * 4 + 2:
        s = RxNewState(nfa);
        if (failed()) return;
        RxMoveOuts(nfa, lp, s);
        RxDupNfa(nfa, s, rp, lp, s);
        Repeat(lp, s, 1, n - 1);
        RxEmptyArc(nfa, lp, s);
        return;
      case 1 * 4 + 3: {
        s = RxNewState(nfa);
        RxState* s2 = RxNewState(nfa);
        if (failed()) return;
        RxMoveOuts(nfa, lp, s);
        RxMoveIns(nfa, rp, s2);
        RxEmptyArc(nfa, lp, s);
        RxEmptyArc(nfa, s2, rp);
        RxEmptyArc(nfa, s2, s);
        return;
      }
      case 2 * 4 + 2:
      case 2 * 4 + 3:
        s = RxNewState(nfa);
        if (failed()) return;
        RxMoveOuts(nfa, lp, s);
        RxDupNfa(nfa, s, rp, lp, s);
        rp = s;
        m = m - 1;
        if (n != RX_UNBOUNDED) n = n - 1;
        continue;  // repeat(lp, s, m - 1, n - 1 or unbounded)
      default: Fail(RX_ERR_INTERNAL); return;
    }
  }
}

template <class Ch>
void RxCompileContext<Ch>::QuantifiedAtom(int stopper, int type, RxState* lp, RxState* rp,
                                           RxTreeNode* top) {
  RxTreeNode* atom = nullptr;
  RxTreeNode* t;
  RxState* s;
  RxState* s2;
  int subno = 0;
  int atomtype = nexttype;

  switch (nexttype) {
    case '^':
      RxNewArc(nfa, RX_ARC_BOS, 1, lp, rp);
      if (cflags & RX_NL_ANCHOR) RxNewArc(nfa, RX_ARC_BEHIND, nlcolour, lp, rp);
      Next();
      return;
    case '$':
      RxNewArc(nfa, RX_ARC_EOS, 1, lp, rp);
      if (cflags & RX_NL_ANCHOR) RxNewArc(nfa, RX_ARC_AHEAD, nlcolour, lp, rp);
      Next();
      return;
    case RX_T_SBEGIN:
      RxNewArc(nfa, RX_ARC_BOS, 1, lp, rp);
      RxNewArc(nfa, RX_ARC_BOS, 0, lp, rp);
      Next();
      return;
    case RX_T_SEND:
      RxNewArc(nfa, RX_ARC_EOS, 1, lp, rp);
      RxNewArc(nfa, RX_ARC_EOS, 0, lp, rp);
      Next();
      return;
    case '<':
      WordChars();
      s = RxNewState(nfa);
      if (failed()) return;
      NonWord(RX_ARC_BEHIND, lp, s);
      Word(RX_ARC_AHEAD, s, rp);
      return;
    case '>':
      WordChars();
      s = RxNewState(nfa);
      if (failed()) return;
      Word(RX_ARC_BEHIND, lp, s);
      NonWord(RX_ARC_AHEAD, s, rp);
      return;
    case RX_T_WBDRY:
      WordChars();
      s = RxNewState(nfa);
      if (failed()) return;
      NonWord(RX_ARC_BEHIND, lp, s);
      Word(RX_ARC_AHEAD, s, rp);
      s = RxNewState(nfa);
      if (failed()) return;
      Word(RX_ARC_BEHIND, lp, s);
      NonWord(RX_ARC_AHEAD, s, rp);
      return;
    case RX_T_NWBDRY:
      WordChars();
      s = RxNewState(nfa);
      if (failed()) return;
      Word(RX_ARC_BEHIND, lp, s);
      Word(RX_ARC_AHEAD, s, rp);
      s = RxNewState(nfa);
      if (failed()) return;
      NonWord(RX_ARC_BEHIND, lp, s);
      NonWord(RX_ARC_AHEAD, s, rp);
      return;
    case RX_T_LACON: {
      int positive = nextvalue;
      Next();
      s = RxNewState(nfa);
      s2 = RxNewState(nfa);
      if (failed()) return;
      t = Parse(')', RX_PARSE_LACON, s, s2);
      if (t != nullptr) FreeTree(t);
      if (failed()) return;
      Next();
      int n = NewLookahead(s, s2, positive);
      if (failed()) return;
      RxNewArc(nfa, RX_ARC_LACON, static_cast<RxColour>(n), lp, rp);
      return;
    }
    case '*':
    case '+':
    case '?':
    case '{': Fail(RX_ERR_REPEAT); return;
    case ')':
      if ((cflags & RX_ADVANCED) != RX_EXTENDED) {
        Fail(RX_ERR_PAREN);
        return;
      }
      Note(RX_INFO_PAREN_BOTCH);
      [[fallthrough]];
    case RX_T_PLAIN:
      OneChar(Rules::FromValue(nextvalue), lp, rp);
      cm->SettleSubColours(nfa);
      if (failed()) return;
      Next();
      break;
    case '[':
      if (nextvalue == 1)
        Bracket(lp, rp);
      else
        NegatedBracket(lp, rp);
      if (failed()) return;
      Next();
      break;
    case '.':
      cm->AddRainbowArcs(nfa, RX_ARC_PLAIN, (cflags & RX_NL_STOP) ? nlcolour : RX_NO_COLOUR, lp, rp);
      if (failed()) return;
      Next();
      break;
    case '(': {
      // Inside a lookahead constraint no group captures, however deep.
      bool cap = type != RX_PARSE_LACON && nextvalue == 1;
      if (cap) {
        nsubexp++;
        subno = static_cast<int>(nsubexp);
        if (!MoreSubs(static_cast<size_t>(subno))) return;
      } else {
        atomtype = RX_T_PLAIN;
      }
      Next();
      s = RxNewState(nfa);
      s2 = RxNewState(nfa);
      if (failed()) return;
      RxEmptyArc(nfa, lp, s);
      RxEmptyArc(nfa, s2, rp);
      atom = Parse(')', type, s, s2);
      if (failed()) return;
      Next();
      if (cap) {
        subs[subno] = atom;
        t = NewNode('(', atom->flags | RX_NODE_CAPTURE, lp, rp);
        if (failed()) return;
        t->group = subno;
        t->left = atom;
        atom = t;
      }
      break;
    }
    case RX_T_BACKREF: {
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
      atom = NewNode('b', RX_NODE_BACKREF, lp, rp);
      if (failed()) return;
      atom->group = n;
      RxEmptyArc(nfa, lp, rp);
      Next();
      break;
    }
    default: Fail(RX_ERR_INTERNAL); return;
  }

  // The quantifier.
  int m, n, qprefer;
  switch (nexttype) {
    case '*':
      m = 0;
      n = RX_UNBOUNDED;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      Next();
      break;
    case '+':
      m = 1;
      n = RX_UNBOUNDED;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      Next();
      break;
    case '?':
      m = 0;
      n = 1;
      qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      Next();
      break;
    case '{':
      Next();
      m = ScanNumber();
      if (Eat(',')) {
        n = See(RX_T_DIGIT) ? ScanNumber() : RX_UNBOUNDED;
        if (m > n) {
          Fail(RX_ERR_COUNT);
          return;
        }
        qprefer = nextvalue ? RX_NODE_LONGER : RX_NODE_SHORTER;
      } else {
        n = m;
        qprefer = 0;
      }
      if (!See('}')) {
        Fail(RX_ERR_COUNT);
        return;
      }
      Next();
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
    if (atomtype == '(') subs[subno] = nullptr;
    RxDeleteSub(nfa, lp, rp);
    RxEmptyArc(nfa, lp, rp);
    return;
  }

  // The easy case: nothing messy.
  int f = top->flags | qprefer | (atom != nullptr ? atom->flags : 0);
  if (atomtype != '(' && atomtype != RX_T_BACKREF && !RxMessy(RxUp(f))) {
    if (!(m == 1 && n == 1)) Repeat(lp, rp, m, n);
    if (atom != nullptr) FreeTree(atom);
    top->flags = static_cast<char>(f);
    return;
  }

  // The hard part: the atom becomes a subtree of its own.
  if (atom == nullptr) {
    atom = NewNode('=', 0, lp, rp);
    if (failed()) return;
  }
  s = RxNewState(nfa);
  s2 = RxNewState(nfa);
  if (failed()) return;
  RxMoveOuts(nfa, lp, s);
  RxMoveIns(nfa, rp, s2);
  atom->begin = s;
  atom->end = s2;
  RxState* st = RxNewState(nfa);
  RxState* by = RxNewState(nfa);
  if (failed()) return;
  RxEmptyArc(nfa, lp, st);
  RxEmptyArc(nfa, lp, by);
  t = NewNode('.', RxCombine(qprefer, atom->flags), lp, rp);
  if (failed()) return;
  t->left = atom;
  RxTreeNode** atomp = &t->left;

  top->left = NewNode('=', top->flags, top->begin, lp);
  if (failed()) return;
  top->op = '.';
  top->right = t;

  if (atomtype == RX_T_BACKREF) {
    RxDeleteSub(nfa, atom->begin, atom->end);
    RxDupNfa(nfa, subs[subno]->begin, subs[subno]->end, atom->begin, atom->end);
  }

  if (m == 0) {
    RxEmptyArc(nfa, by, atom->end);
    int af = RxCombine(qprefer, atom->flags);
    RxTreeNode* alt = NewNode('|', af, lp, atom->end);
    if (failed()) return;
    alt->left = atom;
    alt->right = NewNode('|', RxPref(af), by, atom->end);
    if (failed()) return;
    alt->right->left = NewNode('=', 0, by, atom->end);
    if (failed()) return;
    *atomp = alt;
    atomp = &alt->left;
    m = 1;
  }

  if (atomtype == RX_T_BACKREF) {
    RxEmptyArc(nfa, st, atom->begin);
    Repeat(atom->begin, atom->end, m, n);
    atom->min = static_cast<short>(m);
    atom->max = static_cast<short>(n);
    atom->flags |= RxCombine(qprefer, atom->flags);
  } else if (m == 1 && n == 1) {
    RxEmptyArc(nfa, st, atom->begin);
  } else {
    // x{m,n} becomes x{m-1,n-1}x: only the last copy captures.
    RxDupNfa(nfa, atom->begin, atom->end, st, atom->begin);
    Repeat(st, atom->begin, m - 1, n == RX_UNBOUNDED ? n : n - 1);
    int cf = RxCombine(qprefer, atom->flags);
    RxTreeNode* cat = NewNode('.', cf, st, atom->end);
    if (failed()) return;
    cat->left = NewNode('=', RxPref(cf), st, atom->begin);
    if (failed()) return;
    cat->right = atom;
    *atomp = cat;
  }
  if (failed()) return;

  // The rest of the branch.
  t = top->right;
  if (!(See('|') || See(stopper) || See(RX_T_EOS))) {
    if (depth >= RX_MAX_NESTING) {
      Fail(RX_ERR_MEMORY);
      return;
    }
    depth++;
    t->right = Branch(stopper, type, atom->end, rp, true);
    depth--;
    if (failed()) return;
  } else {
    RxEmptyArc(nfa, atom->end, rp);
    t->right = NewNode('=', 0, atom->end, rp);
    if (failed()) return;
  }
  t->flags |= RxCombine(t->flags, t->right->flags);
  top->flags |= RxCombine(top->flags, t->flags);
}

}  // namespace Velk::IMPL

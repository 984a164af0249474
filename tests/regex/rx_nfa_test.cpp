// Automaton storage: no arc is ever added twice, whether the automaton is
// still small (looked up along the states' arc lists) or large enough to
// keep its arc index, and across the step from one to the other.
#include <gtest/gtest.h>

#include <vector>

#include "regex/rx_nfa.h"

using namespace Velk::IMPL;

namespace {

struct Automaton {
  RxCompileStatus status;
  RxColourMapOf<char> cm;
  RxNfa* nfa = nullptr;

  Automaton() {
    cm.Init(&status);
    nfa = NewNfa(&status, &cm, nullptr);
  }
  ~Automaton() {
    FreeNfa(nfa);
    RxReleaseSpares(&status);
    cm.Release();
  }
};

size_t Arcs(const RxNfa* nfa) {
  size_t n = 0;
  for (const RxState* s = nfa->first; s != nullptr; s = s->next) n += static_cast<size_t>(s->out_count);
  return n;
}

TEST(RxNfa, AnArcAddedAgainIsNotDuplicatedAtAnySize) {
  Automaton a;
  ASSERT_NE(a.nfa, nullptr);
  std::vector<RxState*> states;
  for (int i = 0; i < 40; i++) states.push_back(NewState(a.nfa));
  const size_t first = Arcs(a.nfa);
  // Grows past the size from which the automaton indexes its arcs,
  // re-adding every arc made so far after each new one.
  size_t made = 0;
  for (size_t i = 0; i + 1 < states.size(); i++) {
    for (int type : {ArcEmpty, ArcAhead, ArcBehind}) {
      NewArc(a.nfa, type, 0, states[i], states[i + 1]);
      made++;
      for (size_t j = 0; j <= i; j++) {
        NewArc(a.nfa, ArcEmpty, 0, states[j], states[j + 1]);
        NewArc(a.nfa, type, 0, states[j], states[j + 1]);
      }
      ASSERT_EQ(Arcs(a.nfa), first + made) << i;
    }
  }
  EXPECT_GT(made, 100u);
  EXPECT_EQ(states[0]->out_count, 3);
  EXPECT_EQ(states[1]->in_count, 3);
  // A freed arc can be made again, once.
  FreeArc(a.nfa, states[5]->outs);
  EXPECT_EQ(states[5]->out_count, 2);
  for (int type : {ArcEmpty, ArcAhead, ArcBehind}) NewArc(a.nfa, type, 0, states[5], states[6]);
  EXPECT_EQ(states[5]->out_count, 3);
  EXPECT_FALSE(a.status.failed());
}

}  // namespace

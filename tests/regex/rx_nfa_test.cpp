// Automaton storage: no arc is ever added twice, whether a look-up walks
// the states' arc lists or the arc index two long lists make it build, and
// across the step from one to the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "regex/rx_common.h"
#include "regex/rx_engine.h"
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

// Many arcs between two states (colours of the begin and end constraints,
// which no colour chain holds): the look-ups go past the length from which
// the index is built, and every arc stays findable, removable and unique.
TEST(RxNfa, TwoLongArcListsBuildTheIndexAndKeepEveryArcUnique) {
  Automaton a;
  ASSERT_NE(a.nfa, nullptr);
  RxState* from = NewState(a.nfa);
  RxState* to = NewState(a.nfa);
  RxState* side = NewState(a.nfa);
  const size_t first = Arcs(a.nfa);
  constexpr int kColours = 200;
  for (int round = 0; round < 2; round++)
    for (int co = 0; co < kColours; co++) {
      NewArc(a.nfa, ArcBegin, static_cast<RxColour>(co), from, to);
      NewArc(a.nfa, ArcEnd, static_cast<RxColour>(co), from, to);
      NewArc(a.nfa, ArcBegin, static_cast<RxColour>(co), from, side);
    }
  EXPECT_NE(a.nfa->arc_slot_count, 0u);  // the long lists built it
  EXPECT_EQ(from->out_count, 3 * kColours);
  EXPECT_EQ(to->in_count, 2 * kColours);
  for (int co = 0; co < kColours; co += 7) {
    RxArc* twin = RxFindTwin(a.nfa, ArcEnd, static_cast<RxColour>(co), from, to);
    ASSERT_NE(twin, nullptr) << co;
    EXPECT_EQ(twin->colour, co);
    FreeArc(a.nfa, twin);
    EXPECT_EQ(RxFindTwin(a.nfa, ArcEnd, static_cast<RxColour>(co), from, to), nullptr) << co;
    NewArc(a.nfa, ArcEnd, static_cast<RxColour>(co), from, to);
    NewArc(a.nfa, ArcEnd, static_cast<RxColour>(co), from, to);
  }
  EXPECT_EQ(to->in_count, 2 * kColours);
  EXPECT_EQ(Arcs(a.nfa), first + size_t{3} * kColours);
  EXPECT_FALSE(a.status.failed());
}

// A compilation holds at most RX_MAX_STATES live states, its automaton's
// first ones included: the state past them is refused as out of memory.
TEST(RxNfa, TheStatesBudgetIsExact) {
  Automaton a;
  ASSERT_NE(a.nfa, nullptr);
  size_t states = 0;
  for (const RxState* s = a.nfa->first; s != nullptr; s = s->next) states++;
  while (NewState(a.nfa) != nullptr) states++;
  EXPECT_EQ(states, RX_MAX_STATES);
  EXPECT_EQ(a.status.error, Velk::RX_ERR_MEMORY);
}

}  // namespace

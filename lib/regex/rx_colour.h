// Colour map: takes the characters and character sets the parser meets and
// splits the colours so that each set is a union of whole colours; hands on
// the colour of every character (to the automata and to execution) and one
// descriptor per colour with the chain of main-automaton arcs of that
// colour, so a split can duplicate or recolour them.
//
// The descriptor part is the same for every character width; the character
// table is the instance's own (RxColourTable<Ch>): one level of 256 entries
// for 8-bit characters.
#pragma once

#include <cstdint>
#include <cstring>

#include "regex/rx_common.h"

namespace Velk::IMPL {

struct RxArc;
struct RxState;
struct RxNfa;

inline constexpr int RX_COLOUR_FREE = 0x1;
inline constexpr int RX_COLOUR_PSEUDO = 0x2;
inline constexpr int RX_COLOURMAP_MAGIC = 0x876;

struct RxColourDesc {
  uint32_t count;   // characters of this colour; 1 for a pseudo-colour
  RxColour sub;     // open subcolour, or next free colour while free
  RxArc* arcs;      // main-automaton arcs of this colour
  int flags;
  void* block;      // solid block (wide instance only)
};

struct RxColourMap {
  int magic;
  RxCompileStatus* status;  // where errors go while compiling; null afterwards
  size_t capacity;
  size_t highest;
  RxColour free_head;
  RxColourDesc* descs;
  RxColourDesc in_place[10];

  void InitDescriptors(RxCompileStatus* st);
  void ReleaseDescriptors();

  bool Unused(size_t co) const { return (descs[co].flags & RX_COLOUR_FREE) != 0; }
  bool Pseudo(size_t co) const { return (descs[co].flags & RX_COLOUR_PSEUDO) != 0; }

  RxColour NewColour();
  RxColour PseudoColour();
  void FreeColour(RxColour co);
  RxColour OpenSub(RxColour co);

  // The colour-level operations on an automaton.
  void FinishSplits(RxNfa* nfa);
  void EveryColour(RxNfa* nfa, int type, RxColour except, RxState* from, RxState* to);
  void Complement(RxNfa* nfa, int type, RxState* of, RxState* from, RxState* to);

  // Arc chains of each colour (main automaton only).
  void ChainArc(RxArc* a);
  void UnchainArc(RxArc* a);

 private:
  bool failed() const { return status != nullptr && status->failed(); }
  void fail(int code) {
    if (status != nullptr) status->fail(code);
  }
};

template <class Ch>
struct RxColourTable;

// 8-bit characters: one table indexed by the byte value.
template <>
struct RxColourTable<char> {
  RxColour table[256];

  void Init() { std::memset(table, 0, sizeof table); }
  RxColour Get(char c) const { return table[static_cast<unsigned char>(c)]; }
  void Set(char c, RxColour co) { table[static_cast<unsigned char>(c)] = co; }
};

template <class Ch>
struct RxColourMapOf : RxColourMap {
  RxColourTable<Ch> chars;

  void Init(RxCompileStatus* st) {
    InitDescriptors(st);
    chars.Init();
  }

  RxColour Get(Ch c) const { return chars.Get(c); }

  // Moves c into the open subcolour of its colour.
  RxColour SubColour(Ch c) {
    RxColour co = chars.Get(c);
    RxColour sco = OpenSub(co);
    if (sco < 0) return RX_NO_COLOUR;
    if (sco != co) {
      descs[co].count--;
      descs[sco].count++;
      chars.Set(c, sco);
    }
    return sco;
  }
};

}  // namespace Velk::IMPL

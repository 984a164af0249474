// Colour map: the descriptor operations shared by every character width
// (see rx_colour.h).
#include <climits>

#include "regex/rx_colour.h"
#include "regex/rx_nfa.h"

namespace Velk::IMPL {

void RxColourMap::InitDescriptors(RxCompileStatus* st) {
  magic = RX_COLOURMAP_MAGIC;
  status = st;
  capacity = 10;
  highest = 0;
  free_head = 0;
  descs = in_place;
  descs[0].count = 256;
  descs[0].sub = RX_NO_COLOUR;
  descs[0].arcs = nullptr;
  descs[0].flags = 0;
  descs[0].block = nullptr;
}

void RxColourMap::ReleaseDescriptors() {
  magic = 0;
  if (descs != in_place) RxRelease(descs);
  descs = in_place;
}

RxColour RxColourMap::NewColour() {
  if (failed()) return RX_NO_COLOUR;
  size_t co;
  if (free_head != 0) {
    co = static_cast<size_t>(free_head);
    free_head = descs[co].sub;
  } else {
    if (highest + 1 > static_cast<size_t>(SHRT_MAX)) {
      fail(RX_ERR_MEMORY);
      return RX_NO_COLOUR;
    }
    if (highest >= capacity - 1) {
      size_t grown = capacity * 2;
      RxColourDesc* p;
      if (descs == in_place) {
        p = RxAlloc<RxColourDesc>(grown);
        if (p != nullptr) std::memcpy(static_cast<void*>(p), in_place, sizeof in_place);
      } else {
        p = RxRealloc(descs, grown);
      }
      if (p == nullptr) {
        fail(RX_ERR_MEMORY);
        return RX_NO_COLOUR;
      }
      descs = p;
      capacity = grown;
    }
    co = ++highest;
  }
  RxColourDesc& d = descs[co];
  d.count = 0;
  d.sub = RX_NO_COLOUR;
  d.arcs = nullptr;
  d.flags = 0;
  d.block = nullptr;
  return static_cast<RxColour>(co);
}

RxColour RxColourMap::PseudoColour() {
  RxColour co = NewColour();
  if (co < 0) return RX_NO_COLOUR;
  descs[co].count = 1;
  descs[co].flags = RX_COLOUR_PSEUDO;
  return co;
}

void RxColourMap::FreeColour(RxColour co) {
  if (co <= 0) return;
  RxColourDesc& d = descs[co];
  d.flags = RX_COLOUR_FREE;
  if (d.block != nullptr) {
    RxRelease(d.block);
    d.block = nullptr;
  }
  if (static_cast<size_t>(co) == highest) {
    while (highest > 0 && Unused(highest)) highest--;
    while (free_head > 0 && static_cast<size_t>(free_head) > highest) free_head = descs[free_head].sub;
    if (free_head > 0) {
      RxColour prev = free_head;
      RxColour next = descs[prev].sub;
      while (next > 0) {
        if (static_cast<size_t>(next) > highest) {
          next = descs[next].sub;
          descs[prev].sub = next;
        } else {
          prev = next;
          next = descs[prev].sub;
        }
      }
    }
  } else {
    d.sub = free_head;
    free_head = co;
  }
}

RxColour RxColourMap::OpenSub(RxColour co) {
  if (failed()) return RX_NO_COLOUR;
  RxColour sco = descs[co].sub;
  if (sco == RX_NO_COLOUR) {
    if (descs[co].count == 1) return co;
    sco = NewColour();
    if (sco < 0) return RX_NO_COLOUR;
    descs[co].sub = sco;
    descs[sco].sub = sco;
  }
  return sco;
}

void RxColourMap::ChainArc(RxArc* a) {
  RxColourDesc& d = descs[a->colour];
  a->colour_prev = nullptr;
  a->colour_next = d.arcs;
  if (d.arcs != nullptr) d.arcs->colour_prev = a;
  d.arcs = a;
}

void RxColourMap::UnchainArc(RxArc* a) {
  if (a->colour_prev != nullptr)
    a->colour_prev->colour_next = a->colour_next;
  else
    descs[a->colour].arcs = a->colour_next;
  if (a->colour_next != nullptr) a->colour_next->colour_prev = a->colour_prev;
  a->colour_next = nullptr;
  a->colour_prev = nullptr;
}

void RxColourMap::FinishSplits(RxNfa* nfa) {
  if (failed()) return;
  for (size_t co = 0; co <= highest; co++) {
    if (Unused(co)) continue;
    RxColour sco = descs[co].sub;
    if (sco == RX_NO_COLOUR || static_cast<size_t>(sco) == co) continue;
    descs[co].sub = RX_NO_COLOUR;
    descs[sco].sub = RX_NO_COLOUR;
    if (descs[co].count == 0) {
      RxArc* a;
      while ((a = descs[co].arcs) != nullptr) {
        UnchainArc(a);
        a->colour = sco;
        ChainArc(a);
      }
      FreeColour(static_cast<RxColour>(co));
    } else {
      for (RxArc* a = descs[co].arcs; a != nullptr && !failed(); a = a->colour_next)
        RxNewArc(nfa, a->type, sco, a->from, a->to);
    }
  }
}

void RxColourMap::EveryColour(RxNfa* nfa, int type, RxColour except, RxState* from, RxState* to) {
  for (size_t co = 0; co <= highest && !failed(); co++) {
    const RxColourDesc& d = descs[co];
    if (Unused(co) || static_cast<size_t>(d.sub) == co || static_cast<RxColour>(co) == except ||
        Pseudo(co))
      continue;
    RxNewArc(nfa, type, static_cast<RxColour>(co), from, to);
  }
}

void RxColourMap::Complement(RxNfa* nfa, int type, RxState* of, RxState* from, RxState* to) {
  for (size_t co = 0; co <= highest && !failed(); co++) {
    if (Unused(co) || Pseudo(co)) continue;
    if (RxFindArc(of, RX_ARC_PLAIN, static_cast<RxColour>(co)) == nullptr)
      RxNewArc(nfa, type, static_cast<RxColour>(co), from, to);
  }
}

}  // namespace Velk::IMPL

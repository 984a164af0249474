// Colour map: takes the characters and character sets the parser meets and
// splits the colours so that each set is a union of whole colours; hands on
// the colour of every character (to the automata and to execution) and one
// descriptor per colour with the chain of main-automaton arcs of that
// colour, so a split can duplicate or recolour them.
//
// The descriptor part is the same for every character width; the character
// table is the instance's own (RxColourTable<Ch>): one level of 256 entries
// for 8-bit characters, blocks of 256 shared between equal stretches for
// wide ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "regex/rx_common.h"
#include "regex/rx_wide_classes.h"

namespace Velk::IMPL {

struct RxArc;
struct RxState;
struct RxNfa;

inline constexpr int RX_COLOUR_FREE = 0x1;
inline constexpr int RX_COLOUR_PSEUDO = 0x2;
inline constexpr int RX_COLOURMAP_MAGIC = 0x876;

struct RxColourDesc {
  uint64_t count;    // characters of this colour; 1 for a pseudo-colour
  RxColour sub;      // open subcolour, or next free colour while free
  RxArc* arcs;       // main-automaton arcs of this colour
  int flags;
  RxColour* block;   // solid block: 256 entries of this colour (wide instance)
};

struct RxColourMap {
  int magic;
  RxCompileStatus* status;  // where errors go while compiling; null afterwards
  size_t capacity;
  size_t highest;
  RxColour free_head;
  RxColourDesc* descs;
  RxColourDesc in_place[10];
  // The character table's side of a split taken back: the work a walk of
  // the table costs, and the walk that gives every character of one colour
  // another (false after recording a failure). Set by the instance.
  size_t (*table_walk_cost)(const RxColourMap& m);
  bool (*table_recolour)(RxColourMap& m, RxColour from, RxColour to);

  void InitDescriptors(RxCompileStatus* st);
  void ReleaseDescriptors();

  bool Unused(size_t co) const { return (descs[co].flags & RX_COLOUR_FREE) != 0; }
  bool Pseudo(size_t co) const { return (descs[co].flags & RX_COLOUR_PSEUDO) != 0; }

  RxColour NewColour();
  RxColour NewPseudoColour();
  void FreeColour(RxColour co);
  RxColour OpenSubColour(RxColour co);
  // Moves n characters of colour co into colour sco.
  void MoveCount(RxColour co, RxColour sco, uint64_t n) {
    descs[co].count -= n;
    descs[sco].count += n;
  }

  // The colour-level operations on an automaton.
  void SettleSubColours(RxNfa* nfa);
  // Takes back the split of a colour that lost every character, when
  // walking the table is cheaper than recolouring the colour's arcs.
  bool KeepColour(RxColour co, RxColour sco, RxNfa* nfa);
  void SetSpecialColours(RxNfa* nfa);
  // The main automaton's four: begin [0], [1], end [0], [1] in that order.
  void NewSpecialColours(RxColour bos[2], RxColour eos[2]);
  void AddRainbowArcs(RxNfa* nfa, int type, RxColour except, RxState* from, RxState* to);
  void AddComplementArcs(RxNfa* nfa, int type, RxState* of, RxState* from, RxState* to);

  // Arc chains of each colour (main automaton only).
  void ChainArc(RxArc* a);
  void UnchainArc(RxArc* a);

  bool failed() const { return status != nullptr && status->failed(); }
  void fail(int code) {
    if (status != nullptr) status->fail(code);
  }
};

// Whether a block of 256 colours is one the wide tables share for the
// whole process: never written, never freed by a table.
bool RxLentBlock(const RxColour* block);

// A plain arc of the colour from lp to rp (the main automaton's NewArc).
void RxColourArc(RxNfa* nfa, RxColour co, RxState* lp, RxState* rp);

template <class Ch>
struct RxColourTable;

// 8-bit characters: one table indexed by the byte value.
template <>
struct RxColourTable<char> {
  RxColour table[256];

  void Init(RxColourMap& m, bool) {
    std::memset(table, 0, sizeof table);
    m.descs[0].count = 256;
  }
  void Release(RxColourMap&) {}
  RxColour Get(char c) const { return table[static_cast<unsigned char>(c)]; }

  size_t WalkCost(const RxColourMap&) const { return 256; }
  bool Recolour(RxColourMap&, RxColour from, RxColour to) {
    for (RxColour& co : table)
      if (co == from) co = to;
    return true;
  }

  RxColour Sub(RxColourMap& m, char c) {
    RxColour co = Get(c);
    RxColour sco = m.OpenSubColour(co);
    if (sco >= 0 && sco != co) {
      m.MoveCount(co, sco, 1);
      table[static_cast<unsigned char>(c)] = sco;
    }
    return sco;
  }

  // Neighbours mostly share a colour: its arc is made once.
  void SubRange(RxColourMap& m, char from, char to, RxNfa* nfa, RxState* lp, RxState* rp) {
    RxColour last = RX_NO_COLOUR;
    for (int c = from; c <= to && !m.failed(); c++) {
      RxColour co = Sub(m, static_cast<char>(c));
      if (co >= 0 && co != last) RxColourArc(nfa, co, lp, rp);
      last = co;
    }
  }
};

// Wide characters: every 32-bit value has a colour.
// - U+0000..U+FFFF: a top table of 256 blocks of 256 colours, so a lookup
//   is two loads;
// - U+10000..U+10FFFF: each plane gets a top table of its own only once the
//   pattern tells values inside it apart; until then the whole plane has
//   one colour;
// - every other value (above U+10FFFF, or negative): runs of values of one
//   colour, split only where the pattern tells values apart.
// A block is shared (the fill block of white, or the solid block of some
// colour) exactly when it is the solid block of its first entry's colour;
// a shared block is never written, it is copied into a private one first.
inline constexpr int RX_PLANES = 17;                // plane 0 is the top table
inline constexpr uint32_t RX_LAST_PLANE_VALUE = 0x10FFFF;

struct RxColourRun {
  int32_t start;  // the run ends where the next one starts
  RxColour colour;
};

struct RxColourPlane {
  RxColour* blocks[256];
};

// Private blocks are carved from chunks, freed all at once with the table.
struct RxBlockChunk {
  RxBlockChunk* next;
};
inline constexpr int RX_BLOCKS_IN_PLACE = 2;     // enough for most patterns without sets
inline constexpr int RX_MAX_CHUNK_BLOCKS = 64;

template <>
struct RxColourTable<wchar_t> {
  RxColour* top[256];
  RxColourPlane* planes[RX_PLANES];  // null: the whole plane is plane_colour
  RxColour plane_colour[RX_PLANES];
  uint32_t planes_made;  // bit p: planes[p] is allocated
  RxColourRun* runs;  // sorted; the run holding U+0000..U+10FFFF is unused
  int nruns;
  int runs_capacity;
  RxColourRun runs_in_place[4];
  RxColour fill[256];  // white's solid block when no lent one is to be had
  RxBlockChunk* chunks;
  RxColour* spare;  // the next unused private block
  int spare_left;
  int chunk_blocks;  // the size of the next chunk
  RxColour blocks_in_place[RX_BLOCKS_IN_PLACE][256];
  // Top entries written since the table was all white (bit i: entry i);
  // Release puts white back into those only, so a block whose table was
  // released holds an all-white table for the next compilation.
  uint64_t touched[4];

  // `white_kept`: the table is a released one, all white already.
  void Init(RxColourMap& m, bool white_kept);
  void Release(RxColourMap& m);

  RxColour Get(wchar_t c) const {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u <= 0xFFFF) [[likely]]
      return top[u >> 8][u & 0xFF];
    return GetOutside(c);
  }
  RxColour GetOutside(wchar_t c) const;

  RxColour Sub(RxColourMap& m, wchar_t c);
  void SubRange(RxColourMap& m, wchar_t from, wchar_t to, RxNfa* nfa, RxState* lp, RxState* rp);
  // A set of U+0000..U+FFFF values given block by block (RX_BLOCK_*
  // entries over `masks`): the same colours and arcs as its ranges given one
  // by one, with one step per block rather than per range.
  void SubBlockSet(RxColourMap& m, const uint16_t* blocks, const RxBlockMask* masks, RxNfa* nfa, RxState* lp,
                   RxState* rp);

  size_t WalkCost(const RxColourMap& m) const;
  bool Recolour(RxColourMap& m, RxColour from, RxColour to);

  // The value of a colour that has exactly one; false when none is found.
  bool FindOnly(const RxColourMap& m, RxColour co, wchar_t* out) const;

  // Whether a block is shared (never written).
  static bool Shared(const RxColourMap& m, const RxColour* block) { return block == m.descs[block[0]].block; }
  // Whether a block is lent for the whole process (never written).
  static bool Borrowed(const RxColour* block) { return RxLentBlock(block); }
  // Whether no top entry was written since Init.
  bool Untouched() const { return (touched[0] | touched[1] | touched[2] | touched[3]) == 0; }

 private:
  // The arcs of one range: one per subcolour met.
  struct Arcs {
    RxNfa* nfa;
    RxState* lp;
    RxState* rp;
    RxColour last = RX_NO_COLOUR;
    void Add(RxColour co) {
      if (nfa == nullptr || co < 0 || co == last) return;
      RxColourArc(nfa, co, lp, rp);
      last = co;
    }
  };
  RxColour* SolidBlock(RxColourMap& m, RxColour co);
  bool SubWholeClass(RxColourMap& m, const uint16_t* set, Arcs& arcs);
  RxColour* NewBlock(RxColourMap& m);
  RxColour* OwnBlock(RxColourMap& m, RxColour*& b);
  // `lanes`: the mask as 16-bit lanes (a class mask's, made once per
  // process), or null.
  void SubMasked(RxColourMap& m, RxColour** blocks, uint32_t index, const RxBlockMask& mask,
                 const struct RxMaskLanes* lanes, Arcs& arcs);
  RxColourPlane* Plane(RxColourMap& m, int p);
  // Notes a write to b when it is an entry of the top table (planes' tables
  // are freed with the table).
  void Touch(RxColour* const& b) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(&b) - reinterpret_cast<uintptr_t>(top);
    if (at < sizeof top) {
      const uintptr_t i = at / sizeof(RxColour*);
      touched[i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
  // Notes writes to top entries first..end-1.
  void TouchBlocks(uint32_t first, uint32_t end) {
    for (uint32_t w = first >> 6; w < 4 && w * 64 < end; w++) {
      const uint32_t lo = std::max(first, w * 64) - w * 64;
      const uint32_t hi = std::min(end, w * 64 + 64) - w * 64;  // past the last
      if (lo < hi) touched[w] |= (hi - lo == 64 ? ~uint64_t{0} : ((uint64_t{1} << (hi - lo)) - 1) << lo);
    }
  }
  RxColour SubValue(RxColourMap& m, RxColour** blocks, uint32_t off);
  void SubInBlock(RxColourMap& m, RxColour** blocks, uint32_t lo, uint32_t hi, Arcs& arcs);
  void SubBlock(RxColourMap& m, RxColour** blocks, uint32_t index, Arcs& arcs);
  void SubSpan(RxColourMap& m, RxColour** blocks, uint32_t lo, uint32_t hi, Arcs& arcs);
  void SubPlane(RxColourMap& m, int p, uint32_t lo, uint32_t hi, Arcs& arcs);
  int SplitRun(RxColourMap& m, int32_t at);
  RxColour SubRuns(RxColourMap& m, int32_t from, int32_t to, Arcs& arcs);
  int RunOf(int32_t c) const;
};

template <class Ch>
struct RxColourMapOf : RxColourMap {
  RxColourTable<Ch> chars;

  // `white_kept`: the map lies in a block whose map was released (its
  // character table is all white already).
  void Init(RxCompileStatus* st, bool white_kept = false) {
    InitDescriptors(st);
    chars.Init(*this, white_kept);
    table_walk_cost = [](const RxColourMap& m) {
      return static_cast<const RxColourMapOf&>(m).chars.WalkCost(m);
    };
    table_recolour = [](RxColourMap& m, RxColour from, RxColour to) {
      return static_cast<RxColourMapOf&>(m).chars.Recolour(m, from, to);
    };
  }

  // Releases the table's blocks, the colours' solid blocks and the
  // descriptors.
  void Release() {
    chars.Release(*this);
    for (size_t co = 1; co <= highest; co++)
      if (!Unused(co) && descs[co].block != nullptr) {
        if (!RxLentBlock(descs[co].block)) RxRelease(descs[co].block);
        descs[co].block = nullptr;
      }
    ReleaseDescriptors();
  }

  RxColour GetColour(Ch c) const { return chars.Get(c); }

  // Moves c into the open subcolour of its colour.
  RxColour SubColourChar(Ch c) { return chars.Sub(*this, c); }

  // Every value of a wide block set into its open subcolour, with a plain
  // arc lp->rp for each subcolour met.
  void SubColourBlocks(const uint16_t* blocks, const RxBlockMask* masks, RxNfa* nfa, RxState* lp, RxState* rp)
    requires(sizeof(Ch) > 1)
  {
    chars.SubBlockSet(*this, blocks, masks, nfa, lp, rp);
  }

  // Gives every value from `from` to `to` its open subcolour and adds a
  // plain arc lp->rp for each subcolour met.
  void SubColourRange(Ch from, Ch to, RxNfa* nfa, RxState* lp, RxState* rp) {
    if (!(to < from)) chars.SubRange(*this, from, to, nfa, lp, rp);
  }
};

}  // namespace Velk::IMPL

// Colour map: the descriptor operations shared by every character width
// and the wide instance's character table (see rx_colour.h).
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <climits>
#include <iterator>
#include <mutex>
#include <atomic>
#include <new>

#include <emmintrin.h>

#include "regex/rx_colour.h"
#include "regex/rx_nfa.h"
#include "string/heap_calls.h"

namespace Velk::IMPL {

void RxColourMap::InitDescriptors(RxCompileStatus* st) {
  magic = RX_COLOURMAP_MAGIC;
  status = st;
  capacity = 10;
  highest = 0;
  free_head = 0;
  descs = in_place;
  descs[0].count = 0;  // the character table sets it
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

RxColour RxColourMap::NewPseudoColour() {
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
    if (!RxLentBlock(d.block)) RxRelease(d.block);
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

RxColour RxColourMap::OpenSubColour(RxColour co) {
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

bool RxColourMap::KeepColour(RxColour co, RxColour sco, RxNfa* nfa) {
  if (table_walk_cost == nullptr) return false;
  const size_t cost = table_walk_cost(*this);
  size_t arcs = 0;
  for (RxArc* a = descs[co].arcs; a != nullptr && arcs <= cost; a = a->colour_next) arcs++;
  if (arcs <= cost) return false;
  if (!table_recolour(*this, sco, co)) return true;
  RxArc* a;
  while ((a = descs[sco].arcs) != nullptr) {
    UnchainArc(a);
    const bool twin = RxFindTwin(nfa, a->type, co, a->from, a->to) != nullptr;
    RxRecolourArc(nfa, a, co);
    ChainArc(a);
    if (twin) FreeArc(nfa, a);
  }
  descs[co].count = descs[sco].count;
  descs[sco].count = 0;
  FreeColour(sco);
  return true;
}

void RxColourMap::SettleSubColours(RxNfa* nfa) {
  if (failed()) return;
  for (size_t co = 0; co <= highest; co++) {
    if (Unused(co)) continue;
    RxColour sco = descs[co].sub;
    if (sco == RX_NO_COLOUR || static_cast<size_t>(sco) == co) continue;
    descs[co].sub = RX_NO_COLOUR;
    descs[sco].sub = RX_NO_COLOUR;
    if (descs[co].count == 0) {
      // The construct took every character of the colour. Whichever side
      // is cheaper changes colour: the colour's arcs, or the characters
      // and the few arcs of the subcolour. Recolouring the arcs each time
      // would make many brackets over one class cost quadratic time.
      if (KeepColour(static_cast<RxColour>(co), sco, nfa)) continue;
      RxArc* a;
      while ((a = descs[co].arcs) != nullptr) {
        UnchainArc(a);
        RxRecolourArc(nfa, a, sco);
        ChainArc(a);
      }
      FreeColour(static_cast<RxColour>(co));
    } else {
      for (RxArc* a = descs[co].arcs; a != nullptr && !failed(); a = a->colour_next)
        NewArc(nfa, a->type, sco, a->from, a->to);
    }
  }
}

void RxColourMap::AddRainbowArcs(RxNfa* nfa, int type, RxColour except, RxState* from, RxState* to) {
  for (size_t co = 0; co <= highest && !failed(); co++) {
    const RxColourDesc& d = descs[co];
    if (Unused(co) || static_cast<size_t>(d.sub) == co || static_cast<RxColour>(co) == except ||
        Pseudo(co))
      continue;
    NewArc(nfa, type, static_cast<RxColour>(co), from, to);
  }
}

void RxColourMap::AddComplementArcs(RxNfa* nfa, int type, RxState* of, RxState* from, RxState* to) {
  for (size_t co = 0; co <= highest && !failed(); co++) {
    if (Unused(co) || Pseudo(co)) continue;
    if (RxFindArc(of, ArcPlain, static_cast<RxColour>(co)) == nullptr)
      NewArc(nfa, type, static_cast<RxColour>(co), from, to);
  }
}

void RxColourMap::SetSpecialColours(RxNfa* nfa) {
  if (nfa->parent != nullptr) {
    for (int i = 0; i < 2; i++) {
      nfa->bos[i] = nfa->parent->bos[i];
      nfa->eos[i] = nfa->parent->eos[i];
    }
    return;
  }
  NewSpecialColours(nfa->bos, nfa->eos);
}

void RxColourMap::NewSpecialColours(RxColour bos[2], RxColour eos[2]) {
  // Usually the next four numbers, in descriptors already at hand.
  if (free_head == 0 && highest + 4 < capacity && highest + 4 <= static_cast<size_t>(SHRT_MAX) && !failed()) {
    for (int i = 0; i < 4; i++) {
      RxColourDesc& d = descs[++highest];
      d.count = 1;
      d.sub = RX_NO_COLOUR;
      d.arcs = nullptr;
      d.flags = RX_COLOUR_PSEUDO;
      d.block = nullptr;
    }
    const auto first = static_cast<RxColour>(highest - 3);
    bos[0] = first;
    bos[1] = static_cast<RxColour>(first + 1);
    eos[0] = static_cast<RxColour>(first + 2);
    eos[1] = static_cast<RxColour>(first + 3);
    return;
  }
  bos[0] = NewPseudoColour();
  bos[1] = NewPseudoColour();
  eos[0] = NewPseudoColour();
  eos[1] = NewPseudoColour();
}

void RxColourArc(RxNfa* nfa, RxColour co, RxState* lp, RxState* rp) { NewArc(nfa, ArcPlain, co, lp, rp); }

// The class masks spread to one 16-bit lane per value (all ones for a
// member), with their member counts: made once per process on first use,
// so that splitting a block of one colour by a class takes a single pass
// the compiler vectorises.
struct RxMaskLanes {
  alignas(32) uint16_t lanes[256];
  uint64_t count;
};

namespace {

const RxMaskLanes* ClassMaskLanes() {
  static const RxMaskLanes* const table = [] {
    size_t n = 0;
    for (const RxWideClass& wc : rx_wide_classes)
      for (unsigned i = 0; i < 256; i++)
        if (wc.blocks[i] >= RX_BLOCK_MASKS) n = std::max<size_t>(n, wc.blocks[i] - RX_BLOCK_MASKS + 1u);
    auto* t = static_cast<RxMaskLanes*>(HeapAlignedAlloc(alignof(RxMaskLanes), n * sizeof(RxMaskLanes)));
    if (t == nullptr) return t;  // the blocks are then split byte by byte
    for (size_t k = 0; k < n; k++) {
      t[k].count = 0;
      for (unsigned i = 0; i < 256; i++) {
        const bool in = rx_wide_class_masks[k].Has(i);
        t[k].lanes[i] = in ? 0xFFFF : 0;
        t[k].count += in;
      }
    }
    return t;
  }();
  return table;
}

// For each byte of a mask: its eight bits as eight 16-bit lanes of all ones
// or zeros.
struct alignas(16) RxByteLanes {
  uint64_t low, high;
};

constexpr auto rx_byte_lanes = [] {
  std::array<RxByteLanes, 256> t{};
  for (unsigned b = 0; b < 256; b++)
    for (unsigned i = 0; i < 8; i++)
      if ((b >> i) & 1) (i < 4 ? t[b].low : t[b].high) |= uint64_t{0xFFFF} << (16 * (i % 4));
  return t;
}();

// The bits set in each byte (std::popcount is a library call without a
// target that has the instruction).
constexpr auto rx_byte_bits = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; b++) t[b] = static_cast<uint8_t>(std::popcount(b));
  return t;
}();

constexpr uint64_t Lanes(RxColour co) { return uint64_t{static_cast<uint16_t>(co)} * 0x0001000100010001u; }

// Blocks made once per process on first use, never written and never
// freed, that every table points at where it would otherwise hold the same
// 256 values: the solid blocks of colours 0..RX_LENT_COLOURS, and a class's
// split of a white block into subcolour sco (1..RX_LENT_COLOURS), members
// sco and the rest white. A table writes only to a private copy.
constexpr int RX_LENT_COLOURS = 4;

struct RxLentBlocks {
  RxColour* blocks = nullptr;  // solids, then [mask][sco - 1]; zero pages until made
  size_t count = 0;            // blocks
  std::atomic<bool>* made = nullptr;
  std::mutex making;
  RxColour* white_top[256] = {};  // a top table of white's solid block only
};

RxLentBlocks lent_none;  // when the blocks cannot be had: no block is lent

RxLentBlocks& LentBlocks() {
  static RxLentBlocks& lent = *[] {
    auto* l = new (std::nothrow) RxLentBlocks;
    if (l == nullptr) return &lent_none;
    size_t n = 0;
    for (const RxWideClass& wc : rx_wide_classes)
      for (unsigned i = 0; i < 256; i++)
        if (wc.blocks[i] >= RX_BLOCK_MASKS) n = std::max<size_t>(n, wc.blocks[i] - RX_BLOCK_MASKS + 1u);
    const size_t count = RX_LENT_COLOURS + 1 + n * RX_LENT_COLOURS;
    l->blocks = static_cast<RxColour*>(HeapCalloc(count, 256 * sizeof(RxColour)));
    l->made = static_cast<std::atomic<bool>*>(HeapCalloc(count, sizeof(std::atomic<bool>)));
    if (l->blocks != nullptr && l->made != nullptr) {
      for (size_t i = 0; i < count; i++) new (&l->made[i]) std::atomic<bool>(i == 0);  // white: zeros
      l->count = count;
      std::fill_n(l->white_top, 256, l->blocks);
    }
    return l;
  }();
  return lent;
}

// Lent block `at`, made by `make` the first time; null when none is kept.
template <class Make>
RxColour* LentBlock(size_t at, Make&& make) {
  RxLentBlocks& l = LentBlocks();
  if (at >= l.count) return nullptr;
  RxColour* b = l.blocks + at * 256;
  if (!l.made[at].load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(l.making);
    if (!l.made[at].load(std::memory_order_relaxed)) {
      make(b);
      l.made[at].store(true, std::memory_order_release);
    }
  }
  return b;
}

// The lent solid block of colour co, or null.
RxColour* LentSolid(RxColour co) {
  if (co < 0 || co > RX_LENT_COLOURS) return nullptr;
  return LentBlock(static_cast<size_t>(co), [co](RxColour* b) { std::fill_n(b, 256, co); });
}

// The lent split of mask k into subcolour sco, or null.
RxColour* LentSplit(size_t k, const RxMaskLanes& lanes, RxColour sco) {
  if (sco < 1 || sco > RX_LENT_COLOURS) return nullptr;
  return LentBlock(RX_LENT_COLOURS + 1 + k * RX_LENT_COLOURS + static_cast<size_t>(sco - 1), [&](RxColour* b) {
    for (unsigned i = 0; i < 256; i++) b[i] = static_cast<RxColour>(lanes.lanes[i] & static_cast<uint16_t>(sco));
  });
}

// A class's whole split of a table that is white throughout: each top
// entry (lent blocks only) and the values that move.
struct RxLentClassSplit {
  RxColour* top[256];
  uint64_t count;
  int all_at;  // the first block wholly inside (the subcolour's solid block is in use), or -1
};

const RxLentClassSplit* LentClassSplit(size_t class_index, RxColour sco) {
  static std::atomic<const RxLentClassSplit*> made[RX_WIDE_CLASS_COUNT][RX_LENT_COLOURS] = {};
  static std::mutex making;
  if (sco < 1 || sco > RX_LENT_COLOURS || class_index >= RX_WIDE_CLASS_COUNT) return nullptr;
  std::atomic<const RxLentClassSplit*>& slot = made[class_index][sco - 1];
  if (const RxLentClassSplit* s = slot.load(std::memory_order_acquire)) return s;
  std::lock_guard<std::mutex> hold(making);
  if (const RxLentClassSplit* s = slot.load(std::memory_order_relaxed)) return s;
  const RxMaskLanes* lanes = ClassMaskLanes();
  RxColour* white = LentSolid(0);
  RxColour* solid = LentSolid(sco);
  if (lanes == nullptr || white == nullptr || solid == nullptr) return nullptr;
  auto* s = new (std::nothrow) RxLentClassSplit;
  if (s == nullptr) return nullptr;
  s->count = 0;
  s->all_at = -1;
  const uint16_t* blocks = rx_wide_classes[class_index].blocks;
  for (unsigned i = 0; i < 256; i++) {
    const uint16_t kind = blocks[i];
    if (kind == RX_BLOCK_NONE) {
      s->top[i] = white;
    } else if (kind == RX_BLOCK_ALL) {
      s->top[i] = solid;
      s->count += 256;
      if (s->all_at < 0) s->all_at = static_cast<int>(i);
    } else {
      const size_t k = kind - RX_BLOCK_MASKS;
      s->top[i] = LentSplit(k, lanes[k], sco);
      if (s->top[i] == nullptr) {
        delete s;
        return nullptr;
      }
      s->count += lanes[k].count;
    }
  }
  slot.store(s, std::memory_order_release);
  return s;
}

}  // namespace

bool RxLentBlock(const RxColour* b) {
  if (b == nullptr) return false;  // the 8-bit instance keeps no blocks
  const RxLentBlocks& l = LentBlocks();
  return b >= l.blocks && b < l.blocks + l.count * 256;
}

// The wide instance's character table.

void RxColourTable<wchar_t>::Init(RxColourMap& m, bool white_kept) {
  const RxLentBlocks& lent = LentBlocks();
  RxColour* white = lent.white_top[0];
  std::fill_n(touched, 4, uint64_t{0});
  if (white != nullptr) {
    if (!white_kept) RxCopyTable(top, lent.white_top, sizeof top);
  } else {
    std::memset(fill, 0, sizeof fill);
    white = fill;
    std::fill_n(top, 256, white);
  }
  static_assert(offsetof(RxColourTable, plane_colour) == offsetof(RxColourTable, planes) + sizeof planes);
  RxZeroTable(static_cast<void*>(planes), sizeof planes + sizeof plane_colour);
  planes_made = 0;
  // Below U+0000 and above U+10FFFF: white; the run between is never read.
  runs = runs_in_place;
  runs_capacity = static_cast<int>(std::size(runs_in_place));
  runs[0] = {INT32_MIN, 0};
  runs[1] = {0, RX_NO_COLOUR};
  runs[2] = {static_cast<int32_t>(RX_LAST_PLANE_VALUE + 1), 0};
  nruns = 3;
  chunks = nullptr;
  spare = blocks_in_place[0];
  spare_left = RX_BLOCKS_IN_PLACE;
  chunk_blocks = 4;
  m.descs[0].count = uint64_t{1} << 32;
  m.descs[0].block = white;
}

void RxColourTable<wchar_t>::Release(RxColourMap&) {
  // White again where written, for the next compilation in this block.
  const RxLentBlocks& lent = LentBlocks();
  if (RxColour* white = lent.white_top[0]) {
    if ((touched[0] & touched[1] & touched[2] & touched[3]) == ~uint64_t{0}) {  // a whole class's split
      RxCopyTable(top, lent.white_top, sizeof top);
    } else {
      for (unsigned w = 0; w < 4; w++)
        for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1)
          top[w * 64 + static_cast<unsigned>(std::countr_zero(bits))] = white;
    }
    std::fill_n(touched, 4, uint64_t{0});
  }
  while (chunks != nullptr) {
    RxBlockChunk* next = chunks->next;
    RxRelease(chunks);
    chunks = next;
  }
  spare_left = 0;
  for (uint32_t made = planes_made; made != 0; made &= made - 1) {
    const int p = std::countr_zero(made);
    RxRelease(planes[p]);
    planes[p] = nullptr;
  }
  planes_made = 0;
  if (runs != runs_in_place) RxRelease(runs);
  runs = runs_in_place;
  nruns = 0;
}

// The run that holds c: the last one starting at or before it.
int RxColourTable<wchar_t>::RunOf(int32_t c) const {
  int lo = 0;
  int hi = nruns - 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (runs[mid].start <= c)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

RxColour RxColourTable<wchar_t>::GetOutside(wchar_t c) const {
  const uint32_t u = static_cast<uint32_t>(c);
  if (u <= RX_LAST_PLANE_VALUE) {
    const RxColourPlane* p = planes[u >> 16];
    return p == nullptr ? plane_colour[u >> 16] : p->blocks[(u >> 8) & 0xFF][u & 0xFF];
  }
  return runs[RunOf(static_cast<int32_t>(c))].colour;
}

RxColour* RxColourTable<wchar_t>::SolidBlock(RxColourMap& m, RxColour co) {
  RxColour*& b = m.descs[co].block;
  if (b == nullptr) b = LentSolid(co);
  if (b == nullptr) {
    b = RxAlloc<RxColour>(256);
    if (b == nullptr) {
      m.fail(RX_ERR_MEMORY);
      return nullptr;
    }
    std::fill_n(b, 256, co);
  }
  return b;
}

// A private block, from the chunk in use or a new one twice its size.
RxColour* RxColourTable<wchar_t>::NewBlock(RxColourMap& m) {
  if (spare_left == 0) {
    const size_t n = static_cast<size_t>(chunk_blocks);
    auto* c = static_cast<RxBlockChunk*>(HeapMalloc(sizeof(RxBlockChunk) + n * 256 * sizeof(RxColour)));
    if (c == nullptr) {
      m.fail(RX_ERR_MEMORY);
      return nullptr;
    }
    c->next = chunks;
    chunks = c;
    spare = reinterpret_cast<RxColour*>(c + 1);
    spare_left = chunk_blocks;
    chunk_blocks = std::min(2 * chunk_blocks, RX_MAX_CHUNK_BLOCKS);
  }
  RxColour* b = spare;
  spare += 256;
  spare_left--;
  return b;
}

// The block b points to, made private first when it is shared or
// borrowed; null after recording a failure.
RxColour* RxColourTable<wchar_t>::OwnBlock(RxColourMap& m, RxColour*& b) {
  if (!Shared(m, b) && !Borrowed(b)) return b;
  RxColour* own = NewBlock(m);
  if (own == nullptr) return nullptr;
  RxCopyTable(own, b, sizeof(RxColour) * 256);
  b = own;
  Touch(b);
  return own;
}

// The plane's own top table, made on first need from its one colour.
RxColourPlane* RxColourTable<wchar_t>::Plane(RxColourMap& m, int p) {
  if (planes[p] != nullptr) return planes[p];
  RxColour* solid = SolidBlock(m, plane_colour[p]);
  if (solid == nullptr) return nullptr;
  auto* plane = RxAlloc<RxColourPlane>();
  if (plane == nullptr) {
    m.fail(RX_ERR_MEMORY);
    return nullptr;
  }
  std::fill_n(plane->blocks, 256, solid);
  planes[p] = plane;
  planes_made |= uint32_t{1} << p;
  return plane;
}

// One value of a top table (offset 0..0xFFFF) into its open subcolour.
RxColour RxColourTable<wchar_t>::SubValue(RxColourMap& m, RxColour** blocks, uint32_t off) {
  RxColour*& b = blocks[off >> 8];
  const RxColour co = b[off & 0xFF];
  const RxColour sco = m.OpenSubColour(co);
  if (sco < 0 || sco == co) return sco;
  if (OwnBlock(m, b) == nullptr) return RX_NO_COLOUR;
  b[off & 0xFF] = sco;
  m.MoveCount(co, sco, 1);
  return sco;
}

// Offsets lo..hi of one block, run by run of equal colour; a shared block
// is copied into a private one before its first write.
namespace {

// The number of entries from `at` on, up to `end`, that hold `from`.
size_t SharingRun(RxColour* const* blocks, size_t at, size_t end, const RxColour* from) {
  size_t k = at;
  // Four at a time first: a class or range over most of the table meets
  // long runs of the white block.
  for (; k + 4 <= end; k += 4)
    if (((reinterpret_cast<uintptr_t>(blocks[k]) ^ reinterpret_cast<uintptr_t>(from)) |
         (reinterpret_cast<uintptr_t>(blocks[k + 1]) ^ reinterpret_cast<uintptr_t>(from)) |
         (reinterpret_cast<uintptr_t>(blocks[k + 2]) ^ reinterpret_cast<uintptr_t>(from)) |
         (reinterpret_cast<uintptr_t>(blocks[k + 3]) ^ reinterpret_cast<uintptr_t>(from))) != 0)
      break;
  while (k < end && blocks[k] == from) k++;
  return k - at;
}

// n entries from `at` on take `to`, two at a time: a range over most of the
// table writes hundreds of them.
void FillBlocks(RxColour** at, size_t n, RxColour* to) {
  RxColour* const two[2] = {to, to};
  size_t k = 0;
  for (; k + 2 <= n; k += 2) std::memcpy(at + k, two, sizeof two);
  if (k < n) at[k] = to;
}

// n entries from `at` on take colour co, eight at a time.
void FillColours(RxColour* at, size_t n, RxColour co) {
  static_assert(sizeof(RxColour) == 2);
  const uint64_t four = uint64_t{static_cast<uint16_t>(co)} * 0x0001000100010001u;
  const uint64_t eight[2] = {four, four};
  size_t k = 0;
  for (; k + 8 <= n; k += 8) std::memcpy(at + k, eight, sizeof eight);
  for (; k < n; k++) at[k] = co;
}

// The end of the run of colour co in b that starts at i, at most last + 1.
uint32_t ColourRunEnd(const RxColour* b, uint32_t i, uint32_t last, RxColour co) {
  static_assert(sizeof(RxColour) == 2);
  const uint64_t four = uint64_t{static_cast<uint16_t>(co)} * 0x0001000100010001u;
  for (; i + 3 <= last; i += 4) {
    uint64_t word;
    std::memcpy(&word, b + i, sizeof word);
    if (word != four) break;
  }
  while (i <= last && b[i] == co) i++;
  return i;
}

}  // namespace

void RxColourTable<wchar_t>::SubInBlock(RxColourMap& m, RxColour** blocks, uint32_t lo, uint32_t hi, Arcs& arcs) {
  RxColour*& b = blocks[lo >> 8];
  for (uint32_t i = lo & 0xFF, last = hi & 0xFF; i <= last && !m.failed();) {
    const RxColour co = b[i];
    const uint32_t j = ColourRunEnd(b, i + 1, last, co);
    const RxColour sco = m.OpenSubColour(co);
    if (sco < 0) return;
    if (sco != co) {
      if (OwnBlock(m, b) == nullptr) return;
      FillColours(b + i, j - i, sco);
      m.MoveCount(co, sco, j - i);
    }
    arcs.Add(sco);
    i = j;
  }
}

// A whole block of a top table: a shared one changes its pointer, a
// private one is recoloured run by run.
void RxColourTable<wchar_t>::SubBlock(RxColourMap& m, RxColour** blocks, uint32_t index, Arcs& arcs) {
  RxColour* b = blocks[index];
  if (!Shared(m, b)) {
    SubInBlock(m, blocks, index << 8, (index << 8) | 0xFF, arcs);
    return;
  }
  const RxColour co = b[0];
  const RxColour sco = m.OpenSubColour(co);
  if (sco < 0) return;
  if (sco != co) {
    RxColour* solid = SolidBlock(m, sco);
    if (solid == nullptr) return;
    blocks[index] = solid;
    Touch(blocks[index]);
    m.MoveCount(co, sco, 256);
  }
  arcs.Add(sco);
}

// The members of one block given by a mask, in ascending order. A shared
// block holds one colour, so it becomes a private block of two at once.
void RxColourTable<wchar_t>::SubMasked(RxColourMap& m, RxColour** blocks, uint32_t index, const RxBlockMask& mask,
                                       const RxMaskLanes* lanes, Arcs& arcs) {
  static_assert(sizeof(RxColour) == 2);
  RxColour*& b = blocks[index];
  if (Shared(m, b)) {
    const RxColour co = b[0];
    const RxColour sco = m.OpenSubColour(co);
    if (sco < 0) return;
    if (sco != co) {
      if (lanes != nullptr && co == 0) {
        if (RxColour* lent = LentSplit(static_cast<size_t>(lanes - ClassMaskLanes()), *lanes, sco)) {
          b = lent;  // never written: OwnBlock copies it first
          Touch(b);
          m.MoveCount(co, sco, lanes->count);
          arcs.Add(sco);
          return;
        }
      }
      RxColour* own = NewBlock(m);
      if (own == nullptr) return;
      if (lanes != nullptr) {
        const __m128i base = _mm_set1_epi16(co);
        const __m128i flip = _mm_xor_si128(base, _mm_set1_epi16(sco));
        for (unsigned i = 0; i < 256; i += 8) {
          const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes->lanes + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(own + i), _mm_xor_si128(base, _mm_and_si128(l, flip)));
        }
        b = own;
        Touch(b);
        m.MoveCount(co, sco, lanes->count);
        arcs.Add(sco);
        return;
      }
      const uint64_t base = Lanes(co);
      const uint64_t flip = base ^ Lanes(sco);
      uint64_t n = 0;
      for (unsigned w = 0; w < 4; w++) {
        uint64_t bits = mask.bits[w];
        for (unsigned byte = 0; byte < 8; byte++, bits >>= 8) {
          const RxByteLanes& l = rx_byte_lanes[bits & 0xFF];
          n += rx_byte_bits[bits & 0xFF];
          const uint64_t out[2] = {base ^ (l.low & flip), base ^ (l.high & flip)};
          std::memcpy(own + 64 * w + 8 * byte, out, sizeof out);
        }
      }
      b = own;
      Touch(b);
      m.MoveCount(co, sco, n);
    }
    arcs.Add(sco);
    return;
  }
  if (Borrowed(b) && OwnBlock(m, b) == nullptr) return;
  RxColour co = RX_NO_COLOUR;
  RxColour sco = RX_NO_COLOUR;
  for (unsigned w = 0; w < 4; w++)
    for (uint64_t bits = mask.bits[w]; bits != 0; bits &= bits - 1) {
      RxColour& at = b[w * 64 + static_cast<unsigned>(std::countr_zero(bits))];
      if (at != co) {
        co = at;
        sco = m.OpenSubColour(co);
        if (sco < 0) return;
        arcs.Add(sco);
      }
      if (sco != co) {
        at = sco;
        m.MoveCount(co, sco, 1);
      }
    }
}

// A standard class over a table still white throughout: its lent split
// at once, the same blocks, counts and arc as taking it block by block.
bool RxColourTable<wchar_t>::SubWholeClass(RxColourMap& m, const uint16_t* set, Arcs& arcs) {
  const RxColour* white = m.descs[0].block;
  if (!RxLentBlock(white)) return false;
  // White's solid block lent: a table still all white is the lent one.
  const RxLentBlocks& lent = LentBlocks();
  if (lent.white_top[0] != white || !Untouched()) return false;
  size_t index = 0;
  while (index < RX_WIDE_CLASS_COUNT && rx_wide_classes[index].blocks != set) index++;
  if (index == RX_WIDE_CLASS_COUNT) return false;
  const RxColour sco = m.OpenSubColour(0);
  if (sco < 0) return true;
  const RxLentClassSplit* split = LentClassSplit(index, sco);
  if (split == nullptr) return false;
  if (split->all_at >= 0 && SolidBlock(m, sco) != split->top[split->all_at]) return false;
  RxCopyTable(top, split->top, sizeof top);
  std::fill_n(touched, 4, ~uint64_t{0});
  m.MoveCount(0, sco, split->count);
  arcs.Add(sco);
  return true;
}

void RxColourTable<wchar_t>::SubBlockSet(RxColourMap& m, const uint16_t* set, const RxBlockMask* masks, RxNfa* nfa,
                                         RxState* lp, RxState* rp) {
  Arcs arcs{nfa, lp, rp};
  const RxMaskLanes* lanes = masks == rx_wide_class_masks ? ClassMaskLanes() : nullptr;
  if (lanes != nullptr && SubWholeClass(m, set, arcs)) return;
  // Further whole blocks that share the shared block just recoloured take
  // its new block at once, as in SubSpan; their values move before
  // anything else looks at the counts.
  RxColour* from = nullptr;
  RxColour* to = nullptr;
  uint64_t pending = 0;
  auto settle = [&] {
    if (pending != 0) m.MoveCount(from[0], to[0], pending);
    pending = 0;
    from = nullptr;
  };
  for (uint32_t i = 0; i < 256 && !m.failed(); i++) {
    const uint16_t kind = set[i];
    if (kind == RX_BLOCK_NONE) continue;
    if (kind == RX_BLOCK_ALL && from != nullptr && top[i] == from) {
      top[i] = to;
      Touch(top[i]);
      pending += 256;
      continue;
    }
    settle();
    if (kind == RX_BLOCK_ALL) {
      RxColour* const before = top[i];
      const bool shared = Shared(m, before);
      SubBlock(m, top, i, arcs);
      if (shared && top[i] != before && !m.failed()) {
        from = before;
        to = top[i];
      }
    } else {
      const size_t k = kind - RX_BLOCK_MASKS;
      SubMasked(m, top, i, masks[k], lanes != nullptr ? &lanes[k] : nullptr, arcs);
    }
  }
  settle();
}

// Offsets lo..hi of a top table: the values up to the first block boundary,
// then whole blocks while more than 256 values are left, then the rest
// within their block.
void RxColourTable<wchar_t>::SubSpan(RxColourMap& m, RxColour** blocks, uint32_t lo, uint32_t hi, Arcs& arcs) {
  if ((lo & 0xFF) != 0) {
    const uint32_t first_end = std::min(hi, lo | 0xFF);
    SubInBlock(m, blocks, lo, first_end, arcs);
    lo = first_end + 1;
  }
  // Further blocks that share the shared block just recoloured take its
  // new block at once; their values move when the stretch ends.
  RxColour* from = nullptr;
  RxColour* to = nullptr;
  uint64_t pending = 0;
  auto settle = [&] {
    if (pending != 0) m.MoveCount(from[0], to[0], pending);
    pending = 0;
  };
  const uint32_t first_block = lo >> 8;
  const uint32_t whole_end = hi >> 8;  // past the blocks taken whole
  while (lo <= hi && (lo >> 8) < whole_end && !m.failed()) {
    RxColour*& b = blocks[lo >> 8];
    if (from != nullptr && b == from) {
      const size_t n = SharingRun(blocks, lo >> 8, whole_end, from);
      FillBlocks(&b, n, to);  // noted with the others below
      pending += 256 * n;
      lo += static_cast<uint32_t>(256 * n);
      continue;
    }
    lo += 256;
    settle();
    RxColour* const before = b;
    const bool shared = Shared(m, before);
    SubBlock(m, blocks, (lo >> 8) - 1, arcs);
    from = shared && !m.failed() ? before : nullptr;
    to = b;
  }
  settle();
  if (blocks == top) TouchBlocks(first_block, lo >> 8);
  if (lo <= hi && !m.failed()) SubInBlock(m, blocks, lo, hi, arcs);
}

// Offsets lo..hi of plane p: a whole plane still of one colour changes
// that colour only.
void RxColourTable<wchar_t>::SubPlane(RxColourMap& m, int p, uint32_t lo, uint32_t hi, Arcs& arcs) {
  if (planes[p] == nullptr && lo == 0 && hi == 0xFFFF) {
    const RxColour co = plane_colour[p];
    const RxColour sco = m.OpenSubColour(co);
    if (sco < 0) return;
    if (sco != co) {
      plane_colour[p] = sco;
      m.MoveCount(co, sco, 0x10000);
    }
    arcs.Add(sco);
    return;
  }
  RxColourPlane* plane = Plane(m, p);
  if (plane != nullptr) SubSpan(m, plane->blocks, lo, hi, arcs);
}

// Makes a run start at `at`; returns its index, or -1 on failure.
int RxColourTable<wchar_t>::SplitRun(RxColourMap& m, int32_t at) {
  const int r = RunOf(at);
  if (runs[r].start == at) return r;
  if (nruns == runs_capacity) {
    if (runs_capacity >= RX_MAX_COLOUR_RUNS) {
      m.fail(RX_ERR_MEMORY);
      return -1;
    }
    const int grown = std::min(runs_capacity * 2, RX_MAX_COLOUR_RUNS);
    RxColourRun* p = RxAlloc<RxColourRun>(static_cast<size_t>(grown));
    if (p == nullptr) {
      m.fail(RX_ERR_MEMORY);
      return -1;
    }
    std::memcpy(p, runs, sizeof(RxColourRun) * static_cast<size_t>(nruns));
    if (runs != runs_in_place) RxRelease(runs);
    runs = p;
    runs_capacity = grown;
  }
  std::memmove(runs + r + 2, runs + r + 1, sizeof(RxColourRun) * static_cast<size_t>(nruns - r - 1));
  runs[r + 1] = {at, runs[r].colour};
  nruns++;
  return r + 1;
}

// Values from..to, all below U+0000 or all above U+10FFFF. Returns the
// last subcolour met.
RxColour RxColourTable<wchar_t>::SubRuns(RxColourMap& m, int32_t from, int32_t to, Arcs& arcs) {
  const int first = SplitRun(m, from);
  const int end = to == INT32_MAX ? nruns : SplitRun(m, to + 1);
  if (first < 0 || end < 0) return RX_NO_COLOUR;
  RxColour sco = RX_NO_COLOUR;
  for (int r = first; r < end; r++) {
    const RxColour co = runs[r].colour;
    sco = m.OpenSubColour(co);
    if (sco < 0) return RX_NO_COLOUR;
    if (sco != co) {
      const int64_t next = r + 1 < nruns ? runs[r + 1].start : int64_t{INT32_MAX} + 1;
      runs[r].colour = sco;
      m.MoveCount(co, sco, static_cast<uint64_t>(next - runs[r].start));
    }
    arcs.Add(sco);
  }
  // Neighbours of one colour become one run again.
  int kept = 0;
  for (int r = 1; r < nruns; r++)
    if (runs[r].colour != runs[kept].colour) runs[++kept] = runs[r];
  nruns = kept + 1;
  return sco;
}

RxColour RxColourTable<wchar_t>::Sub(RxColourMap& m, wchar_t c) {
  const uint32_t u = static_cast<uint32_t>(c);
  if (u <= 0xFFFF) return SubValue(m, top, u);
  if (u <= RX_LAST_PLANE_VALUE) {
    RxColourPlane* plane = Plane(m, static_cast<int>(u >> 16));
    return plane != nullptr ? SubValue(m, plane->blocks, u & 0xFFFF) : RX_NO_COLOUR;
  }
  Arcs none{nullptr, nullptr, nullptr};
  return SubRuns(m, c, c, none);
}

void RxColourTable<wchar_t>::SubRange(RxColourMap& m, wchar_t from, wchar_t to, RxNfa* nfa, RxState* lp,
                                      RxState* rp) {
  Arcs arcs{nfa, lp, rp};
  int64_t lo = from;
  const int64_t hi = to;
  if (lo < 0) {
    SubRuns(m, static_cast<int32_t>(lo), static_cast<int32_t>(std::min<int64_t>(hi, -1)), arcs);
    lo = 0;
  }
  if (lo > hi || m.failed()) return;
  if (lo <= 0xFFFF) {
    SubSpan(m, top, static_cast<uint32_t>(lo), static_cast<uint32_t>(std::min<int64_t>(hi, 0xFFFF)), arcs);
    lo = 0x10000;
  }
  while (lo <= hi && lo <= RX_LAST_PLANE_VALUE && !m.failed()) {
    const int p = static_cast<int>(lo >> 16);
    const int64_t last = std::min<int64_t>(hi, (int64_t{p} << 16) | 0xFFFF);
    SubPlane(m, p, static_cast<uint32_t>(lo & 0xFFFF), static_cast<uint32_t>(last & 0xFFFF), arcs);
    lo = last + 1;
  }
  if (lo <= hi && !m.failed()) SubRuns(m, static_cast<int32_t>(lo), static_cast<int32_t>(hi), arcs);
}

size_t RxColourTable<wchar_t>::WalkCost(const RxColourMap& m) const {
  size_t cost = 256 + static_cast<size_t>(nruns);
  auto blocks_cost = [&](RxColour* const* blocks) {
    for (int i = 0; i < 256; i++)
      if (!Shared(m, blocks[i])) cost += 256;
  };
  blocks_cost(top);
  for (int p = 1; p < RX_PLANES; p++)
    if (planes[p] != nullptr) cost += 256, blocks_cost(planes[p]->blocks);
  return cost;
}

bool RxColourTable<wchar_t>::Recolour(RxColourMap& m, RxColour from, RxColour to) {
  auto in_blocks = [&](RxColour** blocks) {
    for (int i = 0; i < 256; i++) {
      RxColour* b = blocks[i];
      if (!Shared(m, b)) {
        if (Borrowed(b) && std::find(b, b + 256, from) != b + 256 && OwnBlock(m, blocks[i]) == nullptr) return false;
        b = blocks[i];
        std::replace(b, b + 256, from, to);
      } else if (b[0] == from) {
        RxColour* solid = SolidBlock(m, to);
        if (solid == nullptr) return false;
        blocks[i] = solid;
        Touch(blocks[i]);
      }
    }
    return true;
  };
  if (!in_blocks(top)) return false;
  for (int p = 1; p < RX_PLANES; p++) {
    if (planes[p] != nullptr) {
      if (!in_blocks(planes[p]->blocks)) return false;
    } else if (plane_colour[p] == from) {
      plane_colour[p] = to;
    }
  }
  for (int r = 0; r < nruns; r++)
    if (runs[r].colour == from) runs[r].colour = to;
  int kept = 0;
  for (int r = 1; r < nruns; r++)
    if (runs[r].colour != runs[kept].colour) runs[++kept] = runs[r];
  nruns = kept + 1;
  return true;
}

bool RxColourTable<wchar_t>::FindOnly(const RxColourMap& m, RxColour co, wchar_t* out) const {
  // Shared blocks and planes without a table hold many values of one colour.
  auto in_blocks = [&](RxColour* const* blocks, uint32_t base) {
    for (uint32_t i = 0; i < 256; i++) {
      const RxColour* b = blocks[i];
      if (Shared(m, b)) continue;
      for (uint32_t j = 0; j < 256; j++)
        if (b[j] == co) {
          *out = static_cast<wchar_t>(base | i << 8 | j);
          return true;
        }
    }
    return false;
  };
  if (in_blocks(top, 0)) return true;
  for (int p = 1; p < RX_PLANES; p++)
    if (planes[p] != nullptr && in_blocks(planes[p]->blocks, static_cast<uint32_t>(p) << 16)) return true;
  for (int r = 0; r < nruns; r++) {
    const int64_t next = r + 1 < nruns ? runs[r + 1].start : int64_t{INT32_MAX} + 1;
    if (runs[r].colour == co && next - runs[r].start == 1) {
      *out = static_cast<wchar_t>(runs[r].start);
      return true;
    }
  }
  return false;
}

}  // namespace Velk::IMPL

// The named character classes of the wide instance: fixed sets of
// U+0000..U+FFFF values, kept as sorted ranges and, for the colour map, block
// by block (both generated from the Unicode tables of lib/string by
// scripts/gen_rx_wide_classes.cpp), and their lookup by name. The 8-bit
// classes are rows in rx_charset.h.
#pragma once

#include <cstdint>

namespace Velk::IMPL {

struct RxClassRange {
  uint16_t first, last;
};

// The members among the 256 values of one block, bit i for value i.
struct RxBlockMask {
  uint64_t bits[4];
  bool Has(unsigned i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
};

// A set's entry for one block of 256 values: none of them, all of them, or
// RX_BLOCK_MASKS + k for the members given by mask k.
inline constexpr uint16_t RX_BLOCK_NONE = 0;
inline constexpr uint16_t RX_BLOCK_ALL = 1;
inline constexpr uint16_t RX_BLOCK_MASKS = 2;

struct RxWideClass {
  const char* name;
  const RxClassRange* ranges;  // ascending, neither overlapping nor adjacent
  int count;
  const uint16_t* blocks;  // 256 block entries over rx_wide_class_masks
};

inline constexpr int RX_WIDE_CLASS_COUNT = 13;

// In name order: alnum alpha ascii blank cntrl digit graph lower print
// punct space upper xdigit.
extern const RxWideClass rx_wide_classes[RX_WIDE_CLASS_COUNT];

// The masks of the classes' partly filled blocks.
extern const RxBlockMask rx_wide_class_masks[];

// The class of that exact name, or null.
const RxWideClass* RxFindWideClass(const wchar_t* name, const wchar_t* end);

}  // namespace Velk::IMPL

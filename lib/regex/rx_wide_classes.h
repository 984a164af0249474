// The named character classes of the wide instance: fixed sets of
// U+0000..U+FFFF values, kept as sorted ranges (generated from the Unicode
// tables of lib/string by scripts/gen_rx_wide_classes.cpp), and their
// lookup by name. The 8-bit classes are rows in rx_charset.h.
#pragma once

#include <cstdint>

namespace Velk::IMPL {

struct RxClassRange {
  uint16_t first, last;
};

struct RxWideClass {
  const char* name;
  const RxClassRange* ranges;  // ascending, neither overlapping nor adjacent
  int count;
};

inline constexpr int RX_WIDE_CLASS_COUNT = 13;

// In name order: alnum alpha ascii blank cntrl digit graph lower print
// punct space upper xdigit.
extern const RxWideClass rx_wide_classes[RX_WIDE_CLASS_COUNT];

// The class of that exact name, or null.
const RxWideClass* RxFindWideClass(const wchar_t* name, const wchar_t* end);

}  // namespace Velk::IMPL

// Integers as text in any radix from 2 to 36: digits '0'..'9' then
// upper-case 'A'..'Z', no prefix, a '-' only in radix 10 (other radices
// write a negative value's magnitude); a radix outside 2..36 gives "0".
#pragma once

#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// The value's digits in a new string; throws only std::bad_alloc.
stringEx IntToStr(const std::int64_t& value, int radix);
stringEx UIntToStr(const std::uint64_t& value, int radix);

}  // namespace Velk

// Integers as text: the string's own integer writer into a fresh string.
#include "subst/int_text.h"

namespace Velk {

stringEx IntToStr(const std::int64_t& value, int radix) {
  stringEx text;
  text.append_int(value, radix);
  return text;
}

stringEx UIntToStr(const std::uint64_t& value, int radix) {
  stringEx text;
  text.append_uint(value, radix);
  return text;
}

}  // namespace Velk

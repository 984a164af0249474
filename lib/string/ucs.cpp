// Unicode character properties: the rule for values beyond the tables.
#include "string/ucs.h"

namespace Velk::IMPL {

std::int32_t UcsAboveBmpProperty(std::uint32_t ch) noexcept {
  // CJK Unified Ideographs Extension B and the CJK Compatibility
  // Ideographs Supplement.
  if ((ch >= 0x20000 && ch <= 0x2A6D6) || (ch >= 0x2F800 && ch <= 0x2FA1D)) return UCS_Lo;
  // Supplementary Private Use Areas A and B; the last two values of each
  // plane are noncharacters.
  if (ch >= 0xF0000 && ch <= 0x10FFFF && (ch & 0xFFFE) != 0xFFFE) return UCS_Co;
  return UCS_Cn;
}

}  // namespace Velk::IMPL

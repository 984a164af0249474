// Unicode character properties (Unicode 3.1): general category and simple
// case mappings, for wide classification and case folding. The tables are
// read directly by the wide regex engine, so their layout is fixed here.
#pragma once

#include <cstdint>

namespace Velk {

// General categories, numbered as in bits 0-4 of the property word.
enum UCS_CATEGORY : int {
  UCS_Cn,  // unassigned
  UCS_Lu, UCS_Ll, UCS_Lt, UCS_Lm, UCS_Lo,
  UCS_Mn, UCS_Me, UCS_Mc,
  UCS_Nd, UCS_Nl, UCS_No,
  UCS_Zs, UCS_Zl, UCS_Zp,
  UCS_Cc, UCS_Cf, UCS_Co, UCS_Cs,
  UCS_Pc, UCS_Pd, UCS_Ps, UCS_Pe, UCS_Pi, UCS_Pf, UCS_Po,
  UCS_Sm, UCS_Sc, UCS_Sk, UCS_So,
};

// The property word:
//   bits 0-4    general category
//   bit 5       title case lies one code point away (+1 with bit 6, -1 with bit 7)
//   bit 6       has a lower-case mapping: ch + distance
//   bit 7       has an upper-case mapping: ch - distance
//   bits 22-31  signed distance (arithmetic shift right by 22)
// Case types (bits 5-7): 0 none, 2 lower, 3 lower and title ch + 1, 4 upper
// (title = upper), 5 upper and title ch - 1, 6 upper and lower (title = ch).
inline constexpr std::int32_t ucs_category_mask = 0x1F;
inline constexpr std::int32_t ucs_title_step = 0x20;
inline constexpr std::int32_t ucs_has_lower = 0x40;
inline constexpr std::int32_t ucs_has_upper = 0x80;
inline constexpr int ucs_case_type_shift = 5;
inline constexpr int ucs_distance_shift = 22;

// Mappings too far for the 10-bit distance are listed in ucs_far_mappings;
// their word carries the distance ucs_far_distance + index into that list,
// a range no ordinary mapping uses. Read mappings through the functions
// below, never from the distance field alone.
inline constexpr int ucs_far_distance = -512;
inline constexpr int ucs_far_mapping_count = 5;

// A case mapping too far for the distance field of the property table.
struct UCS_FAR_MAPPING {
  std::int32_t code;   // the code point
  std::int32_t upper;  // its simple upper-case mapping
  std::int32_t lower;  // its simple lower-case mapping
  std::int32_t title;  // its simple title-case mapping
};

// Three levels over U+0000..U+FFFF: page (32 code points) -> block -> word.
inline constexpr int ucs_page_size = 32;
inline constexpr int ucs_page_count = 0x10000 / ucs_page_size;
inline constexpr int ucs_block_count = 230;
inline constexpr int ucs_property_count = 123;

// The tables: page -> block number, block -> property number, property
// number -> word; the far mappings.
extern const std::uint8_t ucs_page_index[ucs_page_count];
extern const std::uint8_t ucs_block_table[ucs_block_count * ucs_page_size];
extern const std::int32_t ucs_properties[ucs_property_count];
extern const UCS_FAR_MAPPING ucs_far_mappings[ucs_far_mapping_count];

// Above the BMP, U+10000..U+10FFFF, one level more: chunk (1,024 code
// points) -> page -> block -> word. Nearly all chunks are unassigned, CJK
// letters or private use, so few distinct chunks and blocks are needed;
// the words are numbered apart from the BMP's.
inline constexpr std::uint32_t ucs_supp_first = 0x10000;
inline constexpr std::uint32_t ucs_supp_last = 0x10FFFF;
inline constexpr int ucs_supp_chunk_size = 1024;
inline constexpr int ucs_supp_chunk_count = (ucs_supp_last + 1 - ucs_supp_first) / ucs_supp_chunk_size;
inline constexpr int ucs_supp_pages_per_chunk = ucs_supp_chunk_size / ucs_page_size;
inline constexpr int ucs_supp_chunk_kinds = 11;
inline constexpr int ucs_supp_block_count = 49;
inline constexpr int ucs_supp_property_count = 15;

// The tables above the BMP: chunk -> chunk kind, kind and page -> block
// number, block -> property number, property number -> word.
extern const std::uint8_t ucs_supp_chunk_index[ucs_supp_chunk_count];
extern const std::uint8_t ucs_supp_chunk_table[ucs_supp_chunk_kinds * ucs_supp_pages_per_chunk];
extern const std::uint8_t ucs_supp_block_table[ucs_supp_block_count * ucs_page_size];
extern const std::int32_t ucs_supp_properties[ucs_supp_property_count];

namespace IMPL {
// Word of a value above U+FFFF, from the supplementary tables: such values
// never take the entry of their low 16 bits. Beyond U+10FFFF (negative
// values included) the word of unassigned code points, 0.
std::int32_t UcsAboveBmpProperty(std::uint32_t ch) noexcept;
}  // namespace IMPL

// The one property lookup that every user shares. The tables cover only
// U+0000..U+FFFF: code that reads them directly must send larger values here.
inline std::int32_t UcsProperty(int ch) noexcept {
  const auto u = static_cast<std::uint32_t>(ch);
  if (u > 0xFFFF) [[unlikely]]
    return IMPL::UcsAboveBmpProperty(u);
  return ucs_properties[ucs_block_table[ucs_page_index[u / ucs_page_size] * ucs_page_size + u % ucs_page_size]];
}

// The general category (UCS_CATEGORY) of any value; UCS_Cn outside
// U+0000..U+10FFFF.
inline int UcsCategory(int ch) noexcept { return UcsProperty(ch) & ucs_category_mask; }

// The simple upper-case mapping, or ch itself when it has none (also for
// values outside U+0000..U+10FFFF).
inline int UcsToUpper(int ch) noexcept {
  const std::int32_t word = UcsProperty(ch);
  if (!(word & ucs_has_upper)) return ch;
  const int distance = word >> ucs_distance_shift;
  if (distance < ucs_far_distance + ucs_far_mapping_count) [[unlikely]]
    return ucs_far_mappings[distance - ucs_far_distance].upper;
  return ch - distance;
}

// The simple lower-case mapping, or ch itself when it has none.
inline int UcsToLower(int ch) noexcept {
  const std::int32_t word = UcsProperty(ch);
  if (!(word & ucs_has_lower)) return ch;
  const int distance = word >> ucs_distance_shift;
  if (distance < ucs_far_distance + ucs_far_mapping_count) [[unlikely]]
    return ucs_far_mappings[distance - ucs_far_distance].lower;
  return ch + distance;
}

// The simple title-case mapping (the upper-case one where the two agree),
// or ch itself when it has none.
inline int UcsToTitle(int ch) noexcept {
  const std::int32_t word = UcsProperty(ch);
  if (word & ucs_title_step) return word & ucs_has_upper ? ch - 1 : ch + 1;
  if ((word >> ucs_case_type_shift & 7) != (ucs_has_upper >> ucs_case_type_shift)) return ch;
  const int distance = word >> ucs_distance_shift;
  if (distance < ucs_far_distance + ucs_far_mapping_count) [[unlikely]]
    return ucs_far_mappings[distance - ucs_far_distance].title;
  return ch - distance;
}

}  // namespace Velk

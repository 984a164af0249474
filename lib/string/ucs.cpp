// Unicode character properties: the lookup for values beyond the BMP.
#include "string/ucs.h"

namespace Velk::IMPL {

std::int32_t UcsAboveBmpProperty(std::uint32_t ch) noexcept {
  if (ch > ucs_supp_last) return 0;
  const std::uint32_t v = ch - ucs_supp_first;
  const unsigned chunk = ucs_supp_chunk_index[v / ucs_supp_chunk_size];
  const unsigned block = ucs_supp_chunk_table[chunk * ucs_supp_pages_per_chunk + v / ucs_page_size % ucs_supp_pages_per_chunk];
  return ucs_supp_properties[ucs_supp_block_table[block * ucs_page_size + v % ucs_page_size]];
}

}  // namespace Velk::IMPL

// (offset, length) pairs of element counts into a text: the pieces that
// split and extract_between find, and the match and group positions that the
// regex searches report. An offset of npos (all bits set, -1 as a signed
// value) names a piece that does not exist, such as a group that took no
// part in a match.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace Velk {

// First the offset, then the length, both in elements of the text.
using range_pair = std::pair<std::size_t, std::size_t>;
// The pieces or groups in text order.
using range_vector = std::vector<range_pair>;

}  // namespace Velk

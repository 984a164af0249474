// Copies of a few bytes without a call: fields, literal runs and digits
// are mostly shorter than what a call to memcpy costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Velk::IMPL {

// Copies the n bytes at `from` to `to` (which do not overlap): up to 16 by
// two word copies that may overlap each other, longer ones by memcpy. Only
// the n bytes are read and written.
inline void CopyFewBytes(void* to, const void* from, std::size_t n) noexcept {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n) {
    // One to three bytes: the first, the middle and the last.
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

}  // namespace Velk::IMPL

// hash_value: a 64-bit hash of a buffer's content bytes, for hash keys.
// Equal bytes hash alike across instances (a stringEx and a byteEx holding
// the same bytes); a wstringEx hashes its elements' 4 bytes each.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "string/basic_buffer.h"

namespace Velk {

namespace IMPL {

// Eight bytes per multiply, the tail as one little-endian value; no final
// mixing.
inline std::uint64_t HashBytes(const unsigned char* p, std::size_t n) noexcept {
  constexpr std::uint64_t multiplier = 0x2127599BF4325C37;
  std::uint64_t h = n + 0xC6A4A7935BD1E995;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    h = (h ^ block) * multiplier;
  }
  if (n) {
    std::uint64_t tail = 0;
    for (std::size_t i = n; i--;) tail = tail << 8 | p[i];
    h = (h ^ tail) * multiplier;
  }
  return h;
}

}  // namespace IMPL

// The content's hash; std::hash of every instance gives it too, so the
// strings serve as keys of the unordered containers. Not for security: no
// final mixing, no seed.
template <class T>
std::uint64_t hash_value(const basic_buffer<T>& buffer) noexcept {
  static_assert(std::endian::native == std::endian::little, "the hash reads blocks as little-endian values");
  return IMPL::HashBytes(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.length() * sizeof(T));
}

}  // namespace Velk

template <class T>
struct std::hash<Velk::basic_buffer<T>> {
  std::size_t operator()(const Velk::basic_buffer<T>& buffer) const noexcept { return Velk::hash_value(buffer); }
};

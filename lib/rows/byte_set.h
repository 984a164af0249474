// A small set of byte values and a fast test whether a text holds one of
// them: sixteen bytes at a time (eight in the portable form) for a set of
// up to four values, one at a time through a table for a larger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "string/cpu_form.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Velk::IMPL {

class byte_set {
 public:
  // The set of the n bytes at p (repeats allowed).
  void Assign(const unsigned char* p, std::size_t n) noexcept {
    std::memset(table_, 0, sizeof table_);
    for (std::size_t i = 0; i < n; ++i) table_[p[i]] = true;
    std::size_t distinct = 0;
    for (unsigned v = 0; v < 256; ++v) {
      if (!table_[v]) continue;
      if (distinct < max_words) words_[distinct] = broadcast(static_cast<unsigned char>(v));
      ++distinct;
    }
    wide_ = distinct >= 1 && distinct <= max_words;
    // Unused lanes repeat a member.
    for (std::size_t k = distinct; wide_ && k < max_words; ++k) words_[k] = words_[0];
#if defined(__SSE2__)
    for (std::size_t k = 0; k < max_words; ++k) lanes_[k] = _mm_set1_epi64x(static_cast<long long>(words_[k]));
#endif
  }

  bool Contains(unsigned char b) const noexcept { return table_[b]; }

  // Whether any of the n bytes at p is in the set.
  bool Any(const unsigned char* p, std::size_t n) const noexcept {
    if (!wide_) {
      for (std::size_t i = 0; i < n; ++i)
        if (table_[p[i]]) return true;
      return false;
    }
    if (n < 4) {
      for (std::size_t i = 0; i < n; ++i)
        if (table_[p[i]]) return true;
      return false;
    }
    // Fewer than eight bytes: two loads of four that overlap.
    const std::uint64_t word = Load32(p) | static_cast<std::uint64_t>(Load32(p + n - 4)) << 32;
#if defined(__SSE2__)
    if (UseSse2()) {
      if (n < 8) return HitLanes(_mm_set1_epi64x(static_cast<long long>(word)));
      if (n <= 16)
        return HitLanes(_mm_set_epi64x(static_cast<long long>(Load(p + n - 8)), static_cast<long long>(Load(p))));
      // Sixteen bytes at a time, the last load overlapping the one before.
      for (std::size_t i = 0; i + 16 < n; i += 16)
        if (HitLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
      return HitLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    }
#endif
    if (n < 8) return Hit(word);
    // Whole words, the last one overlapping the one before.
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (Hit(Load(p + i))) return true;
    return Hit(Load(p + n - 8));
  }

 private:
  static constexpr std::size_t max_words = 4;
  static constexpr std::uint64_t ones = 0x0101010101010101u;
  static constexpr std::uint64_t highs = 0x8080808080808080u;

  static std::uint64_t broadcast(unsigned char b) noexcept { return ones * b; }
  static std::uint32_t Load32(const unsigned char* p) noexcept {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  }
  static std::uint64_t Load(const unsigned char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }
  // A zero byte in word ^ member marks that member in the word.
  bool Hit(std::uint64_t word) const noexcept {
    std::uint64_t found = 0;
    for (std::size_t k = 0; k < max_words; ++k) {
      const std::uint64_t x = word ^ words_[k];
      found |= (x - ones) & ~x & highs;
    }
    return found != 0;
  }

#if defined(__SSE2__)
  // Whether a byte of x is a member.
  bool HitLanes(__m128i x) const noexcept {
    __m128i found = _mm_setzero_si128();
    for (std::size_t k = 0; k < max_words; ++k)
      found = _mm_or_si128(found, _mm_cmpeq_epi8(x, lanes_[k]));
    return _mm_movemask_epi8(found) != 0;
  }
#endif

  bool table_[256] = {};
  bool wide_ = false;
  std::uint64_t words_[max_words] = {};
#if defined(__SSE2__)
  __m128i lanes_[max_words] = {};  // the same, in both halves
#endif
};

}  // namespace Velk::IMPL

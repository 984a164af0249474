// A small set of byte values and a fast test whether a text holds one of
// them: sixteen bytes at a time (eight in the portable form) for a set of
// up to four values, one at a time through a table for a larger one. The set is
// chosen at run time (byte_set) or fixed at compile time (fixed_byte_set,
// whose members are constants in the code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "string/cpu_form.h"
#include "string/fast_path.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Velk::IMPL {

namespace byte_scan {

inline constexpr std::uint64_t ones = 0x0101010101010101u;
inline constexpr std::uint64_t highs = 0x8080808080808080u;

inline std::uint32_t Load32(const unsigned char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}
inline std::uint64_t Load(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}
// A zero byte in word ^ member marks that member in the word.
inline std::uint64_t HitWord(std::uint64_t word, std::uint64_t member) noexcept {
  const std::uint64_t x = word ^ member;
  return (x - ones) & ~x & highs;
}

// Whether any of the n bytes at p is a member of `set`, which tells a
// byte (Contains), a word of eight (Hit) and, with SSE2, sixteen bytes
// (HitLanes); no load reaches outside the n bytes.
template <class Set>
[[gnu::always_inline]] inline bool Any(const Set& set, const unsigned char* p, std::size_t n) noexcept {
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (set.Contains(p[i])) return true;
    return false;
  }
  // Fewer than eight bytes: two loads of four that overlap.
  const std::uint64_t word = Load32(p) | static_cast<std::uint64_t>(Load32(p + n - 4)) << 32;
#if defined(__SSE2__)
  if (UseSse2()) {
    MarkFastPath(FAST_PATH::byte_any_sse2);
    if (n < 8) return set.HitLanes(_mm_set1_epi64x(static_cast<long long>(word)));
    if (n <= 16)
      return set.HitLanes(_mm_set_epi64x(static_cast<long long>(Load(p + n - 8)), static_cast<long long>(Load(p))));
    // Sixteen bytes at a time, the last load overlapping the one before.
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (set.HitLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
    return set.HitLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
#endif
  if (n < 8) return set.Hit(word);
  // Whole words, the last one overlapping the one before.
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (set.Hit(Load(p + i))) return true;
  return set.Hit(Load(p + n - 8));
}

// The index of the first of the n bytes at p that is a member of `set`
// (which also gives the members' bits in sixteen bytes, MaskLanes), or n
// when none is; no load reaches outside the n bytes.
template <class Set>
[[gnu::always_inline]] inline std::size_t Find(const Set& set, const unsigned char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (UseSse2() && n >= 8) {
    MarkFastPath(FAST_PATH::byte_find_sse2);
    if (n >= 16) {
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16)
        if (const unsigned mask = set.MaskLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
          return i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (i == n) return n;
      // The last sixteen, of which the first were looked at already.
      const unsigned mask = set.MaskLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (i + 16 - n);
      return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
    if (n >= 8) {
      // Two loads of eight that overlap: lanes 0-7 the first, 8-15 the last.
      const unsigned mask =
          set.MaskLanes(_mm_set_epi64x(static_cast<long long>(Load(p + n - 8)), static_cast<long long>(Load(p))));
      if (mask & 0xFF) return static_cast<std::size_t>(__builtin_ctz(mask));
      if (mask) return n - 8 + static_cast<std::size_t>(__builtin_ctz(mask >> 8));
      return n;
    }
  }
#endif
  for (std::size_t i = 0; i < n; ++i)
    if (set.Contains(p[i])) return i;
  return n;
}

}  // namespace byte_scan

class byte_set {
 public:
  // The set of the n bytes at p (repeats allowed).
  void Assign(const unsigned char* p, std::size_t n) noexcept {
    std::memset(table_, 0, sizeof table_);
    for (std::size_t i = 0; i < n; ++i) table_[p[i]] = true;
    std::size_t distinct = 0;
    for (unsigned v = 0; v < 256; ++v) {
      if (!table_[v]) continue;
      if (distinct < max_words) words_[distinct] = byte_scan::ones * v;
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
    MarkFastPath(FAST_PATH::byte_set_words);
    return byte_scan::Any(*this, p, n);
  }

  bool Hit(std::uint64_t word) const noexcept {
    std::uint64_t found = 0;
    for (std::size_t k = 0; k < max_words; ++k) found |= byte_scan::HitWord(word, words_[k]);
    return found != 0;
  }
#if defined(__SSE2__)
  // Whether a byte of x is a member.
  bool HitLanes(__m128i x) const noexcept {
    __m128i found = _mm_setzero_si128();
    for (std::size_t k = 0; k < max_words; ++k) found = _mm_or_si128(found, _mm_cmpeq_epi8(x, lanes_[k]));
    return _mm_movemask_epi8(found) != 0;
  }
#endif

 private:
  static constexpr std::size_t max_words = 4;

  bool table_[256] = {};
  bool wide_ = false;
  std::uint64_t words_[max_words] = {};
#if defined(__SSE2__)
  __m128i lanes_[max_words] = {};  // the same, in both halves
#endif
};

// The set of the bytes given, fixed when compiled: its test is inline and
// its members are constants, for a set that every call of a writer uses.
template <unsigned char... Members>
struct fixed_byte_set {
  static_assert(sizeof...(Members) >= 1 && sizeof...(Members) <= 4, "a set of one to four bytes");

  static bool Any(const unsigned char* p, std::size_t n) noexcept { return byte_scan::Any(fixed_byte_set{}, p, n); }
  // The index of the first member among the n bytes at p, or n.
  static std::size_t Find(const unsigned char* p, std::size_t n) noexcept {
    return byte_scan::Find(fixed_byte_set{}, p, n);
  }

  static bool Contains(unsigned char b) noexcept { return ((b == Members) || ...); }
  static bool Hit(std::uint64_t word) noexcept {
    return (byte_scan::HitWord(word, byte_scan::ones * Members) | ...) != 0;
  }
#if defined(__SSE2__)
  // Bit i set when byte i of x is a member.
  static unsigned MaskLanes(__m128i x) noexcept {
    const __m128i found = (_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(Members))) | ...);
    return static_cast<unsigned>(_mm_movemask_epi8(found));
  }
  static bool HitLanes(__m128i x) noexcept { return MaskLanes(x) != 0; }
#endif
};

}  // namespace Velk::IMPL

// A small set of byte values and a fast test whether a text holds one of
// them: eight bytes at a time for a set of up to four values, one at a
// time through a table for a larger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    // Unused lanes repeat a member; short texts are padded with a non-member.
    for (std::size_t k = distinct; wide_ && k < max_words; ++k) words_[k] = words_[0];
    unsigned pad = 0;
    while (pad < 255 && table_[pad]) ++pad;
    pad_ = broadcast(static_cast<unsigned char>(pad));
  }

  bool Contains(unsigned char b) const noexcept { return table_[b]; }

  // Whether any of the n bytes at p is in the set.
  bool Any(const unsigned char* p, std::size_t n) const noexcept {
    if (!wide_) {
      for (std::size_t i = 0; i < n; ++i)
        if (table_[p[i]]) return true;
      return false;
    }
    if (n < 8) {
      std::uint64_t word = pad_;
      if (n) std::memcpy(&word, p, n);
      return Hit(word);
    }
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

  bool table_[256] = {};
  bool wide_ = false;
  std::uint64_t words_[max_words] = {};
  std::uint64_t pad_ = 0;
};

}  // namespace Velk::IMPL

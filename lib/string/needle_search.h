// Needle search for the string members: the first or last occurrence of a
// needle in a counted text, compared exactly or through a case fold. Short
// texts are searched without preparing the needle. Otherwise a memchr scan
// for the needle's rarest element finds ordinary occurrences fast; the
// two-way algorithm takes over once that scan wastes too much work, which
// keeps every search linear in the text with constant memory.
#pragma once

#include <string.h>  // memrchr

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "string/cpu_form.h"
#include "string/fast_path.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELK_NEEDLE_AVX2 1
#endif
#endif

namespace Velk::IMPL {

// The first (last) element equal to c among p[0, n); n > 0.
template <class T>
inline const T* ScanForward(const T* p, std::size_t n, T c) noexcept {
  if constexpr (sizeof(T) == 1)
    return static_cast<const T*>(std::memchr(p, static_cast<unsigned char>(c), n));
  else
    return std::wmemchr(p, c, n);
}

template <class T>
inline const T* ScanBackward(const T* p, std::size_t n, T c) noexcept {
  if constexpr (sizeof(T) == 1) {
    return static_cast<const T*>(::memrchr(p, static_cast<unsigned char>(c), n));
  } else {
    while (n)
      if (p[--n] == c) return p + n;
    return nullptr;
  }
}

template <class T>
inline bool ElementsEqual(const T* a, const T* b, std::size_t n) noexcept {
  if constexpr (sizeof(T) == 1)
    return std::memcmp(a, b, n) == 0;
  else
    return std::wmemcmp(a, b, n) == 0;
}

// ElementsEqual for a few elements, such as the inside of a separator or a
// needle tried at one place: up to 32 bytes are compared by word loads
// that may overlap (equal elements are equal bytes), which costs less than
// the call.
template <class T>
inline bool FewElementsEqual(const T* a, const T* b, std::size_t n) noexcept {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const std::size_t bytes = n * sizeof(T);
  const auto same = [x, y]<class Word>(Word, std::size_t at) {
    Word u, v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    return u == v;
  };
  if (bytes > 32) return ElementsEqual(a, b, n);
  if (bytes >= 8) {
    for (std::size_t at = 0; at + 8 < bytes; at += 8)
      if (!same(std::uint64_t{}, at)) return false;
    return same(std::uint64_t{}, bytes - 8);
  }
  if (bytes >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, bytes - 4);
  if (bytes >= 2) return same(std::uint16_t{}, 0) && same(std::uint16_t{}, bytes - 2);
  return bytes == 0 || *x == *y;
}

// ElementsEqual for a prefix or suffix test, made once rather than at
// each candidate of a search: 33 to 64 bytes of 8-bit text by four vector
// loads that may overlap instead of the call, fewer as FewElementsEqual
// compares them.
// (Kept apart: within the search loops the larger body cost more than it
// saved.)
template <class T>
inline bool EdgeElementsEqual(const T* a, const T* b, std::size_t n) noexcept {
#if defined(__SSE2__)
  const std::size_t bytes = n * sizeof(T);
  if (sizeof(T) == 1 && bytes > 32 && bytes <= 64) {
    MarkFastPath(FAST_PATH::edge_compare_sse2);
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    const auto diff = [x, y](std::size_t at) {
      return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + at)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + at)));
    };
    const __m128i d = _mm_or_si128(_mm_or_si128(diff(0), diff(16)), _mm_or_si128(diff(bytes - 32), diff(bytes - 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
  }
#endif
  return FewElementsEqual(a, b, n);
}

#if defined(__SSE2__)
// Bit i is set when a[i] == x and b[i] == y, for the sixteen bytes i.
inline unsigned PairHits(const void* a, const void* b, __m128i x, __m128i y) noexcept {
  const __m128i at_a = _mm_loadu_si128(static_cast<const __m128i*>(a));
  const __m128i at_b = _mm_loadu_si128(static_cast<const __m128i*>(b));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_a, x), _mm_cmpeq_epi8(at_b, y))));
}

#if defined(VELK_NEEDLE_AVX2)
// Sixty-four starts at a time, where the processor has AVX2: from `start`,
// while a whole block of starts lies before `end`, the first block in
// which a start has x at its offset a and y at its offset b. Returns the
// block's first start with bit i of `hits` set for start + i; or, with
// hits 0, the first start not tried.
__attribute__((target("avx2"))) inline std::size_t PairBlocksAvx2(const char* text, std::size_t start,
                                                                  std::size_t end, std::size_t a, std::size_t b,
                                                                  char x, char y, std::uint64_t& hits) noexcept {
  const __m256i at_x = _mm256_set1_epi8(x), at_y = _mm256_set1_epi8(y);
  for (; start + 64 <= end; start += 64) {
    // (No lambda: it would not take the function's target.)
    const auto* xs = reinterpret_cast<const __m256i*>(text + start + a);
    const auto* ys = reinterpret_cast<const __m256i*>(text + start + b);
    const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(xs), at_x),
                                         _mm256_cmpeq_epi8(_mm256_loadu_si256(ys), at_y));
    const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(xs + 1), at_x),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(ys + 1), at_y));
    const __m256i any = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(any, any)) {
      hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
      return start;
    }
  }
  hits = 0;
  return start;
}
#endif

// Sixteen bytes with 'A'..'Z' folded to 'a'..'z' (bytes from 0x80 on
// compare below 'A' as signed bytes, so they stay as they are).
inline __m128i FoldedBytes(const void* p) noexcept {
  const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(p));
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// PairHits of the folded bytes; x and y hold folded elements.
inline unsigned FoldedPairHits(const void* a, const void* b, __m128i x, __m128i y) noexcept {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(FoldedBytes(a), x), _mm_cmpeq_epi8(FoldedBytes(b), y))));
}
#endif

// The first (Reverse: last) occurrence of needle[0, m) lying wholly within
// text[0, n), for a short text: nothing to prepare. A start is a candidate
// when the needle's first and last elements stand at their places (bytes
// are tested sixteen or thirty-two starts at a time with SSE2, else found
// by memchr), and one compare of the elements between confirms it. m >= 2,
// n >= m.
template <class T, bool Reverse>
const T* FindShort(const T* text, std::size_t n, const T* needle, std::size_t m) noexcept {
  MarkFastPath(FAST_PATH::needle_short_text);
  const std::size_t last = n - m;  // the last start
  const T first = needle[0], final = needle[m - 1];
  const auto inner_equal = [&](std::size_t start) { return FewElementsEqual(text + start + 1, needle + 1, m - 2); };
#if defined(__SSE2__)
  if constexpr (sizeof(T) == 1) {
    if (last >= 15 && UseSse2()) {
      MarkFastPath(FAST_PATH::needle_short_sse2);
      const __m128i x = _mm_set1_epi8(static_cast<char>(first)), y = _mm_set1_epi8(static_cast<char>(final));
      if constexpr (Reverse) {
        // Starts in [0, end) are still to be tried; each block ends at end.
        for (std::size_t end = last + 1;;) {
          const std::size_t at = end >= 16 ? end - 16 : 0;
          unsigned hits = PairHits(text + at, text + at + m - 1, x, y) & ((1u << (end - at)) - 1);
          for (; hits; hits &= ~(1u << (31 - __builtin_clz(hits)))) {
            const std::size_t start = at + static_cast<std::size_t>(31 - __builtin_clz(hits));
            if (inner_equal(start)) return text + start;
          }
          if (at == 0) return nullptr;
          end = at;
        }
      } else {
        std::size_t start = 0;
        const auto try_hits = [&](std::size_t at, unsigned hits) -> const T* {
          for (; hits; hits &= hits - 1) {
            const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(hits));
            if (inner_equal(candidate)) return text + candidate;
          }
          return nullptr;
        };
        for (; start + 31 < last; start += 32)
          if (const unsigned hits = PairHits(text + start, text + start + m - 1, x, y) |
                                    PairHits(text + start + 16, text + start + m + 15, x, y) << 16)
            if (const T* found = try_hits(start, hits)) return found;
        for (; start + 15 < last; start += 16)
          if (const unsigned hits = PairHits(text + start, text + start + m - 1, x, y))
            if (const T* found = try_hits(start, hits)) return found;
        // The final block ends at the last start; the starts in front of
        // `start` have been tried.
        const std::size_t at = last - 15;
        return try_hits(at, PairHits(text + at, text + at + m - 1, x, y) & (~0u << (start - at)));
      }
    }
  }
#endif
  if constexpr (Reverse) {
    for (std::size_t end = last + 1; end;) {
      const T* hit = ScanBackward(text, end, first);
      if (!hit) return nullptr;
      end = static_cast<std::size_t>(hit - text);
      if (hit[m - 1] == final && inner_equal(end)) return hit;
    }
  } else {
    for (std::size_t start = 0; start <= last; ++start) {
      const T* hit = ScanForward(text + start, last - start + 1, first);
      if (!hit) return nullptr;
      start = static_cast<std::size_t>(hit - text);
      if (hit[m - 1] == final && inner_equal(start)) return hit;
    }
  }
  return nullptr;
}

// How common an ASCII value is in text and logs (higher: more common), so
// that the scan looks for the needle's rarest element. Values not listed,
// and all above ASCII, count as rare.
inline constexpr std::array<unsigned char, 128> ascii_commonness = [] {
  constexpr char by_frequency[] =
      " etaoinsrhldcumfpgwyb0.1,2\n-:vk3456789_/=()TSAECIRNO\"'x\tj\rqzPMLDBFHGUWYVKJXQZ[]";
  std::array<unsigned char, 128> rank{};
  for (std::size_t i = 0; i + 1 < sizeof(by_frequency); ++i)
    rank[static_cast<unsigned char>(by_frequency[i])] = static_cast<unsigned char>(sizeof(by_frequency) - i);
  return rank;
}();

template <class T>
inline unsigned Commonness(T c) noexcept {
  const auto u = static_cast<std::make_unsigned_t<T>>(c);
  return u < 128 ? ascii_commonness[u] : 0;
}

// The two-way algorithm of Crochemore and Perrin: the needle is cut at a
// critical position; the right part is matched left to right, then the
// left part right to left, and the shifts never lose an occurrence nor
// look at a text element more than a fixed number of times.
//
// Key maps each element to what is compared (the element, or its case
// fold). Reverse reads needle and text from their last element backwards,
// which turns the first occurrence into the last one.
template <class T, class Key, bool Reverse>
class TwoWay {
 public:
  TwoWay() noexcept = default;
  // count >= 2.
  TwoWay(const T* needle, std::size_t count) noexcept : needle_(Reverse ? needle + count - 1 : needle), count_(count) {
    std::size_t period_less, period_greater;
    const std::size_t less = MaxSuffix(false, period_less), greater = MaxSuffix(true, period_greater);
    if (less > greater) {
      split_ = less;
      period_ = period_less;
    } else {
      split_ = greater;
      period_ = period_greater;
    }
    // The needle is periodic when its left part recurs one period on; then
    // a shift by the period keeps what is already known to match.
    periodic_ = true;
    for (std::size_t i = 0; i < split_; ++i)
      if (At(needle_, i) != At(needle_, i + period_)) {
        periodic_ = false;
        period_ = std::max(split_, count - split_) + 1;
        break;
      }
  }

  // The first (Reverse: last) occurrence lying wholly within text[0, n).
  const T* Find(const T* text, std::size_t n) const noexcept {
    if (n < count_) return nullptr;
    const T* y = Reverse ? text + n - 1 : text;
    const std::size_t j = periodic_ ? FindPeriodic(y, n) : FindAperiodic(y, n);
    if (j == none) return nullptr;
    return Reverse ? text + (n - count_ - j) : text + j;
  }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  static auto At(const T* base, std::size_t i) noexcept {
    if constexpr (Reverse)
      return Key{}(*(base - i));
    else
      return Key{}(base[i]);
  }

  // Start of the lexicographically largest suffix of the needle under the
  // key order (`inverse`: under its inverse), and that suffix's period.
  std::size_t MaxSuffix(bool inverse, std::size_t& period) const noexcept {
    const auto m = static_cast<std::ptrdiff_t>(count_);
    std::ptrdiff_t start = -1, j = 0, k = 1, p = 1;
    while (j + k < m) {
      const auto a = At(needle_, static_cast<std::size_t>(j + k));
      const auto b = At(needle_, static_cast<std::size_t>(start + k));
      if (a == b) {
        if (k != p) {
          ++k;
        } else {
          j += p;
          k = 1;
        }
      } else if ((a < b) != inverse) {
        j += k;
        k = 1;
        p = j - start;
      } else {
        start = j;
        j = start + 1;
        k = p = 1;
      }
    }
    period = static_cast<std::size_t>(p);
    return static_cast<std::size_t>(start + 1);
  }

  // The smallest shift in [from, last] at which the first element of the
  // right part matches; every shift passed over would fail right there and
  // move on by one.
  std::size_t NextCandidate(const T* y, std::size_t from, std::size_t last) const noexcept {
    const auto c = At(needle_, split_);
    for (std::size_t j = from; j <= last; ++j)
      if (At(y, j + split_) == c) return j;
    return none;
  }

  std::size_t FindAperiodic(const T* y, std::size_t n) const noexcept {
    const std::size_t m = count_, split = split_, last = n - m;
    std::size_t j = 0;
    while (j <= last) {
      j = NextCandidate(y, j, last);
      if (j == none) return none;
      std::size_t i = split + 1;
      while (i < m && At(needle_, i) == At(y, i + j)) ++i;
      if (i < m) {
        j += i - split + 1;
        continue;
      }
      std::size_t left = split;
      while (left && At(needle_, left - 1) == At(y, left - 1 + j)) --left;
      if (left == 0) return j;
      j += period_;
    }
    return none;
  }

  std::size_t FindPeriodic(const T* y, std::size_t n) const noexcept {
    const std::size_t m = count_, split = split_, last = n - m;
    // The first `known` elements of the needle are known to match at j.
    std::size_t j = 0, known = 0;
    while (j <= last) {
      if (known == 0) {
        j = NextCandidate(y, j, last);
        if (j == none) return none;
      }
      std::size_t i = std::max(split, known);
      while (i < m && At(needle_, i) == At(y, i + j)) ++i;
      if (i < m) {
        j += i - split + 1;
        known = 0;
        continue;
      }
      std::size_t left = split;
      while (left > known && At(needle_, left - 1) == At(y, left - 1 + j)) --left;
      if (left <= known) return j;
      j += period_;
      known = m - period_;
    }
    return none;
  }

  const T* needle_ = nullptr;
  std::size_t count_ = 0;
  std::size_t split_ = 0;   // the right part starts here (the critical position)
  std::size_t period_ = 1;  // shift after a full match of the right part
  bool periodic_ = false;
};

// One needle, searched for in one or more texts (split searches one
// separator many times and prepares it once).
//
// With exact keys the search looks for the needle's rarest element with
// memchr (for bytes: for its two rarest elements at their distance, sixteen
// starts at a time) and compares the whole needle at each hit. Each failed
// comparison is charged the needle's length; once the charges pass the
// distance covered plus a fixed allowance, the rest of the text goes to
// the two-way search, so a text full of near misses costs linear time.
// Folded byte keys scan pairs of folded bytes the same way; other folded
// keys take the two-way search.
// The key of a search of bytes compared as they are (a Key also tells
// whether it folds exactly 'A'..'Z' to 'a'..'z', which a forward search of
// bytes may then do sixteen at a time).
template <class T>
struct exact_element_key {
  static constexpr bool exact = true;
  static constexpr bool ascii_fold = false;
  T operator()(T c) const noexcept { return c; }
};
using exact_byte_key = exact_element_key<char>;

template <class T, class Key, bool Reverse>
class NeedleFinder {
 public:
  // count >= 1.
  NeedleFinder(const T* needle, std::size_t count) noexcept : needle_(needle), count_(count) {
    if constexpr (Key::exact || fold_pair_scan) {
      unsigned best = ~0u, second = ~0u;
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned rank = Commonness(static_cast<T>(Key{}(needle[i])));
        if (rank < best) {
          second = best;
          guard_ = anchor_;
          best = rank;
          anchor_ = i;
        } else if (rank < second) {
          second = rank;
          guard_ = i;
        }
      }
    }
  }

  // The same, for a caller that knows its texts better than the table of
  // commonness: the scan looks for the elements at `anchor` and `guard`
  // (two places below count).
  NeedleFinder(const T* needle, std::size_t count, std::size_t anchor, std::size_t guard) noexcept
      : needle_(needle), count_(count), anchor_(anchor), guard_(guard) {}

  // The first (Reverse: last) occurrence lying wholly within text[0, n).
  const T* Find(const T* text, std::size_t n) noexcept {
    if (n < count_) return nullptr;
    if (count_ == 1) {
      MarkFastPath(FAST_PATH::needle_one_element);
      return FindOne(text, n);
    }
    if constexpr (Key::exact && Reverse) {
      return ScanBackwardFrom(text, n);
    } else {
      if constexpr ((Key::exact && pair_scan) || fold_pair_scan)
        if (UseSse2()) return ScanPairsForward(text, n);
      if constexpr (Key::exact)
        return ScanForwardFrom(text, n);
      else
        return TwoWayFinder().Find(text, n);
    }
  }

 private:
  static constexpr std::size_t allowance = 256;
#if defined(__SSE2__)
  static constexpr bool pair_scan = sizeof(T) == 1;
#else
  static constexpr bool pair_scan = false;
#endif
  // Folded forward searches of bytes scan pairs of folded bytes.
  static constexpr bool fold_pair_scan = pair_scan && Key::ascii_fold && !Reverse;

  const T* FindOne(const T* text, std::size_t n) const noexcept {
    if constexpr (Key::exact) {
      return Reverse ? ScanBackward(text, n, *needle_) : ScanForward(text, n, *needle_);
    } else {
      const auto c = Key{}(*needle_);
      if constexpr (Reverse) {
        for (std::size_t i = n; i--;)
          if (Key{}(text[i]) == c) return text + i;
      } else {
        for (std::size_t i = 0; i < n; ++i)
          if (Key{}(text[i]) == c) return text + i;
      }
      return nullptr;
    }
  }

  const T* ScanForwardFrom(const T* text, std::size_t n) noexcept {
    const std::size_t m = count_, last = n - m;
    const T anchor = needle_[anchor_];
    std::size_t wasted = 0;
    for (std::size_t start = 0; start <= last;) {
      const T* hit = ScanForward(text + start + anchor_, last - start + 1, anchor);
      if (!hit) return nullptr;
      start = static_cast<std::size_t>(hit - text) - anchor_;
      if (ElementsEqual(text + start, needle_, m)) return text + start;
      ++start;
      wasted += m;
      if (wasted > start + allowance) return TwoWayFinder().Find(text + start, n - start);
    }
    return nullptr;
  }

  // The needle stands at `at` (compared through the key).
  bool MatchesAt(const T* at) const noexcept {
    if constexpr (Key::exact) {
      return ElementsEqual(at, needle_, count_);
    } else {
      for (std::size_t i = 0; i < count_; ++i)
        if (Key{}(at[i]) != Key{}(needle_[i])) return false;
      return true;
    }
  }

#if defined(__SSE2__)
  // Sixteen starts at a time: a start is a candidate when both the anchor
  // and the guard element stand at their places behind it.
  const T* ScanPairsForward(const T* text, std::size_t n) noexcept {
    MarkFastPath(Key::exact ? FAST_PATH::needle_pairs_sse2 : FAST_PATH::needle_fold_pairs);
    const std::size_t m = count_, last = n - m;
    const auto key_anchor = Key{}(needle_[anchor_]);
    const __m128i anchor = _mm_set1_epi8(static_cast<char>(key_anchor));
    const __m128i guard = _mm_set1_epi8(static_cast<char>(Key{}(needle_[guard_])));
    const auto hits_at = [&](std::size_t start) {
      if constexpr (Key::exact)
        return PairHits(text + start + anchor_, text + start + guard_, anchor, guard);
      else
        return FoldedPairHits(text + start + anchor_, text + start + guard_, anchor, guard);
    };
    std::size_t start = 0, wasted = 0;
#if defined(VELK_NEEDLE_AVX2)
    if constexpr (Key::exact) {
      if (last >= 63 && UseAvx2()) {
        MarkFastPath(FAST_PATH::needle_pairs_avx2);
        for (;;) {
          std::uint64_t hits = 0;
          start = PairBlocksAvx2(reinterpret_cast<const char*>(text), start, last + 1, anchor_, guard_,
                                 static_cast<char>(key_anchor), static_cast<char>(needle_[guard_]), hits);
          if (!hits) break;
          for (; hits; hits &= hits - 1) {
            const std::size_t at = start + static_cast<std::size_t>(__builtin_ctzll(hits));
            if (MatchesAt(text + at)) return text + at;
            wasted += m;
          }
          start += 64;
          if (wasted > start + allowance) return TwoWayFinder().Find(text + start, n - start);
        }
        // Fewer than sixty-four starts are left.
      }
    }
#endif
    for (; start + 15 <= last; start += 16) {
      for (unsigned hits = hits_at(start); hits; hits &= hits - 1) {
        const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(hits));
        if (MatchesAt(text + at)) return text + at;
        wasted += m;
      }
      if (wasted > start + allowance) return TwoWayFinder().Find(text + start + 16, n - start - 16);
    }
    // Fewer than sixteen starts are left.
    for (; start <= last; ++start)
      if (Key{}(text[start + anchor_]) == key_anchor && MatchesAt(text + start)) return text + start;
    return nullptr;
  }
#endif

  const T* ScanBackwardFrom(const T* text, std::size_t n) noexcept {
    const std::size_t m = count_, last = n - m;
    const T anchor = needle_[anchor_];
    std::size_t wasted = 0;
    // Starts in [0, end) are still to be tried.
    for (std::size_t end = last + 1; end;) {
      const T* hit = ScanBackward(text + anchor_, end, anchor);
      if (!hit) return nullptr;
      end = static_cast<std::size_t>(hit - text) - anchor_;
      if (ElementsEqual(text + end, needle_, m)) return text + end;
      wasted += m;
      if (wasted > last - end + allowance) return TwoWayFinder().Find(text, end + m - 1);
    }
    return nullptr;
  }

  // Prepared on first use: most exact searches never need it.
  const TwoWay<T, Key, Reverse>& TwoWayFinder() noexcept {
    if (!two_way_ready_) {
      two_way_ = TwoWay<T, Key, Reverse>(needle_, count_);
      two_way_ready_ = true;
    }
    return two_way_;
  }

  const T* needle_;
  std::size_t count_;
  std::size_t anchor_ = 0;  // the needle's rarest element
  std::size_t guard_ = 0;   // the second rarest, elsewhere in the needle
  TwoWay<T, Key, Reverse> two_way_;
  bool two_way_ready_ = false;
};

// The first occurrence of needle[0, m) in text[0, n) for a caller that
// searches once with it: a text of up to short_text elements is scanned
// without preparing the needle, a longer one by a needle finder.
template <class T>
inline const T* FindOnce(const T* text, std::size_t n, const T* needle, std::size_t m) noexcept {
  constexpr std::size_t short_text = 128;
  if (m == 0 || m > n) return m == 0 ? text : nullptr;
  if (m == 1) return ScanForward(text, n, needle[0]);
  if (n <= short_text) return FindShort<T, false>(text, n, needle, m);
  return NeedleFinder<T, exact_element_key<T>, false>(needle, m).Find(text, n);
}

inline const char* FindBytesOnce(const char* text, std::size_t n, const char* needle, std::size_t m) noexcept {
  return FindOnce(text, n, needle, m);
}

}  // namespace Velk::IMPL

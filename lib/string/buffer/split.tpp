// basic_buffer members: Split and extract-between into (offset, length) pairs.
#pragma once

#include "string/cpu_form.h"
#include "string/fast_path.h"

namespace Velk {

template <class T>
template <class Key>
bool basic_buffer<T>::split_by(range_vector& out, const basic_buffer& separator) const {
  out.clear();
  const size_type n = length_, m = separator.length_;
  if (m == 0) {
    // An empty separator would be found again and again at the same place.
    out.emplace_back(0, n);
    return false;
  }
  if constexpr (Key::exact && sizeof(T) == 1)
    if (m == 1) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::split_one_byte);
      split_at_byte(out, static_cast<unsigned char>(separator.data_[0]));
      return out.size() >= 2;
    }
  IMPL::NeedleFinder<T, Key, false> finder(separator.data_, m);
  size_type from = 0;
  for (;;) {
    const T* hit = finder.Find(data_ + from, n - from);
    if (!hit) {
      out.emplace_back(from, n - from);
      break;
    }
    const auto at = static_cast<size_type>(hit - data_);
    out.emplace_back(from, at - from);
    from = at + m;
    if (from >= n) {
      out.emplace_back(n, 0);
      break;
    }
  }
  return out.size() >= 2;
}

// Lines and the like are short: a memchr call for each costs more than
// finding all the separators of 64 bytes at once in a bit mask (with
// SSE2; the portable form compares byte by byte). The pieces are those of
// the search: the last one ends the text, empty when the text ends with a
// separator.
template <class T>
void basic_buffer<T>::split_at_byte(range_vector& out, unsigned char separator) const {
  const size_type n = length_;
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  size_type from = 0, at = 0;
#if defined(__SSE2__)
  if (n >= 64 && IMPL::UseSse2()) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::split_byte_sse2);
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(separator));
    const auto hits = [&](size_type k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
    };
    for (; at + 64 <= n; at += 64) {
      std::uint64_t mask = hits(at) | hits(at + 16) << 16 | hits(at + 32) << 32 | hits(at + 48) << 48;
      for (; mask != 0; mask &= mask - 1) {
        const size_type end = at + static_cast<size_type>(__builtin_ctzll(mask));
        out.emplace_back(from, end - from);
        from = end + 1;
      }
    }
  }
#endif
  for (; at < n; ++at)
    if (p[at] == separator) {
      out.emplace_back(from, at - from);
      from = at + 1;
    }
  out.emplace_back(from, n - from);
}

template <class T>
bool basic_buffer<T>::split(range_vector& out, const basic_buffer& separator) const {
  return split_by<exact_key>(out, separator);
}

template <class T>
bool basic_buffer<T>::split_no_case(range_vector& out, const basic_buffer& separator) const
  requires text_element<T>
{
  return split_by<fold_key>(out, separator);
}

template <class T>
template <class Key>
bool basic_buffer<T>::extract_by(range_vector& out, const basic_buffer& open, const basic_buffer& close) const {
  out.clear();
  const size_type n = length_, a = open.length_, z = close.length_;
  if (a == 0 || z == 0) return false;
  IMPL::NeedleFinder<T, Key, false> open_finder(open.data_, a), close_finder(close.data_, z);
  // The first close at or after the last piece's start: no close starts
  // between the two, so it also ends every later piece that starts before it.
  size_type closing = npos;
  for (size_type from = 0;;) {
    const T* opening = open_finder.Find(data_ + from, n - from);
    if (!opening) break;
    const size_type start = static_cast<size_type>(opening - data_) + a;
    if (closing == npos || closing < start) {
      const T* found = close_finder.Find(data_ + start, n - start);
      if (!found) break;
      closing = static_cast<size_type>(found - data_);
    }
    out.emplace_back(start, closing - start);
    from = start;
  }
  return !out.empty();
}

template <class T>
bool basic_buffer<T>::extract_between(range_vector& out, const basic_buffer& open, const basic_buffer& close) const {
  return extract_by<exact_key>(out, open, close);
}

template <class T>
bool basic_buffer<T>::extract_between_no_case(range_vector& out, const basic_buffer& open,
                                              const basic_buffer& close) const
  requires text_element<T>
{
  return extract_by<fold_key>(out, open, close);
}

}  // namespace Velk

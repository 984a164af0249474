// basic_buffer members: Search and compare, with and without case.
#pragma once

#include <string.h>  // memrchr

namespace Velk {

namespace IMPL {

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

// Needle search by the two-way algorithm of Crochemore and Perrin: time
// linear in the text and constant memory whatever the needle, so no text
// makes a search slow (a plain first-element-then-compare search takes
// text length times needle length on "aaa...a" searched for "aa...ab").
//
// Key maps each element to what is compared (the element, or its case
// fold). Reverse reads needle and text from their last element backwards,
// which turns the first occurrence into the last one. The needle is
// prepared once, so a caller that searches one needle many times (split)
// pays for it once.
template <class T, class Key, bool Reverse>
class NeedleFinder {
 public:
  NeedleFinder(const T* needle, std::size_t count) noexcept
      : needle_(Reverse ? needle + count - 1 : needle), count_(count) {
    if (count < 2) return;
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

  // Start of the first (Reverse: last) occurrence lying wholly within
  // text[0, n), as an offset from text; npos when there is none.
  std::size_t Find(const T* text, std::size_t n) const noexcept {
    if (n < count_) return npos;
    const T* y = Reverse ? text + n - 1 : text;
    const std::size_t j = count_ == 1 ? FindOne(y, n) : periodic_ ? FindPeriodic(y, n) : FindAperiodic(y, n);
    if (j == npos) return npos;
    return Reverse ? n - count_ - j : j;
  }

 private:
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

  // The smallest shift j in [from, last] at which the first element of the
  // right part matches, or npos. Every shift passed over would fail on that
  // element and move on by one.
  std::size_t NextCandidate(const T* y, std::size_t from, std::size_t last) const noexcept {
    const std::size_t split = split_;
    if constexpr (Key::exact) {
      const T c = *(Reverse ? needle_ - split : needle_ + split);
      if constexpr (Reverse) {
        const T* hit = ScanBackward(y - (last + split), last - from + 1, c);
        return hit ? static_cast<std::size_t>(y - hit) - split : npos;
      } else {
        const T* hit = ScanForward(y + from + split, last - from + 1, c);
        return hit ? static_cast<std::size_t>(hit - y) - split : npos;
      }
    } else {
      const auto c = At(needle_, split);
      for (std::size_t j = from; j <= last; ++j)
        if (At(y, j + split) == c) return j;
      return npos;
    }
  }

  std::size_t FindOne(const T* y, std::size_t n) const noexcept { return NextCandidate(y, 0, n - 1); }

  std::size_t FindAperiodic(const T* y, std::size_t n) const noexcept {
    const std::size_t m = count_, split = split_, last = n - m;
    std::size_t j = 0;
    while (j <= last) {
      j = NextCandidate(y, j, last);
      if (j == npos) return npos;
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
    return npos;
  }

  std::size_t FindPeriodic(const T* y, std::size_t n) const noexcept {
    const std::size_t m = count_, split = split_, last = n - m;
    // known: the first `known` elements of the needle match at shift j.
    std::size_t j = 0, known = 0;
    while (j <= last) {
      if (known == 0) {
        j = NextCandidate(y, j, last);
        if (j == npos) return npos;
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
    return npos;
  }

  const T* needle_;
  std::size_t count_;
  std::size_t split_ = 0;   // the right part starts here (the critical position)
  std::size_t period_ = 1;  // shift after a full match of the right part
  bool periodic_ = false;
};

}  // namespace IMPL

// --- Needle search cores ----------------------------------------------------------

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::search_forward(const T* needle, size_type count,
                                                                             size_type pos) const noexcept {
  if (count > length_ - pos) return npos;
  if constexpr (Key::exact)
    if (count == 1) {
      const T* hit = traits_find(data_ + pos, length_ - pos, *needle);
      return hit ? static_cast<size_type>(hit - data_) : npos;
    }
  const size_type at = IMPL::NeedleFinder<T, Key, false>(needle, count).Find(data_ + pos, length_ - pos);
  return at == npos ? npos : pos + at;
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::search_backward(const T* needle, size_type count,
                                                                              size_type end) const noexcept {
  if (count > end) return npos;
  return IMPL::NeedleFinder<T, Key, true>(needle, count).Find(data_, end);
}

// --- find and rfind ------------------------------------------------------------------

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find(const T* needle, size_type pos,
                                                                 size_type count) const noexcept
  requires text_element<T>
{
  if (count == 0) return pos <= length_ ? pos : npos;
  if (pos >= length_) return npos;
  return search_forward<exact_key>(needle, count, pos);
}

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find(const basic_buffer& needle,
                                                                 size_type pos) const noexcept
  requires text_element<T>
{
  if (needle.length_ == 0) return pos <= length_ ? pos : npos;
  if (pos >= length_) return npos;
  return search_forward<exact_key>(needle.data_, needle.length_, pos);
}

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find(const T* needle, size_type pos) const noexcept
  requires text_element<T>
{
  const size_type count = traits_length(needle);
  if (count == 0) return pos <= length_ ? pos : npos;
  if (pos >= length_) return npos;
  return search_forward<exact_key>(needle, count, pos);
}

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find(T c, size_type pos) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return npos;
  const T* hit = traits_find(data_ + pos, length_ - pos, c);
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::rfind(const T* needle, size_type pos,
                                                           size_type count) const noexcept
  requires text_element<T>
{
  if (count == 0) return std::min(pos, length_);
  if (count > length_) return npos;
  return search_backward<exact_key>(needle, count, std::min(pos, length_ - count) + count);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::rfind(const basic_buffer& needle, size_type pos) const noexcept
  requires text_element<T>
{
  return rfind(needle.data_, pos, needle.length_);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::rfind(const T* needle, size_type pos) const noexcept
  requires text_element<T>
{
  return rfind(needle, pos, traits_length(needle));
}

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::rfind(T c, size_type pos) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  const T* hit = IMPL::ScanBackward(data_, std::min(pos, length_ - 1) + 1, c);
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

// --- Set searches ----------------------------------------------------------------------

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_of(const T* set, size_type pos,
                                                                   size_type count) const noexcept
  requires text_element<T>
{
  if (count == 0 || pos >= length_) return npos;
  if (count == 1) return find(*set, pos);
  for (size_type i = pos; i < length_; ++i)
    if (traits_find(set, count, data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_of(const basic_buffer& set,
                                                                   size_type pos) const noexcept
  requires text_element<T>
{
  return find_first_of(set.data_, pos, set.length_);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_of(const T* set, size_type pos) const noexcept
  requires text_element<T>
{
  return find_first_of(set, pos, traits_length(set));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_of(T c, size_type pos) const noexcept
  requires text_element<T>
{
  return find(c, pos);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_of(const T* set, size_type pos,
                                                                  size_type count) const noexcept
  requires text_element<T>
{
  if (count == 0 || length_ == 0) return npos;
  if (count == 1) return rfind(*set, pos);
  for (size_type i = std::min(pos, length_ - 1) + 1; i--;)
    if (traits_find(set, count, data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_of(const basic_buffer& set,
                                                                  size_type pos) const noexcept
  requires text_element<T>
{
  return find_last_of(set.data_, pos, set.length_);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_of(const T* set, size_type pos) const noexcept
  requires text_element<T>
{
  return find_last_of(set, pos, traits_length(set));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_of(T c, size_type pos) const noexcept
  requires text_element<T>
{
  return rfind(c, pos);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_not_of(const T* set, size_type pos,
                                                                       size_type count) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return npos;
  for (size_type i = pos; i < length_; ++i)
    if (!traits_find(set, count, data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_not_of(const basic_buffer& set,
                                                                       size_type pos) const noexcept
  requires text_element<T>
{
  return find_first_not_of(set.data_, pos, set.length_);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_not_of(const T* set,
                                                                       size_type pos) const noexcept
  requires text_element<T>
{
  return find_first_not_of(set, pos, traits_length(set));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_not_of(T c, size_type pos) const noexcept
  requires text_element<T>
{
  for (size_type i = pos; i < length_; ++i)
    if (data_[i] != c) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_not_of(const T* set, size_type pos,
                                                                      size_type count) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  for (size_type i = std::min(pos, length_ - 1) + 1; i--;)
    if (!traits_find(set, count, data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_not_of(const basic_buffer& set,
                                                                      size_type pos) const noexcept
  requires text_element<T>
{
  return find_last_not_of(set.data_, pos, set.length_);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_not_of(const T* set, size_type pos) const noexcept
  requires text_element<T>
{
  return find_last_not_of(set, pos, traits_length(set));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_not_of(T c, size_type pos) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  for (size_type i = std::min(pos, length_ - 1) + 1; i--;)
    if (data_[i] != c) return i;
  return npos;
}

// --- compare -----------------------------------------------------------------------------

template <class T>
inline int basic_buffer<T>::compare_parts(const T* a, size_type na, const T* b, size_type nb) noexcept {
  if (a != b) {
    const int order = traits_compare(a, b, std::min(na, nb));
    if (order) return order;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

template <class T>
inline int basic_buffer<T>::compare(const basic_buffer& other) const noexcept
  requires text_element<T>
{
  return compare_parts(data_, length_, other.data_, other.length_);
}

template <class T>
inline int basic_buffer<T>::compare(size_type pos, size_type cnt, const basic_buffer& other) const noexcept
  requires text_element<T>
{
  return compare_parts(part_data(pos), part_length(pos, cnt), other.data_, other.length_);
}

template <class T>
inline int basic_buffer<T>::compare(size_type pos, size_type cnt, const basic_buffer& other, size_type pos2,
                                    size_type cnt2) const noexcept
  requires text_element<T>
{
  return compare_parts(part_data(pos), part_length(pos, cnt), other.part_data(pos2), other.part_length(pos2, cnt2));
}

template <class T>
inline int basic_buffer<T>::compare(const T* s) const noexcept
  requires text_element<T>
{
  return compare_parts(data_, length_, s, traits_length(s));
}

template <class T>
inline int basic_buffer<T>::compare(size_type pos, size_type cnt, const T* s) const noexcept
  requires text_element<T>
{
  return compare_parts(part_data(pos), part_length(pos, cnt), s, traits_length(s));
}

template <class T>
inline int basic_buffer<T>::compare(size_type pos, size_type cnt, const T* s, size_type cnt2) const noexcept
  requires text_element<T>
{
  return compare_parts(part_data(pos), part_length(pos, cnt), s, cnt2);
}

// --- Without case --------------------------------------------------------------------------

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_no_case(const basic_buffer& needle,
                                                                  size_type pos) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return npos;
  if (needle.length_ == 0) return pos;
  return search_forward<fold_key>(needle.data_, needle.length_, pos);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_no_case(T c, size_type pos) const noexcept
  requires text_element<T>
{
  const char_int folded = element_lower(c);
  for (size_type i = pos; i < length_; ++i)
    if (element_lower(data_[i]) == folded) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::rfind_no_case(const basic_buffer& needle,
                                                                   size_type pos) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  const size_type last = std::min(pos, length_ - 1);
  if (needle.length_ == 0) return last;
  return search_backward<fold_key>(needle.data_, needle.length_, last + 1);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::rfind_no_case(T c, size_type pos) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  const char_int folded = element_lower(c);
  for (size_type i = std::min(pos, length_ - 1) + 1; i--;)
    if (element_lower(data_[i]) == folded) return i;
  return npos;
}

template <class T>
int basic_buffer<T>::compare_parts_no_case(const T* a, size_type na, const T* b, size_type nb) noexcept {
  if (a != b) {
    for (size_type i = 0, n = std::min(na, nb); i < n; ++i) {
      const char_int x = element_lower(a[i]), y = element_lower(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

template <class T>
int basic_buffer<T>::compare_no_case(const basic_buffer& other) const noexcept
  requires text_element<T>
{
  return compare_parts_no_case(data_, length_, other.data_, other.length_);
}

template <class T>
int basic_buffer<T>::compare_no_case(size_type pos, size_type cnt, const basic_buffer& other) const noexcept
  requires text_element<T>
{
  return compare_parts_no_case(part_data(pos), part_length(pos, cnt), other.data_, other.length_);
}

template <class T>
bool basic_buffer<T>::starts_with_no_case(const basic_buffer& prefix) const noexcept
  requires text_element<T>
{
  const size_type k = prefix.length_;
  return k == 0 || (k <= length_ && compare_parts_no_case(data_, k, prefix.data_, k) == 0);
}

template <class T>
bool basic_buffer<T>::ends_with_no_case(const basic_buffer& suffix) const noexcept
  requires text_element<T>
{
  const size_type k = suffix.length_;
  return k == 0 || (k <= length_ && compare_parts_no_case(data_ + (length_ - k), k, suffix.data_, k) == 0);
}

template <class T>
inline bool basic_buffer<T>::set_holds_no_case(T c) const noexcept {
  const char_int folded = element_lower(c);
  for (size_type i = 0; i < length_; ++i)
    if (element_lower(data_[i]) == folded) return true;
  return false;
}

template <class T>
bool basic_buffer<T>::starts_with_any_of_no_case(const basic_buffer& set) const noexcept
  requires text_element<T>
{
  return length_ && set.set_holds_no_case(data_[0]);
}

template <class T>
bool basic_buffer<T>::ends_with_any_of_no_case(const basic_buffer& set) const noexcept
  requires text_element<T>
{
  return length_ && set.set_holds_no_case(data_[length_ - 1]);
}

}  // namespace Velk

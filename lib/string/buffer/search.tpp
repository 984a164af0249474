// basic_buffer members: Search and compare, with and without case.
#pragma once

#include "string/needle_search.h"

namespace Velk {

// --- Needle search cores ----------------------------------------------------------

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::search_forward(const T* needle, size_type count,
                                                                             size_type pos) const noexcept {
  if (count > length_ - pos) return npos;
  if constexpr (Key::exact) {
    // One element is memchr's work; in a short text, a scan that needs no
    // preparation of the needle beats the needle finder.
    const T* hit = nullptr;
    if (count == 1)
      hit = traits_find(data_ + pos, length_ - pos, needle[0]);
    else if (length_ - pos <= short_text)
      hit = IMPL::FindShort<T, false>(data_ + pos, length_ - pos, needle, count);
    else
      return search_long<Key>(needle, count, pos);
    return hit ? static_cast<size_type>(hit - data_) : npos;
  } else {
    return search_long<Key>(needle, count, pos);
  }
}

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::search_long(const T* needle, size_type count,
                                                                 size_type pos) const noexcept {
  const T* hit = IMPL::NeedleFinder<T, Key, false>(needle, count).Find(data_ + pos, length_ - pos);
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::search_backward(const T* needle, size_type count,
                                                                              size_type end) const noexcept {
  if (count > end) return npos;
  if constexpr (Key::exact) {
    // The last start first, as the backward walk meets it: a needle that
    // ends the searched part costs one compare, in line up to 32 bytes;
    // the rest of the search is out of line, so that nothing stays live
    // across a longer needle's memcmp.
    const size_type last = end - count;
    if (IMPL::FewElementsEqual(data_ + last, needle, count)) return last;
    return last == 0 ? npos : search_back_before<Key>(needle, count, end - 1);
  } else {
    return search_back_long<Key>(needle, count, end);
  }
}

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::search_back_before(const T* needle, size_type count,
                                                                        size_type end) const noexcept {
  const T* hit = nullptr;
  if (count == 1)
    hit = IMPL::ScanBackward(data_, end, needle[0]);
  else if (end < short_text)
    hit = IMPL::FindShort<T, true>(data_, end, needle, count);
  else
    return search_back_long<Key>(needle, count, end);
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::search_back_long(const T* needle, size_type count,
                                                                      size_type end) const noexcept {
  const T* hit = IMPL::NeedleFinder<T, Key, true>(needle, count).Find(data_, end);
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

// --- Prefix and suffix tests ------------------------------------------------------

template <class T>
inline bool basic_buffer<T>::starts_with(const basic_buffer& prefix) const noexcept {
  const size_type k = prefix.length_;
  return k == 0 || (k <= length_ && (data_ == prefix.data_ || IMPL::EdgeElementsEqual(data_, prefix.data_, k)));
}

template <class T>
inline bool basic_buffer<T>::ends_with(const basic_buffer& suffix) const noexcept {
  // (An empty suffix compares no element: equal.)
  const size_type k = suffix.length_;
  return k <= length_ && IMPL::EdgeElementsEqual(data_ + (length_ - k), suffix.data_, k);
}

template <class T>
inline bool basic_buffer<T>::starts_with_any_of(const basic_buffer& set) const noexcept {
  return length_ && set.set_holds(data_[0]);
}

template <class T>
inline bool basic_buffer<T>::ends_with_any_of(const basic_buffer& set) const noexcept {
  return length_ && set.set_holds(data_[length_ - 1]);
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
inline typename basic_buffer<T>::size_type basic_buffer<T>::rfind(const T* needle, size_type pos,
                                                                  size_type count) const noexcept
  requires text_element<T>
{
  if (count == 0) return std::min(pos, length_);
  if (count > length_) return npos;
  return search_backward<exact_key>(needle, count, std::min(pos, length_ - count) + count);
}

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::rfind(const basic_buffer& needle,
                                                                  size_type pos) const noexcept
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
  if (a != b && na && nb) {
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
  const char_int folded = to_lower_char(c);
  for (size_type i = pos; i < length_; ++i)
    if (to_lower_char(data_[i]) == folded) return i;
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
  const char_int folded = to_lower_char(c);
  for (size_type i = std::min(pos, length_ - 1) + 1; i--;)
    if (to_lower_char(data_[i]) == folded) return i;
  return npos;
}

template <class T>
int basic_buffer<T>::compare_parts_no_case(const T* a, size_type na, const T* b, size_type nb) noexcept {
  if (a != b)
    for (size_type i = 0, n = std::min(na, nb); i < n; ++i)
      if (const int order = compare_no_case_char(a[i], b[i])) return order;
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
  const char_int folded = to_lower_char(c);
  for (size_type i = 0; i < length_; ++i)
    if (to_lower_char(data_[i]) == folded) return true;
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

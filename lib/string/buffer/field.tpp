// basic_buffer members: Field extraction.
#pragma once

namespace Velk {

// --- Search policy ----------------------------------------------------------------

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find_from(const basic_buffer& pattern,
                                                                      size_type from) const noexcept {
  const size_type k = pattern.length_;
  if constexpr (Key::exact) {
    if (k == 0) return from <= length_ ? from : npos;
    if (from >= length_) return npos;
  } else {
    // An empty pattern is not found in an empty text.
    if (from >= length_) return npos;
    if (k == 0) return from;
  }
  return search_forward<Key>(pattern.data_, k, from);
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find_back(const basic_buffer& pattern,
                                                                      size_type at) const noexcept {
  const size_type k = pattern.length_;
  if constexpr (Key::exact) {
    if (k > length_) return npos;
    if (k == 0) return std::min(at, length_);
    return search_backward<Key>(pattern.data_, k, std::min(at, length_ - k) + k);
  } else {
    if (length_ == 0) return npos;
    const size_type last = std::min(at, length_ - 1);
    if (k == 0) return last;
    return search_backward<Key>(pattern.data_, k, last + 1);
  }
}

// --- Result forms --------------------------------------------------------------------

template <class T>
inline basic_buffer<T> basic_buffer<T>::piece_view(const field_piece& found) const noexcept {
  switch (found.kind) {
    case field_piece::piece:
      return view(*this, found.start, found.length);
    case field_piece::whole:
      return *this;
    default:
      return basic_buffer();
  }
}

template <class T>
basic_buffer<T> basic_buffer<T>::substring_copy(size_type start, size_type n) const {
  // The substring constructors hold the sharing rules of each instance.
  return basic_buffer(*this, start, n);
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::piece_copy(const field_piece& found) const {
  switch (found.kind) {
    case field_piece::piece:
      return substring_copy(found.start, found.length);
    case field_piece::whole:
      return *this;
    default:
      return basic_buffer();
  }
}

template <class T>
inline bool basic_buffer<T>::piece_range(const field_piece& found, size_type& offset,
                                         size_type& length) const noexcept {
  switch (found.kind) {
    case field_piece::piece:
      offset = found.start;
      length = found.length;
      return true;
    case field_piece::whole:
      offset = 0;
      length = length_;
      return true;
    default:
      offset = length = npos;
      return false;
  }
}

template <class T>
basic_buffer<T>& basic_buffer<T>::put_piece(const field_piece& found, const basic_buffer& value) {
  switch (found.kind) {
    case field_piece::piece:
      return replace_range(found.start, found.length, value);
    case field_piece::whole:
      return *this = value;
    case field_piece::at_end:
      return append(value);
    default:
      return *this;
  }
}

// --- Scans ------------------------------------------------------------------------------

template <class T>
template <class Key>
inline typename basic_buffer<T>::field_piece basic_buffer<T>::field_scan(const basic_buffer& separator, int n,
                                                                         bool up_to_last) const noexcept {
  const size_type k = separator.length_;
  if (n < 0) return {field_piece::piece, 0, k ? length_ : 0};
  const auto wanted = static_cast<size_type>(n);
  size_type start = 0, found = 0;
  for (size_type at; (at = find_from<Key>(separator, start)) != npos; start = at + k, ++found) {
    // An empty separator is found at 0 again and again: every field is the
    // empty one there.
    if (found == wanted || k == 0) return {field_piece::piece, start, at - start};
  }
  if (found == 0) return {n == 0 ? field_piece::whole : field_piece::none};
  if (found == wanted || up_to_last) return {field_piece::piece, start, length_ - start};
  return {field_piece::none};
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::back_steps basic_buffer<T>::step_back(const basic_buffer& separator,
                                                                       size_type wanted) const noexcept {
  // Each search looks in front of the last separator found (the first one,
  // at npos - 1, from the end), so the positions only go down.
  back_steps steps;
  while (steps.found < wanted && steps.cur != 0) {
    const size_type at = find_back<Key>(separator, steps.cur - 1);
    if (at == npos) break;
    steps.prev = steps.cur;
    steps.cur = at;
    ++steps.found;
  }
  return steps;
}

template <class T>
template <class Key>
typename basic_buffer<T>::field_piece basic_buffer<T>::rfield_scan(const basic_buffer& separator,
                                                                   int n) const noexcept {
  if (n < 0) return {field_piece::none};
  const auto wanted = static_cast<size_type>(n);
  const back_steps steps = step_back<Key>(separator, wanted + 1);
  if (steps.found == wanted + 1) {
    const size_type start = steps.cur + separator.length_;
    if (start >= length_) return {field_piece::at_end};
    // A separator that overlaps the next one leaves prev below start; the
    // piece then reaches to the end.
    return {field_piece::piece, start, std::min(steps.prev - start, length_ - start)};
  }
  if (steps.found == wanted && wanted >= 1) return {field_piece::piece, 0, steps.cur};
  return {steps.found == 0 && wanted == 0 ? field_piece::whole : field_piece::none};
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::field_piece basic_buffer<T>::after_scan(const basic_buffer& separator,
                                                                         int n) const noexcept {
  if (n == 0) return {field_piece::whole};
  if (n < 0) return {field_piece::piece, 0, length_};
  const size_type k = separator.length_;
  size_type end = 0;
  // An empty separator is found at 0 every time, if at all.
  for (int i = k == 0 ? n - 1 : 0; i < n; ++i) {
    const size_type at = find_from<Key>(separator, end);
    if (at == npos) return {field_piece::none};
    end = at + k;
  }
  return {field_piece::piece, end, length_ - end};
}

template <class T>
template <class Key>
typename basic_buffer<T>::field_piece basic_buffer<T>::rafter_scan(const basic_buffer& separator,
                                                                   int n) const noexcept {
  if (n < 0) return {field_piece::none};
  const auto wanted = static_cast<size_type>(n);
  const back_steps steps = step_back<Key>(separator, wanted + 1);
  if (steps.found == wanted + 1) {
    const size_type start = steps.cur + separator.length_;
    if (start >= length_) return {field_piece::at_end};
    return {field_piece::piece, start, length_ - start};
  }
  return {steps.found == wanted ? field_piece::whole : field_piece::none};
}

template <class T>
template <class Key>
inline typename basic_buffer<T>::field_piece basic_buffer<T>::between_scan(const basic_buffer& open,
                                                                           const basic_buffer& close,
                                                                           int n) const noexcept {
  const size_type a = open.length_;
  if (a == 0 || close.length_ == 0) return {field_piece::none};
  if (n < 0) return {field_piece::piece, 0, 0};
  const auto wanted = static_cast<size_type>(n);
  // The first closing delimiter at or after the last content's start: none
  // starts between the two, so it also ends every later content that
  // starts before it.
  size_type closing = npos;
  for (size_type from = 0, found = 0;; ++found) {
    const size_type at = find_from<Key>(open, from);
    if (at == npos) return {field_piece::none};
    from = at + a;
    if (closing == npos || closing < from) {
      closing = find_from<Key>(close, from);
      if (closing == npos) return {field_piece::none};
    }
    if (found == wanted) return {field_piece::piece, from, closing - from};
  }
}

template <class T>
template <class Key>
typename basic_buffer<T>::field_piece basic_buffer<T>::rbetween_scan(const basic_buffer& open,
                                                                     const basic_buffer& close,
                                                                     int n) const noexcept {
  const size_type a = open.length_;
  if (a == 0 || close.length_ == 0 || n < 0) return {field_piece::none};
  const auto wanted = static_cast<size_type>(n);
  // Each closing delimiter is searched in front of the last opening one
  // (the first time, with start at npos, from the end).
  for (size_type start = npos, found = 0;; ++found) {
    const size_type closing = find_back<Key>(close, start - a - 1);
    if (closing == npos || closing < a) return {field_piece::none};
    const size_type at = find_back<Key>(open, closing - a);
    if (at == npos) return {field_piece::none};
    start = at + a;
    if (found == wanted) return {field_piece::piece, start, std::min(closing - start, length_ - start)};
    if (at == 0) return {field_piece::none};
  }
}

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::count_fields(const basic_buffer& separator) const noexcept {
  const size_type k = separator.length_;
  // An empty separator would be counted at the same place forever.
  if (k == 0) return 1;
  size_type fields = 1;
  for (size_type at, from = 0; (at = find_from<Key>(separator, from)) != npos; from = at + k) ++fields;
  return fields;
}

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::count_pairs(const basic_buffer& open,
                                                                 const basic_buffer& close) const noexcept {
  const size_type a = open.length_;
  if (a == 0 || close.length_ == 0) return 0;
  size_type pairs = 0, closing = npos;
  for (size_type from = 0;; ++pairs) {
    const size_type at = find_from<Key>(open, from);
    if (at == npos) break;
    from = at + a;
    if (closing == npos || closing < from) {
      closing = find_from<Key>(close, from);
      if (closing == npos) break;
    }
  }
  return pairs;
}

// The field start is the end of the last separator that the forward count
// passed, so a separator that overlaps itself gives the same fields as
// `field` does.
template <class T>
template <class Key>
bool basic_buffer<T>::locate_field(size_type pos, const basic_buffer& separator, size_type& index,
                                   size_type& offset) const noexcept {
  index = offset = npos;
  const size_type k = separator.length_;
  if (pos >= length_ || k == 0) return false;
  for (size_type number = 0, start = 0;; ++number) {
    const size_type at = find_from<Key>(separator, start);
    if (at == npos || pos < at) {
      index = number;
      offset = pos - start;
      return true;
    }
    if (pos < at + k) return false;
    start = at + k;
  }
}

template <class T>
template <class Key>
basic_buffer<T>& basic_buffer<T>::put_after(const basic_buffer& separator, int n, const basic_buffer& value) {
  if (n != 0) return put_piece(after_scan<Key>(separator, n), value);
  // The value becomes the whole text, then is written over itself, which
  // leaves a private copy of it.
  *this = value;
  return replace_range(0, length_, value);
}

// --- Members, exact ----------------------------------------------------------------------

template <class T>
bool basic_buffer<T>::field_at(size_type pos, const basic_buffer& separator, size_type& index,
                               size_type& offset) const noexcept {
  return locate_field<exact_key>(pos, separator, index, offset);
}

template <class T>
bool basic_buffer<T>::field_range(const basic_buffer& separator, int n, size_type& offset,
                                  size_type& length) const noexcept {
  return piece_range(field_scan<exact_key>(separator, n, true), offset, length);
}

template <class T>
basic_buffer<T> basic_buffer<T>::field(const basic_buffer& separator, int n) const {
  return piece_copy(field_scan<exact_key>(separator, n, false));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::field_view(const basic_buffer& separator, int n) const noexcept {
  return piece_view(field_scan<exact_key>(separator, n, false));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::field_count(const basic_buffer& separator) const noexcept {
  return count_fields<exact_key>(separator);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_field(const basic_buffer& separator, int n, const basic_buffer& value) {
  return put_piece(field_scan<exact_key>(separator, n, true), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rfield(const basic_buffer& separator, int n) const {
  return piece_copy(rfield_scan<exact_key>(separator, n));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::rfield_view(const basic_buffer& separator, int n) const noexcept {
  return piece_view(rfield_scan<exact_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rfield(const basic_buffer& separator, int n, const basic_buffer& value) {
  return put_piece(rfield_scan<exact_key>(separator, n), value);
}

template <class T>
bool basic_buffer<T>::between_range(const basic_buffer& open, const basic_buffer& close, size_type& offset,
                                    size_type& length, int n) const noexcept {
  return piece_range(between_scan<exact_key>(open, close, n), offset, length);
}

template <class T>
basic_buffer<T> basic_buffer<T>::between(const basic_buffer& open, const basic_buffer& close, int n) const {
  return piece_copy(between_scan<exact_key>(open, close, n));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::between_view(const basic_buffer& open, const basic_buffer& close,
                                                     int n) const noexcept {
  return piece_view(between_scan<exact_key>(open, close, n));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::between_count(const basic_buffer& open,
                                                                   const basic_buffer& close) const noexcept {
  return count_pairs<exact_key>(open, close);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_between(const basic_buffer& open, const basic_buffer& close,
                                              const basic_buffer& value, int n) {
  return put_piece(between_scan<exact_key>(open, close, n), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rbetween(const basic_buffer& open, const basic_buffer& close, int n) const {
  return piece_copy(rbetween_scan<exact_key>(open, close, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::rbetween_view(const basic_buffer& open, const basic_buffer& close,
                                               int n) const noexcept {
  return piece_view(rbetween_scan<exact_key>(open, close, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rbetween(const basic_buffer& open, const basic_buffer& close,
                                               const basic_buffer& value, int n) {
  return put_piece(rbetween_scan<exact_key>(open, close, n), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::after(const basic_buffer& separator, int n) const {
  return piece_copy(after_scan<exact_key>(separator, n));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::after_view(const basic_buffer& separator, int n) const noexcept {
  return piece_view(after_scan<exact_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_after(const basic_buffer& separator, int n, const basic_buffer& value) {
  return put_after<exact_key>(separator, n, value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rafter(const basic_buffer& separator, int n) const {
  return piece_copy(rafter_scan<exact_key>(separator, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::rafter_view(const basic_buffer& separator, int n) const noexcept {
  return piece_view(rafter_scan<exact_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rafter(const basic_buffer& separator, int n, const basic_buffer& value) {
  return put_piece(rafter_scan<exact_key>(separator, n), value);
}

// --- Members, without case -------------------------------------------------------------------

template <class T>
bool basic_buffer<T>::field_at_no_case(size_type pos, const basic_buffer& separator, size_type& index,
                                       size_type& offset) const noexcept
  requires text_element<T>
{
  return locate_field<fold_key>(pos, separator, index, offset);
}

template <class T>
bool basic_buffer<T>::field_range_no_case(const basic_buffer& separator, int n, size_type& offset,
                                          size_type& length) const noexcept
  requires text_element<T>
{
  return piece_range(field_scan<fold_key>(separator, n, true), offset, length);
}

template <class T>
basic_buffer<T> basic_buffer<T>::field_no_case(const basic_buffer& separator, int n) const
  requires text_element<T>
{
  return piece_copy(field_scan<fold_key>(separator, n, false));
}

template <class T>
basic_buffer<T> basic_buffer<T>::field_view_no_case(const basic_buffer& separator, int n) const noexcept
  requires text_element<T>
{
  return piece_view(field_scan<fold_key>(separator, n, false));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::field_count_no_case(const basic_buffer& separator) const noexcept
  requires text_element<T>
{
  return count_fields<fold_key>(separator);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_field_no_case(const basic_buffer& separator, int n, const basic_buffer& value)
  requires text_element<T>
{
  return put_piece(field_scan<fold_key>(separator, n, true), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rfield_no_case(const basic_buffer& separator, int n) const
  requires text_element<T>
{
  return piece_copy(rfield_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::rfield_view_no_case(const basic_buffer& separator, int n) const noexcept
  requires text_element<T>
{
  return piece_view(rfield_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rfield_no_case(const basic_buffer& separator, int n,
                                                     const basic_buffer& value)
  requires text_element<T>
{
  return put_piece(rfield_scan<fold_key>(separator, n), value);
}

template <class T>
bool basic_buffer<T>::between_range_no_case(const basic_buffer& open, const basic_buffer& close, size_type& offset,
                                            size_type& length, int n) const noexcept
  requires text_element<T>
{
  return piece_range(between_scan<fold_key>(open, close, n), offset, length);
}

template <class T>
basic_buffer<T> basic_buffer<T>::between_no_case(const basic_buffer& open, const basic_buffer& close, int n) const
  requires text_element<T>
{
  return piece_copy(between_scan<fold_key>(open, close, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::between_view_no_case(const basic_buffer& open, const basic_buffer& close,
                                                      int n) const noexcept
  requires text_element<T>
{
  return piece_view(between_scan<fold_key>(open, close, n));
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::between_count_no_case(const basic_buffer& open,
                                                                           const basic_buffer& close) const noexcept
  requires text_element<T>
{
  return count_pairs<fold_key>(open, close);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_between_no_case(const basic_buffer& open, const basic_buffer& close,
                                                      const basic_buffer& value, int n)
  requires text_element<T>
{
  return put_piece(between_scan<fold_key>(open, close, n), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rbetween_no_case(const basic_buffer& open, const basic_buffer& close, int n) const
  requires text_element<T>
{
  return piece_copy(rbetween_scan<fold_key>(open, close, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::rbetween_view_no_case(const basic_buffer& open, const basic_buffer& close,
                                                       int n) const noexcept
  requires text_element<T>
{
  return piece_view(rbetween_scan<fold_key>(open, close, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rbetween_no_case(const basic_buffer& open, const basic_buffer& close,
                                                       const basic_buffer& value, int n)
  requires text_element<T>
{
  return put_piece(rbetween_scan<fold_key>(open, close, n), value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::after_no_case(const basic_buffer& separator, int n) const
  requires text_element<T>
{
  return piece_copy(after_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::after_view_no_case(const basic_buffer& separator, int n) const noexcept
  requires text_element<T>
{
  return piece_view(after_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_after_no_case(const basic_buffer& separator, int n, const basic_buffer& value)
  requires text_element<T>
{
  return put_after<fold_key>(separator, n, value);
}

template <class T>
basic_buffer<T> basic_buffer<T>::rafter_no_case(const basic_buffer& separator, int n) const
  requires text_element<T>
{
  return piece_copy(rafter_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T> basic_buffer<T>::rafter_view_no_case(const basic_buffer& separator, int n) const noexcept
  requires text_element<T>
{
  return piece_view(rafter_scan<fold_key>(separator, n));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::set_rafter_no_case(const basic_buffer& separator, int n,
                                                     const basic_buffer& value)
  requires text_element<T>
{
  return put_piece(rafter_scan<fold_key>(separator, n), value);
}

}  // namespace Velk

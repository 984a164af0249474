// basic_buffer members: Split and extract-between into (offset, length) pairs.
#pragma once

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

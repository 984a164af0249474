// basic_buffer members: Editing by position: replace_range, insert, append, erase, resize, operator+.
#pragma once

namespace Velk {

// --- Sources -------------------------------------------------------------------

template <class T>
inline typename basic_buffer<T>::edit_source basic_buffer<T>::pointer_source(const T* p, size_type n) const noexcept {
  if (n && contains_pointer(p)) {
    const size_type s = offset_of(p);
    return {p, std::min(n, length_ - s), s};
  }
  return {p, n, npos};
}

// The source's place is decided before making room: a view of the own text
// would dangle once the storage moves, so it is read at its offset instead.
template <class T>
inline typename basic_buffer<T>::edit_source basic_buffer<T>::buffer_source(const basic_buffer& src, size_type pos,
                                                                            size_type n) const noexcept {
  const size_type m = std::min(n, src.length_ - pos);
  if (m == 0) return {nullptr, 0, npos};
  const T* p = src.data_ + pos;
  if (!contains_pointer(p)) return {p, m, npos};
  const size_type s = offset_of(p);
  if (m <= length_ - s) return {p, m, s};
  // Longer than the own text from there on. When the source holds the same
  // storage and this object is about to take a block of its own (a shared
  // block or a view), the source stays valid and is read where it is;
  // anything else is cut to the own text, as the pointer forms are.
  if (src.count_ == count_ && (count_ || capacity_ == non_owned)) return {p, m, npos};
  return {p, length_ - s, s};
}

// --- Core steps ------------------------------------------------------------------

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::make_splice_room(size_type k, size_type m) {
  const size_type length = add_room(length_ - k, m);
  const size_type need = add_room(length, terminator_room);
  make_writable(need, room::rounded_keep);
  return length;
}

// The moves are ordered so that a source inside the text is read before it
// is overwritten, or from where the tail move put it.
template <class T>
void basic_buffer<T>::splice(size_type p, size_type k, const edit_source& src) {
  const size_type m = src.count;
  const size_type length = make_splice_room(k, m);
  if (k == 0 && m == 0) return;
  T* const d = data_;
  const size_type t = length_ - p - k;
  const size_type s = src.offset;
  if (s == npos) {
    if (k != m) traits_move(d + p + m, d + p + k, t);
    traits_copy(d + p, src.ptr, m);
  } else if (k >= m) {
    if (s != p) traits_move(d + p, d + s, m);
    if (k != m) traits_move(d + p + m, d + p + k, t);
  } else if (s > p && s < p + k) {
    // Starts in the replaced range: its first k elements go before the tail
    // moves, the rest moved with the tail.
    traits_move(d + p, d + s, k);
    traits_move(d + p + m, d + p + k, t);
    traits_move(d + p + k, d + s + m, m - k);
  } else if (s >= p + k) {
    // Lies in the tail, which moves up by m - k first.
    traits_move(d + p + m, d + p + k, t);
    traits_move(d + p, d + s + (m - k), m);
  } else {
    // Lies before p + m, which the tail move leaves as it was.
    traits_move(d + p + m, d + p + k, t);
    if (s != p) traits_move(d + p, d + s, m);
  }
  length_ = length;
  put_terminator();
}

template <class T>
void basic_buffer<T>::splice_fill(size_type p, size_type k, size_type m, T c) {
  const size_type length = make_splice_room(k, m);
  if (k == 0 && m == 0) return;
  if (k != m) traits_move(data_ + p + m, data_ + p + k, length_ - p - k);
  traits_assign(data_ + p, m, c);
  length_ = length;
  put_terminator();
}

// Every append but the inline fast path: nothing to add, an inside source,
// a shared block or a view, or too little room.
template <class T>
basic_buffer<T>& basic_buffer<T>::append_source(const edit_source& src) {
  if (src.count == 0) return *this;
  if (!fits_in_place(src.count))
    make_room(add_room(add_room(length_, src.count), terminator_room), room::rounded_keep, true);
  copy_behind(src.offset == npos ? src.ptr : data_ + src.offset, src.count);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_elements(const T* p, size_type n) {
  return append_source(pointer_source(p, n));
}

// --- replace_range ---------------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::replace_range(size_type pos, size_type count, const basic_buffer& src) {
  splice(pos, std::min(count, length_ - pos), buffer_source(src, 0, src.length_));
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::replace_range(size_type pos, size_type count, const basic_buffer& src,
                                                size_type src_pos, size_type src_count) {
  splice(pos, std::min(count, length_ - pos), buffer_source(src, src_pos, src_count));
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::replace_range(size_type pos, size_type count, const T* p, size_type n) {
  splice(pos, std::min(count, length_ - pos), pointer_source(p, n));
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::replace_range(size_type pos, size_type count, const T* s) {
  return replace_range(pos, count, s, traits_length(s));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::replace_range(size_type pos, size_type count, size_type n, int c) {
  splice_fill(pos, std::min(count, length_ - pos), n, static_cast<T>(c));
  return *this;
}

template <class T>
template <class First, class Last>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
basic_buffer<T>& basic_buffer<T>::replace_range(First first, Last last, const basic_buffer& src) {
  const size_type off = offset_of(first);
  splice(off, count_from(off, first, last), buffer_source(src, 0, src.length_));
  return *this;
}

template <class T>
template <class First, class Last>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
basic_buffer<T>& basic_buffer<T>::replace_range(First first, Last last, const T* p, size_type n) {
  const size_type off = offset_of(first);
  splice(off, count_from(off, first, last), pointer_source(p, n));
  return *this;
}

template <class T>
template <class First, class Last>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
basic_buffer<T>& basic_buffer<T>::replace_range(First first, Last last, const T* s) {
  return replace_range(first, last, s, traits_length(s));
}

template <class T>
template <class First, class Last>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
basic_buffer<T>& basic_buffer<T>::replace_range(First first, Last last, size_type n, int c) {
  const size_type off = offset_of(first);
  splice_fill(off, count_from(off, first, last), n, static_cast<T>(c));
  return *this;
}

template <class T>
template <class First, class Last, class From, class To>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*> &&
           std::is_convertible_v<From, const T*> && std::is_convertible_v<To, const T*>
basic_buffer<T>& basic_buffer<T>::replace_range(First first, Last last, From from, To to) {
  const T* const begin = from;
  const T* const end = to;
  if (begin == end) {
    erase(first, last);
    return *this;
  }
  const size_type off = offset_of(first);
  splice(off, count_from(off, first, last), pointer_source(begin, static_cast<size_type>(end - begin)));
  return *this;
}

// --- insert ---------------------------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::insert(size_type pos, const basic_buffer& src) {
  return insert(pos, src, 0, src.length_);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::insert(size_type pos, const basic_buffer& src, size_type src_pos, size_type n) {
  const edit_source source = buffer_source(src, src_pos, n);
  if (source.count) splice(pos, 0, source);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::insert(size_type pos, const T* p, size_type n) {
  const edit_source source = pointer_source(p, n);
  if (source.count) splice(pos, 0, source);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::insert(size_type pos, const T* s) {
  return insert(pos, s, traits_length(s));
}

template <class T>
basic_buffer<T>& basic_buffer<T>::insert(size_type pos, size_type n, int c) {
  if (n) splice_fill(pos, 0, n, static_cast<T>(c));
  return *this;
}

template <class T>
template <class It>
  requires std::is_convertible_v<It, const T*>
typename basic_buffer<T>::iterator basic_buffer<T>::insert(It it) {
  return insert(it, 0);
}

template <class T>
template <class It>
  requires std::is_convertible_v<It, const T*>
typename basic_buffer<T>::iterator basic_buffer<T>::insert(It it, int c) {
  const size_type off = offset_of(it);
  splice_fill(off, 0, 1, static_cast<T>(c));
  return data_ + off;
}

template <class T>
template <class It>
  requires std::is_convertible_v<It, const T*>
void basic_buffer<T>::insert(It it, size_type n, int c) {
  if (n) splice_fill(offset_of(it), 0, n, static_cast<T>(c));
}

template <class T>
template <class It, class From, class To>
  requires std::is_convertible_v<It, const T*> && std::is_convertible_v<From, const T*> &&
           std::is_convertible_v<To, const T*>
void basic_buffer<T>::insert(It it, From from, To to) {
  const T* const begin = from;
  const T* const end = to;
  const edit_source source = pointer_source(begin, static_cast<size_type>(end - begin));
  if (source.count) splice(offset_of(it), 0, source);
}

// --- append -----------------------------------------------------------------------------

template <class T>
inline basic_buffer<T>& basic_buffer<T>::append(const basic_buffer& src) {
  if (append_in_place(src.data_, src.length_)) return *this;
  return append(src, 0, npos);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append(const basic_buffer& src, size_type pos, size_type n) {
  return append_source(buffer_source(src, pos, n));
}

template <class T>
inline basic_buffer<T>& basic_buffer<T>::append(const T* p, size_type n) {
  if (append_in_place(p, n)) return *this;
  return append_elements(p, n);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append(size_type n, int c) {
  if (n) splice_fill(length_, 0, n, static_cast<T>(c));
  return *this;
}

template <class T>
template <class From, class To>
  requires std::is_convertible_v<From, const T*> && std::is_convertible_v<To, const T*>
basic_buffer<T>& basic_buffer<T>::append(From from, To to) {
  const T* const begin = from;
  const T* const end = to;
  return append_source(pointer_source(begin, static_cast<size_type>(end - begin)));
}

// --- erase, resize --------------------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::erase(size_type pos, size_type count) {
  const size_type k = std::min(count, length_ - pos);
  if (k) splice(pos, k, edit_source{nullptr, 0, npos});
  return *this;
}

template <class T>
template <class It>
  requires std::is_convertible_v<It, const T*>
typename basic_buffer<T>::iterator basic_buffer<T>::erase(It it) {
  const size_type off = offset_of(it);
  if (off >= length_) return const_cast<T*>(static_cast<const T*>(it));
  splice(off, 1, edit_source{nullptr, 0, npos});
  return data_ + off;
}

template <class T>
template <class First, class Last>
  requires std::is_convertible_v<First, const T*> && std::is_convertible_v<Last, const T*>
typename basic_buffer<T>::iterator basic_buffer<T>::erase(First first, Last last) {
  const size_type off = offset_of(first);
  const size_type k = count_from(off, first, last);
  if (k == 0) return const_cast<T*>(static_cast<const T*>(first));
  splice(off, k, edit_source{nullptr, 0, npos});
  return data_ + off;
}

template <class T>
void basic_buffer<T>::resize(size_type n, int c) {
  terminate();
  if (n > length_) {
    splice_fill(length_, 0, n - length_, static_cast<T>(c));
  } else if (n < length_) {
    // terminate() left a sole owner with room for the longer text.
    length_ = n;
    put_terminator();
  }
}

// --- Free functions -----------------------------------------------------------------

// One exact block for both texts; never shares an operand's block.
inline stringEx operator+(const stringEx& a, const stringEx& b) {
  stringEx result;
  result.reserve_exact(a.length() + b.length() + 1);
  result.append(a);
  result.append(b);
  result.terminate();
  return result;
}

}  // namespace Velk

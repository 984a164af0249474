// Storage core of basic_buffer: blocks, sharing, growth, construction,
// assignment and the capacity members.
#pragma once

namespace Velk {

template <class T>
T* basic_buffer<T>::alloc_elements(size_type n) {
  if (n > non_owned) throw std::bad_alloc();
  void* block = IMPL::HeapMalloc(std::max<size_type>(n * sizeof(T), 1));
  if (!block) throw std::bad_alloc();
  return static_cast<T*>(block);
}

template <class T>
void basic_buffer<T>::init_block(size_type capacity) {
  T* block = alloc_elements(capacity);
  try {
    count_ = IMPL::SharedCount::Make();
  } catch (...) {
    std::free(block);
    throw;
  }
  data_ = block;
  capacity_ = capacity;
}

template <class T>
basic_buffer<T> basic_buffer<T>::copy_of(const T* p, size_type n) {
  basic_buffer result;
  if (n == 0) return result;
  result.init_block(add_room(n, terminator_room));
  traits_copy(result.data_, p, n);
  result.length_ = n;
  result.put_terminator();
  return result;
}

template <class T>
void basic_buffer<T>::make_private(size_type capacity, size_type keep) {
  T* block = alloc_elements(capacity);
  IMPL::shared_count* count;
  try {
    count = IMPL::SharedCount::Make();
  } catch (...) {
    std::free(block);
    throw;
  }
  traits_copy(block, data_, keep);
  release();
  data_ = block;
  count_ = count;
  capacity_ = capacity;
}

template <class T>
void basic_buffer<T>::realloc_block(size_type capacity, size_type keep) {
  if (capacity > non_owned) throw std::bad_alloc();
  if (!count_ && data_) {
    // A block that this object was handed, not one it allocated: it must not
    // go to realloc, so the content moves to a block of our own.
    make_private(capacity, keep);
    return;
  }
  IMPL::shared_count* fresh_count = count_ ? nullptr : IMPL::SharedCount::Make();
  void* block = smart_realloc(data_, capacity * sizeof(T), keep * sizeof(T));
  if (!block) {
    IMPL::SharedCount::Discard(fresh_count);
    throw std::bad_alloc();
  }
  data_ = static_cast<T*>(block);
  if (fresh_count) count_ = fresh_count;
}

template <class T>
void basic_buffer<T>::make_room(size_type need, room mode, bool detach_view) {
  if (need > non_owned) throw std::bad_alloc();
  const bool keep = mode == room::rounded_keep || mode == room::exact_keep;
  const bool rounded = mode == room::rounded_keep || mode == room::rounded_drop;
  const bool shared = count_ ? !IMPL::SharedCount::IsUnique(count_) : detach_view && capacity_ == non_owned;
  if (shared) {
    size_type capacity = keep ? std::max(length_, need) : need;
    if (rounded) capacity |= round_mask;
    make_private(capacity, keep ? length_ : 0);
  } else if (capacity_ < need) {
    const size_type capacity = rounded ? std::max(need | round_mask, capacity_ + capacity_ / 2) : need;
    realloc_block(capacity, keep ? length_ : 0);
    capacity_ = capacity;
  } else {
    return;
  }
  // A copied or moved block holds the elements but not the 0 behind them.
  if constexpr (is_text)
    if (keep && capacity_ > length_) data_[length_] = T(0);
}

template <class T>
void basic_buffer<T>::narrow_in_place(size_type off, size_type n) {
  const size_type k = std::min(n, length_ - off);
  if (off == 0 && k == length_) return;
  make_room(off + k + terminator_room, room::rounded_keep, true);
  traits_move(data_, data_ + off, k);
  length_ = k;
  put_terminator();
}

template <class T>
void basic_buffer<T>::push_back_grow(T c) {
  if (!data_) {
    // The empty state's first block, as the growth step would give it (a
    // fresh block of the rounded size, nothing to keep), without its steps.
    init_block((1 + terminator_room) | round_mask);
  } else {
    make_room(add_room(length_, 1 + terminator_room), room::rounded_keep, true);
  }
  data_[length_++] = c;
  put_terminator();
}

// --- Construction ------------------------------------------------------------

template <class T>
basic_buffer<T>::basic_buffer(size_type n, T c) {
  init_block(add_room(n, terminator_room));
  traits_assign(data_, n, c);
  length_ = n;
  put_terminator();
}

template <class T>
basic_buffer<T>::basic_buffer(const T* s) : basic_buffer(s, traits_length(s)) {}

template <class T>
basic_buffer<T>::basic_buffer(const T* p, size_type n) {
  if (n == 0) return;
  init_block(add_room(n, terminator_room));
  traits_copy(data_, p, n);
  length_ = n;
  put_terminator();
}

template <class T>
basic_buffer<T>::basic_buffer(const basic_buffer& other, size_type pos, size_type n)
  requires text_element<T>
{
  if (pos == 0 && n >= other.length_) {
    data_ = other.data_;
    count_ = other.count_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    if (count_) IMPL::SharedCount::AddRef(count_);
    return;
  }
  const size_type k = std::min(n, other.length_ - pos);
  init_block(k + 1);
  traits_copy(data_, other.data_ + pos, k);
  length_ = k;
  put_terminator();
}

// --- Assignment --------------------------------------------------------------

template <class T>
bool basic_buffer<T>::share_buffer(const basic_buffer& other) {
  if (data_ == other.data_ && count_ == other.count_) return true;
  if (count_ && other.count_ != count_ && points_into(other.data_, data_, length_)) {
    // A view of our own content: releasing our block could free what it
    // shows, so keep the block and narrow the content to the view instead.
    narrow_in_place(static_cast<size_type>(other.data_ - data_), other.length_);
    return false;
  }
  if (other.count_) IMPL::SharedCount::AddRef(other.count_);
  release();
  data_ = other.data_;
  count_ = other.count_;
  return true;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::operator=(const basic_buffer& other) {
  if (this != &other && share_buffer(other)) {
    length_ = other.length_;
    capacity_ = other.capacity_;
  }
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::operator=(basic_buffer&& other) {
  if (this == &other) return *this;
  if (!other.count_ && count_ && points_into(other.data_, data_, length_)) {
    // A view of our own content goes through the copy rules.
    *this = static_cast<const basic_buffer&>(other);
    other.data_ = nullptr;
    other.length_ = other.capacity_ = 0;
    return *this;
  }
  release();
  data_ = std::exchange(other.data_, nullptr);
  count_ = std::exchange(other.count_, nullptr);
  length_ = std::exchange(other.length_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::operator=(T c) {
  make_room(1 + terminator_room, room::exact_drop, true);
  data_[0] = c;
  length_ = 1;
  put_terminator();
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::assign_fill(size_type n, T c) {
  make_room(add_room(n, terminator_room), room::exact_drop, true);
  traits_assign(data_, n, c);
  length_ = n;
  put_terminator();
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::assign(const T* p, size_type n) {
  if (contains_pointer(p)) {
    narrow_in_place(static_cast<size_type>(p - data_), n);
    return *this;
  }
  if (n == 0 && !data_) return *this;
  make_room(add_room(n, terminator_room), room::exact_drop, true);
  traits_copy(data_, p, n);
  length_ = n;
  put_terminator();
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::assign_substr(const basic_buffer& other, size_type pos, size_type n) {
  if (pos == 0 && n >= other.length_) return *this = other;
  // assign() keeps a source inside the own content in place.
  return assign(other.data_ + pos, std::min(n, other.length_ - pos));
}

template <class T>
void basic_buffer<T>::clear() noexcept {
  if (!data_) return;
  if (count_ && !IMPL::SharedCount::IsUnique(count_)) {
    release();
    data_ = nullptr;
    count_ = nullptr;
    length_ = capacity_ = 0;
    return;
  }
  if (!count_ && capacity_ == non_owned) {
    if constexpr (is_text) {
      data_ = nullptr;
      capacity_ = 0;
    }
    length_ = 0;
    return;
  }
  length_ = 0;
  put_terminator();
}

template <class T>
void basic_buffer<T>::make_owned()
  requires text_element<T>
{
  if (!data_ || count_) return;
  if (length_ == 0) {
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  *this = copy_of(data_, length_);
}

// --- Element access ----------------------------------------------------------

template <class T>
T& basic_buffer<T>::at(size_type pos) {
  if (pos >= length_) throw std::out_of_range("basic_buffer::at - offset out of range");
  terminate();
  return data_[pos];
}

template <class T>
const T& basic_buffer<T>::at(size_type pos) const {
  if (pos >= length_) throw std::out_of_range("basic_buffer::at - offset out of range");
  return data_[pos];
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::copy_to(T* dest, size_type size, size_type pos) const noexcept
  requires text_element<T>
{
  if (size == 0) return 0;
  const size_type k = std::min(length_ - pos, size - 1);
  traits_copy(dest, data_ + pos, k);
  dest[k] = T(0);
  return k;
}

// --- Capacity ------------------------------------------------------------------

template <class T>
void basic_buffer<T>::shrink_to_fit() {
  if (!count_ || !IMPL::SharedCount::IsUnique(count_)) return;
  if (length_ + terminator_room >= capacity_) return;
  if (length_ == 0) {
    release();
    data_ = nullptr;
    count_ = nullptr;
    capacity_ = 0;
    return;
  }
  T* block = alloc_elements(length_ + terminator_room);
  traits_copy(block, data_, length_);
  std::free(data_);
  data_ = block;
  capacity_ = length_ + terminator_room;
  put_terminator();
}

template <class T>
void basic_buffer<T>::init_capacity(size_type n) {
  if (n == 0) return;
  T* block = alloc_elements(n);
  if (!count_) {
    try {
      count_ = IMPL::SharedCount::Make();
    } catch (...) {
      std::free(block);
      throw;
    }
  }
  data_ = block;
  capacity_ = n;
}

// --- Views and adopted blocks --------------------------------------------------

template <class T>
void basic_buffer<T>::adopt(T* p, size_type size_bytes, size_type capacity_bytes) {
  if (p != data_) {
    IMPL::shared_count* count = p ? IMPL::SharedCount::Make() : nullptr;
    release();
    data_ = p;
    count_ = count;
  }
  if (!data_) {
    length_ = capacity_ = 0;
    return;
  }
  length_ = size_bytes / sizeof(T);
  capacity_ = (capacity_bytes ? capacity_bytes : size_bytes) / sizeof(T);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::assign_view(const T* p, size_type n) {
  if (count_ && points_into(p, data_, capacity_)) {
    // Memory of our own block: give up our hold without freeing it, so the
    // view stays valid (with other holders the count just goes down).
    IMPL::SharedCount::Release(count_);
    count_ = nullptr;
  } else if (p != data_) {
    release();
    count_ = nullptr;
  }
  data_ = const_cast<T*>(p);
  length_ = n;
  capacity_ = non_owned;
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::assign_view(const T* p, size_type size_bytes, size_type capacity_bytes) {
  assign_view(p, size_bytes / sizeof(T));
  capacity_ = (capacity_bytes ? capacity_bytes : size_bytes) / sizeof(T);
  if (!data_) length_ = capacity_ = 0;
  return *this;
}

}  // namespace Velk

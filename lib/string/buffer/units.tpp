// basic_buffer members: walking narrow text by two-byte units.
#pragma once

namespace Velk {

// A byte below 0x80 cannot lead a unit, so the byte behind it always starts
// one: the walk begins at the last such byte before p instead of at 0.
template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::mb_unit_start(size_type p) const noexcept {
  size_type i = p;
  while (i > 0 && static_cast<unsigned char>(data_[i - 1]) >= 0x80) --i;
  for (;;) {
    const size_type next = i + mb_step(i);
    if (next > p) return i;
    i = next;
  }
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::mb_length() const noexcept
  requires std::is_same_v<T, char>
{
  size_type units = 0;
  for (size_type i = 0; i < length_; i += mb_step(i)) ++units;
  return units;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::mb_back(size_type n) const noexcept
  requires std::is_same_v<T, char>
{
  n = std::min(n, length_);
  return n == 0 ? 0 : mb_unit_start(n - 1);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::mb_next(size_type pos) const noexcept
  requires std::is_same_v<T, char>
{
  if (pos >= length_) return npos;
  const size_type start = mb_unit_start(pos);
  const size_type next = start + mb_step(start);
  return next < length_ ? next : npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::mb_offset(size_type n) const noexcept
  requires std::is_same_v<T, char>
{
  // Every unit takes a byte at least.
  if (n >= length_) return npos;
  size_type i = 0;
  for (; n > 0 && i < length_; --n) i += mb_step(i);
  return i < length_ ? i : npos;
}

template <class T>
int basic_buffer<T>::mb_unit_size(size_type n) const noexcept
  requires std::is_same_v<T, char>
{
  if (n >= length_) return -1;
  return static_cast<int>(mb_step(mb_unit_start(n)));
}

template <class T>
int basic_buffer<T>::mb_unit_size_of(size_type n) const noexcept
  requires std::is_same_v<T, char>
{
  const size_type start = mb_offset(n);
  return start == npos ? -1 : static_cast<int>(mb_step(start));
}

}  // namespace Velk

// basic_buffer members: Narrow and wide text by element cast.
#pragma once

#include <string>

namespace Velk {

// A char widens with its sign; a wide element narrows to its low 8 bits.
template <class T>
template <class U>
inline void basic_buffer<T>::cast_behind(const U* p, size_type n) noexcept {
  T* d = data_ + length_;
  for (const U* const end = p + n; p != end; ++p, ++d) *d = static_cast<T>(*p);
  length_ += n;
  put_terminator();
}

template <class T>
template <class U>
basic_buffer<T>& basic_buffer<T>::append_cast(const U* p, size_type n) {
  const size_type need = text_need(add_room(length_, n));
  make_writable(need, room::exact_keep);
  cast_behind(p, n);
  return *this;
}

template <class T>
basic_buffer<wchar_t> basic_buffer<T>::to_wide() const
  requires std::is_same_v<T, char>
{
  basic_buffer<wchar_t> result;
  if (length_ == 0) return result;
  result.init_block(add_room(length_, 1));
  result.cast_behind(data_, length_);
  return result;
}

template <class T>
basic_buffer<char> basic_buffer<T>::to_narrow() const
  requires std::is_same_v<T, wchar_t>
{
  basic_buffer<char> result;
  if (length_ == 0) return result;
  result.init_block(add_room(length_, 1));
  result.cast_behind(data_, length_);
  return result;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_wide(const basic_buffer<wchar_t>& text)
  requires std::is_same_v<T, char>
{
  // A view of this object's own block (made through a byte buffer) would
  // move or go with it.
  if (borrows_own_block(text)) return append_wide(held_apart(text));
  return append_cast(text.data_, text.length_);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_wide(const std::wstring& text)
  requires std::is_same_v<T, char>
{
  return append_cast(text.data(), text.size());
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_narrow(const basic_buffer<char>& text)
  requires std::is_same_v<T, wchar_t>
{
  if (borrows_own_block(text)) return append_narrow(held_apart(text));
  return append_cast(text.data_, text.length_);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_narrow(const std::string& text)
  requires std::is_same_v<T, wchar_t>
{
  return append_cast(text.data(), text.size());
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_wide_cstr(const wchar_t* s)
  requires std::is_same_v<T, char>
{
  if (s)
    for (; *s; ++s) push_back(static_cast<T>(*s));
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_narrow_cstr(const char* s)
  requires std::is_same_v<T, wchar_t>
{
  if (s)
    for (; *s; ++s) push_back(static_cast<T>(*s));
  return *this;
}

template <class T>
bool basic_buffer<T>::all_ascii() const noexcept
  requires std::is_same_v<T, char>
{
  // OR each chunk together: vectorises, and stops early on long non-ASCII text.
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  for (size_type left = length_; left;) {
    const size_type n = std::min<size_type>(left, 64);
    unsigned bits = 0;
    for (size_type i = 0; i < n; ++i) bits |= p[i];
    if (bits > 0x7F) return false;
    p += n;
    left -= n;
  }
  return true;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::swap_byte_order()
  requires std::is_same_v<T, wchar_t>
{
  terminate();
  for (T *p = data_, *end = data_ + length_; p != end; ++p)
    *p = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(*p)));
  return *this;
}

}  // namespace Velk

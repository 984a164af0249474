// basic_buffer members: Byte buffers: raw appends, hex text, C-array source, sharing between instances.
#pragma once

namespace Velk {

namespace IMPL {
inline constexpr char hex_digits_upper[] = "0123456789ABCDEF";
inline constexpr char hex_digits_lower[] = "0123456789abcdef";

// 0-15 for the ASCII hex digits, 0 for any other element (a wide element is
// compared as a whole).
template <class C>
constexpr unsigned HexDigitValue(C c) noexcept {
  if (c >= C('0') && c <= C('9')) return static_cast<unsigned>(c - C('0'));
  if (c >= C('A') && c <= C('F')) return static_cast<unsigned>(c - C('A') + 10);
  if (c >= C('a') && c <= C('f')) return static_cast<unsigned>(c - C('a') + 10);
  return 0;
}
}  // namespace IMPL

// --- Sharing -----------------------------------------------------------------------

template <class T>
template <class U>
  requires(std::is_same_v<T, unsigned char> && text_element<U>) ||
          (text_element<T> && std::is_same_v<U, unsigned char>)
basic_buffer<T>::basic_buffer(const basic_buffer<U>& other) noexcept
    : data_(reinterpret_cast<T*>(other.data_)),
      count_(other.count_),
      length_(other.length_ * sizeof(U) / sizeof(T)),
      capacity_(other.capacity_ == basic_buffer<U>::non_owned ? non_owned
                                                              : other.capacity_ * sizeof(U) / sizeof(T)) {
  if (count_) IMPL::SharedCount::AddRef(count_);
}

template <class T>
basic_buffer<T>::basic_buffer(const basic_buffer& other, size_type pos, size_type n)
  requires std::is_same_v<T, unsigned char>
{
  const size_type m = std::min(n, other.length_ - pos);
  if (pos == 0) {
    data_ = other.data_;
    count_ = other.count_;
    length_ = m;
    capacity_ = other.capacity_;
    if (count_) IMPL::SharedCount::AddRef(count_);
    return;
  }
  if (m == 0) return;
  init_block(m);
  traits_copy(data_, other.data_ + pos, m);
  length_ = m;
}

// --- Raw appends -------------------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::append_bytes(const void* p, size_type n, bool holds_block) {
  const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(data_);
  const size_type content = length_ * sizeof(T);
  size_type offset = npos;  // in bytes
  if (n && data_ && at >= from && at - from < content) {
    const size_type inside = (content - (at - from)) / sizeof(T);
    if (n <= inside || !holds_block) {
      n = std::min(n, inside);
      offset = at - from;
    }
  }
  if (n == 0) return *this;
  const size_type need = add_room(add_room(length_, n), terminator_room);
  make_writable(need, room::rounded_keep);
  const void* src = offset == npos ? p : reinterpret_cast<const unsigned char*>(data_) + offset;
  std::memcpy(data_ + length_, src, n * sizeof(T));
  length_ += n;
  put_terminator();
  return *this;
}

template <class T>
template <class U>
  requires(std::is_same_v<T, unsigned char> && text_element<U>) ||
          (text_element<T> && std::is_same_v<U, unsigned char>)
inline basic_buffer<T>& basic_buffer<T>::append(const basic_buffer<U>& other) {
  return append_bytes(other.data_, other.length_ * sizeof(U) / sizeof(T), other.count_ && other.count_ == count_);
}

template <class T>
template <class U>
  requires std::is_same_v<T, unsigned char> && text_element<U>
inline basic_buffer<T>& basic_buffer<T>::append(const U* s) {
  return append_bytes(s, basic_buffer<U>::traits_length(s) * sizeof(U), false);
}

// --- Hex text ------------------------------------------------------------------------

template <class T>
template <class C>
void basic_buffer<T>::write_hex(basic_buffer<C>& out, const basic_buffer<C>& separator, bool upper,
                                bool replace) const {
  if (out.aliased_by(*this) || out.aliased_by(separator)) {
    // Room for out may move or free what these show, and a new content
    // overwrites it.
    const basic_buffer bytes = out.held_apart(*this);
    const basic_buffer<C> own_separator = out.held_apart(separator);
    bytes.write_hex(out, own_separator, upper, replace);
    return;
  }
  if (replace) out.length_ = 0;
  const size_type n = length_;
  const size_type s = separator.length_;
  // Room for (n + 1) separators and a digit pair more than the text needs.
  if (n >= basic_buffer<C>::non_owned / 2 || (s && n + 1 > basic_buffer<C>::non_owned / s)) throw std::bad_alloc();
  const size_type need = add_room(add_room(out.length_, (n + 1) * s), 2 * n + 2);
  out.make_writable(need, basic_buffer<C>::room::exact_keep);
  const char* const digits = upper ? IMPL::hex_digits_upper : IMPL::hex_digits_lower;
  C* d = out.data_ + out.length_;
  const T* p = data_;
  const T* const end = p + n;
  if (s == 0) {
    for (; p != end; ++p, d += 2) {
      d[0] = static_cast<C>(digits[*p >> 4]);
      d[1] = static_cast<C>(digits[*p & 15]);
    }
  } else {
    const C* const sep = separator.data_;
    for (; p != end; ++p) {
      d[0] = static_cast<C>(digits[*p >> 4]);
      d[1] = static_cast<C>(digits[*p & 15]);
      basic_buffer<C>::traits_copy(d + 2, sep, s);
      d += 2 + s;
    }
    if (n) d -= s;  // separators stand only between bytes
  }
  out.length_ = static_cast<size_type>(d - out.data_);
  out.put_terminator();
}

template <class T>
void basic_buffer<T>::to_hex(basic_buffer<char>& out, const basic_buffer<char>& separator, bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  write_hex(out, separator, upper, true);
}

template <class T>
void basic_buffer<T>::to_hex(basic_buffer<wchar_t>& out, const basic_buffer<wchar_t>& separator, bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  write_hex(out, separator, upper, true);
}

template <class T>
basic_buffer<char> basic_buffer<T>::to_hex(const basic_buffer<char>& separator, bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  basic_buffer<char> out;
  write_hex(out, separator, upper, false);
  return out;
}

template <class T>
basic_buffer<wchar_t> basic_buffer<T>::to_hex(const basic_buffer<wchar_t>& separator, bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  basic_buffer<wchar_t> out;
  write_hex(out, separator, upper, false);
  return out;
}

template <class T>
void basic_buffer<T>::hex_append_to(basic_buffer<char>& out, const basic_buffer<char>& separator, bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  write_hex(out, separator, upper, false);
}

template <class T>
void basic_buffer<T>::hex_append_to(basic_buffer<wchar_t>& out, const basic_buffer<wchar_t>& separator,
                                    bool upper) const
  requires std::is_same_v<T, unsigned char>
{
  write_hex(out, separator, upper, false);
}

template <class T>
template <class C>
basic_buffer<T>& basic_buffer<T>::read_hex(const basic_buffer<C>& text, size_type separator_length) {
  const size_type L = text.length_;
  if (L == 0) return *this;
  const size_type step = add_room(separator_length, 2);
  const size_type need = add_room(length_, L / step + 1);
  make_writable(need, room::exact_keep);
  const C* const t = text.data_;
  T* d = data_ + length_;
  for (size_type i = 0;; i += step) {
    *d++ = i + 1 < L ? static_cast<T>(IMPL::HexDigitValue(t[i]) << 4 | IMPL::HexDigitValue(t[i + 1])) : T(0);
    if (L - i <= step) break;
  }
  length_ = static_cast<size_type>(d - data_);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_hex(const basic_buffer<char>& text, const basic_buffer<char>& separator)
  requires std::is_same_v<T, unsigned char>
{
  return read_hex(text, separator.length_);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_hex(const basic_buffer<wchar_t>& text,
                                             const basic_buffer<wchar_t>& separator)
  requires std::is_same_v<T, unsigned char>
{
  return read_hex(text, separator.length_);
}

// --- C-array source ---------------------------------------------------------------------

template <class T>
basic_buffer<char> basic_buffer<T>::to_c_array(const basic_buffer<char>& name, bool is_const) const
  requires std::is_same_v<T, unsigned char>
{
  basic_buffer<char> result;
  if (name.length_ == 0) return result;
  const size_type n = length_;
  if (n > basic_buffer<char>::non_owned / 8) throw std::bad_alloc();
  // Six characters per item and two per line of twelve, with room to spare
  // for the head, the tail and the terminator.
  result.init_block(add_room(name.length_, 6 * n + n / 6 + 33));
  char* d = result.data_;
  const auto put = [&d](const char* text, size_type count) {
    std::memcpy(d, text, count);
    d += count;
  };
  if (is_const) put("const ", 6);
  put("unsigned char ", 14);
  put(name.data_, name.length_);
  put("[] = {\n", 7);
  for (size_type i = 0; i < n; ++i) {
    const size_type column = i % 12;
    if (column == 0) *d++ = '\t';
    d[0] = '0';
    d[1] = 'X';
    d[2] = IMPL::hex_digits_upper[data_[i] >> 4];
    d[3] = IMPL::hex_digits_upper[data_[i] & 15];
    d += 4;
    if (i + 1 < n) put(", ", 2);
    if (column == 11 || i + 1 == n) *d++ = '\n';
  }
  put("};\n", 3);
  result.length_ = static_cast<size_type>(d - result.data_);
  result.put_terminator();
  return result;
}

// --- Trimming one repeated byte ----------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_left(T c)
  requires std::is_same_v<T, unsigned char>
{
  const size_type cut = leading_run([c](T e) { return e == c; });
  if (cut == 0) return *this;
  if (cut == length_) {
    length_ = 0;
    return *this;
  }
  const size_type rest = length_ - cut;
  make_writable(rest, room::rounded_keep);
  traits_move(data_, data_ + cut, rest);
  length_ = rest;
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_right(T c)
  requires std::is_same_v<T, unsigned char>
{
  length_ = trailing_keep([c](T e) { return e == c; });
  return *this;
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_left_view(T c) const noexcept
  requires std::is_same_v<T, unsigned char>
{
  const size_type cut = leading_run([c](T e) { return e == c; });
  return cut == length_ ? basic_buffer() : basic_buffer(data_ + cut, length_ - cut, borrowed_tag{});
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_right_view(T c) const noexcept
  requires std::is_same_v<T, unsigned char>
{
  return right_view(trailing_keep([c](T e) { return e == c; }));
}

// --- Storing at a position -----------------------------------------------------

template <class T>
T* basic_buffer<T>::store_room(size_type pos, size_type n)
  requires std::is_same_v<T, unsigned char>
{
  const size_type need = add_room(pos, n);
  make_writable(need, room::rounded_keep);
  if (pos > length_) traits_assign(data_ + length_, pos - length_, T(0));
  if (need > length_) length_ = need;
  return data_ + pos;
}

template <class T>
void basic_buffer<T>::store_slow(size_type pos, const void* p, size_type n)
  requires std::is_same_v<T, unsigned char>
{
  const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(data_);
  const bool own = data_ && at >= from && at - from < length_;
  const size_type offset = at - from;
  T* dest = store_room(pos, n);
  std::memmove(dest, own ? data_ + offset : p, n);
}

}  // namespace Velk

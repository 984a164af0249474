// The text buffers on the standard streams: operator>> reads a word,
// getline a line, operator<< writes a text honouring width, fill and
// adjustment (stringEx with std::istream / std::ostream, wstringEx with the
// wide streams). Also the stream output of 64-bit integers in the library's
// digit rules.
//
// Everything is reported through the stream's state bits: the operators
// throw only where the stream's exception mask asks for it.
#pragma once

#include <cstdint>
#include <istream>
#include <locale>
#include <ostream>

#include "string/basic_buffer.h"

namespace Velk {

namespace IMPL {

// Writes n elements padded to the stream's width, after its sentry said
// yes. A failing write sets badbit; the width is reset once all is out.
template <class C>
void StreamPut(std::basic_ostream<C>& os, const C* p, std::size_t n) {
  using traits = std::char_traits<C>;
  const std::streamsize width = os.width();
  const std::size_t fill = width > 0 && static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) - n : 0;
  try {
    std::basic_streambuf<C>* sb = os.rdbuf();
    bool ok = true;
    const auto put_fill = [&] {
      if (!fill) return;
      const C c = os.fill();
      for (std::size_t i = 0; ok && i < fill; ++i) ok = !traits::eq_int_type(sb->sputc(c), traits::eof());
    };
    const auto put_text = [&] {
      if (ok && n) ok = sb->sputn(p, static_cast<std::streamsize>(n)) == static_cast<std::streamsize>(n);
    };
    if ((os.flags() & std::ios_base::adjustfield) == std::ios_base::left) {
      put_text();
      put_fill();
    } else {
      put_fill();
      put_text();
    }
    os.width(0);
    if (!ok) os.setstate(std::ios_base::badbit);
  } catch (...) {
    os.setstate(std::ios_base::badbit);
  }
}

// The stream's whitespace test by its locale's ctype facet.
template <class C>
class stream_space {
 public:
  explicit stream_space(const std::locale& locale) : ctype_(std::use_facet<std::ctype<C>>(locale)) {}
  bool operator()(typename std::char_traits<C>::int_type c) const {
    const C ch = std::char_traits<C>::to_char_type(c);
    if constexpr (std::is_same_v<C, char>)
      return (ctype_.table()[static_cast<unsigned char>(ch)] & std::ctype_base::space) != 0;
    else
      return ctype_.is(std::ctype_base::space, ch);
  }

 private:
  const std::ctype<C>& ctype_;
};

// The library's digits of a 64-bit integer in the stream's radix.
inline void StreamPutInteger(std::ostream& os, std::uint64_t magnitude, bool negative) {
  const std::ostream::sentry ready(os);
  if (!ready) return;
  const auto basefield = os.flags() & std::ios_base::basefield;
  const int radix = basefield == std::ios_base::hex ? 16 : basefield == std::ios_base::oct ? 8 : 10;
  const integer_text text = MeasureInteger(magnitude, negative && radix == 10, radix);
  char digits[max_integer_text];
  PutInteger(digits, text);
  StreamPut(os, digits, text.count);
}

}  // namespace IMPL

// Reads one word: leading whitespace is skipped when skipws is set, the
// word ends before whitespace, at the end of input or after width()
// characters. The width is reset.
template <class T>
  requires text_element<T>
std::basic_istream<T>& operator>>(std::basic_istream<T>& is, basic_buffer<T>& target) {
  using traits = std::char_traits<T>;
  const typename std::basic_istream<T>::sentry ready(is, false);
  if (!ready) {
    is.width(0);
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate bits = std::ios_base::goodbit;
  bool stored = false;
  try {
    const IMPL::stream_space<T> is_space(is.getloc());
    target.clear();
    const std::streamsize width = is.width();
    std::size_t limit = width > 0 && static_cast<std::size_t>(width) < basic_buffer<T>::max_size()
                            ? static_cast<std::size_t>(width)
                            : basic_buffer<T>::max_size();
    std::basic_streambuf<T>* sb = is.rdbuf();
    auto c = sb->sgetc();
    if (traits::eq_int_type(c, traits::eof())) {
      bits = std::ios_base::eofbit | std::ios_base::failbit;
    } else if (is_space(c)) {
      bits = std::ios_base::failbit;
    } else {
      for (;;) {
        target.push_back(traits::to_char_type(c));
        stored = true;
        c = sb->snextc();
        if (--limit == 0) break;
        if (traits::eq_int_type(c, traits::eof())) {
          bits = std::ios_base::eofbit;
          break;
        }
        if (is_space(c)) break;
      }
    }
  } catch (...) {
    is.setstate(std::ios_base::badbit);
    is.width(0);
    if (!stored) is.setstate(std::ios_base::failbit);
    return is;
  }
  is.width(0);
  if (bits) is.setstate(bits);
  return is;
}

// Reads up to `delimiter`, which is consumed but not stored; an empty line
// is a success. The width is left alone.
template <class T>
  requires text_element<T>
std::basic_istream<T>& getline(std::basic_istream<T>& is, basic_buffer<T>& target, T delimiter) {
  using traits = std::char_traits<T>;
  const typename std::basic_istream<T>::sentry ready(is, true);
  if (!ready) {
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate bits = std::ios_base::goodbit;
  bool stored = false;
  try {
    target.clear();
    const auto end_of_line = traits::to_int_type(delimiter);
    std::basic_streambuf<T>* sb = is.rdbuf();
    auto c = sb->sgetc();
    if (traits::eq_int_type(c, traits::eof())) {
      bits = std::ios_base::eofbit | std::ios_base::failbit;
    } else if (traits::eq_int_type(c, end_of_line)) {
      sb->sbumpc();
    } else {
      for (;;) {
        if (target.length() >= basic_buffer<T>::max_size()) {
          bits = std::ios_base::failbit;
          break;
        }
        target.push_back(traits::to_char_type(c));
        stored = true;
        c = sb->snextc();
        if (traits::eq_int_type(c, traits::eof())) {
          bits = std::ios_base::eofbit;
          break;
        }
        if (traits::eq_int_type(c, end_of_line)) {
          sb->sbumpc();
          break;
        }
      }
    }
  } catch (...) {
    is.setstate(std::ios_base::badbit);
    if (!stored) is.setstate(std::ios_base::failbit);
    return is;
  }
  if (bits) is.setstate(bits);
  return is;
}

// Writes the text padded with fill() to width() (on the right with left,
// else on the left), then resets the width.
template <class T>
  requires text_element<T>
std::basic_ostream<T>& operator<<(std::basic_ostream<T>& os, const basic_buffer<T>& text) {
  const typename std::basic_ostream<T>::sentry ready(os);
  if (!ready) {
    os.setstate(std::ios_base::badbit);
    return os;
  }
  IMPL::StreamPut(os, text.data(), text.length());
  return os;
}

// --- 64-bit integers ---------------------------------------------------------
// A signed 64-bit number marked for the library's stream operator:
// os << IntText(v). std::ostream has its own inserters for every integer
// type, so an operator<< for int64_t itself would be ambiguous with them.
// Radix 16 for exactly hex, 8 for exactly oct, else 10; upper-case digits,
// no prefix, '-' only in decimal (other radices write a negative value's
// magnitude); showbase, showpos and uppercase have no effect; width, fill
// and adjustment apply.
struct IntText {
  constexpr explicit IntText(const std::int64_t& v) noexcept : value(v) {}  // marks v
  std::int64_t value;  // the number to write
};

// An unsigned 64-bit number marked for the library's stream operator, with
// the radix and padding rules of IntText, never a sign.
struct UIntText {
  constexpr explicit UIntText(const std::uint64_t& v) noexcept : value(v) {}  // marks v
  std::uint64_t value;  // the number to write
};

// Writes the marked number as IntText and UIntText say; returns the stream.
inline std::ostream& operator<<(std::ostream& os, IntText v) {
  const auto bits = static_cast<std::uint64_t>(v.value);
  IMPL::StreamPutInteger(os, v.value < 0 ? 0 - bits : bits, v.value < 0);
  return os;
}

// Writes the marked number as UIntText says; returns the stream.
inline std::ostream& operator<<(std::ostream& os, UIntText v) {
  IMPL::StreamPutInteger(os, v.value, false);
  return os;
}

}  // namespace Velk

// The library's printf for wide text: literal text, characters and wide
// strings are stored element by element, numbers are formatted as narrow
// text (plain decimals and most floating conversions by the string layer,
// the rest by the C library's snprintf) and widened byte by byte, so no
// wide printf of the C library is needed.
//
// Conversions: c (an int stored as one element), s (a wide string; null
// gives "(null)", or nothing under a precision below 6), p ("%08lX" of the
// pointer), d i u o x X with the length modifiers hh h l ll j z t, and
// f F e E g G a A (L for long double), with the flags " #+-0", width,
// precision and '*' for either. Every field is laid out as the narrow form
// lays out the same directive, one element for each of its characters: a
// number's field as long as the narrow formatter makes it (a longer one
// than the stack holds is made in a block of its own, only as far as the
// window takes it), a string's or a character's padded with blanks to the
// width ('-' puts them after it), a string cut to the precision. A
// conversion the formatter does not know, or one snprintf cannot write (a
// field past INT_MAX), stops the output.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Velk {

// Formats into out[0, size) and returns the number of elements stored when
// the whole output and its 0 element fit. Otherwise returns -1: out then
// holds the first `size` elements of the output and no 0 element, or, when
// a conversion could not be formatted, the output before it.
int wide_vsnprintf(wchar_t* out, std::size_t size, const wchar_t* fmt, va_list args) noexcept;

namespace IMPL {

struct wide_format_result {
  enum status_t : unsigned char {
    done,    // the whole format was read
    cut,     // the window is full (only without `measure`)
    failed,  // a conversion could not be formatted
  };
  // Elements of output: the whole length when done, the window's size
  // when cut, what came before the failing conversion when failed.
  std::size_t length;
  status_t status;
};

// The formatter's core: stores the first `size` elements of the output
// (never a 0 element). With `measure` it reads the whole format and counts
// every element, so that a caller with a small window learns the full
// length; without it, it stops once the window is full.
wide_format_result WideFormat(wchar_t* out, std::size_t size, const wchar_t* fmt, va_list args, bool measure) noexcept;

}  // namespace IMPL
}  // namespace Velk

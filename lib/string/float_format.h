// The floating conversions of the library's printf (f F e E g G), written
// without the C library: the bytes printf gives when the decimal point is
// '.' and rounding is to nearest, which the caller checks first.
#pragma once

#include <cstddef>

#include "string/printf_args.h"

namespace Velk::IMPL {

// One conversion's text without its padding: the sign apart, so that '0'
// can pad between it and the digits.
struct float_text {
  static constexpr std::size_t room = 400;
  char sign = 0;       // '-', '+', ' ' or none
  bool finite = true;  // '0' pads finite values only; inf and nan get blanks
  std::size_t length = 0;
  char body[room];
};

// A field of a float_text: blanks, the sign, zeros, the body, blanks.
struct float_layout {
  std::size_t blanks_before;
  std::size_t zeros;
  std::size_t blanks_after;
};
float_layout LayOut(const float_text& text, const printf_field& field) noexcept;

// True when printf's floating conversions give the bytes FormatFloat
// writes: '.' is the current locale's decimal point and rounding is to
// nearest.
bool FloatDefaultsHold() noexcept;

// FloatDefaultsHold, asked once per format and only when a floating
// conversion comes.
class FloatCheck {
 public:
  bool Holds() noexcept {
    if (state_ == unknown) state_ = FloatDefaultsHold() ? yes : no;
    return state_ == yes;
  }

 private:
  enum : unsigned char { unknown, yes, no } state_ = unknown;
};

// Writes `value` for `conversion` (one of f F e E g G). False where only the
// C library can: values and precisions beyond the exact paths here, '#'
// with g or G, an unusual long double encoding.
bool FormatFloat(float_text& text, const printf_field& field, char conversion, double value) noexcept;
bool FormatFloat(float_text& text, const printf_field& field, char conversion, long double value) noexcept;

}  // namespace Velk::IMPL

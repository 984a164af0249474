// The library's printf for narrow text. The conversions that log records,
// fields and totals use (c s d i u o x X p f F e E g G and %%, with the flags
// " #+-0", width, precision, '*' for either and the length modifiers of
// integers and of double and long double) are written straight into the
// window; the floating ones only while the locale's decimal point is '.'
// and rounding is to nearest. From the first conversion it cannot write
// (wide characters, positional arguments, other flags, a null
// string, a value beyond its exact paths) the C library's vsnprintf writes
// the rest of the format, or all of it when the rest holds "%n" or a
// positional argument. Both give the same bytes.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Velk::IMPL {

// vsnprintf's contract: stores the first size - 1 characters of the output
// and a 0 (nothing when size is 0) and returns the whole output's length,
// or a negative value on an output error.
int NarrowFormat(char* out, std::size_t size, const char* fmt, va_list args) noexcept;

}  // namespace Velk::IMPL

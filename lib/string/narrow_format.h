// The library's printf for narrow text. The conversions that log records
// and fields use (c s d i u o x X and %%, with the flags " #+-0", width,
// precision, '*' for either and the integer length modifiers) are written
// straight into the window with the string layer's digit tables; anything
// else (floating point, pointers, wide characters, positional arguments,
// other flags, a null string) is handed whole to the C library's
// vsnprintf. Both give the same bytes.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Velk::IMPL {

// vsnprintf's contract: stores the first size - 1 characters of the output
// and a 0 (nothing when size is 0) and returns the whole output's length,
// or a negative value on an output error.
int NarrowFormat(char* out, std::size_t size, const char* fmt, va_list args) noexcept;

}  // namespace Velk::IMPL

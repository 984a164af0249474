// What the library's printf formatters (narrow and wide) share: the flags,
// width and precision of a field, the length modifier of a conversion and
// the reading of an integer argument with the type that modifier names.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Velk::IMPL {

// The flags, width and precision of one conversion.
struct printf_field {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  std::size_t width = 0;
  std::size_t precision = 0;
  bool has_precision = false;
};

enum class length_modifier : unsigned char { none, hh, h, l, ll, j, z, t, L };

// Reads the length modifier at p (hh h l ll j z t L, or none) and steps
// over it.
template <class C>
inline length_modifier ReadLengthModifier(const C*& p) noexcept {
  length_modifier size = length_modifier::none;
  switch (*p) {
    case C('h'): size = p[1] == C('h') ? length_modifier::hh : length_modifier::h; break;
    case C('l'): size = p[1] == C('l') ? length_modifier::ll : length_modifier::l; break;
    case C('j'): size = length_modifier::j; break;
    case C('z'): size = length_modifier::z; break;
    case C('t'): size = length_modifier::t; break;
    case C('L'): size = length_modifier::L; break;
    default: return size;
  }
  p += size == length_modifier::hh || size == length_modifier::ll ? 2 : 1;
  return size;
}

// The argument of an integer conversion, read with the type its length
// modifier names and cut to it as printf does ("%hhu" of 257 is 1); a
// signed value comes back sign-extended. False for a modifier that names
// no integer.
inline bool ReadInteger(length_modifier size, bool is_signed, va_list& args, std::uint64_t& bits) noexcept {
  switch (size) {
    case length_modifier::none:
      bits = is_signed ? static_cast<std::uint64_t>(va_arg(args, int)) : va_arg(args, unsigned);
      return true;
    case length_modifier::hh:
      bits = is_signed ? static_cast<std::uint64_t>(static_cast<signed char>(va_arg(args, int)))
                       : static_cast<unsigned char>(va_arg(args, unsigned));
      return true;
    case length_modifier::h:
      bits = is_signed ? static_cast<std::uint64_t>(static_cast<short>(va_arg(args, int)))
                       : static_cast<unsigned short>(va_arg(args, unsigned));
      return true;
    case length_modifier::l:
      bits = is_signed ? static_cast<std::uint64_t>(va_arg(args, long)) : va_arg(args, unsigned long);
      return true;
    case length_modifier::ll:
      bits = is_signed ? static_cast<std::uint64_t>(va_arg(args, long long)) : va_arg(args, unsigned long long);
      return true;
    case length_modifier::j:
      bits = is_signed ? static_cast<std::uint64_t>(va_arg(args, std::intmax_t)) : va_arg(args, std::uintmax_t);
      return true;
    case length_modifier::z:
    case length_modifier::t:
      bits = is_signed ? static_cast<std::uint64_t>(va_arg(args, std::ptrdiff_t)) : va_arg(args, std::size_t);
      return true;
    case length_modifier::L:
      return false;
  }
  return false;
}

}  // namespace Velk::IMPL

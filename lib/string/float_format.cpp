// Floating conversions: fixed point exactly on 128-bit integers for the
// values and precisions that fields and totals use, std::to_chars (exact,
// correctly rounded) for the other double values and for e and g.
#include "string/float_format.h"

#include <bit>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <langinfo.h>
#include <limits>
#include <type_traits>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

namespace {

using u128 = unsigned __int128;

// (-1)^negative * mantissa * 2^exponent, or an infinity, or a NaN.
struct binary_value {
  enum kind_t : unsigned char { finite, infinite, not_a_number, unusual };
  kind_t kind;
  bool negative;
  std::uint64_t mantissa;
  int exponent;
};

binary_value Split(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = bits >> 63;
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return {fraction ? binary_value::not_a_number : binary_value::infinite, negative, 0, 0};
  if (biased == 0) return {binary_value::finite, negative, fraction, -1074};
  return {binary_value::finite, negative, fraction | std::uint64_t{1} << 52, biased - 1075};
}

binary_value Split(long double value) noexcept {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return {binary_value::unusual, false, 0, 0};
  } else {
    // The x87 extended format: a 64-bit mantissa that shows its integer
    // bit, then the sign and 15 bits of exponent.
    std::uint64_t mantissa;
    std::uint16_t top;
    std::memcpy(&mantissa, &value, sizeof mantissa);
    std::memcpy(&top, reinterpret_cast<const char*>(&value) + sizeof mantissa, sizeof top);
    const bool negative = top >> 15;
    const int biased = top & 0x7FFF;
    const bool integer_bit = mantissa >> 63;
    // Encodings no arithmetic yields (pseudo-denormals, unnormals,
    // pseudo-infinities) are left to the C library.
    if (biased == 0) {
      if (integer_bit) return {binary_value::unusual, negative, 0, 0};
      return {binary_value::finite, negative, mantissa, -16382 - 63};
    }
    if (!integer_bit) return {binary_value::unusual, negative, 0, 0};
    if (biased == 0x7FFF) return {mantissa << 1 ? binary_value::not_a_number : binary_value::infinite, negative, 0, 0};
    return {binary_value::finite, negative, mantissa, biased - 16383 - 63};
  }
}

// Writes v in decimal from `out`; returns the number of digits.
std::size_t PutDecimal128(char* out, u128 v) noexcept {
  if (v >> 64 == 0) {
    const auto low = static_cast<std::uint64_t>(v);
    const unsigned n = DigitCount(low, 10);
    PutDecimal(out + n, low);
    return n;
  }
  constexpr std::uint64_t chunk = decimal_powers[19];
  const std::size_t n = PutDecimal128(out, v / chunk);
  std::memset(out + n, '0', 19);
  PutDecimal(out + n + 19, static_cast<std::uint64_t>(v % chunk));
  return n + 19;
}

// Fixed point of a finite value with `precision` digits after the point:
// round(|value| * 10^precision) on integers, ties to even as printf rounds
// to nearest. False when the value or the precision is beyond 128 bits.
bool Fixed(float_text& text, const binary_value& value, std::size_t precision, bool alt) noexcept {
  const bool point = precision || alt;
  char* out = text.body;
  if (value.mantissa == 0 || value.exponent >= 0) {
    // An integer: every digit after the point is 0.
    if (value.mantissa && std::bit_width(value.mantissa) + value.exponent > 128) return false;
    if (precision > float_text::room - 41) return false;  // 39 digits, the point
    out += PutDecimal128(out, static_cast<u128>(value.mantissa) << (value.mantissa ? value.exponent : 0));
    if (point) *out++ = '.';
    std::memset(out, '0', precision);
    text.length = static_cast<std::size_t>(out - text.body) + precision;
    return true;
  }
  if (precision > 19) return false;
  // value = whole + fraction / 2^shift; the digits after the point are
  // fraction * 10^precision / 2^shift, rounded.
  const auto shift = static_cast<unsigned>(-value.exponent);
  std::uint64_t whole = shift < 64 ? value.mantissa >> shift : 0;
  const std::uint64_t fraction = shift < 64 ? value.mantissa & ((std::uint64_t{1} << shift) - 1) : value.mantissa;
  const std::uint64_t scale = decimal_powers[precision];
  const u128 scaled = static_cast<u128>(fraction) * scale;
  std::uint64_t digits = 0;
  bool up;
  if (shift < 128) {
    digits = static_cast<std::uint64_t>(scaled >> shift);
    const u128 rest = scaled & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    const bool odd = (precision ? digits : whole) & 1;
    up = rest > half || (rest == half && odd);
  } else {
    // scaled is below 2^128: more than half of 2^128 only just there.
    up = shift == 128 && scaled > u128{1} << 127;
  }
  if (up && ++digits == scale) {
    digits = 0;
    ++whole;
  }
  const unsigned n = DigitCount(whole, 10);
  PutDecimal(out + n, whole);
  out += n;
  if (point) *out++ = '.';
  if (precision) {
    std::memset(out, '0', precision);
    PutDecimal(out + precision, digits);
    out += precision;
  }
  text.length = static_cast<std::size_t>(out - text.body);
  return true;
}

// e, E, g, G and the f values beyond Fixed, of a double.
bool ByCharconv(float_text& text, double magnitude, std::chars_format form, std::size_t precision, bool alt) noexcept {
  const auto result = std::to_chars(text.body, text.body + float_text::room, magnitude, form, static_cast<int>(precision));
  if (result.ec != std::errc()) return false;
  text.length = static_cast<std::size_t>(result.ptr - text.body);
  if (alt && precision == 0) {
    // '#' keeps the point: after the one digit of e, after all of f.
    if (text.length == float_text::room) return false;
    char* const at = form == std::chars_format::fixed ? result.ptr : text.body + 1;
    std::memmove(at + 1, at, static_cast<std::size_t>(result.ptr - at));
    *at = '.';
    ++text.length;
  }
  return true;
}

template <class F>
bool FormatAny(float_text& text, const printf_field& field, char conversion, F value) noexcept {
  const binary_value split = Split(value);
  if (split.kind == binary_value::unusual) return false;
  text.sign = split.negative ? '-' : field.plus ? '+' : field.space ? ' ' : 0;
  const bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
  if (split.kind != binary_value::finite) {
    const char* word = split.kind == binary_value::infinite ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
    std::memcpy(text.body, word, 3);
    text.length = 3;
    text.finite = false;
    return true;
  }
  text.finite = true;
  const std::size_t precision = field.has_precision ? field.precision : 6;
  if (precision > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  if (conversion == 'f' || conversion == 'F') {
    if (Fixed(text, split, precision, field.alt)) return true;
    if constexpr (std::is_same_v<F, double>)
      return ByCharconv(text, std::fabs(value), std::chars_format::fixed, precision, field.alt);
    return false;
  }
  // e and g of long double, and '#' with g, which keeps trailing zeros:
  // the C library's.
  if constexpr (!std::is_same_v<F, double>) {
    return false;
  } else {
    const bool general = conversion == 'g' || conversion == 'G';
    if (general && field.alt) return false;
    if (!ByCharconv(text, std::fabs(value), general ? std::chars_format::general : std::chars_format::scientific, precision,
                    field.alt))
      return false;
    if (upper)
      if (char* const e = static_cast<char*>(std::memchr(text.body, 'e', text.length))) *e = 'E';
    return true;
  }
}

}  // namespace

float_layout LayOut(const float_text& text, const printf_field& field) noexcept {
  const std::size_t n = (text.sign != 0) + text.length;
  const std::size_t pad = field.width > n ? field.width - n : 0;
  if (field.left) return {0, 0, pad};
  if (field.zero && text.finite) return {0, pad, 0};
  return {pad, 0, 0};
}

bool FloatDefaultsHold() noexcept {
  const char* const point = nl_langinfo(RADIXCHAR);
  return point[0] == '.' && point[1] == 0 && std::fegetround() == FE_TONEAREST;
}

bool FormatFloat(float_text& text, const printf_field& field, char conversion, double value) noexcept {
  return FormatAny(text, field, conversion, value);
}

bool FormatFloat(float_text& text, const printf_field& field, char conversion, long double value) noexcept {
  return FormatAny(text, field, conversion, value);
}

}  // namespace Velk::IMPL

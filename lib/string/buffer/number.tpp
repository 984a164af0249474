// basic_buffer members: Number parsing and printing.
#pragma once

#include <array>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <type_traits>

#include "string/fast_path.h"

namespace Velk {

namespace IMPL {

// Value of each byte as a digit (either case), 255 for a byte that is none.
inline constexpr std::array<unsigned char, 256> digit_values = [] {
  std::array<unsigned char, 256> table{};
  for (auto& value : table) value = 255;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 26; ++i) table['A' + i] = table['a' + i] = static_cast<unsigned char>(10 + i);
  return table;
}();

// Digit value of a text element, 255 when it is no digit.
template <class C>
inline unsigned DigitValue(C c) noexcept {
  const auto u = static_cast<std::make_unsigned_t<C>>(c);
  if constexpr (sizeof(C) > 1)
    if (u > 0x7F) return 255;
  return digit_values[u];
}

template <class C>
inline bool IsDecimal(C c) noexcept {
  return static_cast<std::uint32_t>(c) - '0' < 10;
}

// Largest value / radix and largest value % radix, for the overflow test.
// Also the number of digits that cannot overflow whatever they are.
struct radix_limit {
  std::uint64_t quotient;
  unsigned remainder;
  unsigned safe_digits;
};
inline constexpr std::array<radix_limit, 37> radix_limits = [] {
  std::array<radix_limit, 37> table{};
  for (unsigned radix = 2; radix <= 36; ++radix) {
    unsigned safe = 1;  // radix^safe stays below 2^64
    for (std::uint64_t power = radix; power <= UINT64_MAX / radix; power *= radix) ++safe;
    table[radix] = {UINT64_MAX / radix, static_cast<unsigned>(UINT64_MAX % radix), safe};
  }
  return table;
}();

// Eight ASCII digits read as one little-endian word: whether they all are,
// and their value (three multiplies instead of eight dependent steps).
inline bool AreEightDigits(std::uint64_t x) noexcept {
  return ((x & 0xF0F0F0F0F0F0F0F0) | (((x + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}
inline std::uint64_t EightDigitsValue(std::uint64_t x) noexcept {
  x -= 0x3030303030303030;
  x = x * 10 + (x >> 8);  // each pair's value in its even byte
  return ((x & 0x000000FF000000FF) * (100 + (std::uint64_t{1000000} << 32)) +
          ((x >> 16) & 0x000000FF000000FF) * (1 + (std::uint64_t{10000} << 32))) >>
         32;
}

inline constexpr char digit_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// "00", "01", ... "99": decimal digits are written two at a time.
inline constexpr std::array<char, 200> decimal_pairs = [] {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

// "00", "01", ... "FF": hexadecimal digits two at a time.
inline constexpr std::array<char, 512> hex_pairs = [] {
  std::array<char, 512> table{};
  for (int i = 0; i < 256; ++i) {
    table[2 * i] = digit_alphabet[i >> 4];
    table[2 * i + 1] = digit_alphabet[i & 15];
  }
  return table;
}();

// 10^0 .. 10^19.
inline constexpr std::array<std::uint64_t, 20> decimal_powers = [] {
  std::array<std::uint64_t, 20> table{};
  std::uint64_t power = 1;
  for (auto& entry : table) {
    entry = power;
    power *= 10;  // wraps once, after the last entry
  }
  return table;
}();

// Longest integer text: 64 binary digits (a signed decimal needs 20).
inline constexpr unsigned max_integer_text = 64;

// Number of digits of v in radix 2..36 (1 for 0).
inline unsigned DigitCount(std::uint64_t v, unsigned radix) noexcept {
  if (radix == 10) {
    // bit width * log10(2), then one comparison fixes the rounding.
    const std::uint64_t x = v | 1;  // 0 has one digit, as 1 has
    const unsigned guess = static_cast<unsigned>(std::bit_width(x)) * 1233 >> 12;
    return guess + (x >= decimal_powers[guess]);
  }
  const auto bits = static_cast<unsigned>(std::bit_width(v | 1));
  switch (radix) {
    case 2: return bits;
    case 4: return (bits + 1) / 2;
    case 8: return (bits + 2) / 3;
    case 16: return (bits + 3) / 4;
    case 32: return (bits + 4) / 5;
    default: break;
  }
  unsigned count = 1;
  for (; v >= radix; v /= radix) ++count;
  return count;
}

// Digits of a power-of-two radix: `Shift` bits each.
template <unsigned Shift, class C>
inline void PutBitDigits(C* end, std::uint64_t v) noexcept {
  constexpr std::uint64_t mask = (1u << Shift) - 1;
  do {
    *--end = static_cast<C>(digit_alphabet[v & mask]);
    v >>= Shift;
  } while (v);
}

// The two digits of v < 100 at out[0] and out[1].
template <class C>
inline void PutDecimalPair(C* out, unsigned v) noexcept {
  if constexpr (sizeof(C) == 1) {
    std::memcpy(out, &decimal_pairs[v * 2], 2);
  } else {
    out[0] = static_cast<C>(decimal_pairs[v * 2]);
    out[1] = static_cast<C>(decimal_pairs[v * 2 + 1]);
  }
}

// Writes the decimal digits of v so that the last one lies just before
// `end`. Eight digits at a time are split off in 64 bits; each group, and
// what is left, is written two digits at a time in 32-bit arithmetic, the
// four pairs of a group from two independent halves.
template <class C>
inline void PutDecimal(C* end, std::uint64_t v) noexcept {
  while (v >= 100000000) {
    const std::uint64_t high = v / 100000000;
    const auto group = static_cast<std::uint32_t>(v - high * 100000000);
    const std::uint32_t upper = group / 10000, lower = group % 10000;
    end -= 8;
    PutDecimalPair(end, upper / 100);
    PutDecimalPair(end + 2, upper % 100);
    PutDecimalPair(end + 4, lower / 100);
    PutDecimalPair(end + 6, lower % 100);
    v = high;
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100) {
    end -= 2;
    PutDecimalPair(end, w % 100);
    w /= 100;
  }
  if (w >= 10)
    PutDecimalPair(end - 2, w);
  else
    end[-1] = static_cast<C>('0' + w);
}

// Writes the digits of v in radix 2..36 so that the last one lies just
// before `end`; the caller has counted them with DigitCount.
template <class C>
inline void PutDigits(C* end, std::uint64_t v, unsigned radix) noexcept {
  if (radix == 10) return PutDecimal(end, v);
  switch (radix) {
    case 2: return PutBitDigits<1>(end, v);
    case 4: return PutBitDigits<2>(end, v);
    case 8: return PutBitDigits<3>(end, v);
    case 16:
      for (; v >= 0x100; v >>= 8) {
        const auto pair = static_cast<unsigned>(v & 0xFF) * 2;
        end -= 2;
        end[0] = static_cast<C>(hex_pairs[pair]);
        end[1] = static_cast<C>(hex_pairs[pair + 1]);
      }
      if (v >= 0x10) {
        *--end = static_cast<C>(digit_alphabet[v & 15]);
        v >>= 4;
      }
      *--end = static_cast<C>(digit_alphabet[v]);
      return;
    case 32: return PutBitDigits<5>(end, v);
    default: break;
  }
  do {
    *--end = static_cast<C>(digit_alphabet[v % radix]);
    v /= radix;
  } while (v);
}

// Room behind the start of a number that its fast paths need: a sign, 20
// digits and the 0 element, rounded up.
inline constexpr unsigned integer_store_room = 24;

// The `count` hexadecimal digits of v (its DigitCount in radix 16) from
// `out` on by one 16-byte store: v shifted so that its first digit leads,
// its nibbles spread to bytes most significant first, and each made a
// digit, sixteen at once with SSE2.
inline void StoreHex(char* out, std::uint64_t v, unsigned count) noexcept {
  const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(v << 4 * (16 - count))));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(x, 4), low4), _mm_and_si128(x, low4));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(nibbles, _mm_add_epi8(letters, _mm_set1_epi8('0'))));
}

// An integer about to be written: the radix checked (outside 2..36 the
// text is "0") and the element count known before anything is written.
struct integer_text {
  std::uint64_t magnitude;
  unsigned radix;
  unsigned count;
  bool minus;
};

inline integer_text MeasureInteger(std::uint64_t magnitude, bool minus, int radix) noexcept {
  auto base = static_cast<unsigned>(radix);
  if (base - 2 > 34) return {0, 10, 1, false};
  return {magnitude, base, DigitCount(magnitude, base) + minus, minus};
}

// Writes the measured text's count elements from `out`.
template <class C>
inline void PutInteger(C* out, const integer_text& text) noexcept {
  if (text.minus) *out = C('-');
  PutDigits(out + text.count, text.magnitude, text.radix);
}

}  // namespace IMPL

// --- Parsing ----------------------------------------------------------------

template <class T>
std::uint64_t basic_buffer<T>::parse_integer(const T* p, size_type n, int radix, bool is_unsigned,
                                             size_type* end) noexcept {
  size_type i = 0;
  while (i < n && element_is_space(p[i])) ++i;
  if (i == n) return 0;

  bool negative = false;
  if (p[i] == T('-') || p[i] == T('+')) {
    negative = p[i] == T('-');
    if (++i == n) return 0;
  }

  if (radix == -1) {
    const T c = p[i];
    if (c == T('0')) {
      const T next = i + 1 < n ? p[i + 1] : T(0);
      if (next == T('x') || next == T('X')) {
        radix = 16;
        i += 2;
      } else if (next == T('b') || next == T('B')) {
        radix = 2;
        i += 2;
      } else {
        radix = 8;
        i += 1;
      }
    } else if (c == T('x') || c == T('X')) {
      radix = 16;
      ++i;
    } else if (c == T('b') || c == T('B')) {
      radix = 2;
      ++i;
    } else {
      radix = 10;
    }
    if (i == n) return 0;
  } else if (static_cast<unsigned>(radix) - 2 > 34) {
    return 0;
  }

  const auto base = static_cast<unsigned>(radix);
  std::uint64_t a = 0;
  bool overflow = false;
  const size_type first_digit = i;
  // Digits up to the radix's safe count cannot overflow and need no test;
  // a constant radix turns the multiply into shifts and adds.
  const auto read_digits = [&](auto radix_value, auto is_digit) {
    const unsigned r = radix_value;
    const size_type safe_end = first_digit + std::min<size_type>(n - first_digit, IMPL::radix_limits[r].safe_digits);
    // Decimal bytes eight at a time while all are digits: three
    // multiplies a word instead of eight dependent steps.
    if constexpr (sizeof(T) == 1 && std::endian::native == std::endian::little &&
                  std::is_same_v<decltype(radix_value), std::integral_constant<unsigned, 10>>) {
      for (std::uint64_t word; safe_end - i >= 8; i += 8) {
        std::memcpy(&word, p + i, 8);
        if (!IMPL::AreEightDigits(word)) break;
        IMPL::MarkFastPath(IMPL::FAST_PATH::number_eight_digits);
        a = a * 100000000 + IMPL::EightDigitsValue(word);
      }
    }
    for (; i < safe_end; ++i) {
      const unsigned digit = is_digit(p[i]);
      if (digit >= r) return;
      a = a * r + digit;
    }
    const IMPL::radix_limit limit = IMPL::radix_limits[r];
    for (; i < n; ++i) {
      const unsigned digit = is_digit(p[i]);
      if (digit >= r) return;
      if (a > limit.quotient || (a == limit.quotient && digit > limit.remainder)) {
        overflow = true;
        return;
      }
      a = a * r + digit;
    }
  };
  const auto decimal = [](T c) { return static_cast<unsigned>(static_cast<std::uint32_t>(c) - '0'); };
  const auto any_digit = [](T c) { return IMPL::DigitValue(c); };
  if (base == 10)
    read_digits(std::integral_constant<unsigned, 10>{}, decimal);
  else if (base == 16)
    read_digits(std::integral_constant<unsigned, 16>{}, any_digit);
  else
    read_digits(base, any_digit);
  const bool seen = overflow || i > first_digit;
  if (end) *end = i;

  constexpr std::uint64_t signed_max = INT64_MAX, signed_min_magnitude = signed_max + 1;
  if (!seen) return 0;
  if (overflow) {
    errno = ERANGE;
    return negative ? signed_min_magnitude : is_unsigned ? UINT64_MAX : signed_max;
  }
  if (negative) {
    if (a > signed_min_magnitude) {
      errno = ERANGE;
      return signed_min_magnitude;
    }
    return 0 - a;
  }
  if (!is_unsigned && a > signed_max) {
    errno = ERANGE;
    return signed_max;
  }
  return a;
}

template <class T>
std::int64_t basic_buffer<T>::to_int(size_type pos, size_type count, int radix, size_type* end) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return 0;
  const size_type n = std::min(count, length_ - pos);
  size_type at = 0;
  const std::uint64_t value = parse_integer(data_ + pos, n, radix, false, &at);
  if (end) *end = pos + at;
  return static_cast<std::int64_t>(value);
}

template <class T>
std::uint64_t basic_buffer<T>::to_uint(size_type pos, size_type count, int radix, size_type* end) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return 0;
  const size_type n = std::min(count, length_ - pos);
  size_type at = 0;
  const std::uint64_t value = parse_integer(data_ + pos, n, radix, true, &at);
  if (end) *end = pos + at;
  return value;
}

template <class T>
bool basic_buffer<T>::parse_double(const T* p, size_type n, double& value, size_type& end) noexcept {
  size_type i = 0;
  while (i < n && element_is_space(p[i])) ++i;
  if (i == n) return false;

  long double sign = 1;
  if (p[i] == T('-') || p[i] == T('+')) {
    if (p[i] == T('-')) sign = -1;
    if (++i == n) return false;
  }

  long double m = 0;
  bool integer_digits = false;
  for (; i < n && IMPL::IsDecimal(p[i]); ++i) {
    m = m * 10 + (p[i] - T('0'));
    integer_digits = true;
  }
  if (!integer_digits && p[i] != T('.')) return false;

  if (i < n && p[i] == T('.')) {
    if (++i == n) goto finish;
    if (IMPL::IsDecimal(p[i])) {
      long double weight = 0.1L;
      m += (p[i] - T('0')) * weight;
      for (++i; i < n && IMPL::IsDecimal(p[i]); ++i) {
        weight *= 0.1L;
        m += (p[i] - T('0')) * weight;
      }
    } else if (!integer_digits) {
      return false;
    }
  }

  if (i < n && (p[i] == T('e') || p[i] == T('E'))) {
    if (++i == n) goto finish;
    bool negative_exponent = false;
    if (p[i] == T('-') || p[i] == T('+')) {
      negative_exponent = p[i] == T('-');
      if (++i == n) goto finish;
    }
    // The count saturates: once it passes the double range, more digits
    // change nothing but the time the scaling takes, which is bounded below.
    std::uint32_t e = 0;
    for (; i < n && IMPL::IsDecimal(p[i]); ++i) {
      const auto digit = static_cast<std::uint32_t>(p[i] - T('0'));
      e = e > (UINT32_MAX - 9) / 10 ? UINT32_MAX : e * 10 + digit;
    }
    // The scaling is repeated in steps of 10 as the digits were read, so
    // the result rounds the same way for every exponent. A zero mantissa
    // is exact under any scaling, and an infinite one stays infinite.
    if (m != 0 && e != 0) {
      if (negative_exponent) {
        for (; e && m <= LDBL_MAX; --e) {
          m *= 0.1L;
          if (m < DBL_MIN) {
            errno = ERANGE;
            m = 0;
            break;
          }
        }
      } else {
        for (; e; --e) {
          m *= 10;
          if (m > DBL_MAX) {
            errno = ERANGE;
            m = std::numeric_limits<long double>::infinity();
            break;
          }
        }
      }
    }
  }

finish:
  end = i;
  value = static_cast<double>(sign * m);
  return true;
}

template <class T>
double basic_buffer<T>::to_double(size_type pos, size_type count, size_type* end) const noexcept
  requires text_element<T>
{
  if (pos >= length_) return 0.0;
  const size_type n = std::min(count, length_ - pos);
  double value = 0.0;
  size_type at = 0;
  if (!parse_double(data_ + pos, n, value, at)) {
    if (end) *end = pos;
    return 0.0;
  }
  if (end) *end = pos + at;
  return value;
}

// --- Writing ------------------------------------------------------------------

template <class T>
void basic_buffer<T>::append_integer(std::uint64_t magnitude, bool minus, int radix) {
  const IMPL::integer_text text = IMPL::MeasureInteger(magnitude, minus, radix);
  const size_type need = add_room(length_, text.count + terminator_room);
  make_writable(need, room::rounded_keep);
  if (text.radix == 16) {
    // The word stores into a scratch area: the block may lack their room.
    char digits[16];
    IMPL::StoreHex(digits, text.magnitude, text.count);
    for (unsigned i = 0; i < text.count; ++i) data_[length_ + i] = static_cast<T>(digits[i]);
  } else {
    IMPL::PutInteger(data_ + length_, text);
  }
  length_ += text.count;
  put_terminator();
}

// Radix 10 and 16 take their own paths, which fold away where the radix is
// a constant. With room behind the text in a block of its own, the digits
// are written in place: decimal ones two at a time from the end, the
// hexadecimal ones by one 16-byte store (the bytes past the new length lie
// in unused room, the first of them the 0 element).
template <class T>
inline void basic_buffer<T>::append_decimal(std::uint64_t magnitude, bool minus) {
  if constexpr (sizeof(T) == 1) {
    const size_type length = length_;
    if (count_ && capacity_ - length > IMPL::integer_store_room && IMPL::SharedCount::IsUnique(count_)) [[likely]] {
      IMPL::MarkFastPath(IMPL::FAST_PATH::number_decimal_in_place);
      // Locals: the stores through char may alias the members.
      T* const data = data_;
      const size_type end = length + minus + IMPL::DigitCount(magnitude, 10);
      data[length] = T('-');  // the first digit's place unless `minus`
      IMPL::PutDecimal(data + end, magnitude);
      data[end] = T(0);
      length_ = end;
      return;
    }
  }
  append_integer(magnitude, minus, 10);
}

template <class T>
inline void basic_buffer<T>::append_hex(std::uint64_t value) {
  if constexpr (sizeof(T) == 1) {
    const size_type length = length_;
    if (count_ && capacity_ - length > 16 && IMPL::SharedCount::IsUnique(count_)) [[likely]] {
      IMPL::MarkFastPath(IMPL::FAST_PATH::number_hex_in_place);
      T* const data = data_;
      const unsigned digits = IMPL::DigitCount(value, 16);
      IMPL::StoreHex(reinterpret_cast<char*>(data + length), value, digits);
      const size_type end = length + digits;
      data[end] = T(0);
      length_ = end;
      return;
    }
  }
  append_integer(value, false, 16);
}

template <class T>
inline void basic_buffer<T>::append_int(std::int64_t value, int radix)
  requires text_element<T>
{
  const auto bits = static_cast<std::uint64_t>(value);
  const std::uint64_t magnitude = value < 0 ? 0 - bits : bits;
  if (radix == 10)
    append_decimal(magnitude, value < 0);
  else if (radix == 16)
    append_hex(magnitude);
  else
    append_integer(magnitude, false, radix);
}

template <class T>
inline void basic_buffer<T>::append_uint(std::uint64_t value, int radix)
  requires text_element<T>
{
  if (radix == 10)
    append_decimal(value, false);
  else if (radix == 16)
    append_hex(value);
  else
    append_integer(value, false, radix);
}

template <class T>
void basic_buffer<T>::assign_int(std::int64_t value, int radix)
  requires text_element<T>
{
  clear();
  append_int(value, radix);
}

template <class T>
void basic_buffer<T>::assign_uint(std::uint64_t value, int radix)
  requires text_element<T>
{
  clear();
  append_uint(value, radix);
}

}  // namespace Velk

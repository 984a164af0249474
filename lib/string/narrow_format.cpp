// The narrow printf: one pass over the format into the caller's window,
// counting the whole output as vsnprintf does. A conversion it leaves to
// the C library hands the rest of the format over, not the whole.
#include "string/narrow_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "string/basic_buffer.h"
#include "string/fast_path.h"
#include "string/few_bytes.h"
#include "string/float_format.h"
#include "string/printf_args.h"

namespace Velk::IMPL {

namespace {

// Widths and precisions beyond this go to vsnprintf, so that the counts
// here never overflow and an integer's zeros fit a small buffer.
constexpr std::size_t largest_field = 4096;

// The window: stores while there is room, counts everything.
class NarrowSink {
 public:
  NarrowSink(char* out, std::size_t room) noexcept : out_(out), room_(room) {}

  void Put(const char* p, std::size_t n) noexcept {
    if (count_ < room_) CopyFewBytes(out_ + count_, p, n < room_ - count_ ? n : room_ - count_);
    count_ += n;
  }
  void Put(char c) noexcept {
    if (count_ < room_) out_[count_] = c;
    ++count_;
  }
  void Fill(char c, std::size_t n) noexcept {
    if (n == 0) return;
    if (count_ < room_) std::memset(out_ + count_, c, n < room_ - count_ ? n : room_ - count_);
    count_ += n;
  }
  std::size_t count() const noexcept { return count_; }

 private:
  char* out_;
  std::size_t room_;
  std::size_t count_ = 0;
};

// `body` placed in the field's width: blanks before it, or after it when
// left-aligned.
void PutPadded(NarrowSink& sink, const printf_field& spec, const char* body, std::size_t n) noexcept {
  const std::size_t pad = spec.width > n ? spec.width - n : 0;
  if (!spec.left) sink.Fill(' ', pad);
  sink.Put(body, n);
  if (spec.left) sink.Fill(' ', pad);
}

void PutInteger(NarrowSink& sink, const printf_field& spec, char conversion, std::uint64_t bits) noexcept {
  const bool is_signed = conversion == 'd' || conversion == 'i';
  const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
  const std::uint64_t magnitude = negative ? 0 - bits : bits;
  const unsigned radix = conversion == 'o' ? 8 : conversion == 'x' || conversion == 'X' ? 16 : 10;

  // A precision of 0 writes no digit for 0.
  const unsigned count = spec.has_precision && spec.precision == 0 && magnitude == 0 ? 0 : DigitCount(magnitude, radix);
  char digits[max_integer_text];
  char* const end = digits + max_integer_text;
  if (count) PutDigits(end, magnitude, radix);
  if (conversion == 'x')
    for (char* d = end - count; d != end; ++d) *d = static_cast<char>(*d | 0x20);  // 'A'..'F' to 'a'..'f'

  char prefix[2];
  std::size_t prefix_length = 0;
  if (negative)
    prefix[prefix_length++] = '-';
  else if (is_signed && spec.plus)
    prefix[prefix_length++] = '+';
  else if (is_signed && spec.space)
    prefix[prefix_length++] = ' ';
  else if (spec.alt && radix == 16 && magnitude != 0) {
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = conversion;
  }
  std::size_t zeros = spec.has_precision && spec.precision > count ? spec.precision - count : 0;
  // '#' with 'o': the first digit is a 0.
  if (spec.alt && radix == 8 && zeros == 0 && (count == 0 || *(end - count) != '0')) zeros = 1;

  const std::size_t body = prefix_length + zeros + count;
  const std::size_t pad = spec.width > body ? spec.width - body : 0;
  // '0' pads between the sign or prefix and the digits, unless a precision
  // or left alignment is given.
  const bool zero_pad = spec.zero && !spec.left && !spec.has_precision;
  if (!spec.left && !zero_pad) sink.Fill(' ', pad);
  sink.Put(prefix, prefix_length);
  sink.Fill('0', zeros + (zero_pad ? pad : 0));
  sink.Put(end - count, count);
  if (spec.left) sink.Fill(' ', pad);
}

// A field count from the format: digits, or 'false' when it is too large.
bool ReadCount(const char*& p, std::size_t& value) noexcept {
  value = 0;
  for (; static_cast<unsigned>(*p - '0') < 10; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > largest_field) return false;
  }
  return true;
}

// Writes the conversion after the '%' at p and steps p past it; false,
// with nothing written, when the C library is to write it. (The plain
// forms "%%", "%s" and "%d" are Run's.) Kept out of line: inlined into
// Run, its frame and saved registers made every literal run dearer.
[[gnu::noinline]] bool Convert(NarrowSink& sink, const char*& p, va_list& args, FloatCheck& floats) noexcept {
  printf_field spec;
  for (;; ++p) {
    switch (*p) {
      case '-': spec.left = true; continue;
      case '+': spec.plus = true; continue;
      case ' ': spec.space = true; continue;
      case '#': spec.alt = true; continue;
      case '0': spec.zero = true; continue;
      default: break;
    }
    break;
  }
  if (*p == '*') {
    ++p;
    const int width = va_arg(args, int);
    if (width < 0) {
      spec.left = true;
      spec.width = static_cast<std::size_t>(-static_cast<long long>(width));
    } else {
      spec.width = static_cast<std::size_t>(width);
    }
    if (spec.width > largest_field || static_cast<unsigned>(*p - '0') < 10) return false;
  } else if (!ReadCount(p, spec.width) || *p == '$') {  // '$': a positional argument
    return false;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      ++p;
      // A negative precision counts as none.
      const int precision = va_arg(args, int);
      spec.has_precision = precision >= 0;
      spec.precision = spec.has_precision ? static_cast<std::size_t>(precision) : 0;
      if (spec.precision > largest_field || static_cast<unsigned>(*p - '0') < 10) return false;
    } else {
      spec.has_precision = true;
      if (!ReadCount(p, spec.precision)) return false;
    }
  }

  const length_modifier size = ReadLengthModifier(p);
  const char conversion = *p++;
  switch (conversion) {
    case 'c': {
      if (size != length_modifier::none || spec.zero) return false;
      const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
      PutPadded(sink, spec, &c, 1);
      break;
    }
    case 's': {
      if (size != length_modifier::none || spec.zero) return false;
      const char* text = va_arg(args, const char*);
      if (!text) return false;
      const std::size_t n = spec.has_precision ? strnlen(text, spec.precision) : std::strlen(text);
      PutPadded(sink, spec, text, n);
      break;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      std::uint64_t bits;
      if (!ReadInteger(size, conversion == 'd' || conversion == 'i', args, bits)) return false;
      PutInteger(sink, spec, conversion, bits);
      break;
    }
    case 'p': {
      // "%#lx" of the address; a null pointer is "(nil)", never cut by a
      // precision. The sign flags and '0' with "(nil)" are the C library's.
      if (size != length_modifier::none || spec.plus || spec.space) return false;
      const auto address = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
      if (address) {
        printf_field hex = spec;
        hex.alt = true;
        PutInteger(sink, hex, 'x', address);
      } else {
        if (spec.zero) return false;
        PutPadded(sink, spec, "(nil)", 5);
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (size != length_modifier::none && size != length_modifier::l && size != length_modifier::L) return false;
      if (!floats.Holds()) return false;
      float_text text;
      const bool written = size == length_modifier::L ? FormatFloat(text, spec, conversion, va_arg(args, long double))
                                                      : FormatFloat(text, spec, conversion, va_arg(args, double));
      if (!written) return false;
      const float_layout layout = LayOut(text, spec);
      sink.Fill(' ', layout.blanks_before);
      if (text.sign) sink.Put(text.sign);
      sink.Fill('0', layout.zeros);
      sink.Put(text.body, text.length);
      sink.Fill(' ', layout.blanks_after);
      break;
    }
    default:  // %n, an unknown conversion, the format's end
      return false;
  }
  return true;
}

// Formats until a conversion that the C library is to write. Returns null
// when the whole format was written, else that conversion's '%', with
// `args` at its first argument.
const char* Run(NarrowSink& sink, const char* fmt, va_list& args) noexcept {
  FloatCheck floats;
  for (const char* p = fmt;;) {
    // The text up to the next '%' or the end, found in one call.
    const char* run = p;
    p = ::strchrnul(p, '%');
    sink.Put(run, static_cast<std::size_t>(p - run));
    if (*p == 0) return nullptr;
    // The plain forms here, without a field to lay out and without the
    // whole conversion's call: most formats hold only these.
    if (p[1] == '%') {
      sink.Put('%');
      p += 2;
      continue;
    }
    if (p[1] == 'd') {
      const int value = va_arg(args, int);
      const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
      const integer_text text = MeasureInteger(magnitude, value < 0, 10);
      char digits[max_integer_text];
      PutInteger(digits, text);
      sink.Put(digits, text.count);
      p += 2;
      continue;
    }
    const char* const start = p++;
    va_list before;
    va_copy(before, args);
    bool written;
    if (*p == 's') {
      // A plain "%s" here too; a null string is left to the C library
      // ("(null)"), its argument not taken.
      const char* text = va_arg(args, const char*);
      written = text != nullptr;
      if (written) {
        sink.Put(text, std::strlen(text));
        ++p;
      }
    } else {
      written = Convert(sink, p, args, floats);
    }
    if (!written) {
      va_end(args);
      va_copy(args, before);
    }
    va_end(before);
    if (!written) return start;
  }
}

// True when the rest of a format cannot be handed to the C library apart
// from what came before it: "%n" stores the count from the format's start,
// and positional arguments count from its first.
bool NeedsWholeFormat(const char* p) noexcept {
  while ((p = std::strchr(p, '%'))) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    for (; *p && std::strchr("0123456789 +-#'I.*hlLqjzt$", *p); ++p)
      if (*p == '$') return true;
    if (*p == 'n') return true;
  }
  return false;
}

}  // namespace

int NarrowFormat(char* out, std::size_t size, const char* fmt, va_list args) noexcept {
  va_list own;
  va_copy(own, args);
  NarrowSink sink(out, size ? size - 1 : 0);
  const char* const rest = Run(sink, fmt, own);
  const std::size_t used = sink.count();
  long long result = -1;
  bool whole = false;
  if (!rest) {
    MarkFastPath(FAST_PATH::format_direct);
    if (size) out[used < size ? used : size - 1] = 0;
    result = static_cast<long long>(used);
  } else if (NeedsWholeFormat(rest)) {
    whole = true;
  } else {
    // The C library writes the rest into what is left of the window (its
    // 0 included), or only counts it when nothing is left.
    const bool room = used < size;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int r = std::vsnprintf(room ? out + used : nullptr, room ? size - used : 0, rest, own);
#pragma GCC diagnostic pop
    if (!room && size) out[size - 1] = 0;
    result = r < 0 ? r : static_cast<long long>(used) + r;
  }
  va_end(own);
  // Past INT_MAX the C library's own answer (an error) stands.
  if (whole || result > INT_MAX) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::vsnprintf(out, size, fmt, args);
#pragma GCC diagnostic pop
  }
  return static_cast<int>(result);
}

}  // namespace Velk::IMPL

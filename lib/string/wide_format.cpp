// The wide printf: one pass over the format, every store bounded by the
// caller's window.
#include "string/wide_format.h"

#include "string/basic_buffer.h"
#include "string/float_format.h"
#include "string/printf_args.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace Velk {

using IMPL::float_layout;
using IMPL::float_text;
using IMPL::integer_text;
using IMPL::length_modifier;
using IMPL::max_integer_text;
using IMPL::MeasureInteger;
using IMPL::printf_field;
using IMPL::PutInteger;
using IMPL::ReadInteger;
using IMPL::ReadLengthModifier;

namespace {

// The output window: stores while there is room, and counts past it when
// measuring.
class WideSink {
 public:
  WideSink(wchar_t* out, std::size_t size, bool measure) noexcept : out_(out), size_(size), measure_(measure) {}

  // False when the window is full and the formatter is to stop.
  bool Put(const wchar_t* p, std::size_t n) noexcept {
    const std::size_t room = count_ < size_ ? size_ - count_ : 0;
    const std::size_t stored = n < room ? n : room;
    if (stored) std::wmemcpy(out_ + count_, p, stored);
    if (stored < n && !measure_) {
      count_ += stored;
      return false;
    }
    count_ += n;
    return true;
  }

  bool Put(wchar_t c) noexcept { return Put(&c, 1); }

  // n blanks (a field's padding).
  bool PutBlanks(std::size_t n) noexcept {
    const std::size_t stored = std::min(n, room());
    std::wmemset(out_ + count_, L' ', stored);
    if (stored < n && !measure_) {
      count_ += stored;
      return false;
    }
    count_ += n;
    return true;
  }

  // Narrow text of a conversion, one element per byte: `total` characters
  // long, of which the first `have` are at p (all that the window can take).
  bool PutNarrow(const char* p, std::size_t have, std::size_t total) noexcept {
    const std::size_t stored = std::min(have, room());
    for (std::size_t i = 0; i < stored; ++i) out_[count_ + i] = static_cast<wchar_t>(static_cast<unsigned char>(p[i]));
    if (stored < total && !measure_) {
      count_ += stored;
      return false;
    }
    count_ += total;
    return true;
  }

  // Elements the window can still take.
  std::size_t room() const noexcept { return count_ < size_ ? size_ - count_ : 0; }
  std::size_t count() const noexcept { return count_; }

 private:
  wchar_t* out_;
  std::size_t size_;
  std::size_t count_ = 0;
  bool measure_;
};

// The narrow directive handed to snprintf: '%' to the conversion character.
class NarrowSpec {
 public:
  bool Add(char c) noexcept {
    if (length_ + 1 >= sizeof text_) return false;  // keep room for the 0
    text_[length_++] = c;
    text_[length_] = 0;
    return true;
  }
  // A flag; before any '*' each flag is written once, since repeating it
  // changes nothing (after a '*' a '0' joins the width's digits).
  bool AddFlag(char c, bool after_star) noexcept {
    const unsigned bit = 1u << (c & 0x1f);
    if (!after_star && (flags_ & bit)) return true;
    flags_ |= bit;
    return Add(c);
  }
  bool AddInt(int value) noexcept {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", value);
    for (int i = 0; i < n; ++i)
      if (!Add(digits[i])) return false;
    return true;
  }
  const char* text() const noexcept { return text_; }
  // Nothing but the '%': no flags, width or precision.
  bool plain() const noexcept { return length_ == 1; }

 private:
  char text_[64] = "%";
  std::size_t length_ = 1;
  unsigned flags_ = 0;
};

bool IsDigit(wchar_t c) noexcept { return static_cast<std::uint32_t>(c) - '0' < 10; }

// The field of a text conversion (s, c) as snprintf reads its narrow
// directive: '-' places the text first, the other flags say nothing, a
// width pads with blanks, a precision cuts a string. False where snprintf
// fails: a width or a precision past INT_MAX.
struct text_field {
  bool left = false;
  std::size_t width = 0;
  bool has_precision = false;
  std::size_t precision = 0;

  bool Read(const char* spec) noexcept {
    const auto count = [&](std::size_t& value) {
      for (value = 0; *spec >= '0' && *spec <= '9'; ++spec)
        if ((value = value * 10 + static_cast<std::size_t>(*spec - '0')) > INT_MAX) return false;
      return true;
    };
    for (++spec; *spec == '-' || *spec == '+' || *spec == ' ' || *spec == '#' || *spec == '0'; ++spec)
      left = left || *spec == '-';
    if (!count(width)) return false;
    if (*spec == '.') {
      ++spec;
      has_precision = true;
      if (!count(precision)) return false;
    }
    return true;
  }
};

// The text placed in its field: blanks before it, or after it when placed
// first.
bool PutInField(WideSink& sink, const text_field& field, const wchar_t* text, std::size_t n) noexcept {
  const std::size_t blanks = field.width > n ? field.width - n : 0;
  return (field.left || sink.PutBlanks(blanks)) && sink.Put(text, n) && (!field.left || sink.PutBlanks(blanks));
}

// The text of one numeric conversion, as long as snprintf makes it: short
// text stays on the stack; longer text is made again in a block of its own,
// as far as the window can take it (`room`), so a field of any width costs
// only what is kept. False when snprintf fails (a field past INT_MAX) or
// the block cannot be had.
struct number_text {
  char text[256];
  std::unique_ptr<char[]> longer;
  const char* data = text;
  std::size_t length = 0;  // characters at data
  std::size_t total = 0;   // characters of the whole conversion

  template <class V>
  bool Format(const char* spec, V value, std::size_t room) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(text, sizeof text, spec, value);
    if (n < 0) return false;
    total = static_cast<std::size_t>(n);
    length = std::min(total, sizeof text - 1);
    const std::size_t wanted = std::min(total, room);
    if (wanted > length) {
      longer.reset(new (std::nothrow) char[wanted + 1]);
      if (!longer || std::snprintf(longer.get(), wanted + 1, spec, value) != n) return false;
      data = longer.get();
      length = wanted;
    }
#pragma GCC diagnostic pop
    return true;
  }

  // A floating conversion laid out in its field; false when it would not
  // fit, as Format is.
  bool Lay(const float_text& number, const printf_field& field) noexcept {
    const float_layout layout = IMPL::LayOut(number, field);
    const std::size_t n =
        layout.blanks_before + (number.sign != 0) + layout.zeros + number.length + layout.blanks_after;
    if (n >= sizeof text) return false;
    char* out = text;
    out = static_cast<char*>(std::memset(out, ' ', layout.blanks_before)) + layout.blanks_before;
    if (number.sign) *out++ = number.sign;
    out = static_cast<char*>(std::memset(out, '0', layout.zeros)) + layout.zeros;
    out = static_cast<char*>(std::memcpy(out, number.body, number.length)) + number.length;
    std::memset(out, ' ', layout.blanks_after);
    length = total = n;
    return true;
  }
};

// Widths and precisions the own floating path takes; larger ones give more
// than its 255 characters anyway and go to snprintf.
constexpr std::size_t largest_float_field = 255;

// Writes a floating conversion without snprintf where the field is plain
// and the settings let FormatFloat give snprintf's bytes.
template <class F>
bool OwnFloat(number_text& number, const printf_field& field, wchar_t conversion, F value, IMPL::FloatCheck& floats) noexcept {
  if (conversion == L'a' || conversion == L'A' || !floats.Holds()) return false;
  float_text text;
  return IMPL::FormatFloat(text, field, static_cast<char>(conversion), value) && number.Lay(text, field);
}

}  // namespace

namespace IMPL {

namespace {

wide_format_result Run(wchar_t* out, std::size_t size, const wchar_t* fmt, va_list& args, bool measure) noexcept {
  WideSink sink(out, size, measure);
  IMPL::FloatCheck floats;
  const auto stop = [&](wide_format_result::status_t status) { return wide_format_result{sink.count(), status}; };

  for (const wchar_t* p = fmt;;) {
    // Literal text up to the next '%' or the end.
    const wchar_t* run = p;
    while (*p && *p != L'%') ++p;
    if (!sink.Put(run, static_cast<std::size_t>(p - run))) return stop(wide_format_result::cut);
    if (!*p) return stop(wide_format_result::done);
    ++p;  // the '%'
    if (*p == L'%') {
      if (!sink.Put(L'%')) return stop(wide_format_result::cut);
      ++p;
      continue;
    }

    NarrowSpec spec;
    // The same field read for the own floating path; `plain_field` false
    // when it cannot tell the field as snprintf reads the narrow text
    // (anything after a '*' width, too large a count).
    printf_field field;
    bool plain_field = true;
    bool star = false;
    for (;; ++p) {
      const wchar_t c = *p;
      if (c == L'*') {
        const int width = va_arg(args, int);
        if (!spec.AddInt(width)) return stop(wide_format_result::failed);
        plain_field = plain_field && !star;
        star = true;
        field.left = field.left || width < 0;
        field.width = static_cast<std::size_t>(width < 0 ? -static_cast<long long>(width) : width);
      } else if (c == L' ' || c == L'#' || c == L'+' || c == L'-' || c == L'0') {
        if (!spec.AddFlag(static_cast<char>(c), star)) return stop(wide_format_result::failed);
        plain_field = plain_field && !star;
        field.space = field.space || c == L' ';
        field.alt = field.alt || c == L'#';
        field.plus = field.plus || c == L'+';
        field.left = field.left || c == L'-';
        field.zero = field.zero || c == L'0';
      } else {
        break;
      }
    }
    plain_field = plain_field && !(star && IsDigit(*p));
    for (; IsDigit(*p); ++p) {
      if (!spec.Add(static_cast<char>(*p))) return stop(wide_format_result::failed);
      field.width = std::min(field.width * 10 + static_cast<std::size_t>(*p - L'0'), largest_float_field + 1);
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
        // A negative precision counts as none, as in printf.
        const int precision = va_arg(args, int);
        if (precision >= 0 && !(spec.Add('.') && spec.AddInt(precision))) return stop(wide_format_result::failed);
        field.has_precision = precision >= 0;
        field.precision = field.has_precision ? static_cast<std::size_t>(precision) : 0;
      } else {
        if (!spec.Add('.')) return stop(wide_format_result::failed);
        field.has_precision = true;
        for (; IsDigit(*p); ++p) {
          // Leading zeros of a precision say nothing.
          if ((field.precision != 0 || *p != L'0') && !spec.Add(static_cast<char>(*p))) return stop(wide_format_result::failed);
          field.precision = std::min(field.precision * 10 + static_cast<std::size_t>(*p - L'0'), largest_float_field + 1);
        }
      }
    }
    plain_field = plain_field && field.width <= largest_float_field && field.precision <= largest_float_field;

    // The length modifier decides how the argument is read; the narrow
    // directive gets the modifier of the type handed to snprintf.
    const bool plain = spec.plain();
    const length_modifier size = ReadLengthModifier(p);

    const wchar_t conversion = *p;
    number_text number;
    switch (conversion) {
      case L'c':
      case L's': {
        // Laid out as the narrow form lays out the narrow directive built
        // here: the precision cuts a string (a null one is "(null)", or
        // nothing under a precision below 6) and does nothing to a
        // character.
        text_field text_spec;
        if (!text_spec.Read(spec.text())) return stop(wide_format_result::failed);
        wchar_t c = 0;
        const wchar_t* text = &c;
        std::size_t n = 1;
        if (conversion == L'c') {
          c = static_cast<wchar_t>(va_arg(args, int));
        } else {
          text = va_arg(args, const wchar_t*);
          if (!text) text = text_spec.has_precision && text_spec.precision < 6 ? L"" : L"(null)";
          n = text_spec.has_precision ? wcsnlen(text, text_spec.precision) : std::wcslen(text);
        }
        if (!PutInField(sink, text_spec, text, n)) return stop(wide_format_result::cut);
        ++p;
        continue;
      }
      case L'p': {
        const auto address = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
        if (!number.Format("%08lX", static_cast<unsigned long>(address), sink.room())) return stop(wide_format_result::failed);
        break;
      }
      case L'd':
      case L'i':
      case L'u':
      case L'o':
      case L'x':
      case L'X': {
        const bool is_signed = conversion == L'd' || conversion == L'i';
        std::uint64_t bits;
        if (!ReadInteger(size, is_signed, args, bits)) return stop(wide_format_result::failed);
        const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
        if (plain && (conversion == L'd' || conversion == L'i' || conversion == L'u')) {
          // Plain decimal: the string layer's own digits, no snprintf.
          wchar_t digits[max_integer_text];
          const integer_text text = MeasureInteger(negative ? 0 - bits : bits, negative, 10);
          PutInteger(digits, text);
          if (!sink.Put(digits, text.count)) return stop(wide_format_result::cut);
          ++p;
          continue;
        }
        if (!(spec.Add('l') && spec.Add('l') && spec.Add(static_cast<char>(conversion)))) return stop(wide_format_result::failed);
        const bool formatted = is_signed ? number.Format(spec.text(), static_cast<long long>(bits), sink.room())
                                         : number.Format(spec.text(), static_cast<unsigned long long>(bits), sink.room());
        if (!formatted) return stop(wide_format_result::failed);
        break;
      }
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A': {
        // The value is read once, for the own path or snprintf.
        bool formatted;
        if (size == length_modifier::L) {
          const long double value = va_arg(args, long double);
          formatted = (plain_field && OwnFloat(number, field, conversion, value, floats)) ||
                      (spec.Add('L') && spec.Add(static_cast<char>(conversion)) && number.Format(spec.text(), value, sink.room()));
        } else if (size == length_modifier::none || size == length_modifier::l) {
          const double value = va_arg(args, double);
          formatted = (plain_field && OwnFloat(number, field, conversion, value, floats)) ||
                      (spec.Add(static_cast<char>(conversion)) && number.Format(spec.text(), value, sink.room()));
        } else {
          formatted = false;
        }
        if (!formatted) return stop(wide_format_result::failed);
        break;
      }
      default:  // an unknown conversion, or the format ends inside one
        return stop(wide_format_result::failed);
    }
    if (!sink.PutNarrow(number.data, number.length, number.total)) return stop(wide_format_result::cut);
    ++p;
  }
}

}  // namespace

wide_format_result WideFormat(wchar_t* out, std::size_t size, const wchar_t* fmt, va_list args, bool measure) noexcept {
  // A copy of our own, so that the argument readers can take it by
  // reference whatever the platform's va_list is.
  va_list own;
  va_copy(own, args);
  const wide_format_result result = Run(out, size, fmt, own, measure);
  va_end(own);
  return result;
}

}  // namespace IMPL

int wide_vsnprintf(wchar_t* out, std::size_t size, const wchar_t* fmt, va_list args) noexcept {
  const IMPL::wide_format_result result = IMPL::WideFormat(out, size, fmt, args, false);
  if (result.status != IMPL::wide_format_result::done || result.length >= size || result.length > INT_MAX) return -1;
  out[result.length] = 0;
  return static_cast<int>(result.length);
}

}  // namespace Velk

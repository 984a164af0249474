// Integers as text: the string classes' own integer writer and reader.
#include "string/int_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Velk {

// Turns 64-bit integers into text and raw bytes, and back. The text forms hold no digit logic:
// writing goes straight to the target string's own members, and reading goes through two templates
// shared by the narrow and wide overloads. The raw-byte forms copy a value's memory through a
// local array, so the order of the bytes is the machine's. No state is kept between calls, so they
// can come in any order.
void AppendIntToStr(const std::int64_t& value, stringEx& target, int radix) { target.append_int(value, radix); }
void AppendIntToStr(const std::int64_t& value, wstringEx& target, int radix) { target.append_int(value, radix); }
void AppendUIntToStr(const std::uint64_t& value, stringEx& target, int radix) { target.append_uint(value, radix); }
void AppendUIntToStr(const std::uint64_t& value, wstringEx& target, int radix) { target.append_uint(value, radix); }
void AssignIntToStr(const std::int64_t& value, stringEx& target, int radix) { target.assign_int(value, radix); }
void AssignIntToStr(const std::int64_t& value, wstringEx& target, int radix) { target.assign_int(value, radix); }
void AssignUIntToStr(const std::uint64_t& value, stringEx& target, int radix) { target.assign_uint(value, radix); }
void AssignUIntToStr(const std::uint64_t& value, wstringEx& target, int radix) { target.assign_uint(value, radix); }

stringEx IntToStr(const std::int64_t& value, int radix) {
  stringEx text;
  text.append_int(value, radix);
  return text;
}

stringEx UIntToStr(const std::uint64_t& value, int radix) {
  stringEx text;
  text.append_uint(value, radix);
  return text;
}

namespace {

// The string's reader leaves `end` alone when no digit could start.
template <class Text>
std::int64_t& ReadInt(std::int64_t& result, const Text& text, int radix, std::size_t* end) noexcept {
  // Cleared before the read, so a caller's old index can't pass for a successful parse; a null
  // `end` is skipped here and handed on as it is.
  if (end) *end = 0;
  result = text.to_int(0, npos, radix, end);
  return result;
}

template <class Text>
std::uint64_t& ReadUInt(std::uint64_t& result, const Text& text, int radix, std::size_t* end) noexcept {
  if (end) *end = 0;
  result = text.to_uint(0, npos, radix, end);
  return result;
}

template <class T>
byteEx Bytes(const T& value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return byteEx(bytes, sizeof bytes);
}

template <class T>
void FromBytes(T& out, const byteEx& bytes) noexcept {
  // Zero-filled first, so a short buffer is widened with zeros and never sign-extended: the single
  // byte FF reads as 255 on a little-endian machine, also into a signed `out`.
  unsigned char raw[sizeof out] = {};
  // memcpy must not get a null source even for 0 bytes, hence the test; the minimum drops whatever
  // a longer buffer holds past the value's size.
  if (bytes.data()) std::memcpy(raw, bytes.data(), std::min(bytes.length(), sizeof raw));
  std::memcpy(&out, raw, sizeof out);
}

}  // namespace

std::int64_t& StrToInt(std::int64_t& result, const stringEx& text, int radix, std::size_t* end) noexcept {
  return ReadInt(result, text, radix, end);
}
std::int64_t& StrToInt(std::int64_t& result, const wstringEx& text, int radix, std::size_t* end) noexcept {
  return ReadInt(result, text, radix, end);
}
std::uint64_t& StrToUInt(std::uint64_t& result, const stringEx& text, int radix, std::size_t* end) noexcept {
  return ReadUInt(result, text, radix, end);
}
std::uint64_t& StrToUInt(std::uint64_t& result, const wstringEx& text, int radix, std::size_t* end) noexcept {
  return ReadUInt(result, text, radix, end);
}

byteEx ValueToBytes(const std::int64_t& value) { return Bytes(value); }
byteEx ValueToBytes(const std::uint64_t& value) { return Bytes(value); }
void BytesToValue(std::int64_t& out, const byteEx& bytes) noexcept { FromBytes(out, bytes); }
void BytesToValue(std::uint64_t& out, const byteEx& bytes) noexcept { FromBytes(out, bytes); }

// The bits stay and only their reading changes: -1 becomes 18446744073709551615, and the overload
// below turns that back into -1.
void CopyValueBytes(std::uint64_t& out, const std::int64_t& value) noexcept { out = std::bit_cast<std::uint64_t>(value); }
void CopyValueBytes(std::int64_t& out, const std::uint64_t& value) noexcept { out = std::bit_cast<std::int64_t>(value); }

}  // namespace Velk

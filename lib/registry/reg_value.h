// Registry values: the type codes with their display names and keywords,
// the value record REG_VALUE, the order of names inside a key and the list
// type of string sets. Used under the body lock of the operation at hand;
// nothing here locks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {

// Value type codes. Stored codes are plain 32-bit numbers: a record may
// carry any code, also a negative one or one above 8.
enum REG_VALUE_TYPE : std::int32_t {
  T_NONE = 0,
  T_STRING = 1,
  T_EXP_STR = 2,
  T_BLOB = 3,
  T_DWORD = 4,
  T_QWORD = 5,
  T_STRING_SET = 6,
  T_FLOAT8 = 7,
  T_BOOL = 8,
};

// The last code with a name of its own.
inline constexpr std::uint32_t reg_last_type = T_BOOL;

// The list of a string-set value, of subkey listings and other registry
// lists.
using reg_string_list = std::vector<stringEx>;
// Value listings and searches: (key path, value name) pairs.
using reg_value_path = std::pair<stringEx, stringEx>;
using reg_value_path_list = std::vector<reg_value_path>;

namespace IMPL {
// Display name and keyword of each code, indexed by code; the keyword of
// T_NONE is null (no text form names it).
struct reg_type_row {
  const char* name;
  const char* keyword;
};
extern const reg_type_row reg_type_rows[reg_last_type + 1];

// A borrowed string (a literal, a view into another buffer) as an owned
// copy; an owned one as a share of its buffer. What the registry stores
// must outlive the caller's buffers.
template <class T>
basic_buffer<T> StoredCopy(const basic_buffer<T>& source) {
  if (!source.is_view()) return source;
  return basic_buffer<T>(source.data(), source.length());
}

// The strings of a packed string set (a count, then a length and the
// bytes of each), in order: member(bytes, length) for each, never reading
// past the payload's end: an entry cut short gives the bytes present, and
// the walk stops where no length field is left.
template <class Member>
void ForEachPackedString(const byteEx& payload, Member&& member) {
  constexpr std::size_t field = 4;
  const std::size_t size = payload.length();
  if (size < field) return;
  const unsigned char* const bytes = payload.data();
  std::uint32_t count;
  std::memcpy(&count, bytes, field);
  std::size_t at = field;
  for (std::uint32_t i = 0; i < count && size - at >= field; ++i) {
    std::uint32_t length;
    std::memcpy(&length, bytes + at, field);
    at += field;
    const std::size_t present = std::min<std::size_t>(length, size - at);
    member(reinterpret_cast<const char*>(bytes + at), present);
    at += present;
  }
}

// The packed size of a string set of `count` strings; a list that the
// 32-bit fields cannot carry (more than 0xFFFFFFFF strings, or a string
// longer than that) is refused with regExp code 2, the count before any
// string is looked at.
std::size_t StringSetPackedSize(const stringEx* strings, std::size_t count);
}  // namespace IMPL

// A key's summary (CFakeRegistry::GetKeyInfo): counts, the longest names
// and the largest value in bytes (32 plus a buffer's length), the time a
// key was last written (always 0: keys keep none).
struct REG_KEY_INFO {
  std::uint32_t subkey_count = 0;     // subkeys of the key
  std::uint32_t max_subkey_name = 0;  // the longest subkey name, in bytes
  std::uint32_t value_count = 0;      // values of the key
  std::uint32_t max_value_name = 0;   // the longest value name, in bytes
  std::uint32_t max_value_size = 0;   // the largest value: 32 plus a buffer's length
  std::int64_t last_write_time = 0;   // always 0
};

// One stored value: the type code and a payload as wide as one buffer
// object. Exactly the codes 1, 2 (stringEx), 3 and 6 (byteEx) own a buffer;
// every other code is copied bit for bit.
struct REG_VALUE {
  std::int32_t type = T_NONE;  // the type code, REG_VALUE_TYPE
  // The storage of the value, read by its type code.
  union payload_bits {
    constexpr payload_bits() noexcept : raw{} {}
    alignas(stringEx) unsigned char raw[sizeof(stringEx)];  // a text's or bytes' buffer object
    std::uint32_t dword;  // T_DWORD
    std::uint64_t qword;  // T_QWORD
    double float8;        // T_FLOAT8
    bool boolean;         // T_BOOL
  } payload;  // the value

  // True for the codes whose payload is a buffer (1, 2, 3, 6).
  static constexpr bool OwnsBuffer(std::int32_t code) noexcept {
    return code == T_STRING || code == T_EXP_STR || code == T_BLOB || code == T_STRING_SET;
  }
  // True for the text codes (1, 2).
  static constexpr bool IsText(std::int32_t code) noexcept { return code == T_STRING || code == T_EXP_STR; }

  // T_NONE, no payload.
  REG_VALUE() noexcept = default;
  // Another record of the same value; a buffer payload is shared.
  REG_VALUE(const REG_VALUE& other) noexcept : type(other.type) { CopyPayload(other); }
  // Copy, then drop the old payload, then take the copy's bits: right also
  // for self-assignment and for two values sharing one buffer.
  REG_VALUE& operator=(const REG_VALUE& other) noexcept {
    REG_VALUE copy(other);
    ReleasePayload();
    type = copy.type;
    std::memcpy(payload.raw, copy.payload.raw, sizeof payload.raw);
    copy.type = T_NONE;
    return *this;
  }
  ~REG_VALUE() { ReleasePayload(); }

  // The buffer of a text (1, 2) or byte (3, 6) code; only for those codes.
  stringEx& Text() noexcept { return *std::launder(reinterpret_cast<stringEx*>(payload.raw)); }
  const stringEx& Text() const noexcept { return *std::launder(reinterpret_cast<const stringEx*>(payload.raw)); }
  byteEx& Bytes() noexcept { return *std::launder(reinterpret_cast<byteEx*>(payload.raw)); }
  const byteEx& Bytes() const noexcept { return *std::launder(reinterpret_cast<const byteEx*>(payload.raw)); }
  // Byte length of a buffer payload, 0 for the other codes.
  std::size_t PayloadLength() const noexcept { return OwnsBuffer(type) ? Bytes().length() : 0; }

  // Replaces the record by a text value (T_STRING or T_EXP_STR) sharing
  // the buffer of `text`, or by a byte value (T_BLOB or T_STRING_SET).
  // The share is taken first: `text` may be this record's own buffer.
  void SetText(std::int32_t code, const stringEx& text) noexcept {
    stringEx share(text);
    ReleasePayload();
    ::new (static_cast<void*>(payload.raw)) stringEx(std::move(share));
    type = code;
  }
  void SetBytes(std::int32_t code, const byteEx& bytes) noexcept {
    byteEx share(bytes);
    ReleasePayload();
    ::new (static_cast<void*>(payload.raw)) byteEx(std::move(share));
    type = code;
  }
  // The scalar codes; the rest of the payload is zero.
  void SetDword(std::uint32_t value) noexcept { SetScalar(T_DWORD, &value, sizeof value); }
  void SetQword(std::uint64_t value) noexcept { SetScalar(T_QWORD, &value, sizeof value); }
  void SetFloat8(double value) noexcept { SetScalar(T_FLOAT8, &value, sizeof value); }
  void SetBool(bool value) noexcept { SetScalar(T_BOOL, &value, sizeof value); }

 private:
  void SetScalar(std::int32_t code, const void* bits, std::size_t size) noexcept {
    ReleasePayload();
    std::memset(payload.raw, 0, sizeof payload.raw);
    std::memcpy(payload.raw, bits, size);
    type = code;
  }
  void CopyPayload(const REG_VALUE& other) noexcept {
    if (IsText(type))
      ::new (static_cast<void*>(payload.raw)) stringEx(other.Text());
    else if (OwnsBuffer(type))
      ::new (static_cast<void*>(payload.raw)) byteEx(other.Bytes());
    else
      std::memcpy(payload.raw, other.payload.raw, sizeof payload.raw);
  }
  void ReleasePayload() noexcept {
    if (IsText(type))
      Text().~stringEx();
    else if (OwnsBuffer(type))
      Bytes().~byteEx();
    type = T_NONE;
  }
};

// The order of names in both maps of a key: unsigned bytes over the shorter
// length, then the shorter name first. Every look-up compares a name with a
// dozen or more keys, most of them short: those are compared inline, as
// big-endian numbers (the order of their bytes) of eight bytes, the last
// eight overlapping the ones before (equal there, or the compare would have
// ended), and below eight bytes as one number built of at most two loads,
// with no loop over single bytes; long ones go to memcmp.
struct reg_name_less {
  // True when a sorts before b.
  [[gnu::always_inline]] bool operator()(const stringEx& a, const stringEx& b) const noexcept {
    return Compare(a, b) < 0;
  }
  // Below 0, 0 or above 0 as a sorts before, with or after b.
  [[gnu::always_inline]] static int Compare(const stringEx& a, const stringEx& b) noexcept {
    const std::size_t n = a.length() < b.length() ? a.length() : b.length();
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    if (n > 64) {
      const int order = std::memcmp(x, y, n);
      if (order != 0) return order;
    } else if (n >= 8) {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8)
        if (const int order = Order(Big64(x + i), Big64(y + i))) return order;
      if (i < n)
        if (const int order = Order(Big64(x + n - 8), Big64(y + n - 8))) return order;
    } else if (n >= 4) {
      const std::uint64_t u = std::uint64_t{Big32(x)} << 32 | Big32(x + n - 4);
      const std::uint64_t v = std::uint64_t{Big32(y)} << 32 | Big32(y + n - 4);
      if (const int order = Order(u, v)) return order;
    } else if (n != 0) {
      const std::uint32_t u = std::uint32_t{x[0]} << 16 | std::uint32_t{x[n >> 1]} << 8 | x[n - 1];
      const std::uint32_t v = std::uint32_t{y[0]} << 16 | std::uint32_t{y[n >> 1]} << 8 | y[n - 1];
      if (const int order = Order(u, v)) return order;
    }
    return a.length() < b.length() ? -1 : a.length() > b.length() ? 1 : 0;
  }

 private:
  template <class Word>
  static int Order(Word u, Word v) noexcept {
    return u == v ? 0 : u < v ? -1 : 1;
  }
  static std::uint64_t Big64(const unsigned char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  static std::uint32_t Big32(const unsigned char* p) noexcept {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    return word;
  }
};

namespace IMPL {
// Whether two values are the same for comparisons and diffs: same type,
// same bytes or number; doubles compare as numbers (a NaN equals nothing,
// +0 equals -0), booleans by stored byte, unknown codes of one type equal.
bool SameRegValue(const REG_VALUE& a, const REG_VALUE& b) noexcept;
}  // namespace IMPL

}  // namespace Velk

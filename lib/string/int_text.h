// Integers as text in any radix from 2 to 36, and back: digits '0'..'9'
// then upper-case 'A'..'Z' (either case when reading), no prefix, a '-'
// only in radix 10 (other radices write a negative value's magnitude); a
// radix outside 2..36 writes "0". Thin forms of the string classes' one
// integer writer and reader, for callers that hold a target or a text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// --- Writing ----------------------------------------------------------------
// Append after the target's text; the Assign forms clear it first. Throw
// only std::bad_alloc, which leaves the target as it was.
void AppendIntToStr(const std::int64_t& value, stringEx& target, int radix);
void AppendIntToStr(const std::int64_t& value, wstringEx& target, int radix);
void AppendUIntToStr(const std::uint64_t& value, stringEx& target, int radix);
void AppendUIntToStr(const std::uint64_t& value, wstringEx& target, int radix);
void AssignIntToStr(const std::int64_t& value, stringEx& target, int radix);
void AssignIntToStr(const std::int64_t& value, wstringEx& target, int radix);
void AssignUIntToStr(const std::uint64_t& value, stringEx& target, int radix);
void AssignUIntToStr(const std::uint64_t& value, wstringEx& target, int radix);

// The value's digits in a new string.
stringEx IntToStr(const std::int64_t& value, int radix);
stringEx UIntToStr(const std::uint64_t& value, int radix);

// --- Reading ----------------------------------------------------------------
// Leading whitespace, one sign, then digits up to the first one that the
// radix does not take. Radix -1 picks it from a prefix: "0x" or 'x' 16,
// "0b" or 'b' 2, a leading '0' 8, else 10. Never fails: text without a
// number gives 0, a value beyond the type's range clamps to its nearest
// limit and sets errno to ERANGE (errno is never cleared). The unsigned
// read of "-n" gives the two's complement of n. `end`, when not null, is
// set to 0 first and then to the index just past the last digit read (on
// overflow, the index of the digit that did not fit); it stays 0 when no
// digit could start (empty or blank text, a lone sign or prefix, a bad
// radix). Both return `result`, which holds the value.
std::int64_t& StrToInt(std::int64_t& result, const stringEx& text, int radix, std::size_t* end) noexcept;
std::int64_t& StrToInt(std::int64_t& result, const wstringEx& text, int radix, std::size_t* end) noexcept;
std::uint64_t& StrToUInt(std::uint64_t& result, const stringEx& text, int radix, std::size_t* end) noexcept;
std::uint64_t& StrToUInt(std::uint64_t& result, const wstringEx& text, int radix, std::size_t* end) noexcept;

// --- Raw bytes --------------------------------------------------------------
// A value's 8 bytes in machine order (little-endian here), as a new buffer
// of exactly 8 bytes, and back. A buffer shorter than 8 bytes gives the
// bytes it has, the missing ones read as 0.
byteEx ValueToBytes(const std::int64_t& value);
byteEx ValueToBytes(const std::uint64_t& value);
void BytesToValue(std::int64_t& out, const byteEx& bytes) noexcept;
void BytesToValue(std::uint64_t& out, const byteEx& bytes) noexcept;

// The 8 bytes of one value copied into the other type, unchanged.
void CopyValueBytes(std::uint64_t& out, const std::int64_t& value) noexcept;
void CopyValueBytes(std::int64_t& out, const std::uint64_t& value) noexcept;

}  // namespace Velk

// The direct UTF-8 <-> wide path: well-formed UTF-8 and valid code points
// converted in one pass, without a converter library. It takes only what
// every UTF-8 converter converts alike; anything else (an invalid or cut
// sequence, a surrogate, a value beyond U+10FFFF) is left to the caller's
// own converter, so its replacement rules stay the only ones.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

// Appends the wide characters of `length` bytes of well-formed UTF-8 and
// returns true; returns false, `out` as it was, when the bytes hold
// anything else.
bool AppendUtf8AsWide(wstringEx& out, const char* in, std::size_t length);

// Appends the wide characters of the well-formed UTF-8 that `length` bytes
// start with, up to the first sequence that is anything else, and returns
// how many bytes that took (`length` when all).
std::size_t AppendUtf8PrefixAsWide(wstringEx& out, const char* in, std::size_t length);

// The length of the well-formed UTF-8 sequence `in` starts with (of `left`
// bytes, at least one), or 0 where it starts with anything else.
std::size_t Utf8SequenceLength(const char* in, std::size_t left) noexcept;

// Appends the UTF-8 form of `length` code points and returns true; returns
// false, `out` as it was, when one is a surrogate, negative or beyond
// U+10FFFF.
bool AppendWideAsUtf8(stringEx& out, const wchar_t* in, std::size_t length);

// Whether an encoding name is UTF-8 as converter libraries spell it
// ("UTF-8" or "UTF8", any case).
bool IsUtf8Name(const stringEx& name) noexcept;

// The ASCII run at the start of `in`, in whole vector blocks: widened or
// narrowed into `out`; returns how many elements it took, the rest of the
// run left to the caller.
std::size_t WidenAsciiBlocks(const unsigned char* in, std::size_t length, wchar_t* out) noexcept;
std::size_t NarrowAsciiBlocks(const wchar_t* in, std::size_t length, unsigned char* out) noexcept;

// Room for `n` elements and the terminator, owned by `out` alone. A string
// without a block (the result of a returning conversion) takes its first
// one straight from the allocator, without the growth steps.
template <class T>
void ReserveText(basic_buffer<T>& out, std::size_t n) {
  if (out.data() == nullptr)
    out.init_capacity(n + 1);
  else
    out.reserve_text_owned(n);
}

}  // namespace Velk::IMPL

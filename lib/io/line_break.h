// Line breaks: the platform's, and the one a text or a data source uses.
// Each result is a borrowed view of a static literal: "\n", "\r\n" or "\r"
// (wide forms: their wide twins). The forms with a character-type argument
// are the wide ones: GetLineBreak<wchar_t>(), DetectLineBreak<wchar_t>(source,
// probe).
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk {

class TSeekableSource;

// The platform line end: "\n".
template <class T = char>
basic_buffer<T> GetLineBreak() noexcept;
template <>
stringEx GetLineBreak<char>() noexcept;
template <>
wstringEx GetLineBreak<wchar_t>() noexcept;

// The line end a text uses: counting CRs, LFs and CR LF pairs, "\r\n" when
// every CR and every LF belongs to a pair, "\r" when the CRs outnumber both
// the LFs and the pairs, else "\n" (also for a text without line breaks).
stringEx DetectLineBreak(const stringEx& text) noexcept;
wstringEx DetectLineBreak(const wstringEx& text) noexcept;
// The same over up to `probe` bytes (0: 8192) read once from the source's
// position, which is put back afterwards. Nothing read, or any failure,
// gives "\n".
stringEx DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept;
// The wide form reads the bytes as wchar_t units (0: 16384 bytes); a
// trailing part of a unit is not counted.
template <class T>
basic_buffer<T> DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept;
template <>
stringEx DetectLineBreak<char>(TSeekableSource& source, std::size_t probe) noexcept;
template <>
wstringEx DetectLineBreak<wchar_t>(TSeekableSource& source, std::size_t probe) noexcept;

}  // namespace Velk

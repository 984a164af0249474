// The direct UTF-8 <-> wide path (see utf8_direct.h). ASCII runs go a
// vector block at a time: 16 bytes with SSE2, the baseline, or 32 with
// AVX2 where the processor has it (the form asked once); everything else,
// the rest of a run, and in the portable form the whole run, one
// character at a time.
#include "textconv/utf8_direct.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "string/cpu_form.h"
#include "string/fast_path.h"
#include "string/unit_modules.h"

namespace Velk::IMPL {

namespace {

const lock_unit_modules modules;

using uchar = unsigned char;

// --- ASCII runs -------------------------------------------------------------------------
// Each takes whole blocks from the start while they are all ASCII and
// returns how many elements it took.

std::size_t WidenAsciiSse2(const uchar* in, std::size_t length, wchar_t* out) noexcept {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(bytes) != 0) break;
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    auto* to = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
  }
  if (i != 0) MarkFastPath(FAST_PATH::utf8_widen_sse2);
  return i;
}

__attribute__((target("avx2"))) std::size_t WidenAsciiAvx2(const uchar* in, std::size_t length,
                                                           wchar_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    if (_mm256_movemask_epi8(bytes) != 0) break;
    auto* to = reinterpret_cast<__m256i*>(out + i);
    for (int k = 0; k < 4; ++k)
      _mm256_storeu_si256(to + k,
                          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + 8 * k))));
  }
  if (i != 0) MarkFastPath(FAST_PATH::utf8_widen_avx2);
  return i + WidenAsciiSse2(in + i, length - i, out + i);
}

std::size_t NarrowAsciiSse2(const wchar_t* in, std::size_t length, uchar* out) noexcept {
  const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi32(~0x7F);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(a, b), high), zero)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(_mm_packs_epi32(a, b), zero));
  }
  if (i != 0) MarkFastPath(FAST_PATH::utf8_narrow_sse2);
  return i;
}

__attribute__((target("avx2"))) std::size_t NarrowAsciiAvx2(const wchar_t* in, std::size_t length,
                                                            uchar* out) noexcept {
  const __m256i high = _mm256_set1_epi32(~0x7F);
  std::size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 8));
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), high)) break;
    // packs works within each 128-bit lane: put a's words, then b's, in order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
  }
  if (i != 0) MarkFastPath(FAST_PATH::utf8_narrow_avx2);
  return i + NarrowAsciiSse2(in + i, length - i, out + i);
}

// A run shorter than an AVX2 block goes to the SSE2 form at once; the
// portable form takes no block, leaving the run to the caller's loop.
inline std::size_t Widen(CPU_FORM form, const uchar* in, std::size_t length, wchar_t* out) noexcept {
  if (form == CPU_FORM::portable) return 0;
  return form >= CPU_FORM::avx2 && length >= 32 ? WidenAsciiAvx2(in, length, out) : WidenAsciiSse2(in, length, out);
}

inline std::size_t Narrow(CPU_FORM form, const wchar_t* in, std::size_t length, uchar* out) noexcept {
  if (form == CPU_FORM::portable) return 0;
  return form >= CPU_FORM::avx2 && length >= 16 ? NarrowAsciiAvx2(in, length, out)
                                                : NarrowAsciiSse2(in, length, out);
}

// --- One character ------------------------------------------------------------------------

// The length of the well-formed sequence at `p` (of `left` bytes, the first
// not ASCII) with its code point, or 0.
inline int DecodeSequence(const uchar* p, std::size_t left, std::uint32_t& point) noexcept {
  const std::uint32_t c = p[0];
  const auto follows = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (left < 2 || !follows(1)) return 0;
    point = (c & 0x1F) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (left < 3 || !follows(1) || !follows(2)) return 0;
    point = (c & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return point >= 0x800 && (point < 0xD800 || point > 0xDFFF) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4 || !follows(1) || !follows(2) || !follows(3)) return 0;
    point = (c & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return point >= 0x10000 && point <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// Code points are taken this many at a time, with room for the longest
// form of each: one pass over the input, and the output sized from what
// the text has been so far.
constexpr std::size_t encode_block = 256;

}  // namespace

std::size_t AppendUtf8PrefixAsWide(wstringEx& out, const char* in, std::size_t length) {
  if (length == 0) return 0;
  const std::size_t old = out.length();
  ReserveText(out, old + length);  // a character takes a byte at least
  wchar_t* const start = out.data() + old;
  wchar_t* to = start;
  const auto* const begin = reinterpret_cast<const uchar*>(in);
  const auto* p = begin;
  const uchar* const end = p + length;
  const CPU_FORM form = CpuForm();
  while (p != end) {
    if (*p < 0x80) {
      const std::size_t taken = Widen(form, p, static_cast<std::size_t>(end - p), to);
      p += taken;
      to += taken;
      while (p != end && *p < 0x80) *to++ = static_cast<wchar_t>(*p++);
      continue;
    }
    std::uint32_t point = 0;
    const int taken = DecodeSequence(p, static_cast<std::size_t>(end - p), point);
    if (taken == 0) break;
    *to++ = static_cast<wchar_t>(point);
    p += taken;
  }
  out.set_length_terminated(old + static_cast<std::size_t>(to - start));
  return static_cast<std::size_t>(p - begin);
}

std::size_t Utf8SequenceLength(const char* in, std::size_t left) noexcept {
  const auto* p = reinterpret_cast<const uchar*>(in);
  if (*p < 0x80) return 1;
  std::uint32_t point = 0;
  return static_cast<std::size_t>(DecodeSequence(p, left, point));
}

bool AppendUtf8AsWide(wstringEx& out, const char* in, std::size_t length) {
  const std::size_t old = out.length();
  if (AppendUtf8PrefixAsWide(out, in, length) == length) return true;
  out.set_length_terminated(old);
  return false;
}

bool AppendWideAsUtf8(stringEx& out, const wchar_t* in, std::size_t length) {
  if (length == 0) return true;
  const std::size_t old = out.length();
  // Short texts get room for their longest form at once; longer ones a
  // byte a character and a block's longest form, then what they need.
  std::size_t room = length <= encode_block ? 4 * length : length + 4 * encode_block;
  ReserveText(out, old + room);
  auto* start = reinterpret_cast<uchar*>(out.data() + old);
  uchar* to = start;
  const CPU_FORM form = CpuForm();
  std::size_t i = 0;
  while (i != length) {
    const std::size_t block_end = i + std::min(encode_block, length - i);
    const auto written = static_cast<std::size_t>(to - start);
    if (room - written < 4 * (block_end - i)) {
      // Grow by the bytes a character so far, for the rest of the text.
      const std::size_t rest = length - i;
      room = written + std::max(4 * (block_end - i), (written / i + 1) * rest);
      out.set_length(old + written);
      out.reserve_text_owned(old + room);
      start = reinterpret_cast<uchar*>(out.data() + old);
      to = start + written;
    }
    while (i != block_end) {
      const auto c = static_cast<std::uint32_t>(in[i]);
      if (c < 0x80) {
        const std::size_t taken = Narrow(form, in + i, block_end - i, to);
        i += taken;
        to += taken;
        while (i != block_end && static_cast<std::uint32_t>(in[i]) < 0x80) *to++ = static_cast<uchar>(in[i++]);
        continue;
      }
      if (c < 0x800) {
        to[0] = static_cast<uchar>(0xC0 | c >> 6);
        to[1] = static_cast<uchar>(0x80 | (c & 0x3F));
        to += 2;
      } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) break;
        to[0] = static_cast<uchar>(0xE0 | c >> 12);
        to[1] = static_cast<uchar>(0x80 | (c >> 6 & 0x3F));
        to[2] = static_cast<uchar>(0x80 | (c & 0x3F));
        to += 3;
      } else {
        if (c > 0x10FFFF) break;
        to[0] = static_cast<uchar>(0xF0 | c >> 18);
        to[1] = static_cast<uchar>(0x80 | (c >> 12 & 0x3F));
        to[2] = static_cast<uchar>(0x80 | (c >> 6 & 0x3F));
        to[3] = static_cast<uchar>(0x80 | (c & 0x3F));
        to += 4;
      }
      ++i;
    }
    if (i != block_end) {  // not a code point: out as it was
      out.set_length_terminated(old);
      return false;
    }
  }
  out.set_length_terminated(old + static_cast<std::size_t>(to - start));
  return true;
}

std::size_t WidenAsciiBlocks(const unsigned char* in, std::size_t length, wchar_t* out) noexcept {
  return Widen(CpuForm(), in, length, out);
}

std::size_t NarrowAsciiBlocks(const wchar_t* in, std::size_t length, unsigned char* out) noexcept {
  return Narrow(CpuForm(), in, length, out);
}

bool IsUtf8Name(const stringEx& name) noexcept {
  const auto is = [&](const char* spelled, std::size_t size) {
    if (name.length() != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
      char c = name.data()[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != spelled[i]) return false;
    }
    return true;
  };
  return is("UTF-8", 5) || is("UTF8", 4);
}

}  // namespace Velk::IMPL

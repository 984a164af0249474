// Questions about the default multi-byte encoding: whether it is UTF-8
// (decided once, and published for callers that test it inline), whether
// one is configured, and the codeset and code page that the C library's
// locale gives. None of these throws.
#pragma once

#include <atomic>
#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// Whether the default multi-byte encoding is UTF-8: the configured name
// (VELK_DEFAULT_MBCS) when there is one, else the system codeset, compared
// with "UTF-8" without ASCII case. Decided on the first call and kept; a
// library lock that fails decides "no".
bool IsMbcsUtf8() noexcept;

// Whether VELK_DEFAULT_MBCS names a default multi-byte encoding.
bool IsDefaultMbcsSet() noexcept;

// The codeset name that the C library gives for the process locale, once
// a configured encoding has been applied to it; made once and shared by
// every caller. "ASCII" when it cannot be had.
stringEx GetLocaleCodeset() noexcept;

// The code page of GetLocaleCodeset; 20127 when the table lacks it.
int GetLocaleCodePage() noexcept;

namespace IMPL {
// IsMbcsUtf8's answer (deciding it on the first call) without writing the
// published word: for the conversions, which must not publish it.
bool MbcsIsUtf8() noexcept;

// The answers as published words: 0 before the first call, then 1 (yes) or
// 2 (no), written by every call of IsMbcsUtf8 and IsDefaultMbcsSet.
extern constinit std::atomic<std::int64_t> published_mbcs_utf8;
extern constinit std::atomic<std::int64_t> published_default_mbcs_set;
}  // namespace IMPL

// IsMbcsUtf8 for hot paths: the published answer when there is one.
inline bool IsMbcsUtf8Published() noexcept {
  const std::int64_t answer = IMPL::published_mbcs_utf8.load(std::memory_order_acquire);
  return answer != 0 ? answer == 1 : IsMbcsUtf8();
}

}  // namespace Velk

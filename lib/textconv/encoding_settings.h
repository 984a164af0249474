// The process's encoding settings: which multi-byte encoding is the
// default, what the C library calls it, its code page, and which converter
// back ends may be used. They come from VELK_DEFAULT_MBCS,
// VELK_TEXTCONV_IGNORE_LIST and the locale variables (LANG, LC_CTYPE,
// LC_ALL), each read once, on first use, and kept for the life of the
// process; later changes to the environment are not seen. Every read of
// the environment, the C library's through setlocale included, is made
// under the environment lock. None of these functions throws: each falls
// back to a fixed value.
#pragma once

#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// The names of the library's own environment variables.
inline constexpr char VELK_TEXTCONV_IGNORE_LIST[] = "VELK_TEXTCONV_IGNORE_LIST";
inline constexpr char VELK_DEFAULT_MBCS[] = "VELK_DEFAULT_MBCS";
inline constexpr char VELK_LIBICU_VER[] = "VELK_LIBICU_VER";

// Bits of VELK_TEXTCONV_IGNORE_LIST's items "MSW", "ICONV", "ICU", "ISOC".
inline constexpr std::int64_t IgnoreMsw = 1;    // accepted; no such back end here
inline constexpr std::int64_t IgnoreIconv = 2;  // no libiconv converters
inline constexpr std::int64_t IgnoreIcu = 4;    // no ICU converters
inline constexpr std::int64_t IgnoreIsoc = 8;   // the plain converter as fallback

// The bits of VELK_TEXTCONV_IGNORE_LIST as it is now: items separated by
// ",", ";", "/" or "|", trimmed, matched whole without ASCII case; other
// items count for nothing. Reads the variable on every call.
std::int64_t GetIgnoredBackends() noexcept;

// VELK_DEFAULT_MBCS as it was at the first call (empty when unset). The
// first call also sets the character-type locale: with a value, LC_MESSAGES
// to "C" and LC_CTYPE to "<language>.<value>" (GetLocaleLanguage); without,
// LC_CTYPE from the environment. A locale the C library lacks changes
// nothing. The string stays valid until the library's exit-time release.
const stringEx* GetDefaultMbcs() noexcept;

// The language part of the first of LANG, LC_CTYPE and LC_ALL that has one
// (before any "@" and "."), else "en_US".
stringEx GetLocaleLanguage() noexcept;

// The name of the default multi-byte encoding as the converters use it: a
// configured VELK_DEFAULT_MBCS exactly as given, else the C library's
// codeset name of the locale, else GetLocaleEnvCodeset.
stringEx GetSysCodeset() noexcept;

// The codeset part of the first of LC_CTYPE, LANG and LC_ALL that has one
// (after the last "." of what precedes any "@"), else "ASCII". Not cached.
stringEx GetLocaleEnvCodeset() noexcept;

// The code page of the default multi-byte encoding; 20127 when the table
// does not know its name.
int GetDefaultCodePage() noexcept;

namespace IMPL {
// Whether the process's ignore set (VELK_TEXTCONV_IGNORE_LIST, read once)
// holds the bit. A set that cannot be read yet ignores nothing, and the
// next call tries again.
bool IsBackendIgnored(std::int64_t bit) noexcept;
}  // namespace IMPL

}  // namespace Velk

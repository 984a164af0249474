// Where converters come from: the process's two prototypes (one for the
// default multi-byte encoding, one for UTF-8), each chosen once from the
// back ends that are present and allowed (libiconv, then ICU, then the C
// library's multi-byte functions or the plain converter) and cloned for
// every request; and the factory for any named encoding or code page.
// Back-end failures never reach the caller: the choice moves on to the
// next candidate.
#pragma once

#include "textconv/text_conv.h"

namespace Velk {

// A new converter for the default multi-byte encoding: a clone of the
// default prototype, else the fallback converter.
CTextConvHandle CreateDefaultConv();
// A new converter for UTF-8: a clone of the UTF-8 prototype (a libiconv or
// ICU one, else the fallback converter when the default encoding is UTF-8,
// else the plain converter, which does not decode UTF-8), else the plain
// converter.
CTextConvHandle CreateUtf8Conv();
// A new converter the caller owns: the plain converter when "ISOC" is
// ignored, else the C library's multi-byte functions (CIsoSysDefConv).
TTextConv* CreateFallbackConv();
// A new ICU converter for the name, or null when "ICU" is ignored or the
// converter cannot be made.
TTextConv* TryCreateIcuConv(const stringEx& name);

// A converter for a code page (0: none) or an encoding name (empty: none),
// tried in this order: the default encoding's code page, then its name;
// UTF-8 by code page, then by name; libiconv by name, then by code page;
// ICU the same; the plain converter last. Names compare without ASCII case.
CTextConvHandle CreateTextConv(int code_page, const stringEx& name);

namespace IMPL {
// One process-wide instance each of the fallback and the plain converter,
// for callers that cannot keep a converter of their own (a thread whose
// record cannot be stored). Both are stateless; made once, never deleted.
TTextConv& SharedFallbackConv() noexcept;
TTextConv& SharedPlainConv() noexcept;
}  // namespace IMPL

}  // namespace Velk

// Each thread's own two converters, one for the default multi-byte
// encoding and one for UTF-8, made on the thread's first need from the
// prototypes and kept in a thread slot. When the default encoding is UTF-8
// one object serves for both. Every conversion function of the library
// converts through them.
#pragma once

#include "textconv/text_conv.h"

namespace Velk {

class CGlobalTlsSlot;

// The calling thread's converter for the default multi-byte encoding, kept
// until ReleaseThreadConverters runs on the thread; the caller must not
// delete it. Never throws: when the thread's record cannot be had, one
// process-wide fallback converter serves. After the first call: one slot
// look-up, no lock, no allocation.
TTextConv* GetThreadConv() noexcept;
// The same for UTF-8; the process-wide plain converter serves when the
// record cannot be had.
TTextConv* GetThreadUtf8Conv() noexcept;
// Releases the calling thread's converters and record (a converter whose
// destructor throws is freed all the same); the next request starts a new
// record. Nothing to do for a thread that never converted.
void ReleaseThreadConverters() noexcept;

namespace IMPL {
// Tests: installs the converters (owned from here on; either may be null,
// both may be one object) in the calling thread's record, releasing the
// ones it held. Throws when the record cannot be stored.
void SetThreadConverters(TTextConv* default_conv, TTextConv* utf8_conv);
// Tests: the holder of the converters' thread slot.
CGlobalTlsSlot& ThreadConverterSlot();
}  // namespace IMPL

}  // namespace Velk

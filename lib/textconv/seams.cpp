// What text conversion installs in the layers below it at start-up: wide
// names converted for the system, and the release of a thread's converters
// when the thread ends.
#include "os/system_text.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"
#include "thread/thread_caches.h"

namespace Velk {

namespace {

stringEx WideNameToSystem(const wstringEx& text) { return ToMbcs(text); }

const bool installed = (IMPL::SetWideToSystem(&WideNameToSystem),
                        IMPL::SetThreadConverterRelease(&ReleaseThreadConverters), true);

}  // namespace

}  // namespace Velk

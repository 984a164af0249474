// Texts that describe the build of the library and the platform it runs
// on: the compiler, the build's option tags, and a report of the
// OS-information record, the up-time, the widths and the byte order.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// The compiler, C library and language level the library was built with,
// as "; "-terminated tags.
stringEx GetCompilerInfo();
// The build's option tags, each followed by "; ".
stringEx GetBuildOptions();
// A multi-line report, ending with its last separator line (no line feed).
stringEx GetPlatformReport();

}  // namespace Velk

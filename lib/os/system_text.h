// Wide names for the system: the layers below text conversion (the loader,
// shared memory, the process-shared locks) hand a wide name to the system
// in its multi-byte encoding through the converter that the
// text-conversion layer installs at start-up.
#pragma once

#include "string/basic_buffer.h"

namespace Velk::IMPL {

using wide_to_system_call = stringEx (*)(const wstringEx& text);

// Installed once, by the text-conversion layer's start-up. Returns the
// call it replaces; null puts back the cast below.
wide_to_system_call SetWideToSystem(wide_to_system_call call) noexcept;

// The text in the system's multi-byte encoding (ToMbcs). Before the
// converter is installed, which only a static initialiser that runs ahead
// of the library's own could see, each element is narrowed by cast.
stringEx WideToSystem(const wstringEx& text);

}  // namespace Velk::IMPL

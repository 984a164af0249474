// The environment lock: held around every library call that reads or
// changes the C library's environment (getenv, setenv, unsetenv, the copy
// of the whole array for a child, setlocale's look at the locale
// variables), so that no reader meets the array while a library thread
// moves it. It stands beside the library lock so that the layers below the
// environment's own (text conversion) take it too.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

class CFastLock;

namespace IMPL {

// Recursive; taken without spinning. Built by the first call (the
// environment unit's start-up at the latest); at normal exit its semaphore
// goes and a free lock stays. Hold it around no other lock of the library:
// any of them may be held by its taker.
CFastLock& EnvironmentLock() noexcept;

// getenv of the NUL-terminated name under the environment lock: false when
// the variable is not set; otherwise true, with a copy of the value (set to
// "": empty) in `value`.
bool ReadEnvironmentVariable(const char* name, stringEx& value);

}  // namespace IMPL

}  // namespace Velk

// The lock module: the library lock, which serialises the library's
// one-time set-ups. Its counter, InitLockModule, which every unit taking
// locks calls last among its module counters, is declared with the others
// in string/unit_modules.h.
#pragma once

#include "string/unit_modules.h"
#include "thread/fast_lock.h"

namespace Velk {

// The library lock, built by the first call (the lock module's first
// count, in practice) and destroyed at normal exit after every release
// registered later. Always taken without spinning.
CFastLock& GetLibraryLock() noexcept;

namespace IMPL {
// Calls of InitLockModule so far: diagnostics.
int LockModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

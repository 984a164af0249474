// The lock module: the library lock, which serialises the library's
// one-time set-ups, and the module counter that every unit taking locks
// calls last among its module counters.
#pragma once

#include "thread/fast_lock.h"

namespace Velk {

struct OS_INFO;

// The library lock, built by the first call (the lock module's first
// count, in practice) and destroyed at normal exit after every release
// registered later. Always taken without spinning.
CFastLock& GetLibraryLock() noexcept;

// Module counter: every call counts; the first also builds the library lock
// and then the OS-information record, so the record exists before any lock
// consults the flag that decides whether locks spin. Returns the record,
// which callers ignore. The argument (the calling unit's initialiser object)
// is not used. Runs during start-up, before any thread exists, so the count
// is plain.
const OS_INFO& InitLockModule(const void* unit = nullptr) noexcept;

namespace IMPL {
// Calls of InitLockModule so far: diagnostics.
int LockModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

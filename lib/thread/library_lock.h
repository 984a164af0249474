// The lock module: the library lock, which serialises the library's
// one-time set-ups, and the module counter that every unit taking locks
// calls last among its module counters.
#pragma once

#include "log/fatal_error.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"
#include "thread/fast_lock.h"
#include "thread/time_module.h"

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

// A unit's holds on the modules that every unit taking locks asks for, in
// their order: the fatal-error module, the limit constants, the time module
// and the lock module. Define it first in the unit.
struct lock_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
  module_use<&InitTimeModule, module_tag::time> time;
  module_use<&InitLockModule, module_tag::lock> lock;
};
}  // namespace IMPL

}  // namespace Velk

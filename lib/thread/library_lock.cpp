// The lock module's unit.
#include "thread/library_lock.h"

#include "log/fatal_error.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"
#include "sys/os_info.h"
#include "thread/time_module.h"

namespace Velk {

namespace {

constinit int lock_module_count = 0;

// The lock's storage has no compiler-registered destructor: the exit
// routine destroys its semaphore and leaves a free lock, so a release that
// runs after it can still take the lock.
constinit IMPL::unit_global<CFastLock> library_lock;

void DestroyLibraryLock() noexcept {
  try {
    library_lock.get().Destroy();
  } catch (...) {  // nobody left to tell at exit
  }
}

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;
const IMPL::module_use<&InitTimeModule, IMPL::module_tag::time> time_use;
const IMPL::module_use<&InitLockModule, IMPL::module_tag::lock> lock_use;

}  // namespace

CFastLock& GetLibraryLock() noexcept {
  static CFastLock& lock = []() noexcept -> CFastLock& {
    CFastLock& built = library_lock.build();
    IMPL::RegisterExitRelease<'L', &DestroyLibraryLock>();
    return built;
  }();
  return lock;
}

const OS_INFO& InitLockModule(const void*) noexcept {
  if (lock_module_count++ == 0) GetLibraryLock();
  return GetOsInfo();
}

int IMPL::LockModuleCount() noexcept { return lock_module_count; }

}  // namespace Velk

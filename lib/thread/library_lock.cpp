// The lock module's unit.
#include "thread/library_lock.h"

#include "os/os_info.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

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

const IMPL::lock_unit_modules modules;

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

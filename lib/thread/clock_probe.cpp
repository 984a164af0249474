// The one look-up of the clock-wait probes (see clock_probe.h).
#include "thread/clock_probe.h"

#include "os/dll_loader.h"
#include "string/unit_modules.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

}  // namespace

std::intptr_t IMPL::clock_probe::LookUp() {
  CFastLockGuard guard(GetLibraryLock());
  // Another thread may have looked it up while this one waited.
  std::intptr_t value = value_.load(std::memory_order_acquire);
  if (value != 0) return value;
  const CDllLoader* loader;
  {
    // The loader of the program itself is made under the library lock
    // too; the lock is recursive, so this only deepens the hold.
    CFastLockGuard inner(GetLibraryLock());
    loader = &GetSelfModuleLoader();
  }
  value = reinterpret_cast<std::intptr_t>(loader->FindProc(name_));
  value_.store(value, std::memory_order_release);
  return value;
}

}  // namespace Velk

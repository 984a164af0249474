// The one look-up of the clock-wait probes (see clock_probe.h).
#include "thread/clock_probe.h"

#include "log/fatal_error.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"
#include "sys/dll_loader.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"
#include "thread/time_module.h"

namespace Velk {

namespace {

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;
const IMPL::module_use<&InitTimeModule, IMPL::module_tag::time> time_use;
const IMPL::module_use<&InitLockModule, IMPL::module_tag::lock> lock_use;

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

// The lock module's unit.
#include "thread/library_lock.h"

#include "log/fatal_error.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"
#include "thread/time_module.h"

namespace Velk {

namespace {

constinit int lock_module_count = 0;

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;
const IMPL::module_use<&InitTimeModule, IMPL::module_tag::time> time_use;
const IMPL::module_use<&InitLockModule, IMPL::module_tag::lock> lock_use;

}  // namespace

int InitLockModule(const void*) noexcept { return ++lock_module_count; }

int IMPL::LockModuleCount() noexcept { return lock_module_count; }

}  // namespace Velk

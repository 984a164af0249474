// The registry handle CFakeRegistry. So far only its module counter, which
// the units that include this header call during start-up.
#pragma once

#include "log/fatal_error.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"
#include "thread/time_module.h"

namespace Velk {

class CFakeRegistry {
 public:
  // Module counter: every call counts; returns the new count, which callers
  // ignore. Its first call is where the process-wide default registry will
  // be built. The argument (the calling unit's initialiser object) is not
  // used. Runs during start-up, before any thread exists, so the count is
  // plain.
  static int _InitDefault(const void* unit = nullptr) noexcept;
};

namespace IMPL {
// Calls of CFakeRegistry::_InitDefault so far: diagnostics.
int RegistryModuleCount() noexcept;

// A unit's holds on the modules that a unit including this header asks
// for, in their order: the fatal-error module, the limit constants, the
// time module and the registry module. Define it first in the unit.
struct registry_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
  module_use<&InitTimeModule, module_tag::time> time;
  module_use<&CFakeRegistry::_InitDefault, module_tag::registry> registry;
};
}  // namespace IMPL

}  // namespace Velk

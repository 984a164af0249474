// The module counters that a unit's start-up bumps, and the sets of them
// that units ask for. Declared here, at the bottom of the tree, so that a
// unit asks for another module's start-up without including that module:
// each counter is defined in its own subsystem.
#pragma once

#include "string/unit_startup.h"

namespace Velk {

struct OS_INFO;

// Every counter: each call counts; the first one sets its module up. The
// argument (the calling unit's hold) is not used. They run during
// start-up, before any thread exists, so the counts are plain.

// The fatal-error module (log/fatal_error.cpp): the first count installs
// the crash, terminate and out-of-memory handlers and the process's signal
// dispositions.
void InitErrHndModule(const void* unit = nullptr) noexcept;

// The limit constants (subst/limit_constants.cpp): the first count sets
// Int64MinusOne, Int64Zero, Int64Max and Int64Min.
void InitLimitConstants(const void* unit = nullptr) noexcept;

// The time module (thread/time_module.cpp): the first count sets the span
// and time constants from the limit constants (so InitLimitConstants must
// have run). Returns the new count.
int InitTimeModule(const void* unit = nullptr) noexcept;

// The registry module (registry/registry_unit.cpp): the first count builds
// the empty default registry. Returns the new count.
int InitRegistryModule(const void* unit = nullptr) noexcept;

// The lock module (thread/library_lock.cpp): the first count builds the
// library lock and then the OS-information record, so the record exists
// before any lock consults the flag that decides whether locks spin.
// Returns the record, which callers ignore.
const OS_INFO& InitLockModule(const void* unit = nullptr) noexcept;

namespace IMPL {

// A unit's holds on the modules it asks for, in their start-up order.
// Define the set first in the unit; each set is the one before it plus one
// module.
struct errhnd_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
};

struct limits_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
};

struct time_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
  module_use<&InitTimeModule, module_tag::time> time;
};

// Every unit that takes locks.
struct lock_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
  module_use<&InitTimeModule, module_tag::time> time;
  module_use<&InitLockModule, module_tag::lock> lock;
};

// Every unit that reads or writes the registry (the default one included).
struct registry_unit_modules {
  module_use<&InitErrHndModule, module_tag::errhnd> errhnd;
  module_use<&InitLimitConstants, module_tag::limits> limits;
  module_use<&InitTimeModule, module_tag::time> time;
  module_use<&InitRegistryModule, module_tag::registry> registry;
};

}  // namespace IMPL

}  // namespace Velk

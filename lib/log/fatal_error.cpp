// The fatal-error module's unit.
#include "log/fatal_error.h"

namespace Velk {

namespace {
constinit int errhnd_module_count = 0;
}  // namespace

void InitErrHndModule(const void*) noexcept { ++errhnd_module_count; }

int IMPL::ErrHndModuleCount() noexcept { return errhnd_module_count; }

}  // namespace Velk

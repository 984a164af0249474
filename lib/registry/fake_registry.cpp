// The registry module's counter.
#include "registry/fake_registry.h"

namespace Velk {

namespace {
constinit int registry_module_count = 0;
}  // namespace

int CFakeRegistry::_InitDefault(const void*) noexcept { return ++registry_module_count; }

int IMPL::RegistryModuleCount() noexcept { return registry_module_count; }

}  // namespace Velk

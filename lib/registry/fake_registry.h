// The registry handle CFakeRegistry. So far only its module counter, which
// the units that include this header call during start-up.
#pragma once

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
}  // namespace IMPL

}  // namespace Velk

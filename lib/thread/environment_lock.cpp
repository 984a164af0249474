// The environment lock and the locked read of one variable.
#include "thread/environment_lock.h"

#include <cstdlib>

#include "string/unit_startup.h"
#include "thread/fast_lock.h"

namespace Velk {

namespace {

// As the library lock: storage without a compiler-registered destructor,
// built on first use; the exit routine destroys the semaphore and leaves a
// free lock.
constinit IMPL::unit_global<CFastLock> environment_lock;

void DestroyEnvironmentLock() noexcept {
  try {
    environment_lock.get().Destroy();
  } catch (...) {  // nobody left to tell at exit
  }
}

}  // namespace

CFastLock& IMPL::EnvironmentLock() noexcept {
  static CFastLock& lock = []() noexcept -> CFastLock& {
    CFastLock& built = environment_lock.build();
    IMPL::RegisterExitRelease<'E', &DestroyEnvironmentLock>();
    return built;
  }();
  return lock;
}

bool IMPL::ReadEnvironmentVariable(const char* name, stringEx& value) {
  CFastLockGuard guard(EnvironmentLock(), NoSpins);
  const char* found = std::getenv(name);
  if (!found) return false;
  value = stringEx(found);
  return true;
}

}  // namespace Velk

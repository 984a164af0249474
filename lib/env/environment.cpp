// Process environment variables and the environment lock.
#include "env/environment.h"

#include <cstdlib>

#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"

namespace Velk {

namespace {

const IMPL::registry_unit_modules modules;

// As the library lock: storage without a compiler-registered destructor,
// built on first use (this unit's start-up at the latest); the exit routine
// destroys the semaphore and leaves a free lock.
constinit IMPL::unit_global<CFastLock> environment_lock;

void DestroyEnvironmentLock() noexcept {
  try {
    environment_lock.get().Destroy();
  } catch (...) {  // nobody left to tell at exit
  }
}

const bool unit_started = (IMPL::EnvironmentLock(), true);

// The text as a C string: its own elements when a 0 follows them (a view
// into a longer text may have anything there), else a terminated copy.
const char* CString(const stringEx& text, stringEx& copy) {
  if (text.is_c_string()) return text.c_str();
  copy.assign(text.data(), text.length());
  return copy.c_str();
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

stringEx GetEnv(const stringEx& name) {
  CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
  stringEx copy;
  const char* value = std::getenv(CString(name, copy));
  if (!value) return stringEx::global_empty();
  return stringEx(value);
}

bool PutEnv(const stringEx& assignment) {
  CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
  const std::size_t equals = assignment.find('=');
  if (equals == npos) return false;
  const stringEx name(assignment.data(), equals);
  if (equals + 1 == assignment.length()) return unsetenv(name.c_str()) == 0;
  const stringEx value(assignment.data() + equals + 1, assignment.length() - equals - 1);
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

// Locked as PutEnv: setenv may move the array that a spawn is copying.
bool SetEnv(const stringEx& name, const stringEx& value, bool overwrite) {
  CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
  stringEx name_copy, value_copy;
  return setenv(CString(name, name_copy), CString(value, value_copy), overwrite ? 1 : 0) == 0;
}

}  // namespace Velk

// Process environment variables under the environment lock.
#include "env/environment.h"

#include <cstdlib>

#include "string/unit_modules.h"
#include "thread/fast_lock.h"

namespace Velk {

namespace {

const IMPL::registry_unit_modules modules;

// The environment lock is built by this unit's start-up at the latest.
const bool unit_started = (IMPL::EnvironmentLock(), true);

// The text as a C string: its own elements when a 0 follows them (a view
// into a longer text may have anything there), else a terminated copy.
const char* CString(const stringEx& text, stringEx& copy) {
  if (text.is_c_string()) return text.c_str();
  copy.assign(text.data(), text.length());
  return copy.c_str();
}

}  // namespace

stringEx GetEnv(const stringEx& name) {
  stringEx copy, value;
  if (!IMPL::ReadEnvironmentVariable(CString(name, copy), value)) return stringEx::global_empty();
  return value;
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

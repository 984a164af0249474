// The wide forms of the environment calls: names and values pass through
// the system multi-byte encoding, which the C library's environment holds.
#include <cstdlib>

#include "env/environment.h"
#include "textconv/text_conversion.h"
#include "thread/fast_lock.h"

namespace Velk {

wstringEx GetEnv(const wstringEx& name) {
  CFastLockGuard guard(IMPL::EnvironmentLock(), NoSpins);
  const stringEx narrow_name = ToMbcs(name);
  const char* value = std::getenv(narrow_name.c_str());
  if (!value) return wstringEx::global_empty();
  return ToWide(stringEx::view(value));
}

bool PutEnv(const wstringEx& assignment) { return PutEnv(ToMbcs(assignment)); }

bool SetEnv(const wstringEx& name, const wstringEx& value, bool overwrite) {
  return SetEnv(ToMbcs(name), ToMbcs(value), overwrite);
}

}  // namespace Velk

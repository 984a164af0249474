// The wide forms of the environment calls: names and values pass through
// the system multi-byte encoding, which the C library's environment holds.
#include "env/environment.h"
#include "textconv/text_conversion.h"

namespace Velk {

// The lock is taken only for the read: a first conversion of the thread
// takes the library lock, under which the text-conversion settings take
// the environment lock.
wstringEx GetEnv(const wstringEx& name) {
  stringEx value;
  if (!IMPL::ReadEnvironmentVariable(ToMbcs(name).c_str(), value)) return wstringEx::global_empty();
  return ToWide(value);
}

bool PutEnv(const wstringEx& assignment) { return PutEnv(ToMbcs(assignment)); }

bool SetEnv(const wstringEx& name, const wstringEx& value, bool overwrite) {
  return SetEnv(ToMbcs(name), ToMbcs(value), overwrite);
}

}  // namespace Velk

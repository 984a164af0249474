// Reading, putting and setting process environment variables. GetEnv,
// PutEnv and SetEnv are serialised by the environment lock, as are the
// spawns' reads of the whole environment (the copy for a fork child,
// posix_spawnp's start), so a reader never meets the C library's
// environment while a library thread changes it. Callers mixing the C
// library's own calls (or RunShellCmd) with these on several threads must
// serialise themselves.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

class CFastLock;

// The variable's value; an empty string when it is not set (a shared copy
// of the global empty string) or set to "".
stringEx GetEnv(const stringEx& name);
// The same for wide text: the name converted to the default multi-byte
// encoding and the value back, both under the environment lock.
wstringEx GetEnv(const wstringEx& name);

// "NAME=value" sets NAME (overwriting it); "NAME=" removes it. A text
// without '=' or with an empty name gives false; further '=' belong to the
// value. True when the C library call succeeded.
bool PutEnv(const stringEx& assignment);
// The text converted to the default multi-byte encoding first.
bool PutEnv(const wstringEx& assignment);

// setenv under the environment lock; with `overwrite` false an existing
// variable stays as it is (and the result is still true).
bool SetEnv(const stringEx& name, const stringEx& value, bool overwrite);
bool SetEnv(const wstringEx& name, const wstringEx& value, bool overwrite);

namespace IMPL {
// The environment lock, recursive; taken without spinning. Held around
// every library call that reads or changes the C library's environment.
CFastLock& EnvironmentLock() noexcept;
}  // namespace IMPL

}  // namespace Velk

// Reading, putting and setting process environment variables. GetEnv,
// PutEnv and SetEnv are serialised by the environment lock, as are the
// library's other reads of the environment (the spawns' and the shell's
// copies of the whole array, posix_spawnp's start, the text-conversion
// settings), so a reader never meets the C library's environment while a
// library thread changes it. Callers mixing the C library's own calls with
// these on several threads must serialise themselves.
#pragma once

#include "string/basic_buffer.h"
#include "thread/environment_lock.h"

namespace Velk {

// The variable's value; an empty string when it is not set (a shared copy
// of the global empty string) or set to "".
stringEx GetEnv(const stringEx& name);
// The same for wide text: the name converted to the default multi-byte
// encoding and the value back. The conversions run outside the environment
// lock, which is held around no other lock (a first conversion takes the
// library lock).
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

}  // namespace Velk

// The program as the system sees it: its command line and the path of its
// file, read from /proc, and running a command line through the shell.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// --- Shell ------------------------------------------------------------------
// Runs the command line through the system shell (system(3)) and returns
// what system returns: -1 when no shell could start, else the shell's wait
// status. UNSAFE BY DESIGN: the text reaches the shell exactly as given, so
// quoting, variables, redirections and further commands in it all take
// effect. Never pass text from outside the program. The wide form converts
// to the multi-byte encoding first. Takes no environment lock: the lock
// would be held while the command runs. system's child only makes system
// calls, but the kernel copies the caller's environment array as it is at
// the start, so a PutEnv or SetEnv on another thread at that moment may
// give the shell a stale or partial environment.
int RunShellCmd(const stringEx& command);
int RunShellCmd(const wstringEx& command);

// --- Command line and program path --------------------------------------------

// The process's command line from /proc/self/cmdline: the arguments joined
// by single blanks, a piece holding a blank, TAB, VT, CR or LF inside
// double quotes (quotes within are not escaped), empty pieces dropped. A
// command line of one string (one argument, or one the process rewrote)
// comes back as it is. Empty when it cannot be read; never throws.
// GetCmdLine<wchar_t>() is the wide form (converted with ToWide).
template <class T = char>
basic_buffer<T> GetCmdLine() noexcept;
template <>
stringEx GetCmdLine<char>() noexcept;
template <>
wstringEx GetCmdLine<wchar_t>() noexcept;

// The full path of the program file: the target of /proc/self/exe; failing
// that, the first argument of the command line (or fallback_name when the
// command line is empty) made full and, when no file is there, searched
// in PATH. When the search fails too, the full form is returned although
// no such file exists. Empty when there is no name; never throws. `address`
// names code inside the module to report when the executable link cannot
// be read. A null fallback_name is the empty name.
stringEx GetProgramPath(const stringEx& fallback_name, const void* address) noexcept;
stringEx GetProgramPath(const char* fallback_name, const void* address) noexcept;

namespace IMPL {
// GetCmdLine's shaping of a cmdline file's content (pieces ended by NULs).
stringEx FormatCmdLine(const stringEx& raw);
// Tests: with a function set, GetProgramPath treats the file-based steps
// as failed and takes the command line from the function; null restores
// the normal steps.
void SetProgramPathCmdLineHook(stringEx (*cmdline)());
}  // namespace IMPL

}  // namespace Velk

// The program as the system sees it: its command line and the path of its
// file, read from /proc, and running a command line through the shell.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

class CFastLock;

// --- Shell ------------------------------------------------------------------
// Runs the command line through the system shell ("/bin/sh -c" and the
// text) as system(3) does and returns what system returns: the shell's wait
// status; that of an exit with 127 when no shell could start (errno says
// why); -1 when its status could not be collected (errno ECHILD): SIGCHLD
// set to be ignored after the library's first process use, or a wait
// elsewhere in the program for any child (waitpid(-1, ...), wait()) that
// took the shell's status first. An empty text runs the shell with it
// (status 0); there is no system(NULL) test. While the shell runs, SIGINT
// and SIGQUIT are ignored in the process and SIGCHLD is blocked in the
// calling thread, as system does; the shell starts with the caller's
// mask. Unlike system's, the shell gets the program's signals as
// CProcess::Create gives them, not the library's: the signals the library
// ignores for itself at their defaults (unless the program ignored them
// before start-up), SIGRTMIN not blocked, and the C library's own 32 and
// 33 at their defaults (system leaves them ignored). UNSAFE BY DESIGN: the text reaches the shell exactly as given, so
// quoting, variables, redirections and further commands in it all take
// effect. Never pass text from outside the program. The wide form converts
// to the multi-byte encoding first.
// Unlike system, the shell gets a copy of the environment taken under the
// environment lock (which is not held while it runs), and it counts as a
// process the library started: its first call sets up the exit-code table
// (and with it SIGCHLD's disposition), and a reap sweep of another
// thread's spawn keeps the shell's status for this call. When its entry in
// the exit-code table cannot be made (memory), the shell is killed and
// collected before the allocation's failure passes on.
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
// The lock of the callers waiting for a shell, which guards SIGINT's and
// SIGQUIT's dispositions while any of them waits (tests).
CFastLock& ShellWaitersLock() noexcept;
}  // namespace IMPL

}  // namespace Velk

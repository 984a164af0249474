// Facts about the running process and its calling thread, as text.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk {

class TSeekableSource;

// --- Shell ------------------------------------------------------------------
// Runs the command line through the system shell (system(3)) and returns
// what system returns: -1 when no shell could start, else the shell's wait
// status. UNSAFE BY DESIGN: the text reaches the shell exactly as given, so
// quoting, variables, redirections and further commands in it all take
// effect. Never pass text from outside the program. The wide form converts
// to the multi-byte encoding first. Takes no environment lock.
int RunShellCmd(const stringEx& command);
int RunShellCmd(const wstringEx& command);

// --- Thread clean-up and signals ---------------------------------------------

// Frees the calling thread's cached compiled regexes (narrow, then wide)
// and its text converters; for threads that did not start as a TThread.
void ReleaseThreadCaches() noexcept;

// Sets SIGUSR1 and/or SIGUSR2 to be ignored, process-wide. The previous
// dispositions are not kept and failures are not reported.
void IgnoreUserSignals(bool usr1, bool usr2) noexcept;

// --- Errors ------------------------------------------------------------------

// The calling thread's errno.
int GetErrno() noexcept;

// The C library's text for an errno (strerror_r, GNU form, 256-byte
// buffer) as an owned string, without one trailing line feed and then one
// trailing carriage return; empty when the library has no text for it.
stringEx GetErrnoText(int error);

namespace IMPL {
// GetErrnoText's last step: drops one trailing LF, then one trailing CR.
stringEx TrimErrnoText(const char* text, std::size_t length);
}  // namespace IMPL

// The calling thread's call stack, innermost frame (this function's own)
// first, at most 32 frames: one line per frame, two blanks, the C library's
// symbol text and a line feed. The global empty string when the frames
// cannot be described; never throws.
stringEx GetBacktraceText() noexcept;

// --- Command line and program path --------------------------------------------
// Built from the kernel's view of the process (/proc), so the units that
// define these live with the system services.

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

// --- Line breaks ------------------------------------------------------------
// Each result is a borrowed view of a static literal: "\n", "\r\n" or "\r"
// (wide forms: their wide twins). The forms with a character-type argument
// are the wide ones: GetLineBreak<wchar_t>(), DetectLineBreak<wchar_t>(source,
// probe).

// The platform line end: "\n".
template <class T = char>
basic_buffer<T> GetLineBreak() noexcept;
template <>
stringEx GetLineBreak<char>() noexcept;
template <>
wstringEx GetLineBreak<wchar_t>() noexcept;

// The line end a text uses: counting CRs, LFs and CR LF pairs, "\r\n" when
// every CR and every LF belongs to a pair, "\r" when the CRs outnumber both
// the LFs and the pairs, else "\n" (also for a text without line breaks).
stringEx DetectLineBreak(const stringEx& text) noexcept;
wstringEx DetectLineBreak(const wstringEx& text) noexcept;
// The same over up to `probe` bytes (0: 8192) read once from the source's
// position, which is put back afterwards. Nothing read, or any failure,
// gives "\n".
stringEx DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept;
// The wide form reads the bytes as wchar_t units (0: 16384 bytes); a
// trailing part of a unit is not counted.
template <class T>
basic_buffer<T> DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept;
template <>
stringEx DetectLineBreak<char>(TSeekableSource& source, std::size_t probe) noexcept;
template <>
wstringEx DetectLineBreak<wchar_t>(TSeekableSource& source, std::size_t probe) noexcept;

}  // namespace Velk

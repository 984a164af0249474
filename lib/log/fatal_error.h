// The fatal-error module: every way a process of the library can die
// unexpectedly (a crash signal, std::terminate, a failed operator new, a
// failed assertion) becomes a Fatal record on the global log and an
// immediate end with status 255 that runs no exit-time clean-up. Where no
// logger takes the record (no global log is installed, as in the tool, or
// it has no logger, or its threshold stops Fatal records), the end says
// why in one line on standard error instead: "## [FATAL ERROR]: ", the
// first line of its first record, and for an exception "\n@ " and what it
// says, each control byte of it as \xHH and a backslash doubled but for
// the line feeds of its detail lines; then a line feed. The line takes no
// heap and no lock, so it is written from a signal handler, when memory
// has run out and before main alike, and one line serves the process when
// threads end at once. Its module counter is the first thing every unit's
// start-up calls; the first count installs the handlers and the process's
// signal dispositions.
#pragma once

#include <signal.h>

#include "os/log_seam.h"
#include "string/unit_modules.h"

namespace Velk {

template <class T>
class basic_buffer;
using stringEx = basic_buffer<char>;

// The new, unexpected and terminate handlers; SIGPIPE, SIGURG, SIGTTIN,
// SIGTTOU, SIGXFSZ and SIGXCPU ignored; the crash signals to OnFatalSignal,
// on an alternate stack; SIGRTMIN blocked on the calling thread (threads
// made later inherit it); the thread-stop handler on SIGRTMIN + 1.
void InstallFatalErrorHandlers() noexcept;

// Ends the process with status 255 and no exit-time clean-up, flushing the
// global log first when asked. It writes nothing of its own: a caller
// that no logger hears says why first.
[[noreturn]] void FatalExit(bool flush) noexcept;

// A Fatal record of the calling thread's call stack.
void WriteBacktraceRecord() noexcept;

// The handlers. Each reports to the global log, or where no logger takes
// the report writes its line on standard error, and ends the process; a
// second crash during a report ends it at once. The lines:
// OnFatalSignal "unrecoverable underlaying error ocurred: " and the
// signal's description ("invalid memory reference"); OnTerminate "process
// has been terminated in an unexpected way", with the exception when one
// is being handled or in flight ("unknown system error" where it cannot be
// looked at); OnUnexpected "an unexpected exception has occured (tid=N)"
// with the exception; OnNewFailure "not enough memory".
[[noreturn]] void OnFatalSignal(int signal, siginfo_t* info, void* context) noexcept;
[[noreturn]] void OnTerminate() noexcept;
[[noreturn]] void OnUnexpected() noexcept;
[[noreturn]] void OnNewFailure() noexcept;

// Reports a failed check under the source "debugger" (or where no logger
// takes it, the line "debug checking failure"), flushes the global log and
// ends the process.
[[noreturn]] void ReportAssertFailure(const char* expression, const char* file, long line, const char* description,
                                      const char* compiled_date, const char* compiled_time,
                                      const char* last_modified) noexcept;

// Called by every library thread as it starts; does nothing.
void ErrHndNoop() noexcept;

// The program has written its own fatal line on standard error ("## [FATAL
// ERROR]: " and why, as a tool's main does before it returns 255): an end
// through this module on the way out (an exit-time release that runs out
// of memory) then ends with status 255 and writes no second line.
void NoteFatalLineWritten() noexcept;

namespace IMPL {
// AlternateSignalStackSize, the size of the alternate signal stack of the
// initial thread and of the library's threads: os/log_seam.h.
// Calls of InitErrHndModule so far: diagnostics.
int ErrHndModuleCount() noexcept;
// The text of the Fatal record that OnFatalSignal writes for a signal.
stringEx FatalSignalText(const siginfo_t& info, const void* context);
// What the exception being handled says: a library exception's message, a
// standard exception's what(), else "unknown system error", also when none
// is being handled (nothing is re-thrown then).
stringEx DescribeCurrentException();
}  // namespace IMPL

}  // namespace Velk

// The fatal-error module's unit: installation, the handlers and the
// assertion report.
#include "log/fatal_error.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string_view>

#include "log/global_log.h"
#include "os/child_signals.h"
#include "os/fatal_line.h"
#include "os/process_context.h"
#include "string/error_message.h"
#include "thread/thread.h"

namespace Velk {

namespace {

constinit int errhnd_module_count = 0;

// Once-counters: only the first entry of a handler reports. Atomic, since
// threads may fail at the same time, and lock-free, since signal handlers
// count too.
using once_counter = std::atomic<std::int64_t>;
static_assert(once_counter::is_always_lock_free);
constinit once_counter signal_entries{0};
constinit once_counter terminate_entries{0};
constinit once_counter new_failure_entries{0};

bool FirstEntry(once_counter& counter) noexcept { return counter.fetch_add(1, std::memory_order_relaxed) == 0; }

// The thread whose end's line goes to standard error; 0 until one does.
using thread_word = std::atomic<pthread_t>;
static_assert(thread_word::is_always_lock_free);
constinit thread_word line_writer{0};

// The initial thread's alternate signal stack, so that a stack overflow can
// still run the SIGSEGV handler.
alignas(64) constinit unsigned char alternate_stack[IMPL::AlternateSignalStackSize] = {};

constexpr int fatal_signals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

stringEx ErrHndSource() noexcept { return stringEx::view("util.errhnd"); }

// --- Signal descriptions ----------------------------------------------------------

struct signal_row {
  int signal;
  const char* description;
  const char* name;
  // Reason texts by code from 1, or null: the fixed text "none".
  const char* const* reasons;
  int reason_count;
};

constexpr const char* sigill_reasons[] = {"Illegal opcode",      "Illegal operand",     "Illegal addressing mode",
                                          "Illegal trap",        "Privileged opcode",   "Privileged register",
                                          "Coprocessor error",   "Internal stack error"};
// Code 3 has no text of its own.
constexpr const char* sigfpe_reasons[] = {"Integer divide by zero",        "Integer overflow",
                                          nullptr,                         "Floating-point overflow",
                                          "Floating-point underflow",      "Floating-point inexact result",
                                          "Invalid floating-point operation", "Subscript out of range"};
constexpr const char* sigbus_reasons[] = {"Invalid address alignment", "Nonexistent physical address",
                                          "Object specific hardware error"};
constexpr const char* sigsegv_reasons[] = {"Address not mapped to object", "Invalid permissions for mapped object"};

constexpr signal_row signal_rows[] = {
    {SIGILL, "illegal instruction", " (SIGILL)", sigill_reasons, 8},
    {SIGTRAP, "a breakpoint has reached", " (SIGTRAP)", nullptr, 0},
    {SIGABRT, "program aborted", " (SIGABRT)", nullptr, 0},
    // Named as a bus error first: its usual cause is a mapped file cut
    // shorter under its view, far more often than the hardware.
    {SIGBUS, "bus error (a mapped file's page past its end, or a hardware fault)", " (SIGBUS)", sigbus_reasons, 3},
    {SIGFPE, "arithmetic exception", " (SIGFPE)", sigfpe_reasons, 8},
    {SIGSEGV, "invalid memory reference", " (SIGSEGV)", sigsegv_reasons, 2},
    {SIGSYS, "invalid system call", " (SIGSYS)", nullptr, 0},
};

const signal_row* FindSignal(int signal) noexcept {
  for (const signal_row& row : signal_rows)
    if (row.signal == signal) return &row;
  return nullptr;
}

const char* ReasonText(const signal_row* row, int code) noexcept {
  if (!row) return "unknown";
  if (!row->reasons) return "none";
  const char* text = code >= 1 && code <= row->reason_count ? row->reasons[code - 1] : nullptr;
  return text ? text : "Unknown Reason";
}

std::uint64_t ThreadId() noexcept { return static_cast<std::uint64_t>(pthread_self()); }

void AppendThreadId(stringEx& text) { text.append_uint(ThreadId()); }

// Whether the global log exists, lets Fatal records pass and has loggers;
// with loggers too, when asked. The caller holds the global log's lock.
bool GlobalLogTakesFatal(bool with_loggers) noexcept {
  const CLog* log = IMPL::GlobalLogLocked();
  return log && log->GetLevel() <= LogLevelFatal && (!with_loggers || log->IsWritable(LogLevelFatal));
}

// Whether a Fatal record written now reaches a logger. Without a log it
// takes no lock, nor anything that could fail.
bool FatalRecordTaken() noexcept {
  if (!IMPL::GlobalLogInstalled()) return false;
  try {
    CFastLockGuard guard(IMPL::GlobalLogLock());
    return GlobalLogTakesFatal(true);
  } catch (...) {
    return false;
  }
}

// Where no logger takes an end's records, the end says why in one line on
// standard error (os/fatal_line.h) and ends. One line for the process: the
// end of another thread that is saying its own waits for that one's exit,
// which ends this thread too, and an end after the line (a program's own
// report of its failure, then an exit-time release that fails) says none.
// A failure inside the saying (on its own thread) says its own.
template <class Say>
[[noreturn]] void EndSaying(bool flush, Say say) noexcept {
  if (IMPL::FatalLineWritten()) FatalExit(flush);
  const pthread_t self = pthread_self();
  pthread_t writer = 0;
  if (!line_writer.compare_exchange_strong(writer, self) && !pthread_equal(writer, self))
    for (;;) pause();
  IMPL::fatal_line line;
  say(line);
  line.End();
  FatalExit(flush);
}

// A later entry of a handler (a failure inside the report, or another
// thread's at the same time) ends at once, taking no lock: without a log,
// with its line.
template <class Say>
[[noreturn]] void EndAgain(Say say) noexcept {
  if (IMPL::GlobalLogInstalled()) FatalExit(false);
  EndSaying(false, say);
}

// The log seam's fatal end, for the layers below logging.
void SeamEnd(bool flush, IMPL::fatal_saying say) noexcept {
  if (!FatalRecordTaken()) EndSaying(flush, say);
  FatalExit(flush);
}

constexpr std::string_view signal_head = "unrecoverable underlaying error ocurred: ";
constexpr std::string_view terminated_text = "process has been terminated in an unexpected way";
constexpr std::string_view no_memory_text = "not enough memory";

const char* SignalDescription(int signal) noexcept {
  const signal_row* row = FindSignal(signal);
  return row ? row->description : "unknown system error";
}

}  // namespace

// --- Installation -------------------------------------------------------------------

void InitErrHndModule(const void*) noexcept {
  if (++errhnd_module_count != 1) return;
  // The layers below logging reach the global log and this module through
  // the seam; the global log needs no start-up, so it can serve from here.
  IMPL::InstallLogSeam({&IsLogLevelEnabled, &Log, &IMPL::VLogGlobal, &SeamEnd, &OnNewFailure, &ErrHndNoop});
  InstallFatalErrorHandlers();
}

int IMPL::ErrHndModuleCount() noexcept { return errhnd_module_count; }

void InstallFatalErrorHandlers() noexcept {
  std::set_new_handler(&OnNewFailure);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::set_unexpected(&OnUnexpected);
#pragma GCC diagnostic pop
  std::set_terminate(&OnTerminate);

  IMPL::IgnoreLibrarySignals();
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);

  // Keep a stack that someone installed before us (a sanitizer's runtime).
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
  }
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : fatal_signals) sigaction(signal, &action, nullptr);

  IMPL::BlockLibrarySignals();

  action.sa_handler = &IMPL::OnThreadStopSignal;
  action.sa_flags = 0;
  sigaction(SIGRTMIN + 1, &action, nullptr);

  // The first backtrace loads the unwinder through the dynamic loader, which
  // a crash handler must not have to do.
  void* frame;
  backtrace(&frame, 1);
}

// --- Ending -------------------------------------------------------------------------

void FatalExit(bool flush) noexcept {
  if (flush && IMPL::GlobalLogInstalled()) FlushGlobalLog();
  _exit(-1);
}

void ErrHndNoop() noexcept {}

void NoteFatalLineWritten() noexcept { IMPL::MarkFatalLineWritten(); }

void WriteBacktraceRecord() noexcept {
  if (!IMPL::GlobalLogInstalled()) return;
  try {
    const stringEx frames = GetBacktraceText();
    if (frames.empty()) return;
    stringEx text("call stack backtrace\n");
    text.append(frames.data(), frames.back() == '\n' ? frames.length() - 1 : frames.length());
    text.append("\n@ tid = ");
    AppendThreadId(text);
    LogFatal(ErrHndSource(), text);
  } catch (...) {
  }
}

stringEx IMPL::FatalSignalText(const siginfo_t& info, const void* context) {
  const signal_row* row = FindSignal(info.si_signo);
  stringEx text(signal_head.data(), signal_head.size());
  text.append(SignalDescription(info.si_signo));
  text.append("\n  signal number   = ");
  text.append_int(info.si_signo);
  if (row) text.append(row->name);
  text.append("\n  reason code     = ");
  text.append(ReasonText(row, info.si_code));
  text.append(" (");
  text.append_int(info.si_code);
  text.append(")\n  pid             = ");
  text.append_int(getpid());
  text.append("\n  tid             = ");
  AppendThreadId(text);
  text.append("\n  error number    = ");
  const std::string error_text = CErrorMessage::ErrorText(info.si_errno);
  text.append(error_text.data(), error_text.size());
  text.append(" (");
  text.append_int(info.si_errno);
  text.append(")\n  roughly address = ");
  text.append_format(24, "%p", info.si_addr);
  text.append("\n  thread context  = ");
  text.append_format(24, "%p", context);
  return text;
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) noexcept {
  const int number = info ? info->si_signo : signal;
  // The first line of the signal's record.
  const auto say = [number](IMPL::fatal_line& line) { line.Text(signal_head).Text(SignalDescription(number)); };
  if (!FirstEntry(signal_entries)) EndAgain(say);
  if (!FatalRecordTaken()) EndSaying(false, say);
  try {
    siginfo_t bare = {};
    bare.si_signo = signal;
    LogFatal(ErrHndSource(), IMPL::FatalSignalText(info ? *info : bare, context));
    WriteBacktraceRecord();
  } catch (...) {
  }
  FatalExit(false);
}

stringEx IMPL::DescribeCurrentException() {
  const std::string_view text = CurrentExceptionMessage();
  return stringEx(text.data(), text.size());
}

void OnTerminate() noexcept {
  // A later entry may come from inside the first one's description of the
  // exception: it does not describe it again.
  if (!FirstEntry(terminate_entries)) EndAgain([](IMPL::fatal_line& line) { line.Text(terminated_text); });
  if (!FatalRecordTaken())
    EndSaying(false, [](IMPL::fatal_line& line) {
      line.Text(terminated_text);
      if (std::current_exception() || std::uncaught_exceptions() > 0) line.CurrentException();
    });
  try {
    LogFatal(ErrHndSource(), stringEx::view(terminated_text.data(), terminated_text.size()));
    WriteBacktraceRecord();
    // An exception being handled, or one still in flight that nothing
    // caught (std::terminate reached straight from the unwinder, as some
    // builds do for a throw out of a noexcept function): the record says
    // so, "unknown system error" where it cannot be looked at. A plain
    // call of std::terminate has none.
    if (std::current_exception() || std::uncaught_exceptions() > 0) {
      stringEx text("an uncaught exception has occured (tid=");
      AppendThreadId(text);
      text.append(")\n@ ");
      text.append(IMPL::DescribeCurrentException());
      LogFatal(ErrHndSource(), text);
    }
  } catch (...) {
  }
  FatalExit(false);
}

void OnUnexpected() noexcept {
  if (!FatalRecordTaken())
    EndSaying(false, [](IMPL::fatal_line& line) {
      line.Text("an unexpected exception has occured (tid=").Unsigned(ThreadId()).Text(")").CurrentException();
    });
  try {
    stringEx text("an unexpected exception has occured (tid=");
    AppendThreadId(text);
    text.append(")\n@ ");
    text.append(IMPL::DescribeCurrentException());
    LogFatal(ErrHndSource(), text);
    WriteBacktraceRecord();
  } catch (...) {
  }
  FatalExit(false);
}

void OnNewFailure() noexcept {
  const auto say = [](IMPL::fatal_line& line) { line.Text(no_memory_text); };
  if (!FirstEntry(new_failure_entries)) EndAgain(say);
  if (!FatalRecordTaken()) EndSaying(false, say);
  LogFatal(ErrHndSource(), stringEx::view(no_memory_text.data(), no_memory_text.size()));
  WriteBacktraceRecord();
  FatalExit(false);
}

// --- The assertion report -------------------------------------------------------------

namespace {

void AppendQuoted(stringEx& text, const char* label, const char* value) {
  text.append(label);
  text.push_back('"');
  if (value) text.append(value);
  text.push_back('"');
}

}  // namespace

void ReportAssertFailure(const char* expression, const char* file, long line, const char* description,
                         const char* compiled_date, const char* compiled_time, const char* last_modified) noexcept {
  if (!FatalRecordTaken()) EndSaying(true, [](IMPL::fatal_line& line) { line.Text("debug checking failure"); });
  try {
    bool wanted;
    {
      CFastLockGuard guard(IMPL::GlobalLogLock());
      wanted = GlobalLogTakesFatal(false);
    }
    if (wanted) {
      stringEx report("debug checking failure\n");
      AppendQuoted(report, "  expression    = ", expression);
      AppendQuoted(report, "\n  description   = ", description);
      AppendQuoted(report, "\n  file name     = ", file);
      report.append("\n  line number   = \"");
      report.append_int(line);
      report.append("\"\n  last compiled = \"");
      if (compiled_date) report.append(compiled_date);
      report.push_back(' ');
      if (compiled_time) report.append(compiled_time);
      report.push_back('"');
      AppendQuoted(report, "\n  last modified = ", last_modified);

      CFastLockGuard guard(IMPL::GlobalLogLock());
      if (GlobalLogTakesFatal(true)) {
        CLog* log = IMPL::GlobalLogLocked();
        log->Write(LogLevelFatal, stringEx::view("debugger"), report);
        log->Flush();
      }
    }
  } catch (...) {
  }
  FatalExit(true);
}

}  // namespace Velk

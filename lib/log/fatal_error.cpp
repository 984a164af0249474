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

#include "log/global_log.h"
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

// The initial thread's alternate signal stack, so that a stack overflow can
// still run the SIGSEGV handler.
alignas(64) constinit unsigned char alternate_stack[IMPL::AlternateSignalStackSize] = {};

constexpr int ignored_signals[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};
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
    {SIGBUS, "hardware fault", " (SIGBUS)", sigbus_reasons, 3},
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

void AppendThreadId(stringEx& text) { text.append_uint(static_cast<std::uint64_t>(pthread_self())); }

}  // namespace

// --- Installation -------------------------------------------------------------------

void InitErrHndModule(const void*) noexcept {
  if (++errhnd_module_count != 1) return;
  // The layers below logging reach the global log and this module through
  // the seam; the global log needs no start-up, so it can serve from here.
  IMPL::InstallLogSeam({&IsLogLevelEnabled, &Log, &IMPL::VLogGlobal, &FatalExit, &OnNewFailure, &ErrHndNoop});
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

  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  for (int signal : ignored_signals) sigaction(signal, &action, nullptr);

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

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGRTMIN);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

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
  stringEx text("unrecoverable underlaying error ocurred: ");
  text.append(row ? row->description : "unknown system error");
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
  if (!FirstEntry(signal_entries) || !IMPL::GlobalLogInstalled()) FatalExit(false);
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
  // With none being handled a re-throw would call std::terminate again,
  // from inside the handler.
  if (!std::current_exception()) return stringEx("unknown system error");
  try {
    throw;
  } catch (const vkExp& e) {
    return e.message;
  } catch (const std::exception& e) {
    return stringEx(e.what());
  } catch (...) {
    return stringEx("unknown system error");
  }
}

void OnTerminate() noexcept {
  if (!FirstEntry(terminate_entries) || !IMPL::GlobalLogInstalled()) FatalExit(false);
  try {
    LogFatal(ErrHndSource(), stringEx::view("process has been terminated in an unexpected way"));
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
  if (!IMPL::GlobalLogInstalled()) FatalExit(false);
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
  if (!FirstEntry(new_failure_entries) || !IMPL::GlobalLogInstalled()) FatalExit(false);
  LogFatal(ErrHndSource(), stringEx::view("not enough memory"));
  WriteBacktraceRecord();
  FatalExit(false);
}

// --- The assertion report -------------------------------------------------------------

namespace {

// Whether the global log exists and takes Fatal records; with loggers too,
// when asked.
bool GlobalLogTakesFatal(bool with_loggers) {
  const CLog* log = IMPL::GlobalLogLocked();
  return log && log->GetLevel() <= LogLevelFatal && (!with_loggers || log->IsWritable(LogLevelFatal));
}

void AppendQuoted(stringEx& text, const char* label, const char* value) {
  text.append(label);
  text.push_back('"');
  if (value) text.append(value);
  text.push_back('"');
}

}  // namespace

void ReportAssertFailure(const char* expression, const char* file, long line, const char* description,
                         const char* compiled_date, const char* compiled_time, const char* last_modified) noexcept {
  if (!IMPL::GlobalLogInstalled()) FatalExit(true);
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

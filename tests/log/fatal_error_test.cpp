// The fatal-error handler: what the first module count installed, the
// reports, and real endings in child processes (death tests). A child
// installs a global log with the stderr logger and an exit routine that would
// print; the parent matches what reached standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fenv.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_walk.h"
#include "log/fatal_error.h"
#include "log/global_log.h"
#include "log_test_util.h"
#include "os/fatal_line.h"
#include "stderr_logger.h"
#include "string/error_message.h"
#include "string/sanitizer_build.h"
#include "thread/thread.h"


namespace {

using namespace Velk;
using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// --- What start-up installed ------------------------------------------------------

struct sigaction Disposition(int signal) {
  struct sigaction action = {};
  sigaction(signal, nullptr, &action);
  return action;
}

TEST(FatalErrorInstall, SignalDispositions) {
  for (int signal : {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU}) {
    const struct sigaction action = Disposition(signal);
    EXPECT_EQ(action.sa_handler, SIG_IGN) << signal;
    EXPECT_FALSE(action.sa_flags & SA_SIGINFO) << signal;
  }
  for (int signal : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
    const struct sigaction action = Disposition(signal);
    EXPECT_EQ(action.sa_sigaction, &OnFatalSignal) << signal;
    EXPECT_TRUE(action.sa_flags & SA_SIGINFO) << signal;
    EXPECT_TRUE(action.sa_flags & SA_ONSTACK) << signal;
  }
  const struct sigaction stop = Disposition(SIGRTMIN + 1);
  EXPECT_EQ(stop.sa_handler, &IMPL::OnThreadStopSignal);
  EXPECT_FALSE(stop.sa_flags & SA_SIGINFO);

  EXPECT_EQ(std::get_new_handler(), &OnNewFailure);
  EXPECT_EQ(std::get_terminate(), &OnTerminate);
  // The initial thread (the tests' thread) has an alternate signal stack.
  stack_t stack = {};
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
}

TEST(FatalErrorInstall, LaterThreadsBlockTheFirstRealtimeSignal) {
  bool blocked = false, stop_blocked = true;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGRTMIN) == 1;
    stop_blocked = sigismember(&mask, SIGRTMIN + 1) == 1;
  }).join();
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(stop_blocked);
}

TEST(FatalErrorInstall, InstalledOnceHoweverManyUnitsCount) {
  const int count = IMPL::ErrHndModuleCount();
  EXPECT_GT(count, 1);
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGURG, &plain, nullptr);
  std::set_new_handler(nullptr);
  InitErrHndModule();
  EXPECT_EQ(IMPL::ErrHndModuleCount(), count + 1);
  EXPECT_EQ(Disposition(SIGURG).sa_handler, SIG_DFL);
  EXPECT_EQ(std::get_new_handler(), nullptr);
  InstallFatalErrorHandlers();
  EXPECT_EQ(Disposition(SIGURG).sa_handler, SIG_IGN);
  EXPECT_EQ(std::get_new_handler(), &OnNewFailure);
}

TEST(FatalErrorInstall, WriteToAClosedPipeFailsWithEpipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

// --- Report texts -------------------------------------------------------------------

std::string Tid() { return std::to_string(static_cast<std::uint64_t>(pthread_self())); }

// The lines after "  pid" depend on the process; the reason line is what
// the tables decide.
TEST(FatalErrorReport, SignalTexts) {
  const struct {
    int signal, code;
    const char* head;
  } cases[] = {
      {SIGILL, 1, "illegal instruction\n  signal number   = 4 (SIGILL)\n  reason code     = Illegal opcode (1)\n"},
      {SIGILL, 8, "illegal instruction\n  signal number   = 4 (SIGILL)\n  reason code     = Internal stack error (8)\n"},
      {SIGILL, 9, "illegal instruction\n  signal number   = 4 (SIGILL)\n  reason code     = Unknown Reason (9)\n"},
      {SIGTRAP, 1, "a breakpoint has reached\n  signal number   = 5 (SIGTRAP)\n  reason code     = none (1)\n"},
      {SIGABRT, -6, "program aborted\n  signal number   = 6 (SIGABRT)\n  reason code     = none (-6)\n"},
      {SIGBUS, 3,
       "bus error (a mapped file's page past its end, or a hardware fault)\n  signal number   = 7 (SIGBUS)\n"
       "  reason code     = Object specific hardware error (3)\n"},
      {SIGBUS, 0,
       "bus error (a mapped file's page past its end, or a hardware fault)\n  signal number   = 7 (SIGBUS)\n"
       "  reason code     = Unknown Reason (0)\n"},
      {SIGFPE, 1, "arithmetic exception\n  signal number   = 8 (SIGFPE)\n  reason code     = Integer divide by zero (1)\n"},
      {SIGFPE, 3, "arithmetic exception\n  signal number   = 8 (SIGFPE)\n  reason code     = Unknown Reason (3)\n"},
      {SIGFPE, 8, "arithmetic exception\n  signal number   = 8 (SIGFPE)\n  reason code     = Subscript out of range (8)\n"},
      {SIGSEGV, 2,
       "invalid memory reference\n  signal number   = 11 (SIGSEGV)\n  reason code     = Invalid permissions for mapped "
       "object (2)\n"},
      {SIGSYS, 1, "invalid system call\n  signal number   = 31 (SIGSYS)\n  reason code     = none (1)\n"},
      {SIGUSR1, 0, "unknown system error\n  signal number   = 10\n  reason code     = unknown (0)\n"},
  };
  for (const auto& c : cases) {
    siginfo_t info = {};
    info.si_signo = c.signal;
    info.si_code = c.code;
    info.si_errno = ENOENT;
    info.si_addr = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    const std::string text = log_test::Text(IMPL::FatalSignalText(info, nullptr));
    const std::string expected = std::string("unrecoverable underlaying error ocurred: ") + c.head +
                                 "  pid             = " + std::to_string(getpid()) +
                                 "\n  tid             = " + Tid() +
                                 "\n  error number    = No such file or directory (2)"
                                 "\n  roughly address = 0x1234"
                                 "\n  thread context  = (nil)";
    EXPECT_EQ(text, expected) << c.signal << " " << c.code;
  }
}

// Every reason of the four reason tables against the C library's own texts
// for the same codes (what psiginfo prints in its parentheses), codes 0 to
// 9: where it has none, the report says "Unknown Reason". Where the texts
// differ the reason is listed.
TEST(FatalErrorReport, EveryReasonAgainstTheCLibrary) {
  const struct {
    int signal, code;
    const char* ours;
    const char* why;
  } differences[] = {
      {SIGFPE, 3, "Unknown Reason", "the report has no text for a floating-point division by zero"},
      {SIGFPE, 6, "Floating-point inexact result", "the C library spells it \"Floating-poing\""},
      {SIGBUS, 2, "Nonexistent physical address", "the C library's \"Nonexisting\""},
      {SIGBUS, 3, "Object specific hardware error", "the C library's \"Object-specific\""},
  };
  int compared = 0;
  for (const int signal : {SIGILL, SIGFPE, SIGBUS, SIGSEGV})
    for (int code = 0; code <= 9; ++code) {
      siginfo_t info = {};
      info.si_signo = signal;
      info.si_code = code;
      info.si_addr = reinterpret_cast<void*>(std::uintptr_t{0x1234});
      // The C library's text: "<signal> (<reason> [<address>])", the reason
      // a number or the sender where it has no text for the code.
      std::fflush(stderr);
      FILE* const capture = std::tmpfile();
      ASSERT_NE(capture, nullptr);
      const int saved = dup(STDERR_FILENO);
      dup2(fileno(capture), STDERR_FILENO);
      psiginfo(&info, nullptr);
      std::fflush(stderr);
      dup2(saved, STDERR_FILENO);
      close(saved);
      std::string reason(256, '\0');
      reason.resize(static_cast<std::size_t>(pread(fileno(capture), reason.data(), reason.size(), 0)));
      std::fclose(capture);
      reason = reason.substr(reason.find(" (") + 2);
      reason = reason.substr(0, reason.find(" ["));
      if (code == 0 || reason == std::to_string(code)) reason = "Unknown Reason";
      for (const auto& d : differences)
        if (d.signal == signal && d.code == code) reason = d.ours;
      const std::string text = log_test::Text(IMPL::FatalSignalText(info, nullptr));
      EXPECT_NE(text.find("\n  reason code     = " + reason + " (" + std::to_string(code) + ")\n"), std::string::npos)
          << signal << " " << code << ": " << text;
      ++compared;
    }
  EXPECT_EQ(compared, 40);
}

TEST(FatalErrorReport, CurrentExceptionDescriptions) {
  const auto describe = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return log_test::Text(IMPL::DescribeCurrentException());
    }
  };
  EXPECT_EQ(describe(logExp(3, stringEx("CLog::X - library\n  detail = 1"))), "CLog::X - library\n  detail = 1");
  EXPECT_EQ(describe(std::runtime_error("standard")), "standard");
  // An allocation's failure in the man page's words.
  EXPECT_EQ(describe(std::bad_alloc()), "not enough memory");
  EXPECT_EQ(describe(42), "unknown system error");
  // With none being handled nothing is re-thrown (which would terminate).
  EXPECT_EQ(log_test::Text(IMPL::DescribeCurrentException()), "unknown system error");
}

// --- Real endings in child processes ---------------------------------------------------

// Matches when the texts occur in this order.
auto HasInOrder(std::vector<std::string> parts) {
  return ::testing::Truly([parts](const std::string& text) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
      at = text.find(part, at);
      if (at == std::string::npos) return false;
      at += part.size();
    }
    return true;
  });
}

constexpr const char* clean_up_marker = "exit-time clean-up ran";

// In the child: a global log to stderr (or none), an exit routine that
// would print, then the ending.
template <class Ending>
void InChild(bool with_log, Ending ending) {
  if (with_log) test_log::InstallStderrLog(true);
  std::atexit([] { std::fputs(clean_up_marker, stderr); });
  ending();
}

// Not the null pointer, which the sanitizer would catch first.
volatile std::uintptr_t low_address = 64;
void StoreToLowAddress() { *reinterpret_cast<volatile int*>(low_address) = 1; }

// A page of a mapped file that another writer cut away: the kernel's
// SIGBUS at the first touch.
void TouchAFileCutUnderItsView() {
  char name[] = "/tmp/velk-bus-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  const long page = sysconf(_SC_PAGESIZE);
  if (fd < 0 || ftruncate(fd, page) != 0) std::abort();
  auto* const view = static_cast<volatile char*>(mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0));
  if (view == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
  static_cast<void>(view[0]);
}

void DivideByZeroTrapped() {
  feenableexcept(FE_DIVBYZERO);
  volatile double zero = 0.0;
  volatile double quotient = 1.0 / zero;
  (void)quotient;
}

volatile int recursion_stop = -1;
int Recurse(int depth) {
  volatile char frame[512];
  frame[depth % 512] = static_cast<char>(depth);
  if (depth == recursion_stop) return 0;
  return Recurse(depth + 1) + frame[0];
}

[[noreturn]] void TerminateWith(auto thrown) noexcept {
  try {
    throw thrown;
  } catch (...) {
    std::terminate();
  }
}

// A sanitizer's allocator reports a failed new itself and ends the
// process: the new handler is never called.
#ifdef VELK_SANITIZED
constexpr bool new_handler_called = false;
#else
constexpr bool new_handler_called = true;
#endif

void AllocateImpossible() {
  void* volatile block = ::operator new(std::size_t{1} << 62);
  ::operator delete(block);
}

const std::string fatal_head = "[5] (util.errhnd) ";

TEST(FatalErrorDeathTest, SegmentationFault) {
  EXPECT_EXIT(InChild(true, StoreToLowAddress), ExitedWithCode(255),
              AllOf(HasInOrder({
                        fatal_head +
                            "unrecoverable underlaying error ocurred: invalid memory reference\n"
                            "  signal number   = 11 (SIGSEGV)\n"
                            "  reason code     = Address not mapped to object (1)\n"
                            "  pid             = ",
                        "\n  tid             = " + Tid() + "\n  error number    = Success (0)\n"
                            "  roughly address = 0x40\n  thread context  = 0x",
                        "[flush]\n", fatal_head + "call stack backtrace\n  ", "\n@ tid = " + Tid() + "\n"}),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, Abort) {
  EXPECT_EXIT(InChild(true, [] { std::abort(); }), ExitedWithCode(255),
              AllOf(HasInOrder({
                        fatal_head + "unrecoverable underlaying error ocurred: program aborted\n"
                                     "  signal number   = 6 (SIGABRT)\n  reason code     = none (",
                        fatal_head + "call stack backtrace\n"}),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, FloatingPointDivisionByZero) {
  EXPECT_EXIT(InChild(true, DivideByZeroTrapped), ExitedWithCode(255),
              AllOf(HasSubstr("arithmetic exception\n  signal number   = 8 (SIGFPE)\n"
                              "  reason code     = Unknown Reason (3)\n"),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, StackOverflow) {
  EXPECT_EXIT(InChild(true, [] { Recurse(0); }), ExitedWithCode(255),
              AllOf(HasSubstr("invalid memory reference\n  signal number   = 11 (SIGSEGV)\n"),
                    Not(HasSubstr(clean_up_marker))));
}

// The initial thread's alternate signal stack refused at start-up (the
// fault seam preloaded with its plan from the program's load: the query of
// the stack there is, or the setting of the module's own): the handlers are
// in place all the same, and a crash is reported as ever, on the thread's
// own stack. A sanitizer's runtime has set a stack first, so that the
// module asks for none, and queries the stack itself through the same
// call later on: only the module's query is failed there.
TEST(FatalErrorDeathTest, ACrashIsReportedWhereNoAlternateStackCouldBeSet) {
  const char* given = std::getenv("VELK_FAULT_PLAN");
  if (!fault_walk::Seam() || !given || !std::string_view(given).starts_with("sigaltstack")) {
#ifdef VELK_SANITIZED
    for (const char* plan : {"sigaltstack@1:EINVAL"}) {
#else
    for (const char* plan : {"sigaltstack@1:EINVAL", "sigaltstack@2:ENOMEM"}) {
#endif
      const fault_walk::preloaded_run run = fault_walk::RunPreloaded({std::string("VELK_FAULT_PLAN=") + plan});
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << plan << ":\n" << run.output;
    }
    return;
  }
  EXPECT_EQ(Disposition(SIGSEGV).sa_sigaction, &OnFatalSignal);
  EXPECT_TRUE(Disposition(SIGSEGV).sa_flags & SA_ONSTACK);
#ifndef VELK_SANITIZED
  stack_t stack{};
  ASSERT_EQ(syscall(SYS_sigaltstack, nullptr, &stack), 0);  // not through the seam
  EXPECT_TRUE(stack.ss_flags & SS_DISABLE) << given;
#endif
  EXPECT_EXIT(InChild(true, StoreToLowAddress), ExitedWithCode(255),
              AllOf(HasSubstr(fatal_head + "unrecoverable underlaying error ocurred: invalid memory reference\n"
                                           "  signal number   = 11 (SIGSEGV)\n"),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, TerminateDescribesTheException) {
  const struct {
    void (*ending)();
    const char* description;
  } cases[] = {
      {[] { TerminateWith(logExp(7, stringEx("CLog::Test - failed\n  name = value"))); },
       "CLog::Test - failed\n  name = value"},
      {[] { TerminateWith(std::logic_error("standard failure")); }, "standard failure"},
      {[] { TerminateWith(7); }, "unknown system error"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(InChild(true, c.ending), ExitedWithCode(255),
                AllOf(HasInOrder({
                          fatal_head + "process has been terminated in an unexpected way\n",
                          fatal_head + "call stack backtrace\n",
                          fatal_head + "an uncaught exception has occured (tid=" + Tid() + ")\n@ " + c.description +
                              "\n"}),
                      Not(HasSubstr(clean_up_marker))));
}

// std::terminate reached while an exception is in flight but caught by
// nobody: here from a destructor run by the unwinding; some builds (g++
// with the sanitizers) also reach it so for a throw out of a noexcept
// function. Nothing is re-thrown, and the third record still comes.
struct terminating_on_unwind {
  ~terminating_on_unwind() {
    if (std::uncaught_exceptions() > 0) std::terminate();
  }
};

void TerminateDuringUnwinding() {
  try {
    terminating_on_unwind guard;
    throw procExp(3, stringEx("CProcess::Test - in flight"));
  } catch (...) {
  }
}

[[noreturn]] void ThrowProcExp() { throw procExp(4, stringEx("CProcess::Test - out of noexcept")); }
void ThrowOutOfNoexcept() noexcept { ThrowProcExp(); }

TEST(FatalErrorDeathTest, TerminateWithAnExceptionInFlightWritesThreeRecords) {
  const std::string head = fatal_head + "an uncaught exception has occured (tid=" + Tid() + ")\n@ ";
  EXPECT_EXIT(InChild(true, TerminateDuringUnwinding), ExitedWithCode(255),
              AllOf(HasInOrder({fatal_head + "process has been terminated in an unexpected way\n",
                                fatal_head + "call stack backtrace\n", head + "unknown system error\n"}),
                    Not(HasSubstr(clean_up_marker))));
  // Caught first by the unwinder (the exception is described) or reaching
  // std::terminate straight (it cannot be): the third record either way.
  EXPECT_EXIT(InChild(true, ThrowOutOfNoexcept), ExitedWithCode(255),
              AllOf(HasInOrder({fatal_head + "process has been terminated in an unexpected way\n",
                                fatal_head + "call stack backtrace\n", head}),
                    ::testing::AnyOf(HasSubstr(head + "CProcess::Test - out of noexcept\n"),
                                     HasSubstr(head + "unknown system error\n")),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, TerminateWithoutAnExceptionWritesTwoRecords) {
  EXPECT_EXIT(InChild(true, [] { std::terminate(); }), ExitedWithCode(255),
              AllOf(HasInOrder({
                        fatal_head + "process has been terminated in an unexpected way\n",
                        fatal_head + "call stack backtrace\n"}),
                    Not(HasSubstr("an uncaught exception")), Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, UnexpectedHandler) {
  EXPECT_EXIT(InChild(true,
                      [] {
                        try {
                          throw std::runtime_error("not expected");
                        } catch (...) {
                          OnUnexpected();
                        }
                      }),
              ExitedWithCode(255),
              AllOf(HasInOrder({
                        fatal_head + "an unexpected exception has occured (tid=" + Tid() + ")\n@ not expected\n",
                        fatal_head + "call stack backtrace\n"}),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, NewHandler) {
  if (!new_handler_called) GTEST_SKIP() << "the sanitizer's allocator ends the process on a failed new";
  EXPECT_EXIT(InChild(true, AllocateImpossible), ExitedWithCode(255),
              AllOf(HasInOrder({fatal_head + "not enough memory\n",
                                                         fatal_head + "call stack backtrace\n"}),
                    Not(HasSubstr(clean_up_marker))));
}

TEST(FatalErrorDeathTest, AssertionReport) {
  EXPECT_EXIT(InChild(true,
                      [] {
                        ReportAssertFailure("count > 0", "queue.cpp", 42, "the queue is empty", "Jan  2 2024",
                                            "10:11:12", "Mon Jan  1 09:00:00 2024");
                      }),
              ExitedWithCode(255),
              AllOf(HasSubstr("[5] (debugger) debug checking failure\n"
                              "  expression    = \"count > 0\"\n"
                              "  description   = \"the queue is empty\"\n"
                              "  file name     = \"queue.cpp\"\n"
                              "  line number   = \"42\"\n"
                              "  last compiled = \"Jan  2 2024 10:11:12\"\n"
                              "  last modified = \"Mon Jan  1 09:00:00 2024\"\n"
                              "[flush]\n"),
                    Not(HasSubstr(clean_up_marker))));
}

// The assertion report is left out above threshold 5, but the process still
// ends, with its line on standard error.
TEST(FatalErrorDeathTest, AssertionReportOfADisabledLog) {
  EXPECT_EXIT(InChild(true,
                      [] {
                        SetGlobalLogLevel(LogLevelDisabled);
                        ReportAssertFailure("x", "f", 1, "d", "a", "b", "c");
                      }),
              ExitedWithCode(255),
              AllOf(Not(HasSubstr("(debugger)")), HasSubstr("## [FATAL ERROR]: debug checking failure\n"),
                    Not(HasSubstr(clean_up_marker))));
}

// A crash inside the report (here in the logger) ends the process at once:
// the handler's second entry does not report again.
TEST(FatalErrorDeathTest, SecondCrashDuringTheReport) {
#ifdef VELK_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer runs the deferred abort handler with every signal blocked: the crash inside it "
                  "ends the process by its signal before the handler can enter again";
#endif
  class CrashingLogger : public test_log::CStderrLogger {
   public:
    void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) override {
      CStderrLogger::Write(time, level, source, text);
      StoreToLowAddress();
    }
  };
  EXPECT_EXIT(InChild(false,
                      [] {
                        const LogHandle log(new CLog());
                        log->PushLogger(LoggerHandle(new CrashingLogger));
                        SetGlobalLog(log);
                        std::abort();
                      }),
              ExitedWithCode(255),
              AllOf(HasSubstr("program aborted"), Not(HasSubstr("invalid memory reference")),
                    Not(HasSubstr("call stack backtrace"))));
}

[[noreturn]] void Throw() { throw 1; }

// A filter must not throw: one that does ends the process through the
// terminate handler.
TEST(FatalErrorDeathTest, ThrowingFilter) {
  class ThrowingFilter : public ILogFilter {
   public:
    bool Filter(const CTime&, int, const stringEx&, const stringEx&) noexcept override { Throw(); }
  };
  EXPECT_EXIT(InChild(true,
                      [] {
                        CLog log;
                        log.PushLogger(LoggerHandle(new test_log::CStderrLogger));
                        log.SetFilter(LogFilterHandle(new ThrowingFilter));
                        log.Info("src", "filtered");
                      }),
              ExitedWithCode(255),
              AllOf(HasSubstr(fatal_head + "process has been terminated in an unexpected way\n"),
                    Not(HasSubstr("filtered")), Not(HasSubstr(clean_up_marker))));
}

// Without a global log, as in the tool, or with one that takes no Fatal
// record, each ending says why in one line on standard error: the first
// line of its first record, and for an exception what it says, escaped as
// the tool escapes names (a control byte as \xHH, a backslash doubled, the
// line feeds of the message's detail lines kept). Nothing else is written.
std::string Line(const std::string& text) { return "## [FATAL ERROR]: " + text + "\n"; }

const std::string signal_head = "unrecoverable underlaying error ocurred: ";
const std::string terminated = "process has been terminated in an unexpected way";

struct unlogged_ending {
  const char* name;
  void (*ending)();
  std::string line;
};

std::vector<unlogged_ending> UnloggedEndings() {
  std::vector<unlogged_ending> endings = {
      {"crash", StoreToLowAddress, Line(signal_head + "invalid memory reference")},
      {"abort", [] { std::abort(); }, Line(signal_head + "program aborted")},
      {"division", DivideByZeroTrapped, Line(signal_head + "arithmetic exception")},
      {"a mapped file cut short", TouchAFileCutUnderItsView,
       Line(signal_head + "bus error (a mapped file's page past its end, or a hardware fault)")},
      {"stack overflow", [] { Recurse(0); }, Line(signal_head + "invalid memory reference")},
      {"bad system call", [] { raise(SIGSYS); }, Line(signal_head + "invalid system call")},
      {"terminate", [] { std::terminate(); }, Line(terminated)},
      {"terminate, library exception",
       [] { TerminateWith(logExp(7, stringEx("CLog::Test - failed\n  name = value\n@ cause\n"))); },
       Line(terminated + "\n@ CLog::Test - failed\n  name = value\n@ cause\n")},
      {"terminate, standard exception", [] { TerminateWith(std::logic_error("standard failure")); },
       Line(terminated + "\n@ standard failure")},
      {"terminate, other exception", [] { TerminateWith(7); }, Line(terminated + "\n@ unknown system error")},
      {"terminate, out of memory", [] { TerminateWith(std::bad_alloc()); }, Line(terminated + "\n@ not enough memory")},
      // A line feed inside a name the message quotes is the name's: it
      // cannot start a line that looks like a second report.
      {"terminate, a quoted name",
       [] {
         TerminateWith(logExp(7, CErrorMessage("CLog::Test", "failed")
                                     .Detail("file path", "a\n  ## [FATAL ERROR]: forged")
                                     .Detail("size", 3)
                                     .Text()));
       },
       Line(terminated + "\n@ CLog::Test - failed\n  file path = a\\x0a  ## [FATAL ERROR]: forged\n  size      = 3")},
      {"terminate, a name in the head",
       [] {
         TerminateWith(logExp(7, CErrorMessage("CLog::Test", "cannot open \"b\n@ x\"")
                                     .Line("once\n  more")
                                     .Cause(stringEx("lower"))
                                     .Text()));
       },
       Line(terminated + "\n@ CLog::Test - cannot open \"b\\x0a@ x\"\n  once\\x0a  more\n@ lower")},
      {"terminate, outside bytes",
       [] { TerminateWith(std::runtime_error("in\x1b[2J\\x0a\nout\tx\x7f\n\n")); },
       Line(terminated + "\n@ in\\x1b[2J\\\\x0a\\x0aout\\x09x\\x7f\\x0a\n")},
      {"terminate during unwinding", TerminateDuringUnwinding, Line(terminated + "\n@ unknown system error")},
      {"unexpected",
       [] {
         try {
           throw std::runtime_error("not expected");
         } catch (...) {
           OnUnexpected();
         }
       },
       Line("an unexpected exception has occured (tid=" + Tid() + ")\n@ not expected")},
      {"assertion", [] { ReportAssertFailure("x", "f", 1, "d", "a", "b", "c"); }, Line("debug checking failure")},
  };
  if (new_handler_called) endings.push_back({"new", AllocateImpossible, Line("not enough memory")});
  return endings;
}

// The line is the whole of standard error.
auto Exactly(const std::string& text) { return ::testing::Eq(text); }

TEST(FatalErrorDeathTest, WithoutALogEachEndingSaysWhy) {
  for (const unlogged_ending& e : UnloggedEndings())
    EXPECT_EXIT(InChild(false, e.ending), ExitedWithCode(255), Exactly(e.line)) << e.name;
}

// A program that wrote its own fatal line (the tool's report of its
// failure) and then fails on its way out, in an exit-time release: the
// process ends with status 255 and no second line.
TEST(FatalErrorDeathTest, AfterTheProgramsOwnLineAnEndSaysNothing) {
  const std::string own = Line("own report");
  for (const unlogged_ending& e : UnloggedEndings())
    EXPECT_EXIT(InChild(false,
                        [&own, ending = e.ending] {
                          std::fputs(own.c_str(), stderr);
                          IMPL::MarkFatalLineWritten();
                          ending();
                        }),
                ExitedWithCode(255), Exactly(own))
        << e.name;
}

// A global log without loggers, or one whose threshold stops Fatal
// records, takes no record: the line as without a log.
TEST(FatalErrorDeathTest, ALogThatTakesNoFatalRecordGetsTheLine) {
  const std::vector<unlogged_ending> endings = UnloggedEndings();
  for (const unlogged_ending& e : endings) {
    const auto ending = e.ending;
    EXPECT_EXIT(InChild(false,
                        [ending] {
                          SetGlobalLog(LogHandle(new CLog()));
                          ending();
                        }),
                ExitedWithCode(255), Exactly(e.line))
        << e.name << ", no logger";
    EXPECT_EXIT(InChild(false,
                        [ending] {
                          test_log::InstallStderrLog();
                          SetGlobalLogLevel(LogLevelDisabled);
                          ending();
                        }),
                ExitedWithCode(255), Exactly(e.line))
        << e.name << ", disabled";
  }
}

// A crash during the report of another ending (here an exception's
// description that crashes): the crash's own line, once.
struct crashing_description : std::exception {
  const char* what() const noexcept override {
    StoreToLowAddress();
    return "never";
  }
};

TEST(FatalErrorDeathTest, WithoutALogACrashInsideTheReportSaysOnce) {
  EXPECT_EXIT(InChild(false, [] { TerminateWith(crashing_description()); }), ExitedWithCode(255),
              Exactly(Line(signal_head + "invalid memory reference")));
}

// The system call a thread of a process waits in (its number, as
// /proc/<pid>/task/<tid>/syscall gives it), or -1 while it runs or when it
// cannot be told.
long WaitingIn(pid_t pid, pid_t tid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  FILE* const file = std::fopen(path.c_str(), "r");
  if (!file) return -1;
  long number = -1;
  if (std::fscanf(file, "%ld", &number) != 1) number = -1;
  std::fclose(file);
  return number;
}

template <class Done>
void AwaitEvent(Done done) {
  while (!done()) sched_yield();
}

// Two threads ending at once say one line between them: the second waits
// for the first one's exit. Here the first one's line waits on a full pipe
// while the second thread ends.
TEST(FatalErrorDeathTest, WithoutALogTwoThreadsEndingAtOnceSayOneLine) {
  if (WaitingIn(getpid(), static_cast<pid_t>(syscall(SYS_gettid))) == -1)
    GTEST_SKIP() << "/proc/self/task/<tid>/syscall cannot be read here";
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(ends[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(ends[1], STDERR_FILENO);
    std::atomic<pid_t> first{0};
    std::thread([&first] {
      first = static_cast<pid_t>(syscall(SYS_gettid));
      std::terminate();
    }).detach();
    AwaitEvent([&] { return first != 0 && WaitingIn(getpid(), first) == SYS_write; });
    std::terminate();
  }
  close(ends[1]);
  // The second end waits, or writes a line of its own, or has ended the
  // process.
  AwaitEvent([&] {
    const long call = WaitingIn(child, child);
    siginfo_t info{};
    return call == SYS_pause || call == SYS_write ||
           (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child);
  });
  ASSERT_EQ(fcntl(ends[0], F_SETFL, 0), 0);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  ASSERT_GE(said.size(), filled);
  EXPECT_EQ(said.substr(filled), Line(terminated));
}

// The first unit of a program (linked as the tool is) ends in its start-up,
// before main: the handlers are in place, the line is written without the
// standard streams, which are not set up yet.
void RunFailingStart(const char* ending) {
  setenv("VELK_TEST_START_ENDING", ending, 1);
  execl(VELK_FAILING_START, VELK_FAILING_START, static_cast<char*>(nullptr));
  std::fputs("exec failed", stderr);
  std::_Exit(1);
}

TEST(FatalErrorDeathTest, BeforeMainEachEndingSaysWhy) {
  EXPECT_EXIT(RunFailingStart("none"), ExitedWithCode(0), "^$");
  if (new_handler_called) {
    EXPECT_EXIT(RunFailingStart("new"), ExitedWithCode(255), Exactly(Line("not enough memory")));
  }
  EXPECT_EXIT(RunFailingStart("crash"), ExitedWithCode(255), Exactly(Line(signal_head + "invalid memory reference")));
  EXPECT_EXIT(RunFailingStart("throw"), ExitedWithCode(255),
              Exactly(Line(terminated + "\n@ start-up failed: \\x1b[2J")));
}

// With no log the handlers take no lock: a crash while another thread holds
// the global log's lock still ends at once, with its line.
TEST(FatalErrorDeathTest, CrashWhileTheGlobalLockIsHeld) {
  EXPECT_EXIT(InChild(false,
                      [] {
                        std::atomic<bool> held{false};
                        std::thread holder([&held] {
                          IMPL::GlobalLogLock().Lock();
                          held = true;
                          for (;;) pause();
                        });
                        holder.detach();
                        while (!held) std::this_thread::yield();
                        StoreToLowAddress();
                      }),
              ExitedWithCode(255), Exactly(Line(signal_head + "invalid memory reference")));
}

}  // namespace

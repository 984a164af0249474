// The fatal-error handler: what the first module count installed, the
// reports, and real endings in child processes (death tests). A child
// installs a global log with the stderr logger and an exit routine that would
// print; the parent matches what reached standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fenv.h>
#include <pthread.h>
#include <signal.h>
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
#include "stderr_logger.h"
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
       "hardware fault\n  signal number   = 7 (SIGBUS)\n  reason code     = Object specific hardware error (3)\n"},
      {SIGBUS, 0, "hardware fault\n  signal number   = 7 (SIGBUS)\n  reason code     = Unknown Reason (0)\n"},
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

// The assertion report is left out above threshold 5, but the process still ends.
TEST(FatalErrorDeathTest, AssertionReportOfADisabledLog) {
  EXPECT_EXIT(InChild(true,
                      [] {
                        SetGlobalLogLevel(LogLevelDisabled);
                        ReportAssertFailure("x", "f", 1, "d", "a", "b", "c");
                      }),
              ExitedWithCode(255), AllOf(Not(HasSubstr("debug checking")), Not(HasSubstr(clean_up_marker))));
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

// Without a global log, as in the tool, every ending is silent.
TEST(FatalErrorDeathTest, WithoutALogEveryEndingIsSilent) {
  std::vector<void (*)()> endings = {
      StoreToLowAddress,
      [] { std::abort(); },
      DivideByZeroTrapped,
      [] { Recurse(0); },
      [] { TerminateWith(7); },
      [] { ReportAssertFailure("x", "f", 1, "d", "a", "b", "c"); },
  };
  if (new_handler_called) endings.push_back(AllocateImpossible);
  for (std::size_t i = 0; i < endings.size(); ++i)
    EXPECT_EXIT(InChild(false, endings[i]), ExitedWithCode(255), "^$") << i;
}

// With no log the handlers take no lock: a crash while another thread holds
// the global log's lock still ends at once.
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
              ExitedWithCode(255), "^$");
}

}  // namespace

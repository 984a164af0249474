// Test helper: runs a scenario in a child process of its own. The encoding
// settings are made once per process and setlocale changes the whole
// process, so every environment gets a fresh process: the child starts
// from the "C" locale with none of the locale and library variables set,
// applies the given ones, runs the scenario and sends back the text it
// returns, which the test compares.
//
// A forked child inherits the settings of its parent. When an earlier test
// of the same run has made them (the whole binary run at once, not one
// test a process as CTest runs it), the test binary runs again for the
// current test alone, and that new process forks the child when the test
// reaches the same call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "string/exceptions.h"
#include "string/unit_startup.h"
#include "test_again.h"

namespace child_scenario {

struct env_var {
  const char* name;
  const char* value;  // null unsets
};

inline int report_fd = -1;  // the child's end of the pipe

// Adds text to the child's report; also usable from the child's exit-time
// routines.
inline void Report(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(report_fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

inline void SetEnv(std::initializer_list<env_var> env) {
  for (const env_var& var : env) var.value ? ::setenv(var.name, var.value, 1) : ::unsetenv(var.name);
}

// True when the C library has the locale; the message names a missing one.
inline ::testing::AssertionResult LocaleInstalled(const char* name) {
  if (locale_t locale = ::newlocale(LC_CTYPE_MASK, name, nullptr)) {
    ::freelocale(locale);
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "locale " << name << " is not installed (scripts/setup.sh generates it)";
}

// The settings (tags m, g, y, k), the converter back ends (i, u), the
// prototypes (p, q) and the thread converters' slot (t) register their
// exit-time releases when made.
inline bool SettingsMade() {
  const std::string_view registered = Velk::IMPL::exit_registrations.text();
  return registered.find_first_of("mgykiupqt") != std::string_view::npos;
}

// --- The test binary run again -------------------------------------------------------

// Set in the environment of the binary run again: "<call>,<descriptor>",
// the call of the test that runs its scenario and the report's pipe end.
constexpr const char* again_variable = "VELK_CHILD_SCENARIO_CALL";
// First byte of a report from the binary run again: the call was reached.
constexpr char reached_mark = '\x01';

// Counts the calls of the running test; gtest ends the count with the test.
class call_counter : public ::testing::EmptyTestEventListener {
 public:
  int Next() { return calls_++; }

 private:
  void OnTestEnd(const ::testing::TestInfo&) override { calls_ = 0; }
  int calls_ = 0;
};

inline int NextCall() {
  static call_counter* const counter = [] {
    auto* made = new call_counter;
    ::testing::UnitTest::GetInstance()->listeners().Append(made);  // gtest owns it
    return made;
  }();
  return counter->Next();
}

struct again_call {
  int call = -1;
  int fd = -1;
};

// In the binary run again: which call runs its scenario, and where to.
inline again_call AgainCall() {
  static const again_call again = [] {
    again_call read;
    if (const char* value = std::getenv(again_variable)) {
      if (std::sscanf(value, "%d,%d", &read.call, &read.fd) != 2) read = again_call();
      ::unsetenv(again_variable);
      if (read.fd >= 0) ::fcntl(read.fd, F_SETFD, FD_CLOEXEC);  // not into what the scenario starts
    }
    return read;
  }();
  return again;
}

// The program, its arguments and environment for running the current test
// alone, made before the fork; the environment leaves out gtest's sharding
// and output files, which belong to the run that started it.
struct again_command : test_again::command {
  again_command(const ::testing::TestInfo& test, int call, int fd)
      : test_again::command(test, {"--gtest_also_run_disabled_tests"}, {"TEST_"},
                            {std::string(again_variable) + "=" + std::to_string(call) + "," + std::to_string(fd)}) {}
};

// --- Running the scenario ------------------------------------------------------------

// The child's part: reports to `fd` and ends the process.
[[noreturn]] inline void RunHere(std::initializer_list<env_var> env, const std::function<std::string()>& scenario,
                                 bool exit_normally, int fd) {
  report_fd = fd;
  if (SettingsMade()) {
    Report("[settings made in the test process]");
    ::_exit(1);
  }
  int status = 0;
  try {
    std::setlocale(LC_ALL, "C");
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "VELK_DEFAULT_MBCS",
                             "VELK_TEXTCONV_IGNORE_LIST", "VELK_LIBICU_VER"})
      ::unsetenv(name);
    SetEnv(env);
    Report(scenario());
  } catch (const Velk::vkExp& e) {
    Report("[threw: " + std::string(e.message.data() ? e.message.data() : "", e.message.length()) + "]");
    status = 1;
  } catch (const std::exception& e) {
    Report(std::string("[threw: ") + e.what() + "]");
    status = 1;
  } catch (...) {
    Report("[threw]");
    status = 1;
  }
  if (exit_normally) std::exit(status);
  ::_exit(status);
}

// Runs `prepare` with the writing end of a new pipe, then starts a child
// through `start` (which gets that end and never returns), reads its
// report and waits for it; `status_told` tells whether the report has
// made the exit status go unnoted.
template <class Prepare, class Start, class Told>
std::string Child(Prepare&& prepare, Start&& start, Told&& status_told) {
  int fds[2];
  if (::pipe(fds) != 0) return "[pipe failed]";
  prepare(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return "[fork failed]";
  if (child == 0) {
    ::close(fds[0]);
    start(fds[1]);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (status_told(report)) return report;
  if (WIFSIGNALED(status)) report += "[child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  else if (WEXITSTATUS(status) != 0) report += "[child exit status " + std::to_string(WEXITSTATUS(status)) + "]";
  return report;
}

// The current test alone in the binary run again, which runs the scenario
// of this call and reports what it got behind the reached mark; the rest
// of that run (its own checks, its clean-up) does not count.
inline std::string RunAgain(const ::testing::TestInfo& test, int call) {
  std::unique_ptr<again_command> command;
  return Child([&](int fd) { command = std::make_unique<again_command>(test, call, fd); },
               [&](int) {
                 const int null = ::open("/dev/null", O_WRONLY);
                 if (null >= 0) ::dup2(null, STDOUT_FILENO);  // the second run's own gtest report
                 ::execve(command->argv[0], command->argv.data(), command->envp.data());
                 ::_exit(127);
               },
               [](std::string& report) {
                 if (report.empty() || report[0] != reached_mark) {
                   report.insert(0, "[the test did not reach the call again]");
                   return false;
                 }
                 report.erase(0, 1);
                 return true;
               });
}

// What the scenario returned, followed by a note when the child did not
// end with status 0. With `exit_normally` the child ends through exit(),
// so that exit-time routines run; otherwise through _exit().
inline std::string RunInChild(std::initializer_list<env_var> env, const std::function<std::string()>& scenario,
                              bool exit_normally = false) {
  const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
  const int call = test ? NextCall() : -1;
  const again_call again = AgainCall();
  if (again.call >= 0 && call > again.call) return "[not run again]";
  // Settings made here would be inherited: the binary runs again instead.
  if (test && again.call < 0 && SettingsMade()) return RunAgain(*test, call);
  const std::string report = Child([](int) {}, [&](int fd) { RunHere(env, scenario, exit_normally, fd); },
                                   [](const std::string&) { return false; });
  if (call == again.call) {
    report_fd = again.fd;
    Report(std::string(1, reached_mark) + report);
    ::close(std::exchange(report_fd, -1));
  }
  return report;
}

}  // namespace child_scenario

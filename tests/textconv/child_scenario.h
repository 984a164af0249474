// Test helper: runs a scenario in a child process of its own. The encoding
// settings are made once per process and setlocale changes the whole
// process, so every environment gets a fresh process: the child starts
// from the "C" locale with none of the locale and library variables set,
// applies the given ones, runs the scenario and sends back the text it
// returns, which the test compares.
#pragma once

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "string/exceptions.h"
#include "string/unit_startup.h"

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

// What the scenario returned, followed by a note when the child did not
// end with status 0. With `exit_normally` the child ends through exit(),
// so that exit-time routines run; otherwise through _exit().
inline std::string RunInChild(std::initializer_list<env_var> env, const std::function<std::string()>& scenario,
                       bool exit_normally = false) {
  // The settings (tags m, g, y, k), the converter back ends (i, u), the
  // prototypes (p, q) and the thread converters' slot (t) register their
  // exit-time releases when made: made in this process, every child would
  // inherit them.
  const std::string_view registered = Velk::IMPL::exit_registrations.text();
  EXPECT_EQ(registered.find_first_of("mgykiupqt"), std::string_view::npos) << "settings made in the test process";

  int fds[2];
  if (::pipe(fds) != 0) return "[pipe failed]";
  const pid_t child = ::fork();
  if (child < 0) return "[fork failed]";
  if (child == 0) {
    ::close(fds[0]);
    report_fd = fds[1];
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
  if (WIFSIGNALED(status)) report += "[child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  else if (WEXITSTATUS(status) != 0) report += "[child exit status " + std::to_string(WEXITSTATUS(status)) + "]";
  return report;
}

}  // namespace child_scenario

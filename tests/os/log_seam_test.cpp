// The log seam: what the layers below logging reach of the global log and
// the fatal end. Installed by the fatal-error module before anything else
// runs, it reaches the global log; reset to nothing (which only a unit that
// starts before the library's own could see), a record goes nowhere and a
// fatal end says why on standard error and is an exit with status 255 and
// no exit-time clean-up. Each case runs in a child, whose seam stays reset.
#include "os/log_seam.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../log/log_test_util.h"
#include "log/global_log.h"
#include "log/log.h"
#include "os/fatal_line.h"
#include "os/log_levels.h"

namespace {

using namespace Velk;

int report_fd = -1;

void Report(const std::string& text) {
  if (::write(report_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// Runs `scenario` in a child that reports through a pipe; the child's exit
// status (-1 unless it exited) and its report.
template <class Scenario>
std::pair<int, std::string> InChild(Scenario scenario) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    report_fd = fds[1];
    scenario();
    _exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, report};
}

// A global log that keeps its records, at every level.
log_test::recorder& RecordingGlobalLog() {
  static log_test::recorder r;
  LogHandle log(new CLog);
  log->PushLogger(r.handle);
  SetGlobalLog(log);
  SetGlobalLogLevel(LogLevelDebug);
  return r;
}

// The installed seam writes to the global log; reset, it writes nothing,
// tells that no level is written, and a library thread's start is no
// one's business.
TEST(LogSeam, ResetARecordGoesNowhere) {
  const auto [status, report] = InChild([] {
    log_test::recorder& r = RecordingGlobalLog();
    IMPL::SeamLog(LogLevelError, stringEx("util.test"), stringEx("installed"));
    Report(std::to_string(r.seen->records.size()) + (IMPL::SeamLogEnabled(LogLevelError) ? " enabled;" : " off;"));
    IMPL::InstallLogSeam({});
    IMPL::SeamLog(LogLevelFatal, stringEx("util.test"), stringEx("reset"));
    IMPL::SeamLogF(LogLevelFatal, "util.test", "reset %d", 2);
    IMPL::SeamThreadStarted();
    Report(std::to_string(r.seen->records.size()) + (IMPL::SeamLogEnabled(LogLevelFatal) ? " enabled;" : " off;"));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report, "1 enabled;1 off;");
}

void SayTheTestsEnd(IMPL::fatal_line& line) noexcept { line.Text("the test's end"); }

// Reset, the fatal end and the out-of-memory end say why on standard error
// and are _exit(255): no record, no exit handler.
TEST(LogSeam, ResetTheFatalEndsSayWhyAndExitWith255AndNoCleanUp) {
  for (const bool new_failure : {false, true}) {
    const auto [status, report] = InChild([new_failure] {
      log_test::recorder& r = RecordingGlobalLog();
      std::atexit([] { Report("exit handler;"); });
      IMPL::InstallLogSeam({});
      ::dup2(report_fd, STDERR_FILENO);
      Report("reset;");
      if (new_failure)
        IMPL::SeamNewFailure();
      else
        IMPL::SeamFatalEnd(true, &SayTheTestsEnd);
      Report("returned " + std::to_string(r.seen->records.size()) + ";");
    });
    EXPECT_EQ(status, 255) << new_failure;
    EXPECT_EQ(report, std::string("reset;## [FATAL ERROR]: ") + (new_failure ? "not enough memory" : "the test's end") +
                          "\n")
        << new_failure;
  }
}

// Installed, the fatal end is the fatal-error module's: the line where no
// logger takes Fatal records (none installed, as in the tool), none where
// one does.
TEST(LogSeam, InstalledTheFatalEndSaysWhyWhereNoLoggerHears) {
  for (const bool logged : {false, true}) {
    const auto [status, report] = InChild([logged] {
      if (logged) RecordingGlobalLog();
      std::atexit([] { Report("exit handler;"); });
      ::dup2(report_fd, STDERR_FILENO);
      Report("end;");
      IMPL::SeamFatalEnd(true, &SayTheTestsEnd);
    });
    EXPECT_EQ(status, 255) << logged;
    EXPECT_EQ(report, logged ? "end;" : "end;## [FATAL ERROR]: the test's end\n") << logged;
  }
}

}  // namespace

// Test helper: the current test run again as pid 1 of a new pid namespace,
// where a pid can be handed out again at once: NextPidIsTwo() sets the
// namespace's last pid, so that the next process started gets pid 2, which
// a child collected before had. Making the namespace needs root
// (CAP_SYS_ADMIN); elsewhere the test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_again.h"

namespace pid_namespace {

inline constexpr const char* inside_variable = "VELK_TEST_IN_PID_NAMESPACE";

// Inside: the next process the namespace starts gets pid 2 (which must be
// free: its last holder collected).
inline bool NextPidIsTwo() {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "1", 1) == 1;
  close(fd);
  return written;
}

// True inside the namespace: the test goes on. Otherwise the test runs
// again, alone, as pid 1 of a new pid namespace; its output is passed on,
// its failure is this test's, and false tells the caller to return, with
// `skip` saying why when the namespace could not be made or its pids not
// chosen (GTEST_SKIP it).
inline bool Inside(std::string& skip) {
  if (std::getenv(inside_variable) && getpid() == 1) {
    if (NextPidIsTwo()) return true;
    skip = "the pid namespace's last pid cannot be set (/proc/sys/kernel/ns_last_pid)";
    return false;
  }
  if (geteuid() != 0) {
    skip = "needs root to make a pid namespace";
    return false;
  }
  test_again::command again(test_again::ThisTest(), {}, {}, {std::string(inside_variable) + "=1"});
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  // The first child makes the namespace, which its own children enter: the
  // second is its pid 1 and runs the test.
  const pid_t maker = fork();
  if (maker == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    // A process group of its own, whose leader's parent (this test) stands
    // in another group of the session: not orphaned, so that its members
    // stop on SIGTSTP (an orphaned group's discard it, as under a runner
    // that starts each test in a session of its own).
    setpgid(0, 0);
    if (unshare(CLONE_NEWPID) != 0) {
      const char* reason = std::strerror(errno);
      (void)!write(1, "unshare(CLONE_NEWPID): ", 23);
      (void)!write(1, reason, std::strlen(reason));
      _exit(90);
    }
    const pid_t first = fork();
    if (first == 0) {
      execve(again.argv[0], again.argv.data(), again.envp.data());
      _exit(127);
    }
    int status = 0;
    while (first > 0 && waitpid(first, &status, 0) == -1 && errno == EINTR) {
    }
    _exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }
  close(out[1]);
  const std::string output = test_again::ReadAll(out[0]);
  close(out[0]);
  int status = -1;
  while (waitpid(maker, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 90) {
    skip = output;
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  SKIPPED ]") != std::string::npos) {
    skip = "skipped in the pid namespace:\n" + output;
    return false;
  }
  std::cout << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the pid namespace failed";
  return false;
}

}  // namespace pid_namespace

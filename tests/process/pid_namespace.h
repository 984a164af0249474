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

extern char** environ;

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
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> texts = {"/proc/self/exe",
                                    std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  const std::size_t arguments = texts.size();
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_") || text.starts_with("XML_OUTPUT_FILE=")) continue;
    texts.emplace_back(text);
  }
  texts.push_back(std::string(inside_variable) + "=1");
  std::vector<char*> argv, envp;
  for (std::size_t i = 0; i < texts.size(); ++i) (i < arguments ? argv : envp).push_back(texts[i].data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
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
    if (unshare(CLONE_NEWPID) != 0) {
      const char* reason = std::strerror(errno);
      (void)!write(1, "unshare(CLONE_NEWPID): ", 23);
      (void)!write(1, reason, std::strlen(reason));
      _exit(90);
    }
    const pid_t first = fork();
    if (first == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    while (first > 0 && waitpid(first, &status, 0) == -1 && errno == EINTR) {
    }
    _exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      output.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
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

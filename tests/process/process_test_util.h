// Test helpers for the process handle: forked children that exit, wait or
// end by a signal, their state in /proc, a pid that no process has, and
// what a child's pipe gives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "process/pipe.h"

namespace process_test {

// The nice value a process of this user ends up with when it (or this
// process, for one of its children) asks for `wanted` from `current`: a
// higher one is always granted, a lower one only to root or under a
// RLIMIT_NICE that allows it; refused, the value stays.
inline int NiceGranted(int wanted, int current) {
  if (wanted >= current || ::geteuid() == 0) return wanted;
  rlimit limit{};
  const bool allowed = ::getrlimit(RLIMIT_NICE, &limit) == 0 &&
                       (limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long long>(limit.rlim_cur) <= wanted);
  return allowed ? wanted : current;
}

// Forks a child that runs `body` and then exits with 0; the body never
// returns into the test. The parent gets the child's pid.
template <class Body>
pid_t Fork(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

inline pid_t ForkExit(int status) {
  return Fork([status] { _exit(status); });
}

inline pid_t ForkPause() {
  return Fork([] {
    for (;;) pause();
  });
}

// Blocks until the child has ended, leaving its status for someone else
// to collect.
inline void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
}

// Collects the child if nobody has (the test's own clean-up).
inline void Collect(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

// Kills and collects a child the test left running.
inline void KillAndCollect(pid_t pid) {
  kill(pid, SIGKILL);
  Collect(pid);
}

// The whole /proc/<pid>/stat line, empty when it cannot be read.
inline std::string StatLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of /proc/<pid>/stat.
inline char State(pid_t pid) {
  const std::string line = StatLine(pid);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Field n (0-based, as counted from the start for a name without blanks)
// of /proc/<pid>/stat, counted after the name's closing parenthesis.
inline unsigned long long StatField(pid_t pid, int n) {
  const std::string line = StatLine(pid);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 2; i <= n; ++i) rest >> field;
  return std::stoull(field);
}

// Polls until the child shows the state, however long that takes; false
// once it never will (it has ended, or is gone).
inline bool AwaitState(pid_t pid, char state) {
  for (;;) {
    const char now = State(pid);
    if (now == state) return true;
    if (now == 'Z' || now == 'X' || now == '?') return false;
    usleep(5000);
  }
}

// A pid no process can have: the kernel hands out pids below pid_max.
inline int UnusedPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int pid_max = 0;
  in >> pid_max;
  return pid_max;
}

// The descriptors of the test process that a program it starts would
// inherit (no close-on-exec), blank-separated as the probe lists them.
inline std::string InheritableDescriptors() {
  std::string text;
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text;
}

// The "fds=" line of a probe's report.
inline std::string ListedDescriptors(const std::string& report) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("fds=", 0) == 0) return line.substr(4);
  return "no fds line in {" + report + "}";
}

// Everything a pipe gives until its end.
inline std::string ReadAllText(Velk::CPipe& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::uint64_t got = pipe.ReadAll(buffer, sizeof buffer, false);
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

}  // namespace process_test

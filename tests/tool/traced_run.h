// Test helper: qorma-log2csv run under ptrace, its main thread stopped at
// the system calls a test picks, so that a test acts at a moment the run
// reaches by events (a write of rows, the open of a log) and not by the
// clock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool/tool_test_util.h"

namespace tool_test {

// The tool started under ptrace (its main thread only), in `cwd`, its scan
// on one thread (the main one), `env` set, its standard output appending
// to `out` and its standard error to `err` (full paths) when given; held
// before its program runs. -1 when it could not be started so.
inline pid_t TracedTool(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                        const std::vector<std::pair<std::string, std::string>>& env, const std::string& err = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
    for (const auto& [path, target] : {std::pair{&out, 1}, std::pair{&err, 2}}) {
      if (path->empty()) continue;
      const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv(ScanTestVariable.c_str(), "1:0", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ToolPath.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execv(ToolPath.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  return pid;
}

// The traced run's system calls, one stop at a time: each call's entry,
// then its exit. Signals for the run pass on to it.
class syscall_stops {
 public:
  explicit syscall_stops(pid_t pid) noexcept : pid_(pid) {}

  // Lets the run go on to its next stop: true with its registers and
  // whether it is an entry; false when the run ended (or left the trace).
  bool Next(user_regs_struct& regs, bool& entry) {
    for (;;) {
      int status = 0;
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on_) != 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
      pass_on_ = 0;
      if (!WIFSTOPPED(status)) return false;
      if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        entry_ = !entry_;
        entry = entry_;
        ::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs);
        return true;
      }
      // A signal for the run, not a call's stop (but the trap of the
      // program's start under ptrace).
      pass_on_ = WSTOPSIG(status) == SIGTRAP || WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
    }
  }

  // The text at an address of the run (a path a call was given), up to
  // its 0 byte.
  std::string ReadText(unsigned long long address) const {
    std::string text;
    char piece[256];
    for (;;) {
      iovec local{piece, sizeof piece}, remote{reinterpret_cast<void*>(address + text.size()), sizeof piece};
      const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
      if (n <= 0) return text;
      for (ssize_t i = 0; i < n; ++i) {
        if (piece[i] == '\0') return text;
        text.push_back(piece[i]);
      }
    }
  }

 private:
  pid_t pid_;
  bool entry_ = false;
  int pass_on_ = 0;
};

}  // namespace tool_test

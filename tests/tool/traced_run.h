// Test helper: qorma-log2csv run under ptrace, its main thread (or every
// thread of it) stopped at the system calls a test picks, so that a test
// acts at a moment the run reaches by events (a write of rows, the open of
// a log) and not by the clock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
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
  // The sanitizer's leak check cannot run under ptrace: it would fail the
  // run at its exit.
  const std::string sanitizer = WithoutLeakCheck();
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
    ::setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ToolPath.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execv(ToolPath.c_str(), argv.data());
    ChildStepFailed("execv", 127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  return pid;
}

// A run's own peak memory, in KiB: the high-water mark of what its program
// touched since it started (VmHWM), read at its exit, before it is
// collected. Not wait4's ru_maxrss, which keeps across execv the peak of
// the test process the run was forked from (any start, vfork and
// posix_spawn too, counts it). TracedTool's run with the tool's own plan
// of threads unless `env` sets one; its wait status in `status`. -1 when
// the run could not be started or its peak read.
inline long OwnPeakKib(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                       const std::string& err, std::vector<std::pair<std::string, std::string>> env, int& status) {
  status = -1;
  env.insert(env.begin(), {ScanTestVariable, ""});
  const pid_t pid = TracedTool(args, cwd, out, env, err);
  if (pid < 0) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  long peak = -1;
  for (int pass_on = 0;;) {
    if (::ptrace(PTRACE_CONT, pid, nullptr, pass_on) != 0) break;
    int wait_status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) break;
    pass_on = 0;
    if (!WIFSTOPPED(wait_status)) {
      status = wait_status;
      break;
    }
    if (wait_status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // Its memory is still there: the exit has not released it yet.
      std::ifstream file("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(file, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::strtol(line.c_str() + 6, nullptr, 10);
      continue;
    }
    // The trap of the program's start is not the run's; a signal is.
    const int signal_number = WSTOPSIG(wait_status);
    pass_on = signal_number == SIGTRAP || signal_number == SIGSTOP ? 0 : signal_number;
  }
  return peak;
}

// The traced run's system calls, one stop at a time: each call's entry,
// then its exit. Signals for the run pass on to it.
class syscall_stops {
 public:
  explicit syscall_stops(pid_t pid) noexcept : pid_(pid) {}

  // Lets the run go on to its next stop: true with its registers and
  // whether it is an entry; false when the run ended (its wait status in
  // Ended()) or left the trace.
  bool Next(user_regs_struct& regs, bool& entry) {
    for (;;) {
      int status = 0;
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on_) != 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
      pass_on_ = 0;
      if (!WIFSTOPPED(status)) {
        ended_ = status;
        return false;
      }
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
  std::string ReadText(unsigned long long address) const { return ReadTextOf(pid_, address); }

  // The wait status of the run's end, once Next has seen it; -1 before.
  int Ended() const noexcept { return ended_; }

  // The text at an address of a process, up to its 0 byte.
  static std::string ReadTextOf(pid_t pid, unsigned long long address) {
    std::string text;
    char piece[256];
    for (;;) {
      iovec local{piece, sizeof piece}, remote{reinterpret_cast<void*>(address + text.size()), sizeof piece};
      const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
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
  int ended_ = -1;
};

// The system calls of every thread of a traced run (TracedTool's), the
// threads it starts included: each stop is one thread's entry into a call
// or its exit from it. A thread may be held at its stop; the others go on.
class thread_syscall_stops {
 public:
  explicit thread_syscall_stops(pid_t pid) : pid_(pid) {
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    threads_.push_back({pid});
  }

  // Lets the thread of the last stop go on (unless it is held) and waits
  // for the next stop of any thread: true with the thread, its registers
  // and whether it is an entry; false when the run ended (its wait status
  // in Ended()).
  bool Next(pid_t& tid, user_regs_struct& regs, bool& entry) {
    if (last_ != 0 && !IsHeld(last_)) Go(last_);
    last_ = 0;
    for (;;) {
      int status = 0;
      const pid_t stopped = ::waitpid(-1, &status, __WALL);
      if (stopped < 0) return false;
      if (!WIFSTOPPED(status)) {
        if (stopped != pid_) continue;  // a thread of the run ended
        ended_ = status;
        return false;
      }
      thread& t = Of(stopped);
      const int signal_number = WSTOPSIG(status);
      if (signal_number == (SIGTRAP | 0x80)) {
        t.in_call = !t.in_call;
        tid = stopped;
        entry = t.in_call;
        ::ptrace(PTRACE_GETREGS, stopped, nullptr, &regs);
        last_ = stopped;
        return true;
      }
      // A new thread's first stop, a clone's event, the trap of the
      // program's start: not the run's; another signal goes on to it.
      const bool ours = signal_number == SIGSTOP || signal_number == SIGTRAP;
      ::ptrace(PTRACE_SYSCALL, stopped, nullptr, ours ? 0 : signal_number);
    }
  }

  // Keeps the thread at its stop until Release.
  void Hold(pid_t tid) { Of(tid).held = true; }
  void Release(pid_t tid) {
    thread& t = Of(tid);
    if (!t.held) return;
    t.held = false;
    if (tid != last_) Go(tid);
  }

  std::string ReadText(unsigned long long address) const { return syscall_stops::ReadTextOf(pid_, address); }
  int Ended() const noexcept { return ended_; }

 private:
  struct thread {
    pid_t tid;
    bool in_call = false;
    bool held = false;
  };

  thread& Of(pid_t tid) {
    for (thread& t : threads_)
      if (t.tid == tid) return t;
    return threads_.emplace_back(thread{tid});
  }
  bool IsHeld(pid_t tid) { return Of(tid).held; }
  void Go(pid_t tid) { ::ptrace(PTRACE_SYSCALL, tid, nullptr, 0); }

  pid_t pid_;
  std::vector<thread> threads_;
  pid_t last_ = pid_;  // held by TracedTool before its program runs
  int ended_ = -1;
};

// At an openat's entry: whether it opens the log at `path` to read it. The
// tool walks to a log name by name, each open relative to the folder before
// it (O_PATH, to look), then opens the last name in its folder: by the
// path, or by the name in a folder held, never with O_PATH.
template <class Stops>
bool OpensLog(const Stops& stops, const user_regs_struct& regs, const std::string& path) {
  if (regs.orig_rax != SYS_openat || (regs.rdx & O_PATH)) return false;
  const std::string text = stops.ReadText(regs.rsi);
  if (text == path) return true;
  return static_cast<int>(regs.rdi) != AT_FDCWD && text == path.substr(path.rfind('/') + 1);
}

}  // namespace tool_test

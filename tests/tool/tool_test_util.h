// Test helpers of the tool's end-to-end tests: qorma-log2csv run as a child
// process (working directory, environment, file-size and process limits,
// user), with
// its exit status, standard output and standard error; a lock held on a
// log as another process would; the fixtures' log texts.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "others_can_run.h"
#include <vector>

#include "io/io_test_util.h"
#include "string/cpu_form.h"

namespace tool_test {

using io_test::MakeDir;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

inline const std::string ToolPath = VELK_LOG2CSV;
// The variable through which a test forces the tool's scan plan:
// "<threads>:<portion bytes>".
inline const std::string ScanTestVariable = "VELK_LOG2CSV_TEST_SCAN";
// Bytes of rows between two background syncs of the new CSV.
inline const std::string SyncTestVariable = "VELK_LOG2CSV_TEST_SYNC";

// The sanitizer's options as given, without its leak check at exit: the
// walks skip it for time, and a run under a process limit cannot start the
// thread that check needs (it then fails the run).
inline std::string WithoutLeakCheck() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given && *given ? given : "") + (given && *given ? ":" : "") + "detect_leaks=0";
}

struct run_options {
  std::string cwd;
  // Set in the child's environment; LC_ALL is "C" unless given here.
  std::vector<std::pair<std::string, std::string>> env;
  rlim_t file_size_limit = RLIM_INFINITY;
  // Processes and threads of the child's user (with as_nobody).
  rlim_t process_limit = RLIM_INFINITY;
  // Run as the unprivileged user nobody, so that permissions apply.
  bool as_nobody = false;
  int timeout_ms = 30000;
  // Descriptors set in the child before it starts, in order, as a shell's
  // redirections would: descriptor `number` gets the file at `path` opened
  // with `flags` (">": O_TRUNC, ">>": O_APPEND), or, with `path` empty, a
  // duplicate of descriptor `same_as` ("3>&1").
  struct descriptor {
    int number;
    std::string path;
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    int same_as = -1;
  };
  std::vector<descriptor> descriptors;
};

// The processor forms in which the tests that compare the tool with a
// costly oracle run its scan, once the oracle has its answer: the form the
// run takes, then each narrower one, forced through the library's test
// variable (string/cpu_form.h; a form the processor lacks falls back).
inline const char* const ScanForms[] = {"", "avx2", "sse2", "portable"};
inline void ForceScanForm(run_options& options, const std::string& form) {
  if (!form.empty()) options.env.emplace_back(Velk::IMPL::CpuFormVariable, form);
}

struct run_result {
  int status = -1;  // exit status; 128 + n for a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  long max_rss_kib = 0;
};

// Whether the tool can run as nobody (needed where permissions must apply
// to a process of root's): root can switch, and nobody can start the tool,
// where it is or as the copy placed for others (test_paths::ForOthers).
inline bool CanRunAsNobody() { return ::geteuid() == 0 && !test_paths::ForOthers(ToolPath).path.empty(); }
// Why a test that runs the tool as nobody skips.
inline std::string WhyNotAsNobody() {
  return ::geteuid() != 0 ? "needs root to run the tool as nobody" : test_paths::ForOthers(ToolPath).why;
}

// In a child: becomes nobody, in no group but nogroup.
inline bool BecomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// In a child between fork and exec: says on standard error which step
// failed and its errno (by write alone, safe there), then ends with
// `status` (126 a step before the exec, 127 the exec).
[[noreturn]] inline void ChildStepFailed(const char* step, int status) noexcept {
  const int error = errno;
  char line[192];
  std::size_t at = 0;
  const auto put = [&](const char* text) {
    for (; text && *text && at < sizeof line - 1; ++text) line[at++] = *text;
  };
  char digits[16];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(error); n == 0 || value != 0; value /= 10)
    digits[n++] = static_cast<char>('0' + value % 10);
  put("test runner: ");
  put(step);
  put(" failed: errno ");
  while (n > 0 && at < sizeof line - 1) line[at++] = digits[--n];
  put(" ");
  put(::strerrorname_np(error));
  line[at++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(2, line, at);
  ::_exit(status);
}

inline run_result RunProgram(const std::string& program, const std::vector<std::string>& args, const run_options& options) {
  run_result result;
  // Started as nobody, by a path nobody can reach.
  const std::string& path = options.as_nobody ? test_paths::ForOthers(program).path : program;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ChildStepFailed("chdir", 126);
    for (const run_options::descriptor& d : options.descriptors) {
      const int from = d.path.empty() ? d.same_as : ::open(d.path.c_str(), d.flags, 0644);
      if (from < 0 || ::dup2(from, d.number) < 0) ChildStepFailed("a redirection", 126);
      if (!d.path.empty() && from != d.number) ::close(from);
    }
    ::setenv("LC_ALL", "C", 1);
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.file_size_limit != RLIM_INFINITY) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildStepFailed("setrlimit RLIMIT_FSIZE", 126);
    }
    if (options.process_limit != RLIM_INFINITY) {
      const rlimit limit{options.process_limit, options.process_limit};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ChildStepFailed("setrlimit RLIMIT_NPROC", 126);
    }
    if (options.as_nobody && !BecomeNobody()) ChildStepFailed("the change to nobody", 126);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ChildStepFailed("execv", 127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  for (int open_pipes = 2; open_pipes > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

inline run_result RunTool(const std::vector<std::string>& args, const run_options& options) {
  return RunProgram(ToolPath, args, options);
}
inline run_result RunTool(const std::vector<std::string>& args, const std::string& cwd) {
  run_options options;
  options.cwd = cwd;
  return RunTool(args, options);
}

// The tool started in the background, its output streams on /dev/null.
class background_run {
 public:
  // `ignored`: signals the run starts with ignored, as a caller's nohup
  // leaves SIGHUP. `append_stdout_to`: a file standard output appends to,
  // as the shell's ">>" opens it; `env`: variables set for the run;
  // `as_nobody`: run as the unprivileged user nobody (see CanRunAsNobody).
  background_run(const std::vector<std::string>& args, const std::string& cwd, const std::vector<int>& ignored = {},
                 const std::string& append_stdout_to = "",
                 const std::vector<std::pair<std::string, std::string>>& env = {}, bool as_nobody = false) {
    const std::string& path = as_nobody ? test_paths::ForOthers(ToolPath).path : ToolPath;
    pid_ = ::fork();
    if (pid_ == 0) {
      // As a shell's foreground command starts: a suite run in the
      // background has these ignored.
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
      for (const int signal_number : ignored) ::signal(signal_number, SIG_IGN);
      const int null = ::open("/dev/null", O_RDWR);
      const int out = append_stdout_to.empty()
                          ? null
                          : ::open(append_stdout_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out < 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (as_nobody && !BecomeNobody()) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  background_run(const background_run&) = delete;
  background_run& operator=(const background_run&) = delete;
  ~background_run() {
    if (pid_ > 0 && status_ < 0) Kill(SIGKILL);
  }
  pid_t pid() const { return pid_; }
  // The exit status, 128 + n for signal n.
  int Kill(int signal_number) {
    ::kill(pid_, signal_number);
    return Wait();
  }
  int Wait() {
    if (status_ >= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Stops the run (SIGSTOP) once ready() holds, and keeps it stopped only
  // while ready() still holds then. False when the run ended or moved on
  // first: it then goes on to its end, for Wait. However fast the run, a
  // true result leaves it stopped at a known point.
  template <class Ready>
  bool StopWhen(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (Ended() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid_, SIGSTOP);
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (ready()) return true;
    ::kill(pid_, SIGCONT);
    return false;
  }
  void Continue() { ::kill(pid_, SIGCONT); }
  // Whether the run ends within the time (its status then kept).
  bool EndsWithin(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!Ended()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // What the kernel has the process wait in ("wait_for_partner": a FIFO's
  // open waiting for the other end).
  std::string WaitChannel() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel;
  }

 private:
  // Whether the run has ended (its status then kept), without waiting.
  bool Ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

// A descriptor holding a flock on a path, as another process would.
class flock_holder {
 public:
  flock_holder(const std::string& path, int operation) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0) << path;
  }
  flock_holder(const flock_holder&) = delete;
  flock_holder& operator=(const flock_holder&) = delete;
  ~flock_holder() { ::close(fd_); }

 private:
  int fd_;
};

// The report line of a failure, as main writes it.
inline std::string FatalLine(const std::string& message) { return "## [FATAL ERROR]: " + message + "\n"; }

// The worked example: one block whose row needs quoting, its p2p column
// 1,500,000,000.
inline const std::string WorkedExampleLog =
    "[2024-03-05 14:07:09.123456 UTC+0100][Info]    (cfgmgr.stat) statistics refreshed\n"
    "uptime = 1 day, 2 hours\n"
    "sessions = 3\n"
    "peers = 12\n"
    "tasks = 7\n"
    "motd = say \"hi\"\n"
    "cache = 9\n"
    "p2p download = 1500000000 bytes\n"
    "p2p upload = 5\n"
    "cdn download = 42 MB\n"
    "disk read = 8\n"
    "errors = 0\n";
inline const std::string WorkedExampleRow =
    "2024-03-05,14:07,\"1 day, 2 hours\",12,\"say \"\"hi\"\"\",1500000000,42,0";

// A block of the given date and minute and p2p column, with 12 lines.
inline std::string Block(const std::string& date, const std::string& hh_mm, const std::string& p2p) {
  return "[" + date + " " + hh_mm + ":00.000000 UTC+0000][Info]    (cfgmgr.stat) statistics refreshed\n" +
         "a = 1\nb\nc = 3\nd\ne = 5\nf\ng = " + p2p + "\nh\ni = 9\nj\nk = 11\n";
}
inline std::string BlockRow(const std::string& date, const std::string& hh_mm, const std::string& p2p) {
  return date + "," + hh_mm + ",1,3,5," + p2p + ",9,11";
}

// A log of `blocks` blocks (about 200 bytes each, a row of about 40), a
// few tens of megabytes for large runs; the p2p columns count on from
// seed x 1,000,000.
inline std::string ManyBlocks(int blocks, int seed) {
  std::string log;
  log.reserve(static_cast<std::size_t>(blocks) * 200);
  for (int i = 0; i < blocks; ++i) log += Block("2024-01-02", "03:04", std::to_string(seed * 1000000 + i));
  return log;
}

}  // namespace tool_test

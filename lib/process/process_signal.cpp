// Signals to processes: stop, continue, end, any signal, queued signals.
// A handle's signal never reaches a pid whose child the library has
// collected, nor a later process of a pid the handle's process had.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "process/exit_table.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"

namespace Velk {

namespace {

constexpr std::array<SysErrorText, 3> kill_errors{{
    {ESRCH, "no process or process group can be found corresponding to the specified pid"},
    {EINVAL, "unsupported signal number"},
    {EPERM, "permission denied"},
}};

constexpr std::array<SysErrorText, 4> queue_errors{{
    {ESRCH, "invalid process id"},
    {EAGAIN, "signal queue overflow"},
    {EINVAL, "invalid signal"},
    {EPERM, "permission denied"},
}};

// The failure of a kill: false for signal 0 to a process that does not
// exist, else procExp with the caller's code.
bool KillFailed(std::int32_t pid, int signal_number, int error, int code) {
  if (error == ESRCH && signal_number == 0) return false;
  CErrorMessage("CProcess/PosixKill", "failed send signal")
      .Detail("process id", pid)
      .Detail("signal no", signal_number)
      .SysError(error, kill_errors)
      .Throw<procExp>(code);
}

// pidfd_send_signal: -1 with errno on failure.
int SendByPidfd(int pidfd, int signal_number, siginfo_t* info) noexcept {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, info, 0u));
#else
  (void)pidfd;
  (void)signal_number;
  (void)info;
  errno = ENOSYS;
  return -1;
#endif
}

// A signal to a handle's process: 0, or the errno of the send. A child
// whose status its entry holds, or whose pid a later child has, is gone
// (ESRCH, no system call). The reap gate and the collect guard are held
// from the look to the signal, so that neither a sweep nor a wait collects
// the child in between: a child's signal by pid reaches that child or
// none. Where the entry has a pidfd the signal goes through it, so that it
// also reaches an opened process or none, and a child that a waitpid of
// the program's own collects meanwhile. A pid of 0 or below names a
// process group or every process: never a handle's target. `info` (may be
// null) goes with a pidfd's signal; sigqueue's own is `by_pid`.
template <class ByPid>
int SendToTarget(const IMPL::PROC_CELL& cell, int signal_number, siginfo_t* info, ByPid by_pid) {
  const IMPL::REAP_GATE_SHARED gate;
  const IMPL::COLLECT_GUARD collect;
  int pidfd = -1;
  if (cell.pid <= 0 || !CExitTbl::SignalTarget(cell.pid, IMPL::EntryOf(cell), pidfd)) return ESRCH;
  IMPL::signal_send_hook();
  if (pidfd >= 0) {
    const int error = SendByPidfd(pidfd, signal_number, info) == 0 ? 0 : errno;
    close(pidfd);
    if (error != ENOSYS) return error;
  }
  return by_pid() == 0 ? 0 : errno;
}

bool SignalTarget(const IMPL::PROC_CELL& cell, int signal_number, int code) {
  const int error = SendToTarget(cell, signal_number, nullptr, [&] { return kill(cell.pid, signal_number); });
  return error == 0 || KillFailed(cell.pid, signal_number, error, code);
}

void NoHook() {}

}  // namespace

void (*IMPL::signal_send_hook)() = &NoHook;

bool IMPL::PosixKill(std::int32_t pid, int signal_number, int code) {
  // 0 and below name a process group or every process: never a handle's
  // target.
  if (pid <= 0) return KillFailed(pid, signal_number, ESRCH, code);
  if (kill(pid, signal_number) == 0) return true;
  return KillFailed(pid, signal_number, errno, code);
}

void CProcess::SuspendMainThread() const { SignalTarget(_Cell("CProcess::SuspendMainThread"), SIGTSTP, 6); }

void CProcess::ResumeMainThread() const { SignalTarget(_Cell("CProcess::ResumeMainThread"), SIGCONT, 7); }

void CProcess::Terminate(std::uint32_t) const { SignalTarget(_Cell("CProcess::Terminate"), SIGKILL, 8); }

void CProcess::SendSignal(int signal_number) const { SignalTarget(_Cell("CProcess::SendSignal"), signal_number, 31); }

void CProcess::QueueSignal(int signal_number, sigval value) const {
  const IMPL::PROC_CELL& cell = _Cell("CProcess::QueueSignal");
  const std::int32_t pid = cell.pid;
  // What sigqueue sends along: the value, and who queued it.
  siginfo_t info{};
  info.si_signo = signal_number;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value = value;
  const int error = SendToTarget(cell, signal_number, &info, [&] { return sigqueue(pid, signal_number, value); });
  if (error == 0) return;
  CErrorMessage("CProcess::QueueSignal", "failed queue signal to process")
      .Detail("target pid", pid)
      .SysError(error, queue_errors)
      .Throw<procExp>(31);
}

}  // namespace Velk

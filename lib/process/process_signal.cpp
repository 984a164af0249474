// Signals to processes: stop, continue, end, any signal, queued signals.
#include <errno.h>
#include <signal.h>

#include <array>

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

}  // namespace

bool IMPL::PosixKill(std::int32_t pid, int signal_number, int code) {
  int error = ESRCH;
  // 0 and below name a process group or every process: never a handle's
  // target.
  if (pid > 0) {
    if (kill(pid, signal_number) == 0) return true;
    error = errno;
  } else {
    errno = ESRCH;
  }
  if (error == ESRCH && signal_number == 0) return false;
  CErrorMessage("CProcess/PosixKill", "failed send signal")
      .Detail("process id", pid)
      .Detail("signal no", signal_number)
      .SysError(error, kill_errors)
      .Throw<procExp>(code);
}

void CProcess::SuspendMainThread() const {
  IMPL::PosixKill(_Cell("CProcess::SuspendMainThread").pid, SIGTSTP, 6);
}

void CProcess::ResumeMainThread() const { IMPL::PosixKill(_Cell("CProcess::ResumeMainThread").pid, SIGCONT, 7); }

void CProcess::Terminate(std::uint32_t) const { IMPL::PosixKill(_Cell("CProcess::Terminate").pid, SIGKILL, 8); }

void CProcess::SendSignal(int signal_number) const {
  IMPL::PosixKill(_Cell("CProcess::SendSignal").pid, signal_number, 31);
}

void CProcess::QueueSignal(int signal_number, sigval value) const {
  const std::int32_t pid = _Cell("CProcess::QueueSignal").pid;
  int error = ESRCH;
  if (pid > 0) {
    if (sigqueue(pid, signal_number, value) == 0) return;
    error = errno;
  }
  CErrorMessage("CProcess::QueueSignal", "failed queue signal to process")
      .Detail("target pid", pid)
      .SysError(error, queue_errors)
      .Throw<procExp>(31);
}

}  // namespace Velk

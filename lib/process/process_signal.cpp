// Signals to processes: stop, continue, end, any signal, queued signals.
// A handle's signal never reaches a pid whose child the library has
// collected.
#include <errno.h>
#include <signal.h>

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

// A signal to a handle's process: 0, or the errno of `send`. A child whose
// status the exit-code table holds is gone (ESRCH, no system call): its pid
// may be another process's by now. The reap gate is held from the look to
// the signal, so that no sweep collects the child in between. A pid of 0 or
// below names a process group or every process: never a handle's target.
template <class Send>
int SendToTarget(std::int32_t pid, Send send) {
  const IMPL::REAP_GATE_SHARED gate;
  if (pid <= 0 || CExitTbl::HoldsCollected(pid)) return ESRCH;
  IMPL::signal_send_hook();
  return send() == 0 ? 0 : errno;
}

bool SignalTarget(std::int32_t pid, int signal_number, int code) {
  const int error = SendToTarget(pid, [&] { return kill(pid, signal_number); });
  return error == 0 || KillFailed(pid, signal_number, error, code);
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

void CProcess::SuspendMainThread() const { SignalTarget(_Cell("CProcess::SuspendMainThread").pid, SIGTSTP, 6); }

void CProcess::ResumeMainThread() const { SignalTarget(_Cell("CProcess::ResumeMainThread").pid, SIGCONT, 7); }

void CProcess::Terminate(std::uint32_t) const { SignalTarget(_Cell("CProcess::Terminate").pid, SIGKILL, 8); }

void CProcess::SendSignal(int signal_number) const {
  SignalTarget(_Cell("CProcess::SendSignal").pid, signal_number, 31);
}

void CProcess::QueueSignal(int signal_number, sigval value) const {
  const std::int32_t pid = _Cell("CProcess::QueueSignal").pid;
  const int error = SendToTarget(pid, [&] { return sigqueue(pid, signal_number, value); });
  if (error == 0) return;
  CErrorMessage("CProcess::QueueSignal", "failed queue signal to process")
      .Detail("target pid", pid)
      .SysError(error, queue_errors)
      .Throw<procExp>(31);
}

}  // namespace Velk

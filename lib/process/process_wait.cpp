// Waiting for processes and reading their exit codes. Known codes come
// from the exit-code table; only otherwise is the system asked, and what it
// says goes into the table for every later wait.
#include <errno.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "process/exit_table.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace Velk {

thread_local std::int64_t IMPL::last_wait_poll_interval = 0;

std::int32_t IMPL::PosixWait(std::int32_t pid, int& status, bool no_hang) {
  // 0 and below name a process group or any child: never a handle's
  // process, so it is not ours to collect.
  if (pid <= 0) {
    status = ExitCodeLost;
    return -1;
  }
  const int result = WaitPidRepeated(pid, status, no_hang ? WNOHANG : 0);
  if (result != -1) return result;
  const int error = errno;
  if (error == ECHILD) {
    status = ExitCodeLost;
    return -1;
  }
  ThrowWaitFailure(pid, error);
}

namespace {

// The child's end, learnt without collecting it (WNOWAIT): true once it has
// ended, false while it runs (`no_hang`) or when the system no longer knows
// it as a child (`gone`).
bool AwaitEnd(std::int32_t pid, bool no_hang, bool& gone) {
  gone = false;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (no_hang ? WNOHANG : 0)) == 0)
      return info.si_pid == pid;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != ECHILD) IMPL::ThrowWaitFailure(pid, error);
    gone = true;
    return false;
  }
}

// One wait for the child: a code already in its entry, the status the
// system gives, or a child gone without one (marked lost once any running
// sweep has stored what it took). The end is awaited without collecting;
// the collection and its store happen inside the reap gate and the collect
// guard, so that no signal by pid falls between them and reaches the pid
// freed, and no sweep collects the child (and a new one takes its pid)
// after the entry's last look.
bool WaitOnce(std::int32_t pid, std::uint64_t entry, bool no_hang) {
  CExitTbl& table = CExitTbl::Instance();
  if (table.GetCode(pid, entry) != ExitCodeNone) return true;
  bool gone = pid <= 0;  // a process group or any child: never a handle's process
  for (;;) {
    if (!gone) {
      const bool ended = AwaitEnd(pid, no_hang, gone);
      if (!ended && !gone) return false;
    }
    const IMPL::REAP_GATE_SHARED gate;
    const IMPL::COLLECT_GUARD collect;
    if (table.GetCode(pid, entry) != ExitCodeNone) return true;
    if (!gone) {
      int status = 0;
      const std::int32_t result = IMPL::PosixWait(pid, status, true);
      if (result > 0) {
        table.StoreStatus(pid, entry, status);
        return true;
      }
      if (result == 0) continue;  // not ended after all: a stopped child's report
    }
    // Gone without a status: taken by a waitpid of the program's own, or
    // collected by the system (SIGCHLD ignored).
    table.MarkLost(pid, entry);
    return true;
  }
}

}  // namespace

bool CProcess::_WaitForever(std::int32_t pid) const { return WaitOnce(pid, IMPL::EntryOf(*cell_), false); }

bool CProcess::_TryWait(std::int32_t pid) const { return WaitOnce(pid, IMPL::EntryOf(*cell_), true); }

bool CProcess::Wait() const { return _WaitForever(_Cell("CProcess::Wait").pid); }

bool CProcess::TryWait() const { return _TryWait(_Cell("CProcess::TryWait").pid); }

CTimeSpan IMPL::WaitPollInterval(const CTimeSpan& timeout) noexcept {
  return std::min<std::int64_t>(static_cast<std::int64_t>(timeout) / 8, 10000);
}

namespace {

std::int64_t MonotonicMicroseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

bool CProcess::Wait(const CTimeSpan& timeout) const {
  const std::int32_t pid = _Cell("CProcess::Wait").pid;
  if (timeout == TimeSpanZero) return _TryWait(pid);
  if (timeout == TimeSpanInfinite) return _WaitForever(pid);
  const std::int64_t start = MonotonicMicroseconds();
  const CTimeSpan interval = IMPL::WaitPollInterval(timeout);
  IMPL::last_wait_poll_interval = interval;
  timespec sleep_for{};
  TimeSpanToTimespec(interval, sleep_for);
  for (;;) {
    if (_TryWait(pid)) return true;
    nanosleep(&sleep_for, nullptr);  // an interrupted sleep ends early
    if (MonotonicMicroseconds() - start >= static_cast<std::int64_t>(timeout)) return false;
  }
}

bool CProcess::Wait(std::uint32_t milliseconds) const {
  if (milliseconds == 0) return TryWait();
  if (milliseconds == 0xffffffffu) return Wait();
  return Wait(CTimeSpan(static_cast<std::int64_t>(milliseconds) * 1000));
}

std::int32_t CProcess::GetExitCode() const {
  const IMPL::PROC_CELL& cell = _Cell("CProcess::GetExitCode");
  const std::int32_t pid = cell.pid;
  const std::uint64_t entry = IMPL::EntryOf(cell);
  CExitTbl& table = CExitTbl::Instance();
  std::int32_t code = table.GetCode(pid, entry);
  if (code == ExitCodeNone && _TryWait(pid)) code = table.GetCode(pid, entry);
  if (code != ExitCodeNone) return code;
  // The two lines are not lined up.
  CErrorMessage("CProcess::GetExitCode", "failed getting process' exit code")
      .Line("pid = " + std::to_string(pid))
      .Line("error desc = the specified process' dose not exists in the exit code table")
      .Throw<procExp>(15);
}

bool CProcess::WaitForReady() const {
  _Cell("CProcess::WaitForReady");
  return true;
}

bool CProcess::WaitForReady(std::uint32_t) const {
  _Cell("CProcess::WaitForReady");
  return true;
}

bool CProcess::WaitForReady(const CTimeSpan&) const {
  _Cell("CProcess::WaitForReady");
  return true;
}

bool CProcess::WaitForReady(std::uint32_t, bool) const {
  _Cell("CProcess::WaitForReady");
  return true;
}

}  // namespace Velk

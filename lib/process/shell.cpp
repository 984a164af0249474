// Running a command line through the system shell as the C library's
// system does: the same child ("sh -c" and the text, with the caller's
// signal mask, SIGINT and SIGQUIT at their defaults unless the caller
// ignored them), the same caller's side while it waits and the same
// statuses. Three things differ: the shell gets the program's signals,
// not the library's (what the library ignores for itself at its default,
// SIGRTMIN not blocked: os/child_signals.h); its environment is a copy
// taken under the environment lock (system's child reads the array while
// a PutEnv on another thread may move it); and the shell is registered in
// the exit-code table until it is waited for, so that the reap sweep of
// another thread's spawn keeps its status instead of dropping it.
#include <errno.h>
#include <paths.h>
#include <signal.h>
#include <spawn.h>

#include <cstdint>
#include <optional>
#include <string>

#include "os/child_signals.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "process/process_spawn_child.h"
#include "process/program_context.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/text_conversion.h"
#include "thread/fast_lock.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// What the callers waiting for a shell share: while any of them waits,
// SIGINT and SIGQUIT are ignored in the whole process; the first saves
// their dispositions and the last puts them back, each under the lock, so
// that no caller saves "ignore" while another puts them back.
struct SHELL_WAITERS {
  CFastLock lock;
  // This and the two below under the lock.
  int count = 0;
  struct sigaction interrupt = {};
  struct sigaction quit = {};
};

// Free from the start, never destroyed; its semaphore goes at exit.
constinit IMPL::constant_global<SHELL_WAITERS> waiters;

void DestroyWaitersLock() noexcept {
  try {
    waiters.value.lock.Destroy();
  } catch (...) {  // nobody left to tell at exit
  }
}

const bool unit_started = (IMPL::RegisterExitRelease<'V', &DestroyWaitersLock>(), true);

// Takes the callers' lock for a caller on its way out, which may put the
// dispositions back only under it and may not leave them ignored for good.
// The lock asks again by itself for a semaphore the system will not make;
// what is left to fail is a refused wait on it, asked for again here, a
// millisecond apart.
void LockWaitersForGood(CFastLock& lock) noexcept {
  for (;;) {
    try {
      lock.Lock(NoSpins);
      return;
    } catch (...) {
    }
    ThreadSleep(1u);
  }
}

// The caller's side for the life of the object: SIGINT and SIGQUIT
// ignored, SIGCHLD blocked in the calling thread; as they were afterwards.
class CALLER_SIGNALS {
 public:
  CALLER_SIGNALS() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    {
      SHELL_WAITERS& shared = waiters.value;
      CFastLockGuard guard(shared.lock, NoSpins);
      if (shared.count++ == 0) {
        // The other threads' children get the program's dispositions: no
        // spawn reads what children set back between the two.
        const IMPL::CHILD_SIGNALS_CHANGE change;
        sigaction(SIGINT, &ignore, &shared.interrupt);
        sigaction(SIGQUIT, &ignore, &shared.quit);
        IMPL::SetLibraryIgnore(SIGINT, shared.interrupt.sa_handler != SIG_IGN);
        IMPL::SetLibraryIgnore(SIGQUIT, shared.quit.sa_handler != SIG_IGN);
      }
      shell_defaults_ = IMPL::ChildDefaultSignals();
      IMPL::AddCLibrarySignals(shell_defaults_);
    }
    sigset_t child_exit;
    sigemptyset(&child_exit);
    sigaddset(&child_exit, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_exit, &caller_mask_);
    shell_mask_ = caller_mask_;
    IMPL::RemoveLibraryBlockedSignals(shell_mask_);
  }
  CALLER_SIGNALS(const CALLER_SIGNALS&) = delete;
  CALLER_SIGNALS& operator=(const CALLER_SIGNALS&) = delete;
  // A failing release is not told: nobody is left to tell.
  ~CALLER_SIGNALS() {
    SHELL_WAITERS& shared = waiters.value;
    LockWaitersForGood(shared.lock);
    if (--shared.count == 0) {
      const IMPL::CHILD_SIGNALS_CHANGE change;
      sigaction(SIGINT, &shared.interrupt, nullptr);
      sigaction(SIGQUIT, &shared.quit, nullptr);
      IMPL::SetLibraryIgnore(SIGINT, false);
      IMPL::SetLibraryIgnore(SIGQUIT, false);
    }
    try {
      shared.lock.Unlock();
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
  }

  // The mask the shell starts with: the caller's from before, without the
  // library's own signals.
  const sigset_t& ShellMask() const noexcept { return shell_mask_; }
  // What the shell sets to its default action: SIGINT and SIGQUIT, unless
  // ignored before any waiter came (the shell inherits that), and the
  // signals the library ignores from start-up that the program had not.
  const sigset_t& ShellDefaults() const noexcept { return shell_defaults_; }

 private:
  sigset_t caller_mask_;
  sigset_t shell_mask_;
  sigset_t shell_defaults_;
};

// posix_spawn of the shell, set up as system sets it up; 0 or the error.
int SpawnShell(pid_t& pid, char* const* arguments, char* const* environment, const CALLER_SIGNALS& signals) {
  posix_spawnattr_t attributes;
  if (const int error = posix_spawnattr_init(&attributes)) return error;
  posix_spawnattr_setsigmask(&attributes, &signals.ShellMask());
  posix_spawnattr_setsigdefault(&attributes, &signals.ShellDefaults());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int error = posix_spawn(&pid, _PATH_BSHELL, nullptr, &attributes, arguments, environment);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// The shell's entry in the exit-code table, a new child's own, for the life
// of the object. When the entry cannot be made (memory), the shell is killed
// and collected before the failure passes on, so that none is left running
// or unwaited; the caller holds the reap gate, so no sweep has taken it.
class SHELL_ENTRY {
 public:
  SHELL_ENTRY(CExitTbl& table, pid_t pid) : table_(table), pid_(pid) {
    try {
      id_ = table_.AddChild(pid_, -1);
    } catch (...) {
      kill(pid_, SIGKILL);
      int status = 0;
      IMPL::WaitPidRepeated(pid_, status, 0);
      throw;
    }
  }
  SHELL_ENTRY(const SHELL_ENTRY&) = delete;
  SHELL_ENTRY& operator=(const SHELL_ENTRY&) = delete;
  ~SHELL_ENTRY() { table_.Release(pid_, id_); }

  std::uint64_t Id() const noexcept { return id_; }

 private:
  CExitTbl& table_;
  pid_t pid_;
  std::uint64_t id_ = 0;
};

// The shell's wait status: what waitpid gives, or, when a sweep took it
// first, what the sweep stored in the table (which keeps no core-dump
// flag); -1 with ECHILD when nobody got it (with SIGCHLD ignored, the
// system collects children itself).
int WaitForShell(CExitTbl& table, pid_t pid, std::uint64_t entry) {
  int status = 0;
  if (IMPL::PosixWait(pid, status, false) == pid) return status;
  IMPL::AwaitSweep();
  const std::int32_t code = table.GetCode(pid, entry);
  if (code >= 0 && code <= 255) return code << 8;
  if (code > 256) return code - 256;
  errno = ECHILD;
  return -1;
}

int RunShell(const char* line) {
  // The environment a fork child would get: the whole array, copied under
  // the environment lock.
  char* const shell_path[] = {const_cast<char*>(_PATH_BSHELL), nullptr};
  IMPL::EXEC_PLAN plan(shell_path, {});
  char* const arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line), nullptr};
  int status = -1;
  int error = 0;
  {
    const CALLER_SIGNALS signals;
    try {
      CExitTbl& table = CExitTbl::Instance();
      pid_t pid = -1;
      std::optional<SHELL_ENTRY> entry;
      {
        const IMPL::REAP_GATE_SHARED gate;  // no sweep until the shell's entry exists
        error = SpawnShell(pid, arguments, plan.Environment(), signals);
        if (error == 0) entry.emplace(table, pid);
      }
      if (error != 0) {
        status = 127 << 8;  // as system: an exit with 127, the reason in errno
      } else {
        status = WaitForShell(table, pid, entry->Id());
        error = status == -1 ? errno : 0;
      }
    } catch (const procExp&) {  // no exit-code table, or a failing wait
      status = -1;
      error = errno;
    }
  }
  if (error != 0) errno = error;
  return status;
}

}  // namespace

CFastLock& IMPL::ShellWaitersLock() noexcept { return waiters.value.lock; }

int RunShellCmd(const stringEx& command) {
  if (command.is_c_string()) return RunShell(command.c_str());
  // A view into a longer text: the shell needs the terminator.
  const std::string copy(command.data(), command.length());
  return RunShell(copy.c_str());
}

int RunShellCmd(const wstringEx& command) { return RunShellCmd(ToMbcs(command)); }

}  // namespace Velk

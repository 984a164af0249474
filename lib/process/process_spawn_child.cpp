// The fork child's own set-up before its program runs. Nothing here may
// throw or return into the caller's code: a failed step ends the child
// with its exit code. Only system calls: no allocation, no lock, no
// stdio, nothing of the C library's environment (whose lock another
// thread may have held at the fork).
#include "process/process_spawn_child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include "process/process.h"

namespace Velk {

int (*IMPL::spawn_child_dup2)(int, int) = &::dup2;

namespace {

// Once: on Linux the descriptor is gone even when close reports EINTR.
void CloseOnce(int descriptor) noexcept { (void)close(descriptor); }

// dup2 repeated on EINTR; a failure ends the child with 249. The source,
// close-on-exec, closes with the exec: output and error may share it.
void PosixDupAndClose(int descriptor, int new_descriptor) noexcept {
  for (;;) {
    if (IMPL::spawn_child_dup2(descriptor, new_descriptor) == new_descriptor) return;
    if (errno != EINTR) _exit(249);
  }
}

// execvp's search over the paths worked out before the fork: a candidate
// that is missing or may not be run passes to the next, any other failure
// ends the search; a file the kernel does not know how to run goes to the
// shell. Returns only when nothing ran.
void ExecLikeExecvp(const IMPL::CHILD_SETUP& setup) noexcept {
  bool denied = false;
  for (char* const* candidate = setup.candidates; *candidate; ++candidate) {
    execve(*candidate, setup.arguments, setup.environment);
    if (errno == ENOEXEC) {
      setup.script_arguments[1] = *candidate;
      execve(setup.script_arguments[0], setup.script_arguments, setup.environment);
    }
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return;
    }
  }
  if (denied) errno = EACCES;
}

// The child's signals before its program runs. What the library ignores
// for itself goes back to its default. A vfork child's caught ones would
// run the caller's handler on the caller's memory, so each goes back to
// its default too (as the program would see it anyway), then the mask set
// up for the program; a fork child keeps the caller's mask without the
// library's own signals.
void RestoreSignals(const IMPL::CHILD_SETUP& setup) noexcept {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigismember(&setup.default_signals, signal) != 1) {
      if (!setup.signal_mask || sigaction(signal, nullptr, &action) != 0) continue;
      if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    }
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal, &action, nullptr);
  }
  if (setup.signal_mask)
    (void)sigprocmask(SIG_SETMASK, setup.signal_mask, nullptr);
  else
    (void)sigprocmask(SIG_UNBLOCK, &setup.library_blocked, nullptr);
}

}  // namespace

void IMPL::RunChildSetup(const CHILD_SETUP& setup) noexcept {
  ApplyPriorityLevel(0, setup.priority);
  // The user first: the working folder is entered with that user's rights,
  // and nothing is opened by the caller's on its behalf.
  if (setup.user.uid != static_cast<uid_t>(-1) && setup.user.gid != static_cast<gid_t>(-1)) {
    // The account's own groups replace the caller's, then the real and
    // effective ids: nothing of the caller's identity stays to regain.
    if (geteuid() == 0 && setgroups(setup.user.groups.size(), setup.user.groups.data()) != 0) _exit(253);
    if (setgid(setup.user.gid) != 0) _exit(253);
    if (setuid(setup.user.uid) != 0) _exit(252);
  }
  if (setup.working_dir && chdir(setup.working_dir) != 0) _exit(250);
  if (setup.detached) {
    (void)setsid();
    for (int descriptor = 0; descriptor <= 2; ++descriptor) CloseOnce(descriptor);
    (void)open("/dev/null", O_RDWR);
    (void)dup(0);
    (void)dup(0);
  }
  if (setup.input != -1) {
    // The ends are above 2 and close-on-exec: their copies on 0, 1 and 2
    // are all the program keeps of them.
    PosixDupAndClose(setup.input, 0);
    PosixDupAndClose(setup.output, 1);
    PosixDupAndClose(setup.error, 2);
  }
  if (setup.suspended && kill(getpid(), SIGSTOP) != 0) _exit(251);
  RestoreSignals(setup);
  ExecLikeExecvp(setup);
  _exit(254);
}

}  // namespace Velk

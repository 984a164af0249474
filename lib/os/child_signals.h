// The signals the library changes for its own use, and what its children
// get instead. The library ignores SIGPIPE, SIGURG, SIGTTIN, SIGTTOU,
// SIGXFSZ and SIGXCPU from start-up on (a failed write is its error to
// report, not the end of the process), SIGINT and SIGQUIT while a caller
// waits for a shell, and blocks SIGRTMIN in its threads. A child's program
// gets the dispositions and the mask the program itself would have given
// it: each signal the library ignores set back to its default, unless the
// program had ignored it before (then it stays ignored, as under nohup),
// and the calling thread's mask without the library's own signals.
//
// The library cannot tell a program's own SIG_IGN of one of the six, set
// after start-up, from its own: that child gets the default. A program
// that wants its children to ignore one sets the ignore before the library
// starts, or handles the signal in the child's program.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

// Ignores the six in the process. The first call records which of them
// the program ignored already; children keep those ignored and get the
// others back at their defaults.
void IgnoreLibrarySignals() noexcept;

// Blocks the library's own signals (SIGRTMIN) in the calling thread;
// threads made later inherit the block.
void BlockLibrarySignals() noexcept;

// The library's own blocked signals, and a mask a child starts with
// without them.
sigset_t LibraryBlockedSignals() noexcept;
void RemoveLibraryBlockedSignals(sigset_t& mask) noexcept;

// The signals the library ignores now that the program had not: what a
// child sets back to its default before its program runs. Read it under
// CHILD_SIGNALS_READ and start the child before letting go, so that no
// change (a shell's caller) comes between the set and the dispositions
// the child copies.
sigset_t ChildDefaultSignals() noexcept;

// Adds the C library's own signals below SIGRTMIN (32 and 33 with glibc)
// to a set a posix_spawn sets back to their defaults: its spawn leaves them
// ignored in the child otherwise, where a fork child's exec gives them at
// their defaults. sigaddset refuses them, so the bits are set here.
void AddCLibrarySignals(sigset_t& defaults) noexcept;

// A change of the library's ignores after start-up (SIGINT and SIGQUIT
// around a shell): `ignored` true once the library has set the signal to
// be ignored where the program had not, false once it has put the
// program's disposition back. Under CHILD_SIGNALS_CHANGE, with the
// sigaction.
void SetLibraryIgnore(int signal, bool ignored) noexcept;

// The gate between the spawns and the changes: any number of spawns hold
// it together, each from reading ChildDefaultSignals until its child
// exists; a change holds it alone, and waits for the spawns inside to
// start their children (new ones wait for it). One change at a time: the
// callers hold a lock of their own around it.
class child_signal_gate {
 public:
  void LockShared() noexcept;
  void UnlockShared() noexcept;
  void LockAlone() noexcept;
  void UnlockAlone() noexcept;

 private:
  // Spawns inside, and the changing bit while a change waits or runs.
  std::atomic<std::uint64_t> state_{0};
};

child_signal_gate& ChildSignalGate() noexcept;

// A spawn's hold of the gate for a scope.
class CHILD_SIGNALS_READ {
 public:
  CHILD_SIGNALS_READ() noexcept { ChildSignalGate().LockShared(); }
  ~CHILD_SIGNALS_READ() { ChildSignalGate().UnlockShared(); }
  CHILD_SIGNALS_READ(const CHILD_SIGNALS_READ&) = delete;
  CHILD_SIGNALS_READ& operator=(const CHILD_SIGNALS_READ&) = delete;
};

// A change's hold of the gate for a scope.
class CHILD_SIGNALS_CHANGE {
 public:
  CHILD_SIGNALS_CHANGE() noexcept { ChildSignalGate().LockAlone(); }
  ~CHILD_SIGNALS_CHANGE() { ChildSignalGate().UnlockAlone(); }
  CHILD_SIGNALS_CHANGE(const CHILD_SIGNALS_CHANGE&) = delete;
  CHILD_SIGNALS_CHANGE& operator=(const CHILD_SIGNALS_CHANGE&) = delete;
};

}  // namespace Velk::IMPL

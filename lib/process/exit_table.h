// The process-wide exit-code table: for every process the library started
// or opened, how many handle families refer to it and its exit code once
// known. The system hands out a child's status only once; the table keeps
// it for every later wait and query. Its creation sets SIGCHLD to the
// default action without stop notifications, for the rest of the process.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "thread/fast_lock.h"

namespace Velk {

// Exit codes as the library reports them: 0-255 a normal exit status,
// 256 + N the end by signal N, and these two.
inline constexpr std::int32_t ExitCodeNone = -1;  // nothing collected yet
inline constexpr std::int32_t ExitCodeLost = -2;  // the system no longer knows it as a child

struct EXIT_TBL_ENTRY {
  std::int32_t handle_count = 0;  // Create and Open families still alive
  std::int32_t exit_code = ExitCodeNone;
};

class CExitTbl {
 public:
  // The table, built on first use (under the library lock). Throws procExp
  // 34 when SIGCHLD cannot be set up; the next use tries again.
  static CExitTbl& Instance();
  // Whether the table exists and holds a status collected from the system
  // for the pid (0 and up): its pid may be another process's by now. Does
  // not build the table.
  static bool HoldsCollected(std::int32_t pid);

  CExitTbl(const CExitTbl&) = delete;
  CExitTbl& operator=(const CExitTbl&) = delete;

  // One more handle count; a new entry starts at {0, -1}.
  void AddRef(std::int32_t pid);
  // One count less; the entry goes with its last count. No entry: nothing.
  void Release(std::int32_t pid);
  bool Contains(std::int32_t pid);
  // The entry's exit code; -1 without an entry.
  std::int32_t GetCode(std::int32_t pid);
  // Records a raw waitpid status for an entry: exit N -> N, signal N ->
  // 256 + N; a stopped status changes nothing. No entry: dropped.
  void StoreStatus(std::int32_t pid, int status);
  // -1 becomes -2; a recorded code stays.
  void MarkLost(std::int32_t pid);

  // Collects every finished child, with WNOHANG, into the table. It takes
  // every child of the process, also ones the library did not start (their
  // status is dropped): code that forks children of its own must collect
  // them before the library's next spawn. Skipped while anyone holds the
  // reap gate (the next sweep collects). Throws procExp 30.
  static void Reap();

  // Entries in the table: diagnostics and tests.
  std::size_t Size();
  // The entry's handle count; 0 without an entry.
  std::int32_t HandleCount(std::int32_t pid);

 private:
  friend struct IMPL_EXIT_TBL_ACCESS;
  CExitTbl();
  ~CExitTbl();

  std::unordered_map<std::int32_t, EXIT_TBL_ENTRY> map_;
  CFastLock lock_;
};

// The exit code of a raw waitpid status; false for a stopped status.
bool EncodeExitStatus(int status, std::int32_t& exit_code) noexcept;

namespace IMPL {

// The gate between spawns and the reap sweep: a spawn holds it shared from
// before its child starts until the child is registered, so that no sweep
// collects a child whose entry does not exist yet, and a signal to a
// handle's process from its look at the table to the signal, so that no
// sweep frees the pid in between; the sweep only tries for it exclusively
// and skips when anyone holds it.
class reap_gate {
 public:
  void LockShared() noexcept;
  void UnlockShared() noexcept;
  bool TryLockExclusive() noexcept;
  void UnlockExclusive() noexcept;

 private:
  // Spawns inside, or -1 while a sweep runs.
  std::atomic<std::int64_t> state_{0};
};

reap_gate& GetReapGate() noexcept;

// Returns once no sweep is running: a wait that found its child gone lets
// a sweep that collected it finish storing its status before it calls the
// status lost.
inline void AwaitSweep() noexcept {
  GetReapGate().LockShared();
  GetReapGate().UnlockShared();
}

// Holds the gate shared for a scope: what a spawn does around its start.
class REAP_GATE_SHARED {
 public:
  REAP_GATE_SHARED() noexcept { GetReapGate().LockShared(); }
  ~REAP_GATE_SHARED() { GetReapGate().UnlockShared(); }
  REAP_GATE_SHARED(const REAP_GATE_SHARED&) = delete;
  REAP_GATE_SHARED& operator=(const REAP_GATE_SHARED&) = delete;
};

// The sigaction the table's construction calls: a seam for tests of the
// set-up failure.
using sigaction_call = int (*)(int, const struct sigaction*, struct sigaction*);
extern std::atomic<sigaction_call> exit_tbl_sigaction;

// waitpid, repeated on EINTR; -1 with errno for any other failure.
int WaitPidRepeated(int pid, int& status, int options) noexcept;
// Throws the waiting failure's procExp 30 for the pid and errno.
[[noreturn]] void ThrowWaitFailure(int pid, int error);

}  // namespace IMPL

}  // namespace Velk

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
#include <utility>

#include "process/process.h"
#include "thread/fast_lock.h"

namespace Velk {

// Exit codes as the library reports them: 0-255 a normal exit status,
// 256 + N the end by signal N, and these two.
inline constexpr std::int32_t ExitCodeNone = -1;  // nothing collected yet
inline constexpr std::int32_t ExitCodeLost = -2;  // the system no longer knows it as a child

struct EXIT_TBL_ENTRY {
  std::int32_t handle_count = 0;  // Create and Open families still alive
  std::int32_t exit_code = ExitCodeNone;
  std::uint64_t id = 0;  // which of the pid's processes: never given twice
  int pidfd = -1;        // the process's descriptor until its status is in; -1 without
};

// The table keeps one current entry per pid, the one that a status
// collected for the pid goes to, and the entries of earlier processes of
// the same pid for as long as their handles live: a child that gets the pid
// of a collected one (after pid_max spawns, or at once in a pid namespace)
// has an entry of its own, and neither reads the other's status. A handle
// names its entry by pid and id; id 0 stands for the pid's current entry
// (the handles that added no count).
class CExitTbl {
 public:
  // The table, built on first use (under the library lock). Throws procExp
  // 34 when SIGCHLD cannot be set up; the next use tries again.
  static CExitTbl& Instance();

  CExitTbl(const CExitTbl&) = delete;
  CExitTbl& operator=(const CExitTbl&) = delete;

  // A child just started: a new entry {1, -1} for it, owning `pidfd`
  // (-1: none), becomes the pid's current one. The entry it replaces stays
  // for its handles; without a collected status its process is gone all
  // the same (the kernel gave its pid to the child), so it reads -2.
  // Returns the new entry's id.
  std::uint64_t AddChild(std::int32_t pid, int pidfd);
  // The same with a pidfd of the table's own opening, within the budget
  // (PidfdBudget); beyond it the child's signals go by pid.
  std::uint64_t AddChild(std::int32_t pid);
  // One more handle count on the pid's current entry; a new entry starts
  // at {0, -1} and owns `pidfd`, which is closed otherwise. Returns the
  // entry's id.
  std::uint64_t AddRef(std::int32_t pid, int pidfd = -1);
  // The same where a new entry gets a pidfd of the table's own opening,
  // within the budget.
  std::uint64_t AddOpened(std::int32_t pid);
  // One count less; the entry goes with its last count (its pidfd closed).
  // No entry: nothing.
  void Release(std::int32_t pid, std::uint64_t id = 0);
  // Whether the pid has a current entry.
  bool Contains(std::int32_t pid);
  // The entry's exit code; -1 without an entry.
  std::int32_t GetCode(std::int32_t pid, std::uint64_t id = 0);
  // Records a raw waitpid status for an entry: exit N -> N, signal N ->
  // 256 + N; a stopped status changes nothing. No entry: dropped.
  void StoreStatus(std::int32_t pid, std::uint64_t id, int status);
  void StoreStatus(std::int32_t pid, int status) { StoreStatus(pid, 0, status); }
  // -1 becomes -2; a recorded code stays.
  void MarkLost(std::int32_t pid, std::uint64_t id = 0);
  // Whether a signal may go to the entry's process, and through which
  // pidfd, a copy the caller closes (-1: by pid). Not to a process that is
  // gone for sure: its status is collected, or a later child has its pid.
  // Does not build the table.
  static bool SignalTarget(std::int32_t pid, std::uint64_t id, int& pidfd);

  // Collects every finished child, with WNOHANG, into the table: a status
  // goes to the pid's current entry unless that holds a collected one (a
  // child the library did not start may have the pid of a collected one;
  // a -2 is overwritten, as a wait's is). It takes
  // every child of the process, also ones the library did not start (their
  // status is dropped): code that forks children of its own must collect
  // them before the library's next spawn. Skipped while anyone holds the
  // reap gate (the next sweep collects). Throws procExp 30.
  static void Reap();

  // Entries in the table, earlier processes' too: diagnostics and tests.
  std::size_t Size();
  // The pidfds the entries hold: diagnostics and tests.
  std::size_t Pidfds();
  // How many pidfds the entries may hold at once: a quarter of the soft
  // RLIMIT_NOFILE as it is now, so that the program keeps the rest of its
  // descriptors whatever number of children it holds.
  static std::size_t PidfdBudget() noexcept;
  // The current entry's handle count; 0 without an entry.
  std::int32_t HandleCount(std::int32_t pid);

 private:
  friend struct IMPL_EXIT_TBL_ACCESS;
  CExitTbl();
  ~CExitTbl();

  // The entry, or null; the caller holds the lock.
  EXIT_TBL_ENTRY* _Find(std::int32_t pid, std::uint64_t id);
  // A pidfd for the pid while the budget has room, else -1; the caller
  // holds the lock.
  int _OpenPidfd(std::int32_t pid);
  std::uint64_t _AddChild(std::int32_t pid, int pidfd);
  std::uint64_t _AddRef(std::int32_t pid, int pidfd);
  // The entry takes `pidfd` (-1: none) / lets its own go; the caller holds
  // the lock.
  void _Keep(EXIT_TBL_ENTRY& entry, int pidfd) noexcept;
  void _Drop(EXIT_TBL_ENTRY& entry) noexcept;
  void _SetCollected(EXIT_TBL_ENTRY& entry, std::int32_t code) noexcept;
  // A swept status: to the pid's current entry unless it holds one.
  void _StoreSwept(std::int32_t pid, int status);

  std::unordered_map<std::int32_t, EXIT_TBL_ENTRY> map_;  // the current entry of each pid
  // Entries of processes whose pid a later child took, by id, while their
  // handles live; their pidfds closed when the pid was taken.
  std::unordered_map<std::uint64_t, std::pair<std::int32_t, EXIT_TBL_ENTRY>> earlier_;
  std::uint64_t last_id_ = 0;
  std::size_t pidfds_ = 0;  // held by the entries
  CFastLock lock_;
  CFastLock collect_lock_;  // see COLLECT_GUARD
};

// The exit code of a raw waitpid status; false for a stopped status.
bool EncodeExitStatus(int status, std::int32_t& exit_code) noexcept;

namespace IMPL {

// The cell the library makes for every handle family: the public part and
// the id of the family's entry in the exit-code table (0: it added none).
struct PROC_CELL_ENTRY : PROC_CELL {
  std::uint64_t entry = 0;
};

inline std::uint64_t EntryOf(const PROC_CELL& cell) noexcept {
  return static_cast<const PROC_CELL_ENTRY&>(cell).entry;
}

// A pidfd for the process (close-on-exec), -1 where the kernel has none
// (before Linux 5.3) or gives none now: signals then go by pid.
int OpenPidfd(std::int32_t pid) noexcept;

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

// Held by a wait from its last look at its entry until the status it
// collects is stored, and by a signal to a handle's process from its look
// at the table to the signal (inside the reap gate, shared, in both): a
// signal that goes by pid thus never reaches a pid that a wait has just
// freed. Without a table there is no child to guard, and nothing is held.
class COLLECT_GUARD {
 public:
  COLLECT_GUARD();
  ~COLLECT_GUARD();
  COLLECT_GUARD(const COLLECT_GUARD&) = delete;
  COLLECT_GUARD& operator=(const COLLECT_GUARD&) = delete;

 private:
  CFastLock* lock_ = nullptr;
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

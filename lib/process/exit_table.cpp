// The exit-code table, its holder and the status encoding.
#include "process/exit_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

// Tracks processes by pid and id in one table built on first use, and moves raw waitpid statuses
// into its entries. AddChild, AddRef and AddOpened create entries or add counts, StoreStatus and
// Reap fill in exit codes, and Release removes an entry with its last count. Public calls take the
// table's lock, while the underscore helpers mostly rely on the caller holding it. Two further
// locks order the work around waitpid: the reap gate, taken before the table's lock in a sweep,
// and the collect lock behind COLLECT_GUARD.
const IMPL::lock_unit_modules modules;

// The holder: acquire on read so the table's contents are seen complete.
std::atomic<CExitTbl*> table_holder{nullptr};
// Exit-time destruction is registered by the first use; after it has run,
// a new table lives to the very end.
std::atomic<bool> destruction_registered{false};

// Stands outside the table, so the gate can be held before a table exists and after it is
// destroyed.
IMPL::reap_gate reap_gate_instance;

// An entry's descriptor goes with it; a failing close is not retried.
void ClosePidfd(int pidfd) noexcept {
  if (pidfd >= 0) close(pidfd);
}

}  // namespace

// The table's friend: lets the free functions and COLLECT_GUARD here reach the private
// constructor, destructor and collect lock.
struct IMPL_EXIT_TBL_ACCESS {
  static CExitTbl* Build() { return new CExitTbl(); }
  static void Destroy(CExitTbl* table) { delete table; }
  static CFastLock& CollectLock(CExitTbl& table) noexcept { return table.collect_lock_; }
};

namespace {

// The holder is emptied before the delete, so a later Instance builds a new table instead of
// returning a dying one. If none was built, the exchange gives null and the delete does nothing.
void DestroyTable() noexcept {
  CExitTbl* table = table_holder.exchange(nullptr, std::memory_order_acq_rel);
  try {
    IMPL_EXIT_TBL_ACCESS::Destroy(table);
  } catch (...) {  // nobody left to tell at exit
  }
}

// The load is the cheap path for later calls; of several threads racing past it, the exchange lets
// just one register.
void RegisterDestructionOnce() noexcept {
  if (destruction_registered.load(std::memory_order_acquire)) return;
  if (destruction_registered.exchange(true, std::memory_order_acq_rel)) return;
  IMPL::RegisterExitRelease<'X', &DestroyTable>();
}

}  // namespace

std::atomic<IMPL::sigaction_call> IMPL::exit_tbl_sigaction{&::sigaction};

CExitTbl::CExitTbl() {
  struct sigaction action = {};
  // The default action keeps a finished child waitable. Under SIG_IGN the kernel would discard its
  // status and waitpid could not deliver it.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDSTOP;
  if (IMPL::exit_tbl_sigaction.load(std::memory_order_relaxed)(SIGCHLD, &action, nullptr) != 0) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    // The members are destroyed on the way out: the lock's semaphore, if
    // any, and the map's storage.
    CErrorMessage("CProcess/CExitTbl::CExitTbl", "failed setup the child terminate handler")
        .SysError(error, {{EINVAL, "unsupport signal number"}})
        .Throw<procExp>(34);
  }
}

// The earlier entries hold no pidfd; the lock frees its own semaphore.
CExitTbl::~CExitTbl() {
  for (const auto& [pid, entry] : map_) ClosePidfd(entry.pidfd);
}

CExitTbl& CExitTbl::Instance() {
  RegisterDestructionOnce();
  if (CExitTbl* table = table_holder.load(std::memory_order_acquire)) return *table;
  CFastLockGuard guard(GetLibraryLock(), NoSpins);
  // Looked at again under the lock: another thread may have built the table since the first look.
  // If Build throws, the holder stays null.
  CExitTbl* table = table_holder.load(std::memory_order_acquire);
  if (!table) {
    table = IMPL_EXIT_TBL_ACCESS::Build();
    table_holder.store(table, std::memory_order_release);
  }
  return *table;
}

int IMPL::OpenPidfd(std::int32_t pid) noexcept {
#ifdef SYS_pidfd_open
  if (pid <= 0) return -1;
  // Always close-on-exec.
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
#else
  (void)pid;
  return -1;
#endif
}

// An id that is not the current entry's is looked up in earlier_ by id alone; the pid plays no
// part there, as ids are unique across pids.
EXIT_TBL_ENTRY* CExitTbl::_Find(std::int32_t pid, std::uint64_t id) {
  auto current = map_.find(pid);
  if (current != map_.end() && (id == 0 || current->second.id == id)) return &current->second;
  if (id == 0) return nullptr;
  auto earlier = earlier_.find(id);
  return earlier == earlier_.end() ? nullptr : &earlier->second.second;
}

// A soft limit of 1024 gives 256, and one below 4 gives 0, so that the table opens none itself. An
// unlimited or unreadable limit sets no bound.
std::size_t CExitTbl::PidfdBudget() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur / 4);
}

int CExitTbl::_OpenPidfd(std::int32_t pid) { return pidfds_ < PidfdBudget() ? IMPL::OpenPidfd(pid) : -1; }

void CExitTbl::_Keep(EXIT_TBL_ENTRY& entry, int pidfd) noexcept {
  entry.pidfd = pidfd;
  if (pidfd >= 0) ++pidfds_;
}

// Resetting the field to -1 makes a second call harmless, so pidfds_ falls once per descriptor.
void CExitTbl::_Drop(EXIT_TBL_ENTRY& entry) noexcept {
  if (entry.pidfd < 0) return;
  ClosePidfd(entry.pidfd);
  entry.pidfd = -1;
  --pidfds_;
}

// If pid 500 has uncollected entry 3 and the last id is 3, entry 3 moves to earlier_ with code -2
// and the child becomes current entry 4 with one handle.
std::uint64_t CExitTbl::_AddChild(std::int32_t pid, int pidfd) {
  try {
    auto [current, inserted] = map_.try_emplace(pid);
    if (!inserted) {
      EXIT_TBL_ENTRY old = current->second;
      if (old.exit_code == ExitCodeNone) old.exit_code = ExitCodeLost;
      old.pidfd = -1;  // no signal goes to it any more
      earlier_.emplace(old.id, std::make_pair(pid, old));
      // Comes after the emplace, which can throw: until then the current entry is unchanged and
      // still owns its descriptor.
      _Drop(current->second);
    }
    current->second = {1, ExitCodeNone, ++last_id_, -1};
    _Keep(current->second, pidfd);
    return last_id_;
  } catch (...) {
    // The allocations that can throw come before _Keep, so no entry owns the descriptor yet and it
    // is closed once.
    ClosePidfd(pidfd);
    throw;
  }
}

// A descriptor passed in is not checked against the budget, but it counts in pidfds_ and so
// reduces what the table opens itself.
std::uint64_t CExitTbl::AddChild(std::int32_t pid, int pidfd) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  return _AddChild(pid, pidfd);
}

std::uint64_t CExitTbl::AddChild(std::int32_t pid) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  // Opened under the lock, so that the budget check and the count's rise in _Keep are one step to
  // other threads.
  return _AddChild(pid, _OpenPidfd(pid));
}

std::uint64_t CExitTbl::_AddRef(std::int32_t pid, int pidfd) {
  try {
    auto [found, inserted] = map_.try_emplace(pid);
    EXIT_TBL_ENTRY& entry = found->second;
    if (inserted) {
      entry.id = ++last_id_;
      _Keep(entry, pidfd);
    } else {
      ClosePidfd(pidfd);
    }
    // Takes a new entry from 0 to 1, so that it goes with the matching Release.
    ++entry.handle_count;
    return entry.id;
  } catch (...) {
    ClosePidfd(pidfd);
    throw;
  }
}

std::uint64_t CExitTbl::AddRef(std::int32_t pid, int pidfd) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  return _AddRef(pid, pidfd);
}

std::uint64_t CExitTbl::AddOpened(std::int32_t pid) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  // An entry there already keeps its own pidfd: none is opened for it.
  return _AddRef(pid, map_.count(pid) != 0 ? -1 : _OpenPidfd(pid));
}

void CExitTbl::Release(std::int32_t pid, std::uint64_t id) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  auto current = map_.find(pid);
  if (current != map_.end() && (id == 0 || current->second.id == id)) {
    if (--current->second.handle_count > 0) return;
    _Drop(current->second);
    map_.erase(current);
    return;
  }
  if (id == 0) return;
  // A handle of an earlier process lowers its own entry's count, not that of the child now holding
  // the pid. There is no descriptor to close: _AddChild dropped it on the move.
  auto earlier = earlier_.find(id);
  if (earlier == earlier_.end() || --earlier->second.second.handle_count > 0) return;
  earlier_.erase(earlier);
}

bool CExitTbl::Contains(std::int32_t pid) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  return map_.find(pid) != map_.end();
}

std::int32_t CExitTbl::GetCode(std::int32_t pid, std::uint64_t id) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  const EXIT_TBL_ENTRY* entry = _Find(pid, id);
  return entry ? entry->exit_code : ExitCodeNone;
}

bool CExitTbl::SignalTarget(std::int32_t pid, std::uint64_t id, int& pidfd) {
  pidfd = -1;
  CExitTbl* table = table_holder.load(std::memory_order_acquire);
  if (!table) return true;
  CFastLockGuard guard(table->lock_, ProcessLockSpins);
  const EXIT_TBL_ENTRY* entry = table->_Find(pid, id);
  if (!entry) return true;
  // Only a collected code refuses here. A lost one, -2, goes on to the test of who holds the pid.
  if (entry->exit_code >= 0) return false;
  auto current = table->map_.find(pid);
  // With entry 4 current for pid 500, a handle of entry 3 is refused, since a signal by pid would
  // hit the later child.
  if (id != 0 && (current == table->map_.end() || current->second.id != id)) return false;
  // The caller's own copy: the entry's may close once its status is in. A
  // handle that added no count means the pid, whatever process has it.
  if (id != 0 && entry->pidfd >= 0) pidfd = fcntl(entry->pidfd, F_DUPFD_CLOEXEC, 0);
  return true;
}

// 0x0300 gives 3 and 0x0009 gives 265. 0x008b gives 267: the mask removes the core-dump bit 0x80
// and leaves signal 11. 0x137f is a stop and leaves exit_code untouched.
bool EncodeExitStatus(int status, std::int32_t& exit_code) noexcept {
  const int low = status & 0x7f;
  if (low == 0x7f) return false;  // stopped
  exit_code = low == 0 ? (status >> 8) & 0xff : 256 + low;
  return true;
}

// A collected status: no signal goes to the process any more, so its
// descriptor goes.
void CExitTbl::_SetCollected(EXIT_TBL_ENTRY& entry, std::int32_t code) noexcept {
  entry.exit_code = code;
  _Drop(entry);
}

// Writes over whatever code the entry has, unlike _StoreSwept, which keeps a collected one.
void CExitTbl::StoreStatus(std::int32_t pid, std::uint64_t id, int status) {
  std::int32_t code = 0;
  if (!EncodeExitStatus(status, code)) return;
  CFastLockGuard guard(lock_, ProcessLockSpins);
  if (EXIT_TBL_ENTRY* entry = _Find(pid, id)) _SetCollected(*entry, code);
}

void CExitTbl::_StoreSwept(std::int32_t pid, int status) {
  std::int32_t code = 0;
  if (!EncodeExitStatus(status, code)) return;
  CFastLockGuard guard(lock_, ProcessLockSpins);
  auto found = map_.find(pid);
  if (found != map_.end() && found->second.exit_code < 0) _SetCollected(found->second, code);
}

// The pidfd stays with the entry, unlike in _SetCollected, until a status arrives, the last handle
// goes or a new child takes the pid.
void CExitTbl::MarkLost(std::int32_t pid, std::uint64_t id) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  EXIT_TBL_ENTRY* entry = _Find(pid, id);
  if (entry && entry->exit_code == ExitCodeNone) entry->exit_code = ExitCodeLost;
}

std::size_t CExitTbl::Size() {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  return map_.size() + earlier_.size();
}

std::size_t CExitTbl::Pidfds() {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  return pidfds_;
}

std::int32_t CExitTbl::HandleCount(std::int32_t pid) {
  CFastLockGuard guard(lock_, ProcessLockSpins);
  auto found = map_.find(pid);
  return found == map_.end() ? 0 : found->second.handle_count;
}

int IMPL::WaitPidRepeated(int pid, int& status, int options) noexcept {
  for (;;) {
    const int result = waitpid(pid, &status, options);
    // The result is tested first, as errno has no meaning after a success; 0 under WNOHANG is
    // returned as it is.
    if (result != -1 || errno != EINTR) return result;
  }
}

void IMPL::ThrowWaitFailure(int pid, int error) {
  CErrorMessage("CProcess/PosixWait", "failed waiting the specified process")
      .Detail("process id", pid)
      .SysError(error, {{EINVAL, "invalid option(s)"}})
      .Throw<procExp>(30);
}

void CExitTbl::Reap() {
  // Fetched before the gate is taken, so a failing construction leaves the gate alone.
  CExitTbl& table = Instance();
  IMPL::reap_gate& gate = IMPL::GetReapGate();
  // A spawn between its start and its registration: leave its child for
  // the next sweep rather than drop its status.
  if (!gate.TryLockExclusive()) return;
  // Opens the gate on the returns and on the throw below; left at -1, it would keep LockShared
  // spinning for good.
  struct unlock {
    IMPL::reap_gate& gate;
    ~unlock() { gate.UnlockExclusive(); }
  } unlock_at_end{gate};
  for (;;) {
    int status = 0;
    const int pid = IMPL::WaitPidRepeated(-1, status, WNOHANG);
    if (pid > 0) {
      table._StoreSwept(pid, status);
      continue;
    }
    // Children remain but none has finished; ECHILD below means there are none at all.
    if (pid == 0) return;
    const int error = errno;
    if (error == ECHILD) return;
    IMPL::ThrowWaitFailure(-1, error);
  }
}

void IMPL::reap_gate::LockShared() noexcept {
  std::int64_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (seen < 0) {
      // A sweep is short: a few non-blocking waits.
      sched_yield();
      seen = state_.load(std::memory_order_relaxed);
      continue;
    }
    // A failed exchange reloads seen, which may now be -1, so the loop goes back to the sweep test
    // before it adds one.
    if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
}

// The release pairs with the acquire in TryLockExclusive: a sweep that gets in sees what the
// holders wrote.
void IMPL::reap_gate::UnlockShared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

// Succeeds only from 0, so a single shared holder turns the sweep away. The strong exchange does
// not fail spuriously, which would skip a sweep for nothing.
bool IMPL::reap_gate::TryLockExclusive() noexcept {
  std::int64_t expected = 0;
  return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

// A plain store is enough: while the state is -1 no shared holder can enter and change it.
void IMPL::reap_gate::UnlockExclusive() noexcept { state_.store(0, std::memory_order_release); }

IMPL::reap_gate& IMPL::GetReapGate() noexcept { return reap_gate_instance; }

IMPL::COLLECT_GUARD::COLLECT_GUARD() {
  CExitTbl* table = table_holder.load(std::memory_order_acquire);
  if (!table) return;
  CFastLock& lock = IMPL_EXIT_TBL_ACCESS::CollectLock(*table);
  lock.Lock(ProcessLockSpins);
  // Remembered so that the destructor unlocks this very lock, and nothing when no table existed at
  // construction, even if one has been built since.
  lock_ = &lock;
}

IMPL::COLLECT_GUARD::~COLLECT_GUARD() {
  if (!lock_) return;
  // An exception leaving a destructor would terminate the program.
  try {
    lock_->Unlock();
  } catch (...) {  // a release fails only on a broken semaphore
  }
}

}  // namespace Velk

// The reader-writer locks (see rw_lock.h): one algorithm over the fields
// the three forms share, each form bringing its gate waits and its read
// counts. The custom-size form's indexes and table belong to the
// thread-slot unit.
#include "thread/rw_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Looks at the waiting readers' word before a waiting reader sleeps, when
// no gate spin count says otherwise: a writer's hold is short.
constexpr std::int32_t default_reader_spins = 100;
// Looks at the gate before a waiting writer sleeps on it: the holds it
// waits for are short, and a gate given back before the writer sleeps
// costs neither a sleep nor a wake-up.
constexpr std::int32_t default_writer_spins = 100;

// The slice of a timed loop: an eighth of the span, at least 1 µs (so that
// a short span counts down), at most 10 ms.
std::int64_t SliceOf(std::int64_t span) noexcept { return std::clamp<std::int64_t>(span / 8, 1, 10000); }

// A span below zero is span zero.
std::int64_t NotNegative(const CTimeSpan& span) noexcept { return std::max<std::int64_t>(span, 0); }

// A second reader asks to be raised to writer while an upgrade is pending.
[[noreturn]] void ThrowSecondUpgrade(const CWriterLock&) {
  ThrowFixed<rwlExp>(
      10, "CWriterLock::__Lock - more than one threads are trying to raise a reader lock to a writer simutaneously.");
}
template <rw_read_counts Counts>
[[noreturn]] void ThrowSecondUpgrade(const CFastWriterSpinLock<Counts>&) {
  ThrowFixed<rwlExp>(10,
                     "CFastWriterSpinLock::__Lock - more than one threads are trying to raise a reader lock to a "
                     "writer simutaneously.");
}
[[noreturn]] void ThrowSecondTimedUpgrade() {
  ThrowFixed<rwlExp>(10,
                     "CWriterLock::__TimedLock - more than one threads are trying to raise a reader lock to a writer "
                     "simutaneously.");
}

// --- The gates: a CSem for CWriterLock, a CFastSem for the spin forms ----------------

bool TryGate(CSem& gate) { return gate.TryP(); }
bool TryGate(CFastSem& gate) noexcept { return gate.TryAcquire(); }

void ReleaseGate(CSem& gate) { gate.V(1); }
void ReleaseGate(CFastSem& gate) { gate.Release(); }

// A writer's wait for the gate, as long as needed.
void WaitGate(CWriterLock&, CSem& gate) { gate.P(); }
template <class Lock>
void WaitGate(Lock& lock, CFastSem& gate) {
  gate.Acquire(lock.GetGateSpinCount());
}

// How many looks a waiting reader makes before it sleeps: none on one
// processor; a spin form's gate spin count when it has one.
std::int32_t ReaderSpins(CWriterLock&) noexcept {
  return IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0 ? 0 : default_reader_spins;
}
template <class Lock>
std::int32_t ReaderSpins(Lock& lock) noexcept {
  if (IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0) return 0;
  const std::int32_t count = lock.GetGateSpinCount();
  return count > 0 ? count : default_reader_spins;
}

// How many looks a waiting writer makes at the gate before it sleeps on it:
// none on one processor; none of its own in a spin form with a gate spin
// count, whose gate spins that many times itself.
std::int32_t WriterSpins(CWriterLock&) noexcept {
  return IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0 ? 0 : default_writer_spins;
}
template <class Lock>
std::int32_t WriterSpins(Lock& lock) noexcept {
  if (IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0 || lock.GetGateSpinCount() > 0) return 0;
  return default_writer_spins;
}

}  // namespace

// Every step below runs with the inner lock held, which is never held
// across a wait, a pause or a sleep; but for the quick paths, which change
// the state word alone: a reader taking an idle lock, joining a read-held
// one and leaving one (the last reader only while the gate's permit is in
// the word); a writer taking an idle lock, changing its own levels and
// freeing the lock while nobody waits. So the steps under the inner lock
// change the state by compare-and-swap where such a thread may meet it.
//
// The gate's permit is in the word while nobody waits; a thread that is
// about to wait moves it into the gate's semaphore first (see
// rw_state_word.h), and counts itself: writers in the word, readers among
// the lock's waiting readers. Writers wait on the gate. Readers wait to
// be let in: a writer's release counts every waiting reader into the
// state at once and wakes them, its gate kept by the readers now; so does
// the release of the last reader, and a writer that stops waiting, when no
// writer waits. Otherwise the release that frees the lock gives the gate
// back through its semaphore, for a writer; once nobody waits the permit
// returns to the word.
struct IMPL::rw_algorithm {
  // Why a reader waits, which decides whom its re-checks let it join.
  enum class wait_reason { writer_held, reader_held };

  // Wakes the waiting readers, when a step asked for it, once the inner
  // lock (made after it) has been released.
  template <class Lock>
  struct reader_wake {
    Lock& lock;
    bool due = false;
    ~reader_wake() {
      if (due) lock.readers_.Wake();
    }
  };

  // The waits of a blocking read acquire: asleep until let in, or asked to
  // look again. They never take the gate.
  template <class Lock>
  struct blocking_turns {
    Lock& lock;
    bool Turn(std::uint32_t ticket) {
      lock.readers_.Park(ticket, ReaderSpins(lock));
      return false;
    }
    static bool More() noexcept { return true; }
  };

  // The waits of a timed read acquire: slices of the span on the gate; a
  // grant made meanwhile is found after the slice.
  struct timed_turns {
    CWriterLock& lock;
    std::int64_t remaining;
    std::int64_t slice;
    bool Turn(std::uint32_t) { return lock.gate_.TimedWait(CTimeSpan(slice)); }
    bool More() noexcept {
      remaining -= slice;
      return remaining > 0;
    }
  };

  // --- The gate's permit ------------------------------------------------------------

  // Before the caller waits: the permit of the lock's holders goes into
  // the gate's semaphore, taken there on their behalf, so that the gate
  // holds the caller off until they are gone. False when the lock was
  // freed meanwhile (the caller looks again instead of waiting).
  template <class Lock>
  static bool GateToSem(Lock& lock) {
    const auto move = lock.word_.MoveGateToSem();
    if (move == rw_state_word::gate_move::moved) {
      // Free in the semaphore while it was the word's, and nobody else
      // tries the semaphore then: the one try takes it.
      while (!TryGate(lock.gate_)) {
      }
    }
    return move != rw_state_word::gate_move::lock_free;
  }

  // When the lock is free and nobody waits any more, the permit, free in
  // the semaphore, is the word's again.
  template <class Lock>
  static void Settle(Lock& lock) noexcept {
    if (lock.readers_.Count() == 0 && lock.word_.WaitingWriters() == 0 && lock.word_.State() == 0 &&
        lock.word_.GateInSem())
      lock.word_.GateBackToWord();
  }

  // Every waiting reader holds the lock now, counted into the state before
  // any of them can see it and leave; the holders' gate stays taken.
  template <class Lock>
  static void Grant(Lock& lock, reader_wake<Lock>& wake) {
    lock.word_.AddState(lock.readers_.Count());
    lock.readers_.GrantAll();
    wake.due = true;
  }

  // The release that brought the state to 0: the waiting readers are let
  // in after a writer, or when no writer waits; else a permit in the
  // semaphore goes back there, for a waiting writer or for the word.
  template <class Lock>
  static void GateFreed(Lock& lock, reader_wake<Lock>& wake, bool after_writer) {
    if (!lock.word_.GateInSem()) return;
    if (lock.readers_.Count() != 0 && (after_writer || lock.word_.WaitingWriters() == 0)) {
      Grant(lock, wake);
      return;
    }
    ReleaseGate(lock.gate_);
    Settle(lock);
  }

  // After a change that may let waiting readers in without a writer's
  // release (a reader took the gate, a writer stopped waiting, a
  // downgrade): with no writer waiting they all are; else only those that
  // wait for a writer to leave may join, and every waiter looks again.
  template <class Lock>
  static void AdmitWaiting(Lock& lock, reader_wake<Lock>& wake) {
    if (lock.readers_.Count() == 0) return;
    const std::int64_t state = lock.word_.State();
    if (state < 0) return;
    if (lock.word_.WaitingWriters() != 0) {
      if (state > 0) wake.due = true;
      return;
    }
    // A free lock's gate is in the semaphore while readers wait; it may
    // have gone to a writer that stopped waiting.
    if (state == 0 && !(lock.word_.GateInSem() && TryGate(lock.gate_))) return;
    Grant(lock, wake);
  }

  // --- Read holds ----------------------------------------------------------------

  // The caller took the gate from its semaphore: its group now holds the
  // lock, which was free. The count is stored first; when that fails the
  // gate goes back and nothing changed.
  template <class Lock>
  static void FirstRead(Lock& lock) {
    try {
      rw_read_count::Set(lock, 1);
    } catch (...) {
      ReleaseGate(lock.gate_);
      throw;
    }
    lock.word_.TakeFree(1);
  }

  // The long way to a read hold, once the quick one failed: true with a
  // read hold, false when the turns ran out.
  template <class Lock, class Turns>
  static bool AcquireRead(Lock& lock, Turns turns) {
    reader_wake<Lock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    wait_reason reason;
    for (;;) {
      const std::int64_t state = lock.word_.State();
      if (state == 0) {
        if (!lock.word_.GateInSem()) {
          if (rw_quick::FirstReadOfIdle(lock)) return true;
          continue;  // a quick reader came first
        }
        // Waiting writers go first: the gate is theirs.
        if (lock.word_.WaitingWriters() == 0 && TryGate(lock.gate_)) {
          FirstRead(lock);
          AdmitWaiting(lock, wake);
          return true;
        }
        // Handed to a writer that has not recorded its hold yet, or kept
        // for one that waits: its release lets the caller in.
        reason = wait_reason::writer_held;
      } else if (state < 0) {
        if (lock.writer_.Is(GetCurrentThreadId())) {
          lock.word_.AddState(-1);  // the writer's read is one more write level
          return true;
        }
        reason = wait_reason::writer_held;
      } else {
        const std::int64_t count = rw_read_count::Get(lock);
        // Waiting writers go first, but not before a thread that reads.
        if (lock.word_.Joinable(count != 0)) {
          if (rw_quick::Join(lock, count, count != 0)) return true;
          continue;  // the last reader left meanwhile
        }
        reason = wait_reason::reader_held;
      }
      if (GateToSem(lock)) break;
    }
    // Readers that came in while the gate stayed taken (a downgrade, a
    // reader that took it, the last waiting writer gone) are joined when the
    // caller looks again: after a writer whatever waits, behind waiting
    // writers only once none does.
    const bool past_writers = reason == wait_reason::writer_held;
    const std::uint32_t ticket = lock.readers_.Enter();
    inner.Unlock();
    try {
      for (;;) {
        const bool took = turns.Turn(ticket);
        if (!took && lock.readers_.Granted(ticket)) return Admitted(lock);
        inner.Lock(WriterLockSpins);
        if (!took && lock.readers_.Granted(ticket)) {
          inner.Unlock();
          return Admitted(lock);
        }
        if (took || (lock.word_.State() == 0 && lock.word_.WaitingWriters() == 0 && lock.word_.GateInSem() &&
                     TryGate(lock.gate_))) {
          FirstRead(lock);
          lock.readers_.Leave();
          AdmitWaiting(lock, wake);
          return true;
        }
        if (lock.word_.Joinable(past_writers) && rw_quick::Join(lock, 0, past_writers)) {
          lock.readers_.Leave();
          return true;
        }
        if (!turns.More()) {
          lock.readers_.Leave();
          Settle(lock);
          return false;
        }
        inner.Unlock();
      }
    } catch (...) {
      if (!inner.IsHeld()) inner.Lock(WriterLockSpins);
      if (lock.readers_.Granted(ticket)) {
        // Let in, but its count could not be stored: the hold goes back.
        if (lock.word_.Leave()) GateFreed(lock, wake, false);
      } else {
        // A reader that no longer waits counts out.
        lock.readers_.Leave();
        Settle(lock);
      }
      throw;
    }
  }

  // A waiting reader that was let in: its hold is counted already.
  template <class Lock>
  static bool Admitted(Lock& lock) {
    rw_read_count::Set(lock, 1);
    return true;
  }

  // --- Write holds ---------------------------------------------------------------

  // Without the inner lock: an idle lock taken with one swap, or one more
  // level of the caller's own write hold (while it writes, the others
  // change its word only by swaps that keep the state).
  template <class Lock>
  static bool QuickWrite(Lock& lock, pthread_t self) noexcept {
    if (lock.word_.TryTakeIdle(-1)) {
      lock.writer_.Set(self);
      return true;
    }
    if (lock.word_.State() < 0 && lock.writer_.Is(self)) {
      lock.word_.AddState(-1);
      return true;
    }
    return false;
  }

  // A counted writer looks at the gate a while before it sleeps on it;
  // true when it took it.
  template <class Lock>
  static bool SpinForGate(Lock& lock) {
    for (std::int32_t i = WriterSpins(lock); i > 0; --i) {
      SpinPause();
      if (lock.word_.State() == 0 && TryGate(lock.gate_)) return true;
    }
    return false;
  }

  // While the lock is free, takes it: with one swap while the permit is in
  // the word, else through the gate. False also when the gate was handed
  // to a waiter that has not recorded its hold yet: the caller waits too.
  template <class Lock>
  static bool TakeFree(Lock& lock, pthread_t self) {
    while (lock.word_.State() == 0) {
      if (!lock.word_.GateInSem()) {
        if (lock.word_.TryTakeIdle(-1)) {
          lock.writer_.Set(self);
          return true;
        }
        continue;  // a quick reader came first
      }
      if (!TryGate(lock.gate_)) return false;
      lock.word_.TakeFree(-1);
      lock.writer_.Set(self);
      return true;
    }
    return false;
  }

  // Waits for the gate as a counted writer; true when `wait` took it. The
  // permit is in the semaphore already. A writer that stops waiting may
  // let waiting readers in.
  template <class Lock, class Wait>
  static bool WaitForGate(Lock& lock, CFastLockGuard& inner, reader_wake<Lock>& wake, pthread_t self, Wait wait) {
    lock.word_.AddWaitingWriters(1);
    inner.Unlock();
    bool took;
    try {
      took = wait();
    } catch (...) {
      // A writer that is not waiting must not hold readers off.
      inner.Lock(WriterLockSpins);
      lock.word_.AddWaitingWriters(-1);
      AdmitWaiting(lock, wake);
      Settle(lock);
      throw;
    }
    inner.Lock(WriterLockSpins);
    lock.word_.AddWaitingWriters(-1);
    if (took) {
      lock.word_.TakeFree(-1);
      lock.writer_.Set(self);
    } else {
      AdmitWaiting(lock, wake);
      Settle(lock);
    }
    return took;
  }

  // While every read hold of the lock is the caller's (`held` of them):
  // they become write levels, one more for this acquire. False when
  // another reader joined meanwhile. The count is stored first; when that
  // fails the caller is still a reader.
  template <class Lock>
  static bool Upgrade(Lock& lock, std::int64_t held, pthread_t self) {
    rw_read_count::Set(lock, 0);
    if (!lock.word_.Exchange(held, -(held + 1))) {
      rw_read_count::Set(lock, held);  // back to what it was
      return false;
    }
    lock.writer_.Set(self);
    return true;
  }

  template <class Lock>
  static void StartUpgrade(Lock& lock) {
    lock.word_.AddWaitingWriters(1);
    lock.upgrade_pending_ = 1;
  }
  template <class Lock>
  static void EndUpgrade(Lock& lock) {
    lock.word_.AddWaitingWriters(-1);
    lock.upgrade_pending_ = 0;
  }

  // What a write acquire found under the inner lock, once the lock was not
  // free: a hold taken at once, a wait for the gate ahead (the permit in
  // the semaphore already), or an upgrade of the caller's `held` reads.
  enum class write_path { done, wait, upgrade };
  template <class Lock>
  static write_path StartWrite(Lock& lock, pthread_t self, std::int64_t& held) {
    for (;;) {
      if (TakeFree(lock, self)) return write_path::done;
      held = 0;
      if (lock.word_.State() < 0) {
        if (lock.writer_.Is(self)) {
          lock.word_.AddState(-1);
          return write_path::done;
        }
      } else {
        // A caller without read holds waits for the gate, also when the
        // last reader leaves meanwhile; one with read holds keeps the lock
        // read-held.
        held = rw_read_count::Get(lock);
        if (held != 0) {
          if (held == lock.word_.State() && Upgrade(lock, held, self)) return write_path::done;
          return write_path::upgrade;
        }
      }
      if (GateToSem(lock)) return write_path::wait;
    }
  }

  template <class Lock>
  static void LockWrite(Lock& lock) {
    const pthread_t self = GetCurrentThreadId();
    if (QuickWrite(lock, self)) return;
    reader_wake<Lock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    std::int64_t held;
    switch (StartWrite(lock, self, held)) {
      case write_path::done:
        return;
      case write_path::wait:
        WaitForGate(lock, inner, wake, self, [&lock] {
          if (!SpinForGate(lock)) WaitGate(lock, lock.gate_);
          return true;
        });
        return;
      case write_path::upgrade:
        break;
    }
    // Other threads read too: wait until they have left. The caller's
    // group keeps the gate. Counted as waiting until the upgrade is made,
    // so that no new reader slips in.
    if (lock.upgrade_pending_) ThrowSecondUpgrade(lock);
    StartUpgrade(lock);
    while (held != lock.word_.State() || !Upgrade(lock, held, self)) {
      inner.Unlock();
      ThreadPause();
      inner.Lock(WriterLockSpins);
    }
    EndUpgrade(lock);
  }

  static bool TimedLockWrite(CWriterLock& lock, const CTimeSpan& timeout) {
    const std::int64_t span = NotNegative(timeout);
    const pthread_t self = GetCurrentThreadId();
    if (QuickWrite(lock, self)) return true;
    reader_wake<CWriterLock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    std::int64_t held;
    switch (StartWrite(lock, self, held)) {
      case write_path::done:
        return true;
      case write_path::wait:
        // One wait on the gate for the whole span.
        return WaitForGate(lock, inner, wake, self, [&lock, span] { return lock.gate_.TimedWait(CTimeSpan(span)); });
      case write_path::upgrade:
        break;
    }
    if (lock.upgrade_pending_) ThrowSecondTimedUpgrade();
    StartUpgrade(lock);
    const std::int64_t slice = SliceOf(span);
    for (std::int64_t remaining = span;; remaining -= slice) {
      if (held == lock.word_.State() && Upgrade(lock, held, self)) {
        EndUpgrade(lock);
        return true;
      }
      inner.Unlock();
      if (remaining <= 0) {
        // Out of time: the caller stays a reader, and another may upgrade;
        // readers held off by the upgrade may come in.
        inner.Lock(WriterLockSpins);
        EndUpgrade(lock);
        AdmitWaiting(lock, wake);
        return false;
      }
      ThreadSleep(CTimeSpan(slice));
      inner.Lock(WriterLockSpins);
    }
  }

  // --- Release and downgrade --------------------------------------------------------

  // The last reader, when the gate's permit is in its semaphore: it gives
  // the gate back under the inner lock (its count is stored already).
  template <class Lock>
  static void LastReaderLeaves(Lock& lock) {
    reader_wake<Lock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (lock.word_.Leave()) GateFreed(lock, wake, false);
  }

  // A level of the caller's write hold; the last one, while nobody waits,
  // leaves the lock idle with one swap, without the inner lock.
  template <class Lock>
  static void UnlockWrite(Lock& lock) {
    const std::int64_t state = lock.word_.State();
    if (state == 0) return;
    if (state < -1) {
      lock.word_.AddState(1);
      return;
    }
    lock.writer_.Clear();
    if (lock.word_.TryFreeIdleWrite()) return;
    reader_wake<Lock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (lock.word_.AddState(1) == 0) GateFreed(lock, wake, true);
  }

  // The write levels become read holds; the gate stays taken, now by the
  // readers, and the waiting readers that may join are let in.
  template <class Lock>
  static void Downgrade(Lock& lock) {
    reader_wake<Lock> wake{lock};
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    const std::int64_t levels = -lock.word_.State();
    rw_read_count::Set(lock, levels);
    lock.writer_.Clear();
    lock.word_.Exchange(-levels, levels);
    AdmitWaiting(lock, wake);
  }
};

// --- The waiting readers' word -----------------------------------------------------------

void IMPL::rw_waiting_readers::Park(std::uint32_t ticket, std::int32_t spins) noexcept {
  std::uint32_t word = wake_.load(std::memory_order_acquire);
  // Looked at after the word, which every grant moves on after the epoch.
  if (Granted(ticket)) return;
  for (std::int32_t i = 0; i < spins; ++i) {
    SpinPause();
    if (wake_.load(std::memory_order_relaxed) != word) return;
  }
  if ((word & 1) == 0) {
    if (!wake_.compare_exchange_strong(word, word | 1, std::memory_order_relaxed)) return;
    word |= 1;
  }
  // Returns at once when the word has moved on since.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_), FUTEX_WAIT_PRIVATE, word, nullptr, nullptr, 0);
}

void IMPL::rw_waiting_readers::Wake() noexcept {
  std::uint32_t word = wake_.load(std::memory_order_relaxed);
  // Moved on to the next even value: nobody sleeps on it yet.
  while (!wake_.compare_exchange_weak(word, (word | 1) + 1, std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (word & 1)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// --- The operations of every form --------------------------------------------------------

template <class Lock>
void IMPL::rw_lock_ops<Lock>::_LockRead(guard&) {
  Lock& lock = static_cast<Lock&>(*this);
  rw_algorithm::AcquireRead(lock, rw_algorithm::blocking_turns<Lock>{lock});
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::__Lock(guard&) {
  rw_algorithm::LockWrite(static_cast<Lock&>(*this));
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::_LastReaderLeaves() {
  rw_algorithm::LastReaderLeaves(static_cast<Lock&>(*this));
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::_UnlockWrite() {
  rw_algorithm::UnlockWrite(static_cast<Lock&>(*this));
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::Downgrade(guard& holder) {
  if (holder.held_) rw_algorithm::Downgrade(static_cast<Lock&>(*this));
}

template class IMPL::rw_lock_ops<CWriterLock>;
template class IMPL::rw_lock_ops<CFastWriterSpinLock<rw_read_counts::slot>>;
template class IMPL::rw_lock_ops<CFastWriterSpinLock<rw_read_counts::table>>;

// --- CWriterLock's timed acquires ------------------------------------------------------------

CWriterLock::CWriterLock() = default;

bool CWriterLock::TimedLockRead(guard& holder, const CTimeSpan& timeout) {
  const std::int64_t span = NotNegative(timeout);
  if (!IMPL::rw_quick::Read(*this) &&
      !IMPL::rw_algorithm::AcquireRead(*this, IMPL::rw_algorithm::timed_turns{*this, span, SliceOf(span)}))
    return false;
  holder.held_ = true;
  return true;
}

bool CWriterLock::__TimedLock(guard& holder, const CTimeSpan& timeout) {
  if (!IMPL::rw_algorithm::TimedLockWrite(*this, timeout)) return false;
  holder.held_ = true;
  return true;
}

// --- The spin forms ---------------------------------------------------------------------------

CFastWriterSpinLock<rw_read_counts::slot>::CFastWriterSpinLock() = default;

// The index is taken last, once the lock is otherwise complete; when there
// is none, the members' destructors release the semaphores.
CFastWriterSpinLock<rw_read_counts::table>::CFastWriterSpinLock() : index_(IMPL::AllocIndex(this)) {}

CFastWriterSpinLock<rw_read_counts::table>::~CFastWriterSpinLock() noexcept(false) { IMPL::FreeIndex(index_); }

}  // namespace Velk

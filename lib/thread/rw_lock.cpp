// The reader-writer locks (see rw_lock.h): one algorithm over the fields
// the three forms share, each form bringing its gate waits and its read
// counts. The custom-size form's indexes and table belong to the
// thread-slot unit.
#include "thread/rw_lock.h"

#include <algorithm>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Gate passes of a spin form's read turn when its gate spin count is 0.
constexpr std::int32_t default_gate_passes = 800;

// One read turn of a spin form: up to `passes` one-attempt tries of the
// gate with pauses between them, a single one on one processor.
bool GatePasses(CFastSem& gate, std::int32_t spin_count) noexcept {
  const std::int32_t passes = IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0 ? 1
                              : spin_count > 0                                         ? spin_count
                                                                                       : default_gate_passes;
  if (gate.TryAcquire()) return true;
  IMPL::spin_backoff backoff;
  for (std::int32_t i = 1; i < passes; ++i) {
    backoff.Pause();
    if (gate.TryAcquire()) return true;
  }
  return false;
}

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

// A blocked reader's turn: true when it took the gate.
bool ReadTurn(CWriterLock&, CSem& gate) { return gate.TimedWait(CTimeSpan(10000)); }
template <class Lock>
bool ReadTurn(Lock& lock, CFastSem& gate) noexcept {
  return GatePasses(gate, lock.GetGateSpinCount());
}

// After a reader's failed turn: the spin forms pause; CWriterLock's turn
// was a wait already.
void AfterFailedTurn(CSem&) noexcept {}
void AfterFailedTurn(CFastSem&) noexcept { ThreadPause(); }

}  // namespace

// Every step below runs with the inner lock held, which is never held
// across a wait on the gate, a pause or a sleep; but for the readers' quick
// paths, a join of a read-held lock and a leave that is not the last, which
// change the state word alone, so that the steps under the inner lock
// change the state by compare-and-swap where such a reader may meet it.
struct IMPL::rw_algorithm {
  // Why a reader waits, which decides whom its re-checks let it join.
  enum class wait_reason { writer_held, reader_held };

  // The waits of a blocking read acquire: the form's turns, with its pause
  // after each failed re-check.
  template <class Lock>
  struct blocking_turns {
    Lock& lock;
    bool Turn() { return ReadTurn(lock, lock.gate_); }
    bool Next() noexcept {
      AfterFailedTurn(lock.gate_);
      return true;
    }
  };

  // The waits of a timed read acquire: slices of the span on the gate.
  struct timed_turns {
    CWriterLock& lock;
    std::int64_t remaining;
    std::int64_t slice;
    bool Turn() { return lock.gate_.TimedWait(CTimeSpan(slice)); }
    bool Next() noexcept {
      remaining -= slice;
      return remaining > 0;
    }
  };

  // --- Read holds ----------------------------------------------------------------

  // The caller took the gate: its group now holds the lock, which was free
  // (nobody changes a free lock's state but through the gate). The count
  // is stored first; when that fails the gate goes back and nothing
  // changed.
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

  // One more read hold in a read-held lock, past waiting writers when
  // `past_writers`; false when the lock is no longer such (its last reader
  // may leave without the inner lock). A failing store changes nothing.
  template <class Lock>
  static bool Join(Lock& lock, std::int64_t count, bool past_writers) {
    rw_read_count::Set(lock, count + 1);
    if (lock.word_.TryJoin(past_writers)) return true;
    rw_read_count::Set(lock, count);  // back to what it was: no store the thread has not made before
    return false;
  }

  // A read hold without the inner lock: one more in a read-held lock that
  // the caller may join. False when the caller has to take the long way
  // (a free lock is taken through its gate under the inner lock).
  template <class Lock>
  static bool QuickRead(Lock& lock) {
    if (lock.word_.State() <= 0) return false;
    const std::int64_t count = rw_read_count::Get(lock);
    // Waiting writers go first, but not before a thread that reads.
    return lock.word_.Joinable(count != 0) && Join(lock, count, count != 0);
  }

  // True with a read hold; false when the turns ran out.
  template <class Lock, class Turns>
  static bool AcquireRead(Lock& lock, Turns turns) {
    if (QuickRead(lock)) return true;
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    wait_reason reason;
    for (;;) {
      const std::int64_t state = lock.word_.State();
      if (state == 0) {
        if (TryGate(lock.gate_)) {
          FirstRead(lock);
          return true;
        }
        // Handed to a waiter that has not recorded its hold yet.
        inner.Unlock();
        ThreadPause();
        inner.Lock(WriterLockSpins);
        continue;
      }
      if (state < 0) {
        if (lock.writer_ == GetCurrentThreadId()) {
          lock.word_.AddState(-1);  // the writer's read is one more write level
          return true;
        }
        reason = wait_reason::writer_held;
      } else {
        const std::int64_t count = rw_read_count::Get(lock);
        // Waiting writers go first, but not before a thread that reads.
        if (lock.word_.Joinable(count != 0)) {
          if (Join(lock, count, count != 0)) return true;
          continue;  // the last reader left meanwhile
        }
        reason = wait_reason::reader_held;
      }
      break;
    }
    inner.Unlock();
    for (;;) {
      const bool took = turns.Turn();
      inner.Lock(WriterLockSpins);
      if (took) {
        FirstRead(lock);
        return true;
      }
      // Readers that came in while the gate stayed taken (a downgrade, or
      // the last waiting writer gone): after a writer the caller joins
      // them whatever waits; behind waiting writers only once none does.
      const bool past_writers = reason == wait_reason::writer_held;
      if (lock.word_.Joinable(past_writers) && Join(lock, 0, past_writers)) return true;
      inner.Unlock();
      if (!turns.Next()) return false;
    }
  }

  // --- Write holds ---------------------------------------------------------------

  // While the lock is free, takes it through the gate.
  template <class Lock>
  static bool TakeFree(Lock& lock, CFastLockGuard& inner, pthread_t self) {
    while (lock.word_.State() == 0) {
      if (TryGate(lock.gate_)) {
        lock.word_.TakeFree(-1);
        lock.writer_ = self;
        return true;
      }
      inner.Unlock();
      ThreadPause();
      inner.Lock(WriterLockSpins);
    }
    return false;
  }

  // Waits for the gate as a counted writer; true when `wait` took it.
  template <class Lock, class Wait>
  static bool WaitForGate(Lock& lock, CFastLockGuard& inner, pthread_t self, Wait wait) {
    lock.word_.AddWaitingWriters(1);
    inner.Unlock();
    bool took;
    try {
      took = wait();
    } catch (...) {
      // A writer that is not waiting must not hold readers off.
      inner.Lock(WriterLockSpins);
      lock.word_.AddWaitingWriters(-1);
      throw;
    }
    inner.Lock(WriterLockSpins);
    lock.word_.AddWaitingWriters(-1);
    if (took) {
      lock.word_.TakeFree(-1);
      lock.writer_ = self;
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
    lock.writer_ = self;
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

  template <class Lock>
  static void LockWrite(Lock& lock) {
    const pthread_t self = GetCurrentThreadId();
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (TakeFree(lock, inner, self)) return;
    const auto wait = [&lock] {
      WaitGate(lock, lock.gate_);
      return true;
    };
    if (lock.word_.State() < 0) {
      if (lock.writer_ == self)
        lock.word_.AddState(-1);
      else
        WaitForGate(lock, inner, self, wait);
      return;
    }
    // A caller without read holds waits for the gate, also when the last
    // reader has left meanwhile; one with read holds keeps the lock
    // read-held.
    const std::int64_t held = rw_read_count::Get(lock);
    if (held == 0) {
      WaitForGate(lock, inner, self, wait);
      return;
    }
    if (held == lock.word_.State() && Upgrade(lock, held, self)) return;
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
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (TakeFree(lock, inner, self)) return true;
    // One wait on the gate for the whole span.
    const auto wait = [&lock, span] { return lock.gate_.TimedWait(CTimeSpan(span)); };
    if (lock.word_.State() < 0) {
      if (lock.writer_ != self) return WaitForGate(lock, inner, self, wait);
      lock.word_.AddState(-1);
      return true;
    }
    const std::int64_t held = rw_read_count::Get(lock);
    if (held == 0) return WaitForGate(lock, inner, self, wait);
    if (held == lock.word_.State() && Upgrade(lock, held, self)) return true;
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
        // Out of time: the caller stays a reader, and another may upgrade.
        inner.Lock(WriterLockSpins);
        EndUpgrade(lock);
        return false;
      }
      ThreadSleep(CTimeSpan(slice));
      inner.Lock(WriterLockSpins);
    }
  }

  // --- Release and downgrade --------------------------------------------------------

  // A reader that is not the last leaves without the inner lock (the
  // caller's holds keep the state above 0 until its own leave); the last
  // gives the gate back under it.
  template <class Lock>
  static void Unlock(Lock& lock) {
    const std::int64_t state = lock.word_.State();
    if (state > 0) {
      rw_read_count::Set(lock, rw_read_count::Get(lock) - 1);  // first: a failing store changes nothing
      if (lock.word_.TryLeave()) return;
      CFastLockGuard inner(lock.inner_, WriterLockSpins);
      if (lock.word_.Leave()) ReleaseGate(lock.gate_);
      return;
    }
    if (state == 0) return;
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (lock.word_.AddState(1) == 0) ReleaseGate(lock.gate_);
  }

  // The write levels become read holds; the gate stays taken, now by the
  // readers, and nobody is woken: waiting readers join at their next turn.
  template <class Lock>
  static void Downgrade(Lock& lock) {
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    const std::int64_t levels = -lock.word_.State();
    rw_read_count::Set(lock, levels);
    lock.word_.Exchange(-levels, levels);
  }
};

// --- The operations of every form --------------------------------------------------------

template <class Lock>
void IMPL::rw_lock_ops<Lock>::LockRead(guard&) {
  Lock& lock = static_cast<Lock&>(*this);
  rw_algorithm::AcquireRead(lock, rw_algorithm::blocking_turns<Lock>{lock});
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::__Lock(guard&) {
  rw_algorithm::LockWrite(static_cast<Lock&>(*this));
}

template <class Lock>
void IMPL::rw_lock_ops<Lock>::Unlock(guard&) {
  rw_algorithm::Unlock(static_cast<Lock&>(*this));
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
  if (!IMPL::rw_algorithm::AcquireRead(*this, IMPL::rw_algorithm::timed_turns{*this, span, SliceOf(span)}))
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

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
// gate with pauses between them, a single one on one processor. It ends
// early, without the gate, once `joinable` says that the re-check would
// let the caller join readers.
template <class Joinable>
bool GatePasses(CFastSem& gate, std::int32_t spin_count, Joinable joinable) noexcept {
  const std::int32_t passes = IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0 ? 1
                              : spin_count > 0                                         ? spin_count
                                                                                       : default_gate_passes;
  if (gate.TryAcquire()) return true;
  IMPL::spin_backoff backoff;
  for (std::int32_t i = 1; i < passes && !joinable(); ++i) {
    backoff.Lost();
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
template <class Joinable>
bool ReadTurn(CWriterLock&, CSem& gate, Joinable) {
  return gate.TimedWait(CTimeSpan(10000));
}
template <class Lock, class Joinable>
bool ReadTurn(Lock& lock, CFastSem& gate, Joinable joinable) noexcept {
  return GatePasses(gate, lock.GetGateSpinCount(), joinable);
}

// After a reader's failed turn: the spin forms pause; CWriterLock's turn
// was a wait already.
void AfterFailedTurn(CSem&) noexcept {}
void AfterFailedTurn(CFastSem&) noexcept { ThreadPause(); }

}  // namespace

// Every step below runs with the inner lock held, which is never held
// across a wait on the gate, a pause or a sleep; but for the readers' quick
// paths, which change the state word alone: taking an idle lock, joining a
// read-held one and leaving one (the last reader only while the gate's
// permit is in the word). So the steps under the inner lock change the
// state by compare-and-swap where such a reader may meet it.
//
// The gate's permit is in the word while nobody waits; a thread that is
// about to wait moves it into the gate's semaphore first (see
// rw_state_word.h), and counts itself: writers in the word, readers in the
// lock's waiting readers. The release that frees the lock then gives the
// gate back through its semaphore, and once nobody waits the permit
// returns to the word.
struct IMPL::rw_algorithm {
  // Why a reader waits, which decides whom its re-checks let it join.
  enum class wait_reason { writer_held, reader_held };

  // The waits of a blocking read acquire: the form's turns, with its pause
  // after each failed re-check.
  template <class Lock>
  struct blocking_turns {
    Lock& lock;
    bool Turn(bool past_writers) {
      return ReadTurn(lock, lock.gate_, [this, past_writers] { return lock.word_.Joinable(past_writers); });
    }
    static bool More() noexcept { return true; }
    void Pause() noexcept { AfterFailedTurn(lock.gate_); }
  };

  // The waits of a timed read acquire: slices of the span on the gate.
  struct timed_turns {
    CWriterLock& lock;
    std::int64_t remaining;
    std::int64_t slice;
    bool Turn(bool) { return lock.gate_.TimedWait(CTimeSpan(slice)); }
    bool More() noexcept {
      remaining -= slice;
      return remaining > 0;
    }
    static void Pause() noexcept {}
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
    if (lock.waiting_readers_ == 0 && lock.word_.WaitingWriters() == 0 && lock.word_.State() == 0 &&
        lock.word_.GateInSem())
      lock.word_.GateBackToWord();
  }

  // The release that brought the state to 0: a permit in the semaphore
  // goes back there, for a waiter or for the word.
  template <class Lock>
  static void GateFreed(Lock& lock) {
    if (!lock.word_.GateInSem()) return;
    ReleaseGate(lock.gate_);
    Settle(lock);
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
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    wait_reason reason;
    for (;;) {
      const std::int64_t state = lock.word_.State();
      if (state == 0) {
        if (!lock.word_.GateInSem()) {
          if (rw_quick::FirstReadOfIdle(lock)) return true;
          continue;  // a quick reader came first
        }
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
          if (rw_quick::Join(lock, count, count != 0)) return true;
          continue;  // the last reader left meanwhile
        }
        reason = wait_reason::reader_held;
      }
      if (GateToSem(lock)) break;
    }
    // Readers that came in while the gate stayed taken (a downgrade, or the
    // last waiting writer gone) are joined after a turn: after a writer
    // whatever waits, behind waiting writers only once none does.
    const bool past_writers = reason == wait_reason::writer_held;
    ++lock.waiting_readers_;
    inner.Unlock();
    try {
      for (;;) {
        const bool took = turns.Turn(past_writers);
        // A re-check that could change nothing skips the inner lock, which
        // the other waiting readers want too.
        const bool recheck = took || lock.word_.Joinable(past_writers);
        if (recheck) inner.Lock(WriterLockSpins);
        if (took) {
          FirstRead(lock);
          --lock.waiting_readers_;
          return true;
        }
        if (recheck && rw_quick::Join(lock, 0, past_writers)) {
          --lock.waiting_readers_;
          return true;
        }
        if (!turns.More()) {
          if (!recheck) inner.Lock(WriterLockSpins);
          --lock.waiting_readers_;
          Settle(lock);
          return false;
        }
        if (recheck) inner.Unlock();
        turns.Pause();
      }
    } catch (...) {
      // A reader that no longer waits counts out.
      if (!inner.IsHeld()) inner.Lock(WriterLockSpins);
      --lock.waiting_readers_;
      Settle(lock);
      throw;
    }
  }

  // --- Write holds ---------------------------------------------------------------

  // While the lock is free, takes it: with one swap while the permit is in
  // the word, else through the gate.
  template <class Lock>
  static bool TakeFree(Lock& lock, CFastLockGuard& inner, pthread_t self) {
    while (lock.word_.State() == 0) {
      if (!lock.word_.GateInSem()) {
        if (lock.word_.TryTakeIdle(-1)) {
          lock.writer_ = self;
          return true;
        }
        continue;  // a quick reader came first
      }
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

  // Waits for the gate as a counted writer; true when `wait` took it. The
  // permit is in the semaphore already.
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
      Settle(lock);
      throw;
    }
    inner.Lock(WriterLockSpins);
    lock.word_.AddWaitingWriters(-1);
    if (took) {
      lock.word_.TakeFree(-1);
      lock.writer_ = self;
    } else {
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

  // What a write acquire found under the inner lock, once the lock was not
  // free: a hold taken at once, a wait for the gate ahead (the permit in
  // the semaphore already), or an upgrade of the caller's `held` reads.
  enum class write_path { done, wait, upgrade };
  template <class Lock>
  static write_path StartWrite(Lock& lock, CFastLockGuard& inner, pthread_t self, std::int64_t& held) {
    for (;;) {
      if (TakeFree(lock, inner, self)) return write_path::done;
      held = 0;
      if (lock.word_.State() < 0) {
        if (lock.writer_ == self) {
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
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    std::int64_t held;
    switch (StartWrite(lock, inner, self, held)) {
      case write_path::done:
        return;
      case write_path::wait:
        WaitForGate(lock, inner, self, [&lock] {
          WaitGate(lock, lock.gate_);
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
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    std::int64_t held;
    switch (StartWrite(lock, inner, self, held)) {
      case write_path::done:
        return true;
      case write_path::wait:
        // One wait on the gate for the whole span.
        return WaitForGate(lock, inner, self, [&lock, span] { return lock.gate_.TimedWait(CTimeSpan(span)); });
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

  // The last reader, when the gate's permit is in its semaphore: it gives
  // the gate back under the inner lock (its count is stored already).
  template <class Lock>
  static void LastReaderLeaves(Lock& lock) {
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (lock.word_.Leave()) GateFreed(lock);
  }

  template <class Lock>
  static void UnlockWrite(Lock& lock) {
    if (lock.word_.State() == 0) return;
    CFastLockGuard inner(lock.inner_, WriterLockSpins);
    if (lock.word_.AddState(1) == 0) GateFreed(lock);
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

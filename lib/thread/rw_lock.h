// Recursive reader-writer locks in three forms of one design: CWriterLock,
// which waits on a CSem and has timed acquires; CFastWriterSpinLock, which
// waits on a CFastSem and spins first; and its custom-size form, which keeps
// each thread's read counts in a thread-local table instead of a thread
// slot. Any number of readers or one writer; a writer may also read, a
// reader may be raised to writer and a writer lowered to reader; waiting
// writers go before new readers, but not before threads that already read.
//
// Every field is changed under the lock's inner CFastLock, but on the
// quick paths: a reader that takes a free lock nobody waits for, joins a
// read-held lock or leaves one, and a writer that takes a free lock nobody
// waits for, deepens or gives back its own levels, or frees the lock while
// nobody waits, change the state word alone (and the writer its id),
// without the inner lock. The waiting happens outside it: writers on the gate, a
// one-permit semaphore that the holding group (all readers together, or
// the writer) keeps taken while the lock is not free (while nobody waits,
// its permit is kept in the state word instead); readers on a word of
// their own, until a writer's release lets them all in at once. Every
// operation runs through a holder, CRWLockGuard.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <exception>

#include "thread/fast_lock.h"
#include "thread/rw_state_word.h"
#include "thread/semaphore.h"
#include "thread/tls_slot.h"
#include "time/time_span.h"

namespace Velk {

template <class RWLock>
class CRWLockGuard;

// Where a CFastWriterSpinLock keeps each thread's read counts: in a thread
// slot of its own, or (the custom-size form) in the process-wide
// thread-local table, at an index of its own.
enum class rw_read_counts { slot, table };

template <rw_read_counts Counts = rw_read_counts::slot>
class CFastWriterSpinLock;

namespace IMPL {

struct rw_algorithm;  // the one design, over the three forms (rw_lock.cpp)
struct rw_quick;
struct rw_lock_inspector;

// --- The custom-size form's process-wide data (the thread-slot unit) ----------------
// Live locks hold at most this many indexes.
inline constexpr std::uint32_t rw_index_count = 8192;
// Each thread's read holds, one counter per index: 32 KiB of static
// thread-local storage per thread, zero when a thread starts.
extern constinit thread_local std::int32_t rw_read_count_table[rw_index_count];
// Takes the lowest free index, searching the bitmap from the word that bits
// 10 to 16 of `address` give, on to the last word and then from the first.
// Throws rwlExp 1 when all are taken.
std::uint32_t AllocIndex(const void* address);
void FreeIndex(std::uint32_t index);
// Test access: word `word` (0 to 127) of the index bitmap.
std::uint64_t RwIndexWord(unsigned word);

// The calling thread's read count of a lock: the value of the lock's
// thread slot, or its entry of the table.
struct rw_read_count {
  template <class Lock>
  static std::int64_t Get(const Lock& lock) noexcept {
    if constexpr (requires { lock.index_; })
      return rw_read_count_table[lock.index_];
    else
      return reinterpret_cast<std::intptr_t>(lock.read_counts_.GetValue());
  }
  // Throws tlsExp 3 when a slot cannot store it.
  template <class Lock>
  static void Set(Lock& lock, std::int64_t count) {
    if constexpr (requires { lock.index_; })
      rw_read_count_table[lock.index_] = static_cast<std::int32_t>(count);
    else
      lock.read_counts_.SetValue(reinterpret_cast<void*>(static_cast<std::intptr_t>(count)));
  }
};

// The readers' paths that change the state word alone, without the inner
// lock; expanded at the callers, the rest of the algorithm is not.
struct rw_quick {
  // An idle lock taken by a reader with one swap. The count is stored
  // first, so that a failing store changes nothing.
  template <class Lock>
  static bool FirstReadOfIdle(Lock& lock) {
    rw_read_count::Set(lock, 1);
    if (lock.word_.TryTakeIdle(1)) [[likely]]
      return true;
    rw_read_count::Set(lock, 0);  // back to what it was: no store the thread has not made before
    return false;
  }
  // One more read hold in a read-held lock, past waiting writers when
  // `past_writers`; false when the lock is no longer such (its last reader
  // may leave meanwhile). A failing store changes nothing.
  template <class Lock>
  static bool Join(Lock& lock, std::int64_t count, bool past_writers) {
    rw_read_count::Set(lock, count + 1);
    if (lock.word_.TryJoin(past_writers)) return true;
    rw_read_count::Set(lock, count);  // back to what it was
    return false;
  }
  // A read hold: an idle lock, or one more in a read-held lock that the
  // caller may join. False when the caller has to take the long way.
  template <class Lock>
  static bool Read(Lock& lock) {
    if (lock.word_.IsIdle() && FirstReadOfIdle(lock)) [[likely]]
      return true;
    if (lock.word_.State() <= 0) return false;
    const std::int64_t count = rw_read_count::Get(lock);
    // Waiting writers go first, but not before a thread that reads.
    return lock.word_.Joinable(count != 0) && Join(lock, count, count != 0);
  }
  // A reader's release, its count stored first (a failing store changes
  // nothing): false when its hold was the last and the gate has to be
  // given back under the inner lock. The caller reads.
  template <class Lock>
  static bool Leave(Lock& lock) {
    rw_read_count::Set(lock, rw_read_count::Get(lock) - 1);
    return lock.word_.TryLeave();
  }
};

// The operations every form offers, each run by the one algorithm.
template <class Lock>
class rw_lock_ops {
 public:
  using guard = CRWLockGuard<Lock>;

  // A read hold, waiting as long as needed.
  void LockRead(guard& holder) {
    if (!rw_quick::Read(static_cast<Lock&>(*this))) [[unlikely]]
      _LockRead(holder);
  }
  // A write hold; the caller's read holds are raised to write levels. A
  // second reader asking while one upgrade is pending gets rwlExp 10.
  void __Lock(guard& holder);
  // Releases one hold of the caller.
  void Unlock(guard&) {
    Lock& lock = static_cast<Lock&>(*this);
    if (lock.word_.State() > 0) {
      if (!rw_quick::Leave(lock)) [[unlikely]]
        _LastReaderLeaves();
      return;
    }
    _UnlockWrite();
  }
  // While the holder holds: the caller's write levels become read holds.
  void Downgrade(guard& holder);

 protected:
  rw_lock_ops() = default;
  ~rw_lock_ops() = default;

 private:
  // The long ways.
  void _LockRead(guard& holder);
  void _LastReaderLeaves();
  void _UnlockWrite();
};

// The spin forms' gate spin count: a waiting reader looks that many times
// (100 when 0; none on a single processor) before it sleeps until it is
// let in, and a writer spins that many times (none when 0) before it
// blocks on the gate.
template <class Lock>
class rw_spin_lock_ops : public rw_lock_ops<Lock> {
 public:
  void SetGateSpinCount(std::int32_t spins) noexcept { static_cast<Lock*>(this)->gate_spin_count_ = spins; }
  std::int32_t GetGateSpinCount() const noexcept { return static_cast<const Lock*>(this)->gate_spin_count_; }

 protected:
  rw_spin_lock_ops() = default;
  ~rw_spin_lock_ops() = default;
};

}  // namespace IMPL

// Which side a holder takes.
enum class rw_side { read, write };

// The holder through which every operation of a lock runs: the lock and
// whether this holder holds it. It stands for one hold: it releases that
// hold when it is destroyed while held (and only then). The blocking
// acquires set held once they return, the timed ones only when they
// succeed; the downgrade acts only while held.
template <class RWLock>
class CRWLockGuard {
 public:
  // Holds nothing yet.
  explicit CRWLockGuard(RWLock& lock) noexcept : lock_(&lock), held_(false) {}
  // Takes a side, waiting as long as needed.
  CRWLockGuard(RWLock& lock, rw_side side) : lock_(&lock), held_(false) {
    if (side == rw_side::read)
      LockRead();
    else
      Lock();
  }
  CRWLockGuard(const CRWLockGuard&) = delete;
  CRWLockGuard& operator=(const CRWLockGuard&) = delete;
  // A failing release propagates unless another exception already is.
  ~CRWLockGuard() noexcept(false) {
    if (!held_) return;
    try {
      lock_->Unlock(*this);
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }

  // Takes the read (write) side, waiting as long as needed; the guard
  // holds it from then on.
  void LockRead() {
    lock_->LockRead(*this);
    held_ = true;
  }
  void Lock() {
    lock_->__Lock(*this);
    held_ = true;
  }
  // CWriterLock only: true (and held) when the side was taken in time.
  bool TimedLockRead(const CTimeSpan& timeout) { return lock_->TimedLockRead(*this, timeout); }
  bool TimedLock(const CTimeSpan& timeout) { return lock_->__TimedLock(*this, timeout); }
  // The held write levels become read holds.
  void Downgrade() { lock_->Downgrade(*this); }
  // Early release; the holder then releases nothing more.
  void Unlock() {
    held_ = false;
    lock_->Unlock(*this);
  }
  // True while the guard holds a side.
  bool IsHeld() const noexcept { return held_; }

 private:
  friend RWLock;
  friend class IMPL::rw_lock_ops<RWLock>;

  RWLock* lock_;
  bool held_;
};

// The lock whose gate is a CSem: writers wait on it in one wait, timed
// reads in slices of their span; with timed acquires.
class CWriterLock : public IMPL::rw_lock_ops<CWriterLock> {
 public:
  // Free. Throws what its semaphore or thread slot throws.
  CWriterLock();
  CWriterLock(const CWriterLock&) = delete;
  CWriterLock& operator=(const CWriterLock&) = delete;

  // A read hold within the time-out, waited in slices of an eighth of it
  // (1 µs to 10 ms); the first slice is always waited. Span zero, and any
  // span below it, waits one slice.
  bool TimedLockRead(guard& holder, const CTimeSpan& timeout);
  // A write hold within the time-out: one wait on the gate, or the upgrade
  // polled in slices; an upgrade that runs out keeps the caller's reads.
  bool __TimedLock(guard& holder, const CTimeSpan& timeout);

 private:
  friend struct IMPL::rw_algorithm;
  friend struct IMPL::rw_lock_inspector;
  friend struct IMPL::rw_read_count;
  friend struct IMPL::rw_quick;
  friend class IMPL::rw_lock_ops<CWriterLock>;

  CFastLock inner_;
  // The state (0 free; n > 0 read holds in all; -n write levels) and the
  // waiting writers, an upgrading reader included.
  IMPL::rw_state_word word_;
  IMPL::rw_writer_id writer_;
  CSem gate_{1, 1};
  std::uint8_t upgrade_pending_ = 0;
  // Readers waiting to be let in.
  IMPL::rw_waiting_readers readers_;
  CTlsSlot read_counts_;
};

// The lock that waits on a CFastSem and spins first (see the gate spin
// count), with each thread's read counts in a thread slot.
template <>
class CFastWriterSpinLock<rw_read_counts::slot> : public IMPL::rw_spin_lock_ops<CFastWriterSpinLock<>> {
 public:
  // Free, with a gate spin count of 0.
  CFastWriterSpinLock();
  CFastWriterSpinLock(const CFastWriterSpinLock&) = delete;
  CFastWriterSpinLock& operator=(const CFastWriterSpinLock&) = delete;

 private:
  friend struct IMPL::rw_algorithm;
  friend struct IMPL::rw_lock_inspector;
  friend struct IMPL::rw_read_count;
  friend struct IMPL::rw_quick;
  friend class IMPL::rw_lock_ops<CFastWriterSpinLock>;
  friend class IMPL::rw_spin_lock_ops<CFastWriterSpinLock>;

  CFastLock inner_;
  IMPL::rw_state_word word_;
  IMPL::rw_writer_id writer_;
  CFastSem gate_{1};
  std::int32_t gate_spin_count_ = 0;
  std::uint8_t upgrade_pending_ = 0;
  IMPL::rw_waiting_readers readers_;
  CTlsSlot read_counts_;
};

// The custom-size form: the read counts are entries of the thread-local
// table at the lock's index; at most 8192 such locks live at once.
template <>
class CFastWriterSpinLock<rw_read_counts::table>
    : public IMPL::rw_spin_lock_ops<CFastWriterSpinLock<rw_read_counts::table>> {
 public:
  // Free, with a gate spin count of 0 and an index of its own. Throws
  // rwlExp 1 when all indexes are taken.
  CFastWriterSpinLock();
  CFastWriterSpinLock(const CFastWriterSpinLock&) = delete;
  CFastWriterSpinLock& operator=(const CFastWriterSpinLock&) = delete;
  // Gives the index back.
  ~CFastWriterSpinLock() noexcept(false);

 private:
  friend struct IMPL::rw_algorithm;
  friend struct IMPL::rw_lock_inspector;
  friend struct IMPL::rw_read_count;
  friend struct IMPL::rw_quick;
  friend class IMPL::rw_lock_ops<CFastWriterSpinLock>;
  friend class IMPL::rw_spin_lock_ops<CFastWriterSpinLock>;

  CFastLock inner_;
  CFastSem gate_{1};
  IMPL::rw_writer_id writer_;
  IMPL::rw_state_word word_;
  std::int32_t gate_spin_count_ = 0;
  std::uint8_t upgrade_pending_ = 0;
  IMPL::rw_waiting_readers readers_;
  std::uint32_t index_;
};

namespace IMPL {

// Test access to the fields of a lock, read under its inner lock.
struct rw_lock_inspector {
  template <class Lock>
  static std::int64_t State(Lock& lock) {
    CFastLockGuard hold(lock.inner_);
    return lock.word_.State();
  }
  template <class Lock>
  static std::int32_t WaitingWriters(Lock& lock) {
    CFastLockGuard hold(lock.inner_);
    return lock.word_.WaitingWriters();
  }
  template <class Lock>
  static std::int32_t WaitingReaders(Lock& lock) {
    CFastLockGuard hold(lock.inner_);
    return lock.readers_.Count();
  }
  // Whether the gate's permit is in its semaphore rather than the word.
  template <class Lock>
  static bool GateInSem(Lock& lock) {
    CFastLockGuard hold(lock.inner_);
    return lock.word_.GateInSem();
  }
  template <class Lock>
  static bool UpgradePending(Lock& lock) {
    CFastLockGuard hold(lock.inner_);
    return lock.upgrade_pending_ != 0;
  }
  // The calling thread's read count.
  template <class Lock>
  static std::int64_t ReadCount(const Lock& lock) noexcept {
    return rw_read_count::Get(lock);
  }
  template <class Lock>
  static CTlsSlot& Slot(Lock& lock) noexcept {
    return lock.read_counts_;
  }
  static std::uint32_t Index(const CFastWriterSpinLock<rw_read_counts::table>& lock) noexcept { return lock.index_; }
};

}  // namespace IMPL

}  // namespace Velk

// A reader-writer lock's state, its count of waiting writers and where its
// gate's permit is, in one atomic word: the state in the low half (signed),
// the writers in bits 32 to 62, and bit 63 set while the permit is in the
// gate's semaphore. While nobody waits the permit stays in the word: the
// lock holds it exactly while the state is not 0, so that a free lock is
// taken, and given back by its last reader, with one compare-and-swap and
// no semaphore. The first thread that has to wait moves the permit into
// the semaphore (taking it there for the holders), so that it can wait on
// it; it comes back once the lock is free and nobody waits any more.
//
// A reader joins a read-held lock, or leaves one, with one compare-and-swap
// on the word, without the inner lock, and still sees a writer that waits;
// a writer changes its own levels, and frees a lock nobody waits for, the
// same way; every other change is made under the inner lock, by compare-and-swap too,
// since such readers may change the state meanwhile.
//
// Beside it, the readers that wait: counted under the inner lock, and let
// in together by a grant (see rw_waiting_readers).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

class rw_state_word {
 public:
  std::int64_t State() const noexcept { return StateOf(word_.load(std::memory_order_acquire)); }
  std::int32_t WaitingWriters() const noexcept { return WaitingOf(word_.load(std::memory_order_acquire)); }
  // Whether the gate's permit is in the semaphore (taken there by the
  // holders, or left there for a waiter).
  bool GateInSem() const noexcept { return (word_.load(std::memory_order_acquire) & gate_in_sem) != 0; }
  // Free, with the permit in the word: nobody holds or waits.
  bool IsIdle() const noexcept { return word_.load(std::memory_order_relaxed) == 0; }

  // An idle lock taken with the permit in the word: the state from 0 to
  // `to` (1 a reader, -1 a writer). False when it was not idle.
  bool TryTakeIdle(std::int64_t to) noexcept {
    std::uint64_t idle = 0;
    return word_.compare_exchange_strong(idle, Make(to, 0), std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Whether TryJoin would join now.
  bool Joinable(bool past_writers) const noexcept { return Joinable(word_.load(std::memory_order_acquire), past_writers); }
  // One more read hold in a read-held lock, taken past waiting writers only
  // when `past_writers`. False when the lock is not read-held or writers
  // wait.
  bool TryJoin(bool past_writers) noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (!Joinable(word, past_writers)) return false;
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
  }
  // One read hold fewer, while others remain or, for the last, while the
  // permit is in the word and nobody waits (the lock is then idle). False
  // when the caller's is the last hold and the gate's semaphore has the
  // permit: the gate must be given back under the inner lock. The caller
  // holds a read hold.
  bool TryLeave() noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (StateOf(word) <= 1 && word != 1) return false;
      if (word_.compare_exchange_weak(word, word - 1, std::memory_order_release, std::memory_order_relaxed))
        return true;
    }
  }
  // A writer's last level given back while nobody waits and the permit is
  // in the word: the lock is idle again. False otherwise (the release is
  // made under the inner lock).
  bool TryFreeIdleWrite() noexcept {
    std::uint64_t held = Make(-1, 0);
    return word_.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
  }
  // One read hold fewer; true when it was the last, and the lock is free.
  // The caller holds a read hold.
  bool Leave() noexcept { return (word_.fetch_sub(1, std::memory_order_acq_rel) & state_mask) == 1; }
  // The state from `from` to `to`, the rest kept; false when the state was
  // not `from`.
  bool Exchange(std::int64_t from, std::int64_t to) noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (StateOf(word) != from) return false;
      if (word_.compare_exchange_weak(word, WithState(word, to), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return true;
    }
  }
  // The state of a free lock whose permit the caller took from the gate's
  // semaphore, under the inner lock: nobody else changes the word then (a
  // reader only joins a read-held lock, and takes an idle one), so a store
  // does.
  void TakeFree(std::int64_t to) noexcept {
    word_.store(WithState(word_.load(std::memory_order_relaxed), to), std::memory_order_release);
  }
  // Adds to the state (a writer's levels, while no reader can change it);
  // returns the new state.
  std::int64_t AddState(std::int64_t delta) noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      const std::int64_t state = StateOf(word) + delta;
      if (word_.compare_exchange_weak(word, WithState(word, state), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return state;
    }
  }
  // Counts a writer in or out; the writers alone change.
  void AddWaitingWriters(std::int32_t delta) noexcept {
    word_.fetch_add(static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)) << 32, std::memory_order_acq_rel);
  }

  enum class gate_move { lock_free, moved, already };
  // Under the inner lock, before a thread waits: marks the permit as in the
  // semaphore while the lock is held. `moved` when the caller marked it
  // and must now take it from the semaphore for the holders; `lock_free`
  // when the lock was freed meanwhile (nothing marked).
  gate_move MoveGateToSem() noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (word & gate_in_sem) return gate_move::already;
      if (StateOf(word) == 0) return gate_move::lock_free;
      if (word_.compare_exchange_weak(word, word | gate_in_sem, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return gate_move::moved;
    }
  }
  // Under the inner lock, with the lock free, nobody waiting and the permit
  // free in the semaphore: it is the word's again. Nobody else changes the
  // word meanwhile.
  void GateBackToWord() noexcept {
    word_.store(word_.load(std::memory_order_relaxed) & ~gate_in_sem, std::memory_order_release);
  }

 private:
  static constexpr std::uint64_t state_mask = 0xFFFFFFFFu;
  static constexpr std::uint64_t gate_in_sem = std::uint64_t{1} << 63;

  static bool Joinable(std::uint64_t word, bool past_writers) noexcept {
    return StateOf(word) > 0 && (past_writers || WaitingOf(word) == 0);
  }
  static std::int64_t StateOf(std::uint64_t word) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  }
  static std::int32_t WaitingOf(std::uint64_t word) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32) & 0x7FFFFFFFu);
  }
  static std::uint64_t Make(std::int64_t state, std::uint64_t high) noexcept {
    return high | static_cast<std::uint32_t>(static_cast<std::int32_t>(state));
  }
  // `word` with its state replaced.
  static std::uint64_t WithState(std::uint64_t word, std::int64_t state) noexcept {
    return Make(state, word & ~state_mask);
  }

  std::atomic<std::uint64_t> word_{0};
};

// The write holder's id, while the state is negative. A writer that takes
// an idle lock, or gives its last level back, does so without the inner
// lock, so the id is set only once the state is negative and cleared before
// it leaves it (and at a downgrade): a thread that reads it finds its own
// id there only while it writes, whoever else reads it meanwhile.
class rw_writer_id {
 public:
  bool Is(pthread_t self) const noexcept { return id_.load(std::memory_order_relaxed) == self; }
  void Set(pthread_t self) noexcept { id_.store(self, std::memory_order_relaxed); }
  void Clear() noexcept { id_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<pthread_t> id_{0};
};

// The readers waiting for a lock. A release that lets them in counts them
// all into the state at once, under the inner lock, and moves the grant
// epoch on; each waiter holds the epoch it came in under as its ticket, so
// a changed epoch tells it that it holds the lock already, without the
// inner lock and without a second count of its own. The waiters park on a
// futex word that every grant, and every change that asks them to look
// again, moves on; its low bit says that somebody may sleep on it, so that
// nobody is woken in vain.
class rw_waiting_readers {
 public:
  // Under the inner lock: the waiters, and the caller counted in (its
  // ticket returned) or out (its ticket not granted).
  std::int32_t Count() const noexcept { return count_; }
  std::uint32_t Enter() noexcept {
    ++count_;
    return epoch_.load(std::memory_order_relaxed);
  }
  void Leave() noexcept { --count_; }
  // Under the inner lock: every waiter holds the lock now; returns how
  // many, whom the caller counts into the state.
  std::int32_t GrantAll() noexcept {
    const std::int32_t granted = count_;
    count_ = 0;
    epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return granted;
  }

  // Whether the waiter with `ticket` holds the lock; once true, what the
  // granting release published is seen.
  bool Granted(std::uint32_t ticket) const noexcept { return epoch_.load(std::memory_order_acquire) != ticket; }
  // Waits until granted or asked to look again (or woken for nothing):
  // `spins` looks first, then asleep.
  void Park(std::uint32_t ticket, std::int32_t spins) noexcept;
  // After a grant or a change the waiters should look at: wakes them all,
  // once the inner lock is released.
  void Wake() noexcept;

 private:
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::int32_t count_ = 0;
};

}  // namespace Velk::IMPL

// A reader-writer lock's state and its count of waiting writers in one
// atomic word: the state in the low half (signed), the writers in the high
// half. A reader joins a read-held lock, or leaves one that others still
// read, with one compare-and-swap on it, without the inner lock, and still
// sees a writer that waits; every other change is made under the inner
// lock, by compare-and-swap too, since such readers may change the state
// meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

class rw_state_word {
 public:
  std::int64_t State() const noexcept { return StateOf(word_.load(std::memory_order_acquire)); }
  std::int32_t WaitingWriters() const noexcept { return WaitingOf(word_.load(std::memory_order_acquire)); }

  // Whether TryJoin would join now.
  bool Joinable(bool past_writers) const noexcept { return Joinable(word_.load(std::memory_order_acquire), past_writers); }
  // One more read hold in a read-held lock, taken past waiting writers only
  // when `past_writers`. False when the lock is not read-held or writers
  // wait.
  bool TryJoin(bool past_writers) noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (!Joinable(word, past_writers)) return false;
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
  }
  // One read hold fewer while others remain; false when the caller's is
  // the last. The caller holds a read hold.
  bool TryLeave() noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (StateOf(word) <= 1) return false;
      if (word_.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
  }
  // One read hold fewer; true when it was the last, and the lock is free.
  // The caller holds a read hold.
  bool Leave() noexcept { return (word_.fetch_sub(1, std::memory_order_acq_rel) & 0xFFFFFFFFu) == 1; }
  // The state from `from` to `to`, the waiting writers kept; false when the
  // state was not `from`.
  bool Exchange(std::int64_t from, std::int64_t to) noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (StateOf(word) != from) return false;
      if (word_.compare_exchange_weak(word, Make(to, WaitingOf(word)), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return true;
    }
  }
  // The state of a free lock, taken by the caller through the gate under
  // the inner lock: nobody else changes the word then (the waiting
  // writers change under the inner lock, and no reader joins a free lock),
  // so a store does.
  void TakeFree(std::int64_t to) noexcept {
    word_.store(Make(to, WaitingOf(word_.load(std::memory_order_relaxed))), std::memory_order_release);
  }
  // Adds to the state (a writer's levels, while no reader can change it);
  // returns the new state.
  std::int64_t AddState(std::int64_t delta) noexcept {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      const std::int64_t state = StateOf(word) + delta;
      if (word_.compare_exchange_weak(word, Make(state, WaitingOf(word)), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return state;
    }
  }
  // Counts a writer in or out; the high half alone changes.
  void AddWaitingWriters(std::int32_t delta) noexcept {
    word_.fetch_add(static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)) << 32, std::memory_order_acq_rel);
  }

 private:
  static bool Joinable(std::uint64_t word, bool past_writers) noexcept {
    return StateOf(word) > 0 && (past_writers || WaitingOf(word) == 0);
  }
  static std::int64_t StateOf(std::uint64_t word) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  }
  static std::int32_t WaitingOf(std::uint64_t word) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32));
  }
  static std::uint64_t Make(std::int64_t state, std::int32_t waiting) noexcept {
    return (std::uint64_t{static_cast<std::uint32_t>(waiting)} << 32) |
           static_cast<std::uint32_t>(static_cast<std::int32_t>(state));
  }

  std::atomic<std::uint64_t> word_{0};
};

}  // namespace Velk::IMPL

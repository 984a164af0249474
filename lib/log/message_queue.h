// CMessageQueue: a bounded first-in-first-out queue of records between
// producers and one consumer, on a ring of records made once. A producer
// waits only while the queue holds its limit of records; the consumer
// drains whatever is ready in one go and sleeps only after a short spin on
// an empty ring. Records are swapped in and out of their ring cell, so a
// cell hands the record that left it before back to the next producer (a
// grown text block to reuse) and nothing is allocated per record.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "thread/fast_lock.h"

namespace Velk {

// Record: default-constructible and swappable (a swap found by argument-
// dependent look-up, else std::swap).
template <class Record>
class CMessageQueue {
 public:
  // The most cells a ring is given: a larger limit is taken as this one,
  // so that a huge limit does not reserve memory it never uses.
  static constexpr std::uint32_t MaxLimit = 1u << 16;

  // A limit of 0 would leave no free slot, and the first producer would
  // wait for ever: it is taken as 1. `spins`: how long the consumer polls
  // an empty ring before it sleeps, on a machine where locks spin.
  CMessageQueue(std::uint32_t limit, std::int32_t spins)
      : limit_(limit == 0 ? 1 : limit < MaxLimit ? limit : MaxLimit),
        mask_(std::bit_ceil(limit_) - 1),
        cells_(new CELL[mask_ + 1]),
        spins_(spins) {
    for (std::uint64_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;
  virtual ~CMessageQueue() = default;

  // The most records the queue holds.
  std::uint32_t GetLimit() const noexcept { return limit_; }

  // --- Producers ---
  // Swaps the record into a free cell, waiting while the queue is full; the
  // record comes back holding what the cell held. False, with the record
  // untouched, when the queue was abandoned before a cell was taken.
  bool Push(Record& record) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if (abandoned_.load(std::memory_order_relaxed)) return false;
      // The consumer's end as last read: read again only when it says full,
      // so that a producer does not fetch the consumer's line per record.
      if (pos - head_seen_.load(std::memory_order_relaxed) >= limit_) {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        head_seen_.store(head, std::memory_order_relaxed);
        if (pos - head >= limit_) _WaitForSpace();
        pos = tail_.load(std::memory_order_relaxed);
        continue;
      }
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed, std::memory_order_relaxed)) break;
    }
    CELL& cell = cells_[pos & mask_];
    // Freed before the consumer's end passed it; this makes what the
    // consumer left in the cell visible here.
    while (cell.seq.load(std::memory_order_acquire) != pos) IMPL::SpinPause();
    using std::swap;
    swap(cell.record, record);
    cell.seq.store(pos + 1, std::memory_order_seq_cst);
    // Paired with the consumer's announcement: one of the two sees the other.
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
      sleeping_.notify_one();
    return true;
  }
  // Lets every producer waiting for a cell go on, and makes later pushes
  // fail: the consumer has gone.
  void Abandon() noexcept {
    abandoned_.store(true, std::memory_order_seq_cst);
    space_.fetch_add(1, std::memory_order_seq_cst);
    space_.notify_all();
  }

  // --- The consumer (one thread at a time) ---
  // Swaps the oldest record out without waiting, freeing its cell at once;
  // false when none is ready.
  bool TryPop(Record& out) {
    const std::uint64_t pos = head_.load(std::memory_order_relaxed);
    CELL& cell = cells_[pos & mask_];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1) return false;
    using std::swap;
    swap(cell.record, out);
    cell.seq.store(pos + mask_ + 1, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_seq_cst);
    // Paired with a waiting producer's count: one of the two sees the other.
    // One wake-up per wait: the rest of a drain costs no system call.
    if (waiting_.load(std::memory_order_seq_cst) > 0 && !space_signalled_.exchange(true, std::memory_order_seq_cst)) {
      space_.fetch_add(1, std::memory_order_seq_cst);
      space_.notify_all();
    }
    return true;
  }
  // Returns once a record is ready to be taken: polls a while where locks
  // spin, then sleeps until a producer wakes it.
  void WaitForRecord() {
    const std::uint64_t pos = head_.load(std::memory_order_relaxed);
    const CELL& cell = cells_[pos & mask_];
    if (IMPL::MaySpin(spins_)) {
      for (std::int32_t i = 0; i < spins_; ++i) {
        if (cell.seq.load(std::memory_order_acquire) == pos + 1) return;
        IMPL::SpinPause();
      }
    }
    for (;;) {
      sleeping_.store(1, std::memory_order_seq_cst);
      if (cell.seq.load(std::memory_order_seq_cst) == pos + 1) {
        sleeping_.store(0, std::memory_order_relaxed);
        return;
      }
      sleeping_.wait(1, std::memory_order_seq_cst);
    }
  }

  // Records pushed since the queue was made, and records taken.
  std::uint64_t Pushed() const noexcept { return tail_.load(std::memory_order_seq_cst); }
  std::uint64_t Taken() const noexcept { return head_.load(std::memory_order_seq_cst); }
  // Every record pushed has been taken.
  bool IsEmpty() const noexcept { return Taken() == Pushed(); }

  // Producers waiting for a free cell (tests).
  std::int64_t WaitingProducers() const noexcept { return waiting_.load(std::memory_order_seq_cst); }

 private:
  struct CELL {
    // pos + 1 once the record pushed at pos is in; pos + cells once it has
    // been taken, which frees the cell for the push at that position.
    std::atomic<std::uint64_t> seq{0};
    Record record;
  };

  void _WaitForSpace() {
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      space_signalled_.store(false, std::memory_order_seq_cst);
      const std::uint32_t seen = space_.load(std::memory_order_seq_cst);
      if (abandoned_.load(std::memory_order_seq_cst) ||
          tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_seq_cst) < limit_)
        break;
      space_.wait(seen, std::memory_order_seq_cst);
    }
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }

  const std::uint32_t limit_;
  const std::uint64_t mask_;  // cells - 1, cells a power of two >= limit
  const std::unique_ptr<CELL[]> cells_;
  const std::int32_t spins_;
  // The producers' end and the consumer's, each on a line of its own.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint64_t> head_seen_{0};
  // What a full ring and an abandoned one need, off the two busy lines.
  alignas(64) std::atomic<std::int64_t> waiting_{0};
  std::atomic<std::uint32_t> space_{0};  // bumped when a waiting producer may go on
  std::atomic<bool> space_signalled_{false};  // space_ bumped since a waiter last looked
  std::atomic<bool> abandoned_{false};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  // 1 while the consumer sleeps or is about to; read by every push, so on
  // a line that changes only when the consumer sleeps.
  alignas(64) std::atomic<std::uint32_t> sleeping_{0};
};

}  // namespace Velk

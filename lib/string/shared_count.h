// The separately allocated, atomically changed reference count that strings
// and shared handles keep beside the object they share.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

using shared_count = std::atomic<std::int64_t>;

// Count cells come from the global allocation operator. A thread keeps a
// few cells that it let go of and hands them out again, so that a string
// made and dropped again and again (a short conversion's result) costs the
// allocation of its block alone. The cells go back to the allocator when
// the thread ends.
shared_count* TakeCountCell();                        // a cell holding 1
void GiveBackCountCell(shared_count* count) noexcept;  // its last holder let go
bool CountCellsKept() noexcept;                        // false under a sanitizer

struct SharedCount {
  // A fresh count of 1 for a block or object that just got its first holder.
  static shared_count* Make() { return TakeCountCell(); }

  // A fresh count that was never handed to a holder, given back.
  static void Discard(shared_count* count) noexcept {
    if (count) GiveBackCountCell(count);
  }

  static void AddRef(shared_count* count) noexcept { count->fetch_add(1, std::memory_order_seq_cst); }

  // Drops one holder; true when it was the last, in which case the count
  // cell is already given back and the caller frees the object.
  // A sole holder (count 1) needs no read-modify-write: nobody else can
  // take a share of what only this holder reaches, and the acquire load
  // orders the earlier releases of other holders before our free.
  static bool Release(shared_count* count) noexcept {
    if (count->load(std::memory_order_acquire) != 1 && count->fetch_sub(1, std::memory_order_seq_cst) != 1)
      return false;
    GiveBackCountCell(count);
    return true;
  }

  // Sole holder test; acquire so that a holder that just let go on another
  // thread has finished with the block before we write it.
  static bool IsUnique(const shared_count* count) noexcept {
    return count->load(std::memory_order_acquire) == 1;
  }

  static std::int64_t Value(const shared_count* count) noexcept {
    return count ? count->load(std::memory_order_relaxed) : 0;
  }
};

}  // namespace Velk::IMPL

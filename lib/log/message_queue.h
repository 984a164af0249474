// CMessageQueue: a bounded first-in-first-out queue of records between
// producers and one consumer. A producer waits only while the queue holds
// its limit of records; the consumer waits while it is empty. The records
// are moved in and out, never copied.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <type_traits>
#include <utility>

#include "thread/fast_lock.h"
#include "thread/semaphore.h"

namespace Velk {

// Record: movable. Lock: a lock policy with Lock, Unlock and a spin count
// (FASTPDU_SPIN_PCLOCK). Container: a sequence with push_back, front and
// pop_front; one that takes a memory resource (std::pmr::deque) gets a pool
// of the queue's own, so that its blocks are reused under the queue lock
// instead of going back to the allocator, which the producers contend for.
template <class Record, class Lock, class Container = std::deque<Record>>
class CMessageQueue {
 public:
  // A limit of 0 would leave no free slot, and the first producer would
  // wait for ever: it is taken as 1.
  CMessageQueue(std::uint32_t limit, std::int32_t spin_count)
      : records_(MakeContainer()),
        limit_(limit != 0 ? limit : 1),
        free_slots_(static_cast<std::int64_t>(limit_)),
        item_sem_(0, INT_MAX) {
    lock_.spin_count = spin_count;
  }
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;
  virtual ~CMessageQueue() = default;

  std::uint32_t GetLimit() const noexcept { return limit_; }

  // --- Producers ---
  // Takes a free slot, waiting while the queue is full: the free-slot count
  // starts at minus the limit, and a producer that finds it at 0 or above
  // waits on the producer semaphore, made on the first such wait.
  void AcquireSlot() { free_slots_.Acquire(); }
  // Gives a slot back: a producer waiting for one goes on.
  void ReleaseSlot() { free_slots_.Release(); }
  // Queues a record on a slot taken before; returns how many records are
  // queued now. A record that cannot be queued gives its slot back.
  std::size_t PushAcquired(Record&& record) {
    std::size_t queued;
    lock_.Lock();
    try {
      records_.push_back(std::move(record));
    } catch (...) {
      lock_.Unlock();
      ReleaseSlot();
      throw;
    }
    queued = records_.size();
    lock_.Unlock();
    item_sem_.V(1);
    return queued;
  }
  std::size_t Push(Record&& record) {
    AcquireSlot();
    return PushAcquired(std::move(record));
  }

  // --- The consumer ---
  // Waits for a record, moves it out, and frees its slot for a producer;
  // returns how many records remain.
  std::size_t Pop(Record& out) {
    item_sem_.P();
    lock_.Lock();
    out = std::move(records_.front());
    records_.pop_front();
    const std::size_t remaining = records_.size();
    lock_.Unlock();
    ReleaseSlot();
    return remaining;
  }
  // The same without waiting: false when nothing is queued. For taking
  // over from a consumer that has gone.
  bool TryPop(Record& out) {
    if (!item_sem_.TryP()) return false;
    lock_.Lock();
    out = std::move(records_.front());
    records_.pop_front();
    lock_.Unlock();
    ReleaseSlot();
    return true;
  }

  bool IsEmpty() {
    lock_.Lock();
    const bool empty = records_.empty();
    lock_.Unlock();
    return empty;
  }

  // Producers counted in as waiting for a free slot (tests).
  std::int64_t WaitingProducers() const noexcept {
    const std::int64_t count = IMPL::lock_inspector::Count(free_slots_);
    return count > 0 ? count : 0;
  }

 private:
  Container MakeContainer() {
    if constexpr (std::is_constructible_v<Container, std::pmr::memory_resource*>)
      return Container(&pool_);
    else
      return Container();
  }

  std::pmr::unsynchronized_pool_resource pool_;
  Container records_;
  std::uint32_t limit_;
  // The free-slot count with the producer semaphore.
  CFastSem free_slots_;
  // Counts the queued records.
  CSem item_sem_;
  Lock lock_;
};

}  // namespace Velk

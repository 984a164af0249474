// The asynchronous delivery of a log (CLog::SetAsync): its logging thread,
// the record that travels from the writers to it, and its queue. Writers
// queue records under the log's lock; the thread hands them, in order, to
// the log's filter and loggers under its delivery lock, and raises its
// drained event whenever every queued record has been handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>

#include "log/log.h"
#include "log/message_queue.h"
#include "string/basic_buffer.h"
#include "thread/event.h"
#include "thread/fast_lock.h"
#include "thread/thread.h"
#include "thread/time.h"

namespace Velk::IMPL {

inline constexpr std::uint8_t LogRecordEntry = 0;
inline constexpr std::uint8_t LogRecordQuit = 1;

struct LOG_RECORD {
  std::uint8_t kind = LogRecordEntry;
  CTime time;
  std::int32_t level = 0;
  stringEx source;  // shared copies of the writer's strings
  stringEx text;
};

using log_queue = CMessageQueue<LOG_RECORD, FASTPDU_SPIN_PCLOCK, std::pmr::deque<LOG_RECORD>>;

class CLoggingThread final : public TThread {
 public:
  // Created suspended at the low priority with a queue of at most `limit`
  // waiting records (0 counts as 1), the drained event raised; Resume
  // starts it.
  CLoggingThread(CLog& owner, std::uint32_t limit);
  // Ends a thread that still runs before the queue and the locks go.
  ~CLoggingThread() noexcept(false) override;

  // Producer, under the owner's lock: queues the record, waiting for a free
  // slot. Once the thread has died, delivers on the calling thread instead:
  // first what is still queued, then this record.
  void Queue(LOG_RECORD&& record);
  // Under the owner's lock: the source to queue, owned; a source equal to
  // the last one is a shared copy of it, so that a writer that logs under
  // one source makes no block for it and the logging thread frees none.
  stringEx KeptSource(const stringEx& source);
  // Waits until every queued record has been handled.
  void WaitDrained();
  // Whether the thread ended through a failure; the log then delivers on
  // the writers' threads.
  bool IsDead() const noexcept { return dead_.load(std::memory_order_acquire); }
  // Delivers on the calling thread what a dead thread left queued.
  void DeliverQueued();
  CFastLock& DeliveryLock() noexcept { return delivery_lock_; }
  log_queue& GetQueue() noexcept { return queue_; }

  // The consumer: takes the records in order until the quit record.
  int Run() override;
  // A failure of the queue machinery: the thread is dead, a producer
  // waiting for a slot goes on, the drained event is raised. Handled.
  bool OnException() override;
  // Exit hook: OnThreadEnd.
  void OnExit() override;
  // Asks the thread to stop and queues the quit record behind every record
  // queued; false.
  bool TryStop() override;

  // On the thread as it ends: the filter's OnThreadEnd, then the loggers'
  // from the bottom, under the delivery lock.
  void OnThreadEnd() noexcept;

 private:
  void _Deliver(const LOG_RECORD& record);
  // A record is handled (delivered or filtered out): the last one raises
  // the drained event.
  void _Handled();

  log_queue queue_;
  CLog* owner_;
  CFastLock delivery_lock_;
  CEvent drained_;
  CFastLock drain_lock_;
  // Records queued and not yet handled; under the drain lock. The drained
  // event is raised exactly while it is 0.
  std::int64_t in_flight_ = 0;
  std::atomic<bool> dead_{false};
  stringEx last_source_;  // under the owner's lock
};

// Holds the delivery lock of a log's thread for a scope, when the log has
// one: the members that change what delivery reads.
class delivery_guard {
 public:
  explicit delivery_guard(CLoggingThread* thread) : lock_(thread ? &thread->DeliveryLock() : nullptr) {
    if (lock_) lock_->Lock();
  }
  // A failing release propagates unless another exception already is.
  ~delivery_guard() noexcept(false) {
    if (!lock_) return;
    try {
      lock_->Unlock();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }
  delivery_guard(const delivery_guard&) = delete;
  delivery_guard& operator=(const delivery_guard&) = delete;

 private:
  CFastLock* lock_;
};

// Test hook: called by the consumer before it takes each record; a throw
// from it ends the thread as a failure of the queue machinery would.
using log_consumer_fault = void (*)();
log_consumer_fault SetLogConsumerFaultHook(log_consumer_fault hook) noexcept;

// Test access to a log's thread (null while the log is synchronous).
struct log_inspector {
  static CLoggingThread* Thread(CLog& log);
};

}  // namespace Velk::IMPL

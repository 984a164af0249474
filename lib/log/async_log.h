// The asynchronous delivery of a log (CLog::SetAsync): its logging thread,
// the record that travels from the writers to it, and its queue. Writers
// queue records under the log's lock; the thread takes whatever is ready
// and hands it, in order, to the log's filter and loggers under its
// delivery lock, and raises its drained event for a waiting flush once
// every record queued before it has been handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "log/log.h"
#include "log/message_queue.h"
#include "string/basic_buffer.h"
#include "thread/event.h"
#include "thread/fast_lock.h"
#include "thread/thread.h"
#include "time/time.h"

namespace Velk::IMPL {

inline constexpr std::uint8_t LogRecordEntry = 0;
inline constexpr std::uint8_t LogRecordQuit = 1;

struct LOG_RECORD {
  std::uint8_t kind = LogRecordEntry;
  CTime time;
  std::int32_t level = 0;
  stringEx source;  // shared copies of the writer's strings
  stringEx text;

  friend void swap(LOG_RECORD& a, LOG_RECORD& b) noexcept {
    std::swap(a.kind, b.kind);
    std::swap(a.time, b.time);
    std::swap(a.level, b.level);
    a.source.swap(b.source);
    a.text.swap(b.text);
  }
};

using log_queue = CMessageQueue<LOG_RECORD>;

class CLoggingThread final : public TThread {
 public:
  // Created suspended at the low priority with a queue of at most `limit`
  // waiting records (0 counts as 1), the drained event raised; Resume
  // starts it.
  CLoggingThread(CLog& owner, std::uint32_t limit);
  // Ends a thread that still runs before the queue and the locks go.
  ~CLoggingThread() noexcept(false) override;

  // Producer, under the owner's lock: queues a record of the text, owned,
  // which goes into the queue and comes back holding the text of a record
  // handled before (a block the writer may reuse). The source is kept as a
  // shared copy of the last one when equal to it, so that a writer that
  // logs under one source makes no block for it and the logging thread
  // frees none.
  void Post(const CTime& time, int level, const stringEx& source, stringEx& text);
  // Producer, under the owner's lock: queues the record, waiting for a free
  // slot; the record comes back holding what its cell held. Once the thread
  // has died, delivers on the calling thread instead: first what is still
  // queued, then this record.
  void Queue(LOG_RECORD& record);
  // Waits until every record queued so far has been handled, or the thread
  // has died.
  void WaitDrained();
  // Whether the thread ended through a failure, or gave its log up at exit;
  // the log then delivers on the writers' threads.
  bool IsDead() const noexcept { return dead_.load(std::memory_order_seq_cst); }
  // Delivers on the calling thread what a dead thread left queued, under
  // the delivery lock: the consumer, one thread at a time.
  void DeliverQueued();
  // The log this thread delivers for.
  const CLog* Owner() const noexcept { return owner_; }
  // Whether a flush waits for the drained event (tests).
  bool FlushWaits() const noexcept { return flush_waits_.load(std::memory_order_seq_cst); }

  // On this thread, as exit() called in one of its deliveries (a logger or
  // the filter) ends the process: the thread cannot wait for its own end,
  // so the writers deliver on their own threads from now on, what is queued
  // goes out here, and the delivery lock is let go, since this thread never
  // comes back to it. Takes no lock of the log: a writer may hold that one
  // while it waits for room in the queue.
  void GiveUpAtExit() noexcept;
  // Whether GiveUpAtExit ran: the log may then forget its thread.
  bool GaveUpAtExit() const noexcept { return gave_up_.load(std::memory_order_acquire); }
  // In a child of fork, which has only the forking thread: the log forgets
  // its thread and delivers on the writers' threads, as a synchronous log.
  // The thread's object is left as it is, never deleted (its deletion would
  // end a thread the child has not got), and what the parent had queued
  // stays the parent's to write. One store, no lock, nothing allocated: an
  // at-fork child handler, which runs in the library's fork-and-exec
  // children too.
  static void ForgetInForkChild(CLog& log) noexcept;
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
  // The consumer has handled (delivered or filtered out) `handled` records
  // of those queued: raises the drained event for a flush that waits.
  void _Handled(std::uint64_t handled);

  log_queue queue_;
  CLog* owner_;
  CFastLock delivery_lock_;
  CEvent drained_;
  std::atomic<std::uint64_t> handled_{0};
  // True while a flush waits for the drained event.
  std::atomic<bool> flush_waits_{false};
  std::atomic<bool> dead_{false};
  std::atomic<bool> gave_up_{false};
  // Under the owner's lock: the last source, and a spare share of it that
  // a record takes with it and a returning record brings back.
  stringEx last_source_;
  stringEx spare_source_;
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

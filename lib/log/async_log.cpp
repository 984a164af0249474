// The logging thread, its record queue, CLog::SetAsync and the branches of
// CLog that hand records to the thread.
#include "log/async_log.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constinit std::atomic<IMPL::log_consumer_fault> consumer_fault{nullptr};

// The record that a writer hands over owns its strings: a shared copy of an
// owned string, a copy of the text of a borrowed view, which would point
// into the writer's memory once Write has returned.
stringEx Kept(const stringEx& text) {
  stringEx kept(text);
  if (kept.is_view()) kept.make_owned();
  return kept;
}

// The logs made asynchronous in this process and not destroyed since: at
// normal exit (exit() as a return from main) each is taken back to its
// writers' threads, which writes out what it has queued, however many
// handles of it are still held. A log is listed before its lock is taken
// and unlisted before its destructor takes it; the exit holds the list's
// lock while it takes each log's: one order. Kills and _exit run nothing.
// The links are atomic so that a child of fork, whose copy of the list a
// parent thread may have been changing, reads it whole without the lock.
struct ASYNC_LOG_ENTRY {
  CLog* log;
  pid_t process;  // a forked child's copy has no logging thread to stop
  std::atomic<ASYNC_LOG_ENTRY*> next;
};
constinit IMPL::constant_global<CFastLock> async_logs_lock;
constinit std::atomic<ASYNC_LOG_ENTRY*> async_logs{nullptr};
// Whether the exit routine is registered for the logs listed: it is again
// for a log made asynchronous while the process ends.
constinit bool async_logs_end_at_exit = false;
// Whether the at-fork child handler is registered (it stays so).
constinit bool async_logs_fork_handled = false;
// The logging thread the calling thread is, if any.
thread_local IMPL::CLoggingThread* running_thread = nullptr;

void EndAsyncLogsAtExit() noexcept {
  // exit() in a delivery, on a log's own thread: that log first, without
  // its lock, which a writer waiting for room in the queue may hold; this
  // thread is the only one that could make that room.
  if (running_thread) running_thread->GiveUpAtExit();
  try {
    CFastLockGuard guard(async_logs_lock.value);
    async_logs_end_at_exit = false;
    for (ASYNC_LOG_ENTRY* entry = async_logs.load(std::memory_order_relaxed); entry;
         entry = entry->next.load(std::memory_order_relaxed)) {
      if (entry->process != ::getpid()) continue;
      if (running_thread && running_thread->Owner() == entry->log) continue;
      entry->log->SetAsync(false, 0);
    }
  } catch (...) {  // nobody is left to tell at exit
  }
}

// Only the forking thread goes on in the child.
void AfterForkInChild() noexcept {
  running_thread = nullptr;
  for (ASYNC_LOG_ENTRY* entry = async_logs.load(std::memory_order_acquire); entry;
       entry = entry->next.load(std::memory_order_acquire))
    IMPL::CLoggingThread::ForgetInForkChild(*entry->log);
}

// Lists the log, once, for this process; false when it could not be listed
// or the exit and fork handlers could not be registered.
bool ListAsyncLog(CLog* log) noexcept {
  try {
    CFastLockGuard guard(async_logs_lock.value);
    ASYNC_LOG_ENTRY* listed = async_logs.load(std::memory_order_relaxed);
    while (listed && listed->log != log) listed = listed->next.load(std::memory_order_relaxed);
    if (listed) {
      listed->process = ::getpid();  // listed by a parent before a fork
    } else {
      auto* const entry = new (std::nothrow) ASYNC_LOG_ENTRY{log, ::getpid(), async_logs.load(std::memory_order_relaxed)};
      if (!entry) return false;
      async_logs.store(entry, std::memory_order_release);
    }
    if (!async_logs_fork_handled)
      async_logs_fork_handled = pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
    if (!async_logs_end_at_exit) async_logs_end_at_exit = std::atexit(&EndAsyncLogsAtExit) == 0;
    return async_logs_fork_handled && async_logs_end_at_exit;
  } catch (...) {
    return false;
  }
}

void UnlistAsyncLog(const CLog* log) noexcept {
  try {
    CFastLockGuard guard(async_logs_lock.value);
    for (std::atomic<ASYNC_LOG_ENTRY*>* at = &async_logs; ASYNC_LOG_ENTRY* const entry = at->load(std::memory_order_relaxed);
         at = &entry->next) {
      if (entry->log != log) continue;
      at->store(entry->next.load(std::memory_order_relaxed), std::memory_order_release);
      delete entry;
      return;
    }
  } catch (...) {
  }
}

}  // namespace

IMPL::log_consumer_fault IMPL::SetLogConsumerFaultHook(log_consumer_fault hook) noexcept {
  return consumer_fault.exchange(hook, std::memory_order_acq_rel);
}

IMPL::CLoggingThread* IMPL::log_inspector::Thread(CLog& log) {
  CFastLockGuard guard(log.lock_);
  return log.thread_;
}

// --- The logging thread ------------------------------------------------------------

IMPL::CLoggingThread::CLoggingThread(CLog& owner, std::uint32_t limit)
    : TThread(false, 0, ThreadPriorityLow), queue_(limit, LogQueueSpins), owner_(&owner), drained_(true) {}

IMPL::CLoggingThread::~CLoggingThread() noexcept(false) {
  try {
    Kill(0);
  } catch (...) {
    if (std::uncaught_exceptions() == 0) throw;
  }
}

void IMPL::CLoggingThread::Post(const CTime& time, int level, const stringEx& source, stringEx& text) {
  if (!(source == last_source_)) {
    last_source_ = Kept(source);
    spare_source_.clear();
  }
  LOG_RECORD record;
  record.time = time;
  record.level = level;
  if (!spare_source_.empty() && spare_source_.data() == last_source_.data())
    record.source.swap(spare_source_);
  else
    record.source = last_source_;
  record.text.swap(text);
  Queue(record);
  text.swap(record.text);
  if (!record.source.empty() && record.source.data() == last_source_.data()) spare_source_.swap(record.source);
}

void IMPL::CLoggingThread::Queue(LOG_RECORD& record) {
  if (!IsDead() && queue_.Push(record)) {
    // Pushed behind a thread that has died meanwhile: out here, in order.
    if (IsDead()) DeliverQueued();
    return;
  }
  DeliverQueued();
  _Deliver(record);
}

void IMPL::CLoggingThread::WaitDrained() {
  // Under the owner's lock: nothing is queued meanwhile.
  const std::uint64_t target = queue_.Pushed();
  try {
    for (;;) {
      ResetEvent(drained_);
      // Paired with the consumer's count: one of the two sees the other.
      flush_waits_.store(true, std::memory_order_seq_cst);
      if (handled_.load(std::memory_order_seq_cst) >= target || IsDead()) break;
      WaitEvent(drained_);
    }
  } catch (...) {
    flush_waits_.store(false, std::memory_order_relaxed);
    throw;
  }
  flush_waits_.store(false, std::memory_order_relaxed);
}

void IMPL::CLoggingThread::DeliverQueued() {
  CFastLockGuard delivery(delivery_lock_);
  LOG_RECORD record;
  while (queue_.TryPop(record))
    if (record.kind == LogRecordEntry) _Deliver(record);
}

void IMPL::CLoggingThread::GiveUpAtExit() noexcept {
  try {
    if (!gave_up_.exchange(true, std::memory_order_acq_rel)) {
      // As a failed thread: every later writer delivers itself, once it has
      // the delivery lock, after the records queued, which go out here; the
      // drain makes room for a writer that waits. A writer whose push ends
      // meanwhile finds the thread dead after it, or this drain finds its
      // record: one of the two.
      dead_.store(true, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      DeliverQueued();
    }
  } catch (...) {  // nobody is left to tell at exit
  }
  try {
    while (delivery_lock_.HeldByCaller()) delivery_lock_.Unlock();
    RaiseEvent(drained_);  // a flush that waits delivers what is left
  } catch (...) {
  }
}

void IMPL::CLoggingThread::ForgetInForkChild(CLog& log) noexcept { log.thread_ = nullptr; }

int IMPL::CLoggingThread::Run() {
  // Records ready together are delivered under one hold of the delivery
  // lock, given up at least every so many records for the stack's changers.
  constexpr int records_per_hold = 64;
  running_thread = this;
  LOG_RECORD record;
  std::uint64_t handled = 0;
  CFastLockGuard delivery(delivery_lock_);
  delivery.Unlock();
  int held_for = 0;
  for (;;) {
    if (const log_consumer_fault fault = consumer_fault.load(std::memory_order_acquire)) {
      if (delivery.IsHeld()) delivery.Unlock();
      _Handled(handled);
      fault();
    }
    // The record swapped out stays in the cell, its text block there for
    // the next writer of that cell to reuse.
    if (!queue_.TryPop(record)) {
      if (delivery.IsHeld()) delivery.Unlock();
      _Handled(handled);
      queue_.WaitForRecord();
      continue;
    }
    if (record.kind == LogRecordQuit) return 0;
    if (delivery.IsHeld() && ++held_for == records_per_hold) delivery.Unlock();
    if (!delivery.IsHeld()) {
      delivery.Lock();
      held_for = 0;
    }
    owner_->_Deliver(record.time, record.level, record.source, record.text);
    ++handled;
  }
}

bool IMPL::CLoggingThread::OnException() {
  dead_.store(true, std::memory_order_seq_cst);
  queue_.Abandon();
  RaiseEvent(drained_);
  return true;
}

void IMPL::CLoggingThread::OnExit() { OnThreadEnd(); }

bool IMPL::CLoggingThread::TryStop() {
  TThread::TryStop();
  LOG_RECORD quit;
  quit.kind = LogRecordQuit;
  queue_.Push(quit);
  return false;
}

void IMPL::CLoggingThread::OnThreadEnd() noexcept {
  try {
    CFastLockGuard delivery(delivery_lock_);
    if (ILogFilter* filter = owner_->filter_.get()) filter->OnThreadEnd();
    // By index, the end read again after every call.
    for (std::size_t i = 0; i < owner_->loggers_.size(); ++i)
      if (ILogger* logger = owner_->loggers_[i].get()) logger->OnThreadEnd();
  } catch (...) {  // only the lock can fail here
  }
}

void IMPL::CLoggingThread::_Deliver(const LOG_RECORD& record) {
  CFastLockGuard delivery(delivery_lock_);
  owner_->_Deliver(record.time, record.level, record.source, record.text);
}

void IMPL::CLoggingThread::_Handled(std::uint64_t handled) {
  if (handled_.load(std::memory_order_relaxed) == handled) return;
  handled_.store(handled, std::memory_order_seq_cst);
  if (flush_waits_.load(std::memory_order_seq_cst)) RaiseEvent(drained_);
}

// --- CLog's asynchronous branches ---------------------------------------------------------

CLog::~CLog() {
  // Off the exit's list first: an exit that is ending this log's delivery
  // finishes before the log goes.
  UnlistAsyncLog(this);
  try {
    lock_.Lock();
    SetAsync(false, 2147483647);
    Flush();
    // Each entry goes empty in place: a logger that logs from its destructor
    // finds a stack that delivery skips.
    has_loggers_.store(false, std::memory_order_relaxed);
    for (LoggerHandle& logger : loggers_) logger.reset();
    filter_.reset();
    lock_.Unlock();
  } catch (...) {  // a destructor reports nothing
  }
  try {
    delete std::exchange(thread_, nullptr);
  } catch (...) {
  }
}

bool CLog::SetAsync(bool enable, std::uint32_t limit) noexcept {
  // Listed before the lock: the exit takes the list's lock, then the log's.
  // A log that cannot be listed stays synchronous rather than lose its
  // queue at exit.
  if (enable && !ListAsyncLog(this)) return false;
  try {
    CFastLockGuard guard(lock_);
    if (enable == (thread_ != nullptr)) return true;
    try {
      if (enable) {
        thread_ = new IMPL::CLoggingThread(*this, limit);
        thread_->Resume();
      } else {
        IMPL::CLoggingThread* const thread = thread_;
        // On the log's own thread (a logger or the filter): it cannot wait
        // for its own end. At exit, which gave the log up on this thread
        // first (and may now destroy the log), the log forgets the thread,
        // whose object this thread keeps as it ends the process.
        if (thread == running_thread) {
          if (!thread->GaveUpAtExit()) return false;
          thread->DeliverQueued();
          thread_ = nullptr;
          return true;
        }
        // The quit record goes behind every record queued; a dead thread
        // takes none, and what it left goes out here.
        if (thread->IsDead() || !thread->TryStop()) thread->WaitFor();
        if (thread->IsDead()) thread->DeliverQueued();
        thread_ = nullptr;
        delete thread;
      }
      return true;
    } catch (...) {
      try {
        delete std::exchange(thread_, nullptr);
      } catch (...) {
      }
      return false;
    }
  } catch (...) {
    return false;
  }
}

void CLog::_WriteAsync(const CTime& time, int level, const stringEx& source, const stringEx& text,
                       stringEx* reusable) {
  if (reusable) {
    thread_->Post(time, level, source, *reusable);
    return;
  }
  stringEx kept = Kept(text);
  thread_->Post(time, level, source, kept);
}

void CLog::_WaitForDelivery() noexcept {
  try {
    thread_->WaitDrained();
  } catch (...) {  // the loggers are flushed all the same
  }
  try {
    if (thread_->IsDead()) thread_->DeliverQueued();
  } catch (...) {
  }
}

}  // namespace Velk

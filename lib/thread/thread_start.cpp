// The start of library threads and their stop signal: ThreadStartRoutine,
// the stop handler, ExitThreadBody, the unhandled-exception callback and the
// default stack size.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "os/fatal_line.h"
#include "os/log_levels.h"
#include "os/log_seam.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/heap_calls.h"
#include "string/unit_modules.h"
#include "thread/semaphore.h"
#include "thread/thread.h"
#include "thread/thread_caches.h"
#include "thread/thread_imp.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constinit std::atomic<ThreadExceptionCallback> exception_callback{nullptr};
constinit std::atomic<std::size_t> default_stack_size{0};

// Where the stop signal sends the thread running a TThread body; null in
// every other thread. Constant-initialised, so that the signal handler reads
// it without running anything.
constinit thread_local jmp_buf* stop_jump = nullptr;

stringEx Source() noexcept { return stringEx::view("util.trd.imp"); }

// The thread's own alternate signal stack, so that a stack overflow still
// reaches the crash handler. Null when the thread has one already (a
// sanitizer's runtime installs its own) or none can be had. Kept out of the
// start routine, whose locals must not be live in registers across setjmp.
// One system call in the usual case: the stack is set and the one there was
// comes back, put back at once should there have been one. Should that
// fail, the thread keeps this one until its end: its memory must not go
// while the kernel may still write signal frames into it.
[[gnu::noinline]] void* InstallAlternateStack() noexcept {
  void* const memory = IMPL::HeapMalloc(IMPL::AlternateSignalStackSize);
  if (!memory) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = IMPL::AlternateSignalStackSize;
  stack_t previous{};
  if (sigaltstack(&stack, &previous) == 0) {
    if (previous.ss_flags & SS_DISABLE) return memory;
    if (sigaltstack(&previous, nullptr) != 0) return memory;
  }
  std::free(memory);
  return nullptr;
}

void ReleaseAlternateStack(void* memory) noexcept {
  if (!memory) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  std::free(memory);
}

void MaskStopSignal(int how) noexcept {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGRTMIN + 1);
  pthread_sigmask(how, &stop, nullptr);
}

void UnblockStopSignal() noexcept { MaskStopSignal(SIG_UNBLOCK); }

// A thread's fatal failures end the process (the global log flushed); where
// no logger takes Fatal records, these say why on standard error.

// An exception of a thread's body (or of the callback that was to take it)
// that nobody took: no record is written.
[[noreturn]] void EndUncaught() noexcept {
  IMPL::SeamFatalEnd(true, [](IMPL::fatal_line& line) noexcept {
    line.Text("an uncaught exception has occured (tid=")
        .Unsigned(static_cast<std::uint64_t>(pthread_self()))
        .Text(")")
        .CurrentException();
  });
}

// A failure after the body, recorded under "util.trd.imp".
[[noreturn]] void EndClearUpFailure() noexcept {
  IMPL::SeamFatalEnd(true, [](IMPL::fatal_line& line) noexcept {
    line.Text("error occured while doing clear").CurrentException();
  });
}

// Takes the object's lock without counting in as one of its waiters: the
// kill step holds the lock while the stop signal jumps this thread out of
// the wait, and a waiter that vanished would be handed the lock for ever.
// A stop held back is let in once the lock is found taken (by the kill that
// sent it, perhaps), where the thread holds nothing.
void TakeLockKillable(CFastLock& lock) {
  if (lock.TimedLock(0u)) return;
  UnblockStopSignal();
  for (unsigned round = 0; !lock.TimedLock(0u); ++round) {
    if (round < 64)
      ThreadYield();
    else
      ThreadPause();
  }
}

}  // namespace

ThreadExceptionCallback SetUnhandledExceptionCallback(ThreadExceptionCallback callback) noexcept {
  return exception_callback.exchange(callback, std::memory_order_acq_rel);
}

void SetDefaultThreadStackSize(std::size_t size) noexcept { default_stack_size.store(size, std::memory_order_relaxed); }

std::size_t GetDefaultThreadStackSize() noexcept { return default_stack_size.load(std::memory_order_relaxed); }

void IMPL::OnThreadStopSignal(int) noexcept {
  if (jmp_buf* const jump = stop_jump) longjmp(*jump, -1);
}

void ExitThreadBody() {
  ReleaseThreadCaches();
  if (jmp_buf* const jump = stop_jump) longjmp(*jump, -1);
}

void* ThreadStartRoutine(void* argument) {
  TThread* const thread = static_cast<TThread*>(argument);
  if (!thread || !thread->imp_) {
    static constexpr const char* text = "invalid thread handle, program aborted";
    IMPL::SeamLog(LogLevelFatal, Source(), stringEx::view(text));
    IMPL::SeamFatalEnd(true, [](IMPL::fatal_line& line) noexcept { line.Text(text); });
  }
  CThread_Imp* const imp = thread->imp_;
  imp->kernel_thread_id.store(static_cast<std::int32_t>(gettid()), std::memory_order_release);
  IMPL::SeamThreadStarted();
  void* const alternate_stack = InstallAlternateStack();

  jmp_buf* const jump = static_cast<jmp_buf*>(IMPL::HeapMalloc(sizeof(jmp_buf)));
  if (!jump) IMPL::SeamNewFailure();
  if (setjmp(*jump) != 0) {
    // Stopped by the signal or by ExitThreadBody: only the finished event.
    // The killer holds the object's lock, so the record is still there.
    // A kill must not run the library's releases on the victim's behalf.
    stop_jump = nullptr;
    IMPL::DisarmThreadEndRelease();
    RaiseEvent(imp->finished);
    std::free(jump);
    ReleaseAlternateStack(alternate_stack);
    return nullptr;
  }
  stop_jump = jump;
  // A stop that came before this point was held back; it is taken now.
  UnblockStopSignal();

  thread->_RunOnThread(imp);

  stop_jump = nullptr;
  std::free(jump);
  ReleaseAlternateStack(alternate_stack);
  return nullptr;
}

void TThread::_RunOnThread(CThread_Imp* imp) noexcept {
  imp->start_sem->P();
  TakeLockKillable(lock_);
  delete std::exchange(imp->start_sem, nullptr);
  lock_.Unlock();

  // Resolved by Resume: the owner may delete the object from now on, and
  // its destructors rewrite the virtual table pointer as they run.
  const IMPL::thread_entries entries = imp->entries;
  int code = 0;
  try {
    code = entries.run(this);
  } catch (...) {
    if (entries.on_exception(this)) {
      code = 0;
    } else if (const ThreadExceptionCallback callback = exception_callback.load(std::memory_order_acquire)) {
      try {
        callback();
      } catch (...) {
        EndUncaught();
      }
      code = 0;
    } else {
      EndUncaught();
    }
  }
  entries.on_exit(this);
  // A kill that comes from here on waits until the thread looks for the
  // lock: it must not cut short a release that holds the allocator's or the
  // library's locks.
  MaskStopSignal(SIG_BLOCK);
  // Before the end is announced: a caller that waited for it may go on to
  // end the process, whose exit releases what these need.
  ReleaseThreadCaches();

  try {
    TakeLockKillable(lock_);
    exit_code_.exchange(code);
    state_.exchange(ThreadStateFinished);
    if (auto_destroy_.load(std::memory_order_relaxed) != 0) {
      // The destructor releases what the destructors made on this thread,
      // then lets waiters leave and waits for them to go.
      deleting_itself_ = true;
      lock_.Unlock();
      delete this;
    } else {
      // The last waiter frees the record once it leaves.
      if (waiters_ == 0)
        _ReleaseImp();
      else
        RaiseEvent(imp->finished);
      lock_.Unlock();
    }
  } catch (const vkExp& e) {
    IMPL::SeamLogF(LogLevelFatal, "util.trd.imp", "error occured while doing clear\n@ %s",
                   e.message.data() ? e.message.data() : "");
    EndClearUpFailure();
  } catch (...) {
    IMPL::SeamLog(LogLevelFatal, Source(), stringEx::view("error occured while doing clear\n@ unknown system error"));
    EndClearUpFailure();
  }
}

}  // namespace Velk

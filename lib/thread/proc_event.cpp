// Named process-shared events (see proc_event.h; the algorithm is the one of
// event_core.h, on the shared record and its companion).
#include "thread/proc_event.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <exception>
#include <string_view>

#include "os/object_owner.h"
#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"
#include "thread/event_core.h"
#include "thread/record_mark.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::event_heads proc_event_heads{"CProcEvent/CreateNamedEvent", "failed create named event",
                                             "CProcEvent::~CProcEvent", "failed close named event"};

constinit std::atomic<std::int64_t> setup_patience{3000000};
constinit std::atomic<IMPL::event_setup_hook> creator_hook{nullptr};
constinit std::atomic<IMPL::shared_event_wait_call> wait_hook{nullptr};

using IMPL::caller_lock;
using IMPL::EVENT_DATA;
using IMPL::wait_limit;
using IMPL::no_caller_lock;

using access = IMPL::proc_event_access;

// The creator marks the record last, under the companion; whoever reads
// this build's mark sees the record and the companion set up.
std::atomic_ref<IMPL::record_mark> Mark(CProcEvent& event) noexcept {
  return IMPL::MarkAt(&access::Record(event), offsetof(IMPL::PROC_EVENT_RECORD, mark));
}

// Whether an existing record of `size` bytes is set up under this build's
// mark: false while it is not yet. A record of another mark is refused,
// and so is one that an earlier build set up: those builds mark no record
// but set the byte at 49 to 1 once it is set up, which this build never
// does.
bool SetUpHere(CProcEvent& event, std::uint64_t size, std::string_view operation, const stringEx& name) {
  if (size < sizeof(EVENT_DATA)) return false;
  const IMPL::record_mark found =
      size >= sizeof(IMPL::PROC_EVENT_RECORD) ? Mark(event).load(std::memory_order_acquire) : IMPL::record_mark{0};
  if (found == IMPL::event_mark) return true;
  if (found == 0 && std::atomic_ref(access::Data(event).ready).load(std::memory_order_acquire) != 1) return false;
  stringEx full_name = name;
  IMPL::PutSlashInFront(full_name);
  IMPL::ForeignRecord(operation, "event", "event name", full_name, found, IMPL::event_mark).Throw<eventExp>(1);
}

// Wakes every process blocked in a wait on the event.
int WakeWaiters(EVENT_DATA& data) noexcept {
  return syscall(SYS_futex, &data.generation, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0) >= 0 ? 0 : errno;
}

// Takes the companion, a robust mutex. After a holder was killed, the
// taker finds the flag and the generation as that holder last stored them
// (each is one store), but a raise may have died between moving the
// generation and its wake-up: every waiter is woken, and one woken for
// nothing looks and waits again. Returns 0, or the error of the lock.
int TakeCompanion(EVENT_DATA& data, pthread_mutex_t* mutex) noexcept {
  const int error = pthread_mutex_lock(mutex);
  if (error != EOWNERDEAD) return error;
  WakeWaiters(data);
  const int repair = pthread_mutex_consistent(mutex);
  if (repair != 0) pthread_mutex_unlock(mutex);
  return repair;
}

// The companion as every operation on the event holds it.
class companion_lock {
 public:
  explicit companion_lock(CProcEvent& event) noexcept : data_(access::Data(event)), mutex_(access::Companion(event)) {}

  bool Lock() {
    if (const int error = TakeCompanion(data_, mutex_.NativeHandle()))
      IMPL::ThrowMutexFailure(IMPL::mutex_failure::lock, "CProcMutex::Lock", error);
    return true;
  }
  void Unlock() { mutex_.Unlock(); }
  pthread_mutex_t* NativeHandle() const noexcept { return mutex_.NativeHandle(); }

 private:
  EVENT_DATA& data_;
  CProcMutex& mutex_;
};

// The rounds in which a process waits for an event's creator: 1 ms apart,
// and after the patience the failure last met, or the record never set up.
class setup_rounds {
 public:
  setup_rounds(const char* operation, const stringEx& name)
      : operation_(operation),
        name_(name),
        give_up_(IMPL::MonotonicMicroseconds() + setup_patience.load(std::memory_order_relaxed)) {}

  void Next(std::exception_ptr failure = nullptr) {
    if (IMPL::MonotonicMicroseconds() >= give_up_) {
      if (failure) std::rethrow_exception(failure);
      stringEx full_name = name_;
      IMPL::PutSlashInFront(full_name);
      // Nothing tells a creator that died from a slow one: the caller
      // who knows it is gone learns how to clear the name.
      const stringEx advice = IMPL::RemovalAdvice(full_name, ".lock");
      CErrorMessage(operation_, "named event not set up by its creator")
          .Detail("event name", full_name)
          .Line(std::string_view(advice.c_str(), advice.length()))
          .Throw<eventExp>(1);
    }
    ThreadPause();
  }

 private:
  const char* operation_;
  const stringEx& name_;
  std::int64_t give_up_;
};

}  // namespace

CProcEvent::names CProcEvent::NamesOf(const char* name) {
  stringEx event(name ? name : "");
  stringEx companion = event;
  companion.append(".lock");
  return {event, companion};
}

CProcEvent::names CProcEvent::NamesOf(const wchar_t* name) {
  const wstringEx event(name ? name : L"");
  wstringEx companion = event;
  companion.append(L".lock");
  return {IMPL::WideToSystem(event), IMPL::WideToSystem(companion)};
}

void CProcEvent::CreateNamedEvent(CProcEvent& event, bool initially_raised, const names& names, ShareWith share) {
  constexpr const char* operation = "CProcEvent/CreateNamedEvent";
  setup_rounds rounds(operation, names.event);
  for (;;) {
    event.view_.emplace(names.event.c_str(), sizeof(IMPL::PROC_EVENT_RECORD), PROT_READ | PROT_WRITE, nullptr, share);
    if (event.view_->IsCreator()) break;
    // Another process created it: wait until it has set it up, never
    // holding anything meanwhile. A fresh mapping each round meets a new
    // event if the old one's creator removes the name.
    if (SetUpHere(event, event.view_->GetSize(), operation, names.event)) {
      event.companion_.emplace(IMPL::event_companion{}, names.companion.c_str(), share);
      return;
    }
    event.view_.reset();
    rounds.Next();
  }
  if (const IMPL::event_setup_hook hook = creator_hook.load(std::memory_order_relaxed)) hook();
  // A failure from here on releases what is made, the view last, which
  // removes the names this call created.
  event.companion_.emplace(IMPL::event_companion{}, names.companion.c_str(), share);
  companion_lock companion(event);
  CMutexGuard<companion_lock> holder(companion);
  IMPL::InitEventRecord(access::Data(event), initially_raised, true, proc_event_heads);
  Mark(event).store(IMPL::event_mark, std::memory_order_release);
}

void CProcEvent::OpenNamedEvent(CProcEvent& event, const names& names) {
  constexpr const char* operation = "CProcEvent/OpenNamedEvent";
  setup_rounds rounds(operation, names.event);
  for (;;) {
    try {
      event.view_.emplace(names.event.c_str(), PROT_READ | PROT_WRITE);
    } catch (const shmemExp& failure) {
      // A creator that has not sized the object yet: nothing to map.
      if (failure.code != 3) throw;
      rounds.Next(std::current_exception());
      continue;
    }
    if (SetUpHere(event, event.view_->GetSize(), operation, names.event)) break;
    event.view_.reset();
    rounds.Next();
  }
  event.companion_.emplace(IMPL::event_companion{}, names.companion.c_str());
}

CProcEvent::CProcEvent(bool initially_raised, const char* name, ShareWith share) {
  CreateNamedEvent(*this, initially_raised, NamesOf(name), share);
}

CProcEvent::CProcEvent(bool initially_raised, const wchar_t* name, ShareWith share) {
  CreateNamedEvent(*this, initially_raised, NamesOf(name), share);
}

CProcEvent::CProcEvent(const char* name) { OpenNamedEvent(*this, NamesOf(name)); }

CProcEvent::CProcEvent(const wchar_t* name) { OpenNamedEvent(*this, NamesOf(name)); }

// Only the creator has anything to do under the companion; an opener that
// goes away after it must not touch the destroyed mutex. Nobody ever waits
// on the condition (waits block on the generation word), so destroying it
// cannot wait for a waiter, alive or killed; nor can taking the companion
// wait for a killed holder.
CProcEvent::~CProcEvent() noexcept(false) {
  if (!IsCreator()) return;
  int error;
  {
    companion_lock companion(*this);
    CMutexGuard<companion_lock> holder(companion);
    // Late openers of the old object wait for a set-up that never comes
    // rather than use a destroyed condition.
    Mark(*this).store(0, std::memory_order_relaxed);
    error = pthread_cond_destroy(&access::Data(*this).condition);
  }
  // The companion, then the view, are released after this in every case.
  if (error != 0 && std::uncaught_exceptions() == 0)
    IMPL::ThrowEventFailure(IMPL::event_failure::destroy, error, proc_event_heads);
}

std::int64_t IMPL::SetEventSetupPatience(std::int64_t microseconds) noexcept {
  return setup_patience.exchange(microseconds, std::memory_order_relaxed);
}

IMPL::event_setup_hook IMPL::SetEventCreatorHook(event_setup_hook hook) noexcept {
  return creator_hook.exchange(hook, std::memory_order_relaxed);
}

IMPL::shared_event_wait_call IMPL::SetSharedEventWaitHook(shared_event_wait_call hook) noexcept {
  return wait_hook.exchange(hook, std::memory_order_relaxed);
}

// --- Raise, reset and the waits ------------------------------------------------------

namespace {

// Waiters block on the generation word with a futex, never on the shared
// condition: the C library's process-shared condition counts its waiters in
// the shared record, and once a waiter is killed in its wait, a later
// raise or the condition's destruction waits for it for ever. A futex wait
// leaves nothing of its waiter in the record. The word is read by the
// kernel against the generation the waiter saw under the companion, so a
// raise between the release of the companion and the block is never lost.
struct futex_waits {
  static int Block(std::uint32_t* word, std::uint32_t seen, const timespec* deadline) noexcept {
    if (const IMPL::shared_event_wait_call hook = wait_hook.load(std::memory_order_relaxed))
      return hook(word, seen, deadline);
    // The bitset form takes an absolute deadline on CLOCK_MONOTONIC.
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) == 0 ? 0
                                                                                                          : errno;
  }

  static IMPL::event_wait_result Wait(EVENT_DATA& data, pthread_mutex_t* mutex, const wait_limit& limit,
                                      std::uint32_t generation) {
    timespec deadline{};
    const timespec* until = nullptr;
    if (!limit.IsUnlimited()) {
      deadline = IMPL::DeadlineAfter(IMPL::MonotonicMicroseconds(), limit.Timeout());
      until = &deadline;
    }
    for (;;) {
      if (const int error = pthread_mutex_unlock(mutex)) return {false, error};
      const int error = Block(&data.generation, generation, until);
      if (const int lock_error = TakeCompanion(data, mutex)) return {false, lock_error};
      if (data.signalled || data.generation != generation) return {true, 0};
      if (error == ETIMEDOUT) return {false, 0};
      // EAGAIN: the word had moved on already; EINTR: a signal's handler ran.
      if (error != 0 && error != EAGAIN && error != EINTR) return {false, error};
    }
  }

  static int WakeAll(EVENT_DATA& data) noexcept { return WakeWaiters(data); }
};

template <class Caller>
bool Wait(CProcEvent& event, const wait_limit& limit, Caller caller) {
  companion_lock companion(event);
  return IMPL::EventWait<futex_waits>(access::Data(event), companion, limit, caller);
}

}  // namespace

void RaiseEvent(CProcEvent& event) {
  companion_lock companion(event);
  IMPL::EventRaise<futex_waits>(access::Data(event), companion);
}

void ResetEvent(CProcEvent& event) {
  companion_lock companion(event);
  IMPL::EventReset(access::Data(event), companion);
}

bool WaitEvent(CProcEvent& event) { return Wait(event, wait_limit::Unlimited(), no_caller_lock{}); }
bool WaitEvent(CProcEvent& event, CProcMutex& lock) {
  return Wait(event, wait_limit::Unlimited(), caller_lock<CProcMutex>{lock});
}

// The caller's lock is never touched.
bool TryWaitEvent(CProcEvent& event) {
  companion_lock companion(event);
  return IMPL::EventTryWait(access::Data(event), companion);
}
bool TryWaitEvent(CProcEvent& event, CProcMutex&) { return TryWaitEvent(event); }

bool TimedWaitEvent(CProcEvent& event, unsigned milliseconds) {
  return Wait(event, wait_limit::Milliseconds(milliseconds), no_caller_lock{});
}
bool TimedWaitEvent(CProcEvent& event, CProcMutex& lock, unsigned milliseconds) {
  return Wait(event, wait_limit::Milliseconds(milliseconds), caller_lock<CProcMutex>{lock});
}

bool TimedWaitEvent(CProcEvent& event, const CTimeSpan& timeout) {
  return Wait(event, wait_limit::Span(timeout), no_caller_lock{});
}
bool TimedWaitEvent(CProcEvent& event, CProcMutex& lock, const CTimeSpan& timeout) {
  return Wait(event, wait_limit::Span(timeout), caller_lock<CProcMutex>{lock});
}

}  // namespace Velk

// Named process-shared events (see proc_event.h; the algorithm is the one of
// event_core.h, on the shared record and its companion).
#include "thread/proc_event.h"

#include <sys/mman.h>

#include <atomic>
#include <exception>

#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"
#include "thread/event_core.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::event_heads proc_event_heads{"CProcEvent/CreateNamedEvent", "failed create named event",
                                             "CProcEvent::~CProcEvent", "failed close named event"};

constinit std::atomic<std::int64_t> setup_patience{3000000};
constinit std::atomic<IMPL::event_setup_hook> creator_hook{nullptr};

using IMPL::caller_lock;
using IMPL::EVENT_DATA;
using IMPL::wait_limit;
using IMPL::no_caller_lock;

using access = IMPL::proc_event_access;

// The creator sets the flag last, under the companion; whoever reads it
// set sees the record and the companion set up.
std::atomic_ref<unsigned char> Ready(CProcEvent& event) noexcept { return std::atomic_ref(access::Data(event).ready); }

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
      CErrorMessage(operation_, "named event not set up by its creator")
          .Detail("event name", full_name)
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

void CProcEvent::CreateNamedEvent(CProcEvent& event, bool initially_raised, const names& names) {
  setup_rounds rounds("CProcEvent/CreateNamedEvent", names.event);
  for (;;) {
    event.view_.emplace(names.event.c_str(), sizeof(EVENT_DATA), PROT_READ | PROT_WRITE);
    if (event.view_->IsCreator()) break;
    // Another process created it: wait until it has set it up, never
    // holding anything meanwhile. A fresh mapping each round meets a new
    // event if the old one's creator removes the name.
    if (Ready(event).load(std::memory_order_acquire) == 1) {
      event.companion_.emplace(false, names.companion.c_str());
      return;
    }
    event.view_.reset();
    rounds.Next();
  }
  if (const IMPL::event_setup_hook hook = creator_hook.load(std::memory_order_relaxed)) hook();
  // A failure from here on releases what is made, the view last, which
  // removes the names this call created.
  event.companion_.emplace(false, names.companion.c_str());
  CMutexGuard<CProcMutex> holder(*event.companion_);
  IMPL::InitEventRecord(access::Data(event), initially_raised, true, proc_event_heads);
  Ready(event).store(1, std::memory_order_release);
}

void CProcEvent::OpenNamedEvent(CProcEvent& event, const names& names) {
  setup_rounds rounds("CProcEvent/OpenNamedEvent", names.event);
  for (;;) {
    try {
      event.view_.emplace(names.event.c_str(), PROT_READ | PROT_WRITE);
    } catch (const shmemExp& failure) {
      // A creator that has not sized the object yet: nothing to map.
      if (failure.code != 3) throw;
      rounds.Next(std::current_exception());
      continue;
    }
    if (event.view_->GetSize() >= sizeof(EVENT_DATA) && Ready(event).load(std::memory_order_acquire) == 1)
      break;
    event.view_.reset();
    rounds.Next();
  }
  event.companion_.emplace(names.companion.c_str());
}

CProcEvent::CProcEvent(bool initially_raised, const char* name) {
  CreateNamedEvent(*this, initially_raised, NamesOf(name));
}

CProcEvent::CProcEvent(bool initially_raised, const wchar_t* name) {
  CreateNamedEvent(*this, initially_raised, NamesOf(name));
}

CProcEvent::CProcEvent(const char* name) { OpenNamedEvent(*this, NamesOf(name)); }

CProcEvent::CProcEvent(const wchar_t* name) { OpenNamedEvent(*this, NamesOf(name)); }

// Only the creator has anything to do under the companion; an opener that
// goes away after it must not touch the destroyed mutex.
CProcEvent::~CProcEvent() noexcept(false) {
  if (!IsCreator()) return;
  int error;
  {
    CMutexGuard<CProcMutex> holder(*companion_);
    // Late openers of the old object wait for a set-up that never comes
    // rather than use a destroyed condition.
    Ready(*this).store(0, std::memory_order_relaxed);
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

// --- Raise, reset and the waits ------------------------------------------------------

namespace {

template <class Caller>
bool Wait(CProcEvent& event, const wait_limit& limit, Caller caller) {
  return IMPL::EventWait(access::Data(event), access::Companion(event), limit, caller);
}

}  // namespace

void RaiseEvent(CProcEvent& event) { IMPL::EventRaise(access::Data(event), access::Companion(event)); }

void ResetEvent(CProcEvent& event) { IMPL::EventReset(access::Data(event), access::Companion(event)); }

bool WaitEvent(CProcEvent& event) { return Wait(event, wait_limit::Unlimited(), no_caller_lock{}); }
bool WaitEvent(CProcEvent& event, CProcMutex& lock) {
  return Wait(event, wait_limit::Unlimited(), caller_lock<CProcMutex>{lock});
}

// The caller's lock is never touched.
bool TryWaitEvent(CProcEvent& event) { return IMPL::EventTryWait(access::Data(event), access::Companion(event)); }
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

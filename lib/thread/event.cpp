// The event module (see event.h, and event_core.h for the algorithm that
// the process-shared event shares). Its unit only starts the modules it
// depends on.
#include "thread/event.h"

#include <atomic>
#include <cerrno>
#include <exception>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"
#include "thread/event_core.h"
#include "thread/fast_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Constant-initialized, so a wait that runs while other units are still starting already finds
// null here and goes to the C library.
constinit std::atomic<IMPL::event_wait_call> wait_hook{nullptr};

const char* const not_owned = "the mutex was not owned by the current thread at the time of the call";

using IMPL::caller_lock;
using IMPL::wait_limit;
using IMPL::EventWait;
using IMPL::no_caller_lock;

}  // namespace

// Turns a failed step and its errno value into an eventExp: code 1 for the set-up steps, 3 for
// destroying, 4 for both kinds of wait, 7 for raising. The set-up and destroy texts start with
// what `heads` supplies; wait and raise use fixed heads. The cases have no break because Throw
// must not return; if it did, control would run on into the next case's message.
void IMPL::ThrowEventFailure(event_failure failure, int error, const event_heads& heads) {
  switch (failure) {
    case event_failure::attr_init:
      CErrorMessage(heads.create, "failed create event attribute")
          .SysError(error, {}, "insufficient memory exists to initialize the attrs")
          .Throw<eventExp>(1);
    case event_failure::set_clock:
      CErrorMessage(heads.create, "failed create event (set shared)")
          .SysError(error, {}, "the process-shared attribute is invalid")
          .Throw<eventExp>(1);
    case event_failure::init:
      CErrorMessage(heads.create, heads.create_what)
          .SysError(error, {{EAGAIN, "the system lacked the necessary resources"},
                            {ENOMEM, "insufficient memory"},
                            {EBUSY, "attempt to reinitialize the mutex"},
                            {EINVAL, "invalid attr object"}})
          .Throw<eventExp>(1);
    case event_failure::attr_destroy:
      CErrorMessage(heads.create, "failed release event attribute")
          .SysError(error, {}, "the value specified by attr is invalid")
          .Throw<eventExp>(1);
    case event_failure::destroy:
      CErrorMessage(heads.destroy, heads.destroy_what)
          .SysError(error, {{EBUSY, "attempt to destroy a waiting event"},
                            {EINVAL, "the value specified by event is invalid"}})
          .Throw<eventExp>(3);
    case event_failure::wait:
      CErrorMessage("CEvent/WaitEvent", "failed wait event")
          .SysError(error, {{EPERM, not_owned}, {EINVAL, "the value specified by cond or mutex is invalid"}})
          .Throw<eventExp>(4);
    case event_failure::timed_wait:
      CErrorMessage("CEvent/TimedWaitEvent", "failed wait event")
          .SysError(error, {{EPERM, not_owned}, {EINVAL, "the value specified by cond, mutex or timeout is invalid"}})
          .Throw<eventExp>(4);
    // The one case that leaves the switch; its message stands after it, so every path through the
    // function ends in a throw.
    case event_failure::raise:
      break;
  }
  CErrorMessage("CEvent/RaiseEvent", "failed raise event")
      .SysError(error, {}, "the value specified by cond is invalid")
      .Throw<eventExp>(7);
}

// Expects a record that no other thread can use yet. It leaves `ready` untouched, so the caller
// provides that value; CEvent zeroes it with `data_{}`.
void IMPL::InitEventRecord(EVENT_DATA& data, bool initially_raised, bool process_shared, const event_heads& heads) {
  pthread_condattr_t attr;
  if (const int error = pthread_condattr_init(&attr)) ThrowEventFailure(event_failure::attr_init, error, heads);
  int error = process_shared ? pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) : 0;
  // Must be the clock that WaitForRaise reads for its deadlines. With the default realtime clock,
  // a deadline counted from the monotonic clock would normally lie far in the past and timed waits
  // would end at once. Skipped when the step before failed, so the first error is the one
  // reported.
  if (error == 0) error = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (error != 0) {
    pthread_condattr_destroy(&attr);
    ThrowEventFailure(event_failure::set_clock, error, heads);
  }
  if (const int init_error = pthread_cond_init(&data.condition, &attr)) {
    pthread_condattr_destroy(&attr);
    ThrowEventFailure(event_failure::init, init_error, heads);
  }
  // The condition exists by now, so this failure has to destroy it too before throwing.
  if (const int destroy_error = pthread_condattr_destroy(&attr)) {
    pthread_cond_destroy(&data.condition);
    ThrowEventFailure(event_failure::attr_destroy, destroy_error, heads);
  }
  data.signalled = initially_raised;
  data.generation = 0;
}

// The caller holds `mutex` and passes the generation it read under it; the wait gives the mutex up
// while blocked and holds it again on return, so the checks below read the record under the lock.
// The limit must not be zero, as DeadlineAfter expects a time-out above zero.
IMPL::event_wait_result IMPL::WaitForRaise(EVENT_DATA& data, pthread_mutex_t* mutex, const wait_limit& limit,
                                           std::uint32_t generation) {
  timespec deadline{};
  const timespec* until = nullptr;
  if (!limit.IsUnlimited()) {
    // Worked out once, before the loop, so spurious wake-ups cannot stretch the wait. With the
    // clock at 10,000,000 and a time-out of 2,500,000 microseconds, every turn waits until
    // 12,500,000.
    deadline = DeadlineAfter(MonotonicMicroseconds(), limit.Timeout());
    until = &deadline;
  }
  for (;;) {
    const event_wait_call hook = wait_hook.load(std::memory_order_relaxed);
    const int error = hook    ? hook(&data.condition, mutex, until)
                      : until ? pthread_cond_timedwait(&data.condition, mutex, until)
                              : pthread_cond_wait(&data.condition, mutex);
    // A time-out carries error 0, which lets the caller tell it from a failed wait.
    if (error == ETIMEDOUT) return {false, 0};
    if (error != 0) return {false, error};
    // If the waiter saw generation 5 and a raise is followed by a reset before it runs, the flag
    // is down but the generation is 6, so it is still released. With the flag down and the
    // generation still 5, the wake-up was spurious and the loop waits again.
    if (data.signalled || data.generation != generation) return {true, 0};
  }
}

IMPL::event_wait_call IMPL::SetEventWaitHook(event_wait_call hook) noexcept {
  return wait_hook.exchange(hook, std::memory_order_relaxed);
}

void IMPL::CreateLocalEvent(CEvent& event, bool initially_raised) {
  CMutex& mutex = event_access::Mutex(event);
  // Unlocks on a throw as well, before the constructor's unwinding destroys the mutex.
  CMutexGuard<> holder(mutex);
  InitEventRecord(event_access::Data(event), initially_raised, false, local_event_heads);
}

// --- CEvent ------------------------------------------------------------------------

// The mutex is built first, unlocked; a failure after it destroys it again.
CEvent::CEvent(bool initially_raised) : data_{}, mutex_(false) { IMPL::CreateLocalEvent(*this, initially_raised); }

CEvent::~CEvent() noexcept(false) {
  // Kept outside the block so that the throw comes after the guard has released the mutex. While
  // another exception is propagating the error is dropped, since a second one leaving the
  // destructor would end the program.
  int error;
  {
    CMutexGuard<> holder(mutex_);
    error = pthread_cond_destroy(&data_.condition);
  }
  // The mutex is destroyed after this, in every case.
  if (error != 0 && std::uncaught_exceptions() == 0)
    IMPL::ThrowEventFailure(IMPL::event_failure::destroy, error);
}

void RaiseEvent(CEvent& event) { IMPL::EventRaise(IMPL::event_access::Data(event), IMPL::event_access::Mutex(event)); }

void ResetEvent(CEvent& event) { IMPL::EventReset(IMPL::event_access::Data(event), IMPL::event_access::Mutex(event)); }

// --- The waits -------------------------------------------------------------------

namespace {

// `caller` tells EventWait at compile time which lock, if any, to release while blocked; all
// blocking forms below differ only in this and in the limit.
template <class Caller>
bool Wait(CEvent& event, const wait_limit& limit, Caller caller) {
  return EventWait(IMPL::event_access::Data(event), IMPL::event_access::Mutex(event), limit, caller);
}

}  // namespace

bool WaitEvent(CEvent& event) { return Wait(event, wait_limit::Unlimited(), no_caller_lock{}); }
bool WaitEvent(CEvent& event, CMutex& lock) {
  return Wait(event, wait_limit::Unlimited(), caller_lock<CMutex>{lock});
}
bool WaitEvent(CEvent& event, CFastLock& lock) {
  return Wait(event, wait_limit::Unlimited(), caller_lock<CFastLock>{lock});
}

// The caller's lock is never touched.
bool TryWaitEvent(CEvent& event) {
  return IMPL::EventTryWait(IMPL::event_access::Data(event), IMPL::event_access::Mutex(event));
}
bool TryWaitEvent(CEvent& event, CMutex&) { return TryWaitEvent(event); }
bool TryWaitEvent(CEvent& event, CFastLock&) { return TryWaitEvent(event); }

// 1500 becomes a limit of 1,500,000 microseconds.
bool TimedWaitEvent(CEvent& event, unsigned milliseconds) {
  return Wait(event, wait_limit::Milliseconds(milliseconds), no_caller_lock{});
}
bool TimedWaitEvent(CEvent& event, CMutex& lock, unsigned milliseconds) {
  return Wait(event, wait_limit::Milliseconds(milliseconds), caller_lock<CMutex>{lock});
}
bool TimedWaitEvent(CEvent& event, CFastLock& lock, unsigned milliseconds) {
  return Wait(event, wait_limit::Milliseconds(milliseconds), caller_lock<CFastLock>{lock});
}

// Span tests for infinite first, then for zero or less, so a negative span becomes a zero limit
// and never reaches the deadline arithmetic.
bool TimedWaitEvent(CEvent& event, const CTimeSpan& timeout) {
  return Wait(event, wait_limit::Span(timeout), no_caller_lock{});
}
bool TimedWaitEvent(CEvent& event, CMutex& lock, const CTimeSpan& timeout) {
  return Wait(event, wait_limit::Span(timeout), caller_lock<CMutex>{lock});
}
bool TimedWaitEvent(CEvent& event, CFastLock& lock, const CTimeSpan& timeout) {
  return Wait(event, wait_limit::Span(timeout), caller_lock<CFastLock>{lock});
}

}  // namespace Velk

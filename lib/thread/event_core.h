// The one event algorithm: set-up, waits, raise and reset over an event
// record and the mutex that guards it (a local event's CMutex, or the
// companion of a process-shared event), with a level of a caller's lock
// released while a wait blocks.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string_view>

#include "thread/deadline.h"
#include "thread/event.h"
#include "thread/mutex.h"

namespace Velk::IMPL {

// The level of a caller's lock that a wait gives up while it blocks: any
// lock with Lock and Unlock (CMutex, CFastLock, which Lock takes again
// without spinning, or a process-shared mutex).
template <class Lock>
struct caller_lock {
  Lock& lock;
  void Release() { lock.Unlock(); }
  void Retake() { lock.Lock(); }
};
struct no_caller_lock {
  void Release() noexcept {}
  void Retake() noexcept {}
};

// The failures of the event module. Creation and destruction name the
// event's kind in their head lines; waits and raising read the same for
// every event.
enum class event_failure { attr_init, set_clock, init, attr_destroy, destroy, wait, timed_wait, raise };
struct event_heads {
  std::string_view create;       // the creating operation
  std::string_view create_what;  // what failed when the condition did not start
  std::string_view destroy;
  std::string_view destroy_what;
};
inline constexpr event_heads local_event_heads{"CEvent/CreateLocalEvent", "failed create local event",
                                               "CEvent::~CEvent", "failed close event"};
[[noreturn]] void ThrowEventFailure(event_failure failure, int error, const event_heads& heads = local_event_heads);

// Sets up a record, its mutex held: the condition on the monotonic clock
// (shared between processes when asked), the flag and the generation. A
// failing step undoes the earlier ones. Throws eventExp 1.
void InitEventRecord(EVENT_DATA& data, bool initially_raised, bool process_shared, const event_heads& heads);

// What the condition waits of one event wait came to: raised, timed out
// (false), or a failure's error number.
struct event_wait_result {
  bool raised;
  int error;
};

// Waits on the record's condition with its mutex held until a raise has
// moved the generation past `generation` or the flag is found set; other
// wake-ups wait again, until the one deadline of a timed wait.
event_wait_result WaitForRaise(EVENT_DATA& data, pthread_mutex_t* mutex, const wait_limit& limit,
                               std::uint32_t generation);

// How waiters block and a raise wakes them: on the record's condition. A
// process-shared event brings its own (see proc_event.cpp).
struct condition_waits {
  static event_wait_result Wait(EVENT_DATA& data, pthread_mutex_t* mutex, const wait_limit& limit,
                                std::uint32_t generation) {
    return WaitForRaise(data, mutex, limit, generation);
  }
  static int WakeAll(EVENT_DATA& data) noexcept { return pthread_cond_broadcast(&data.condition); }
};

// --- The operations ------------------------------------------------------------------

template <class Waits = condition_waits, class Mutex>
void EventRaise(EVENT_DATA& data, Mutex& mutex) {
  CMutexGuard<Mutex> holder(mutex);
  // Set before the wake-up, and kept if the wake-up fails.
  data.signalled = true;
  ++data.generation;
  if (const int error = Waits::WakeAll(data)) ThrowEventFailure(event_failure::raise, error);
}

template <class Mutex>
void EventReset(EVENT_DATA& data, Mutex& mutex) {
  CMutexGuard<Mutex> holder(mutex);
  data.signalled = false;
}

template <class Mutex>
bool EventTryWait(EVENT_DATA& data, Mutex& mutex) {
  CMutexGuard<Mutex> holder(mutex);
  return data.signalled;
}

template <class Waits = condition_waits, class Mutex, class Caller>
bool EventWait(EVENT_DATA& data, Mutex& mutex, const wait_limit& limit, Caller caller) {
  CMutexGuard<Mutex> holder(mutex);
  if (data.signalled) return true;
  if (limit.IsZero()) return false;
  const std::uint32_t generation = data.generation;
  // Only now: a thread that takes the caller's lock and raises cannot
  // raise between the check above and the wait.
  caller.Release();
  const event_wait_result result = Waits::Wait(data, mutex.NativeHandle(), limit, generation);
  // The event's mutex goes first: taking the caller's lock while holding it
  // would block for ever against a thread that holds the caller's lock and
  // raises, resets or waits.
  try {
    holder.Unlock();
  } catch (...) {
    caller.Retake();
    throw;
  }
  caller.Retake();
  if (result.error != 0)
    ThrowEventFailure(limit.IsUnlimited() ? event_failure::wait : event_failure::timed_wait, result.error);
  return result.raised;
}

}  // namespace Velk::IMPL

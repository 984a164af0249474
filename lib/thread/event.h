// CEvent: a manual-reset event for the threads of one process. Raising
// wakes every waiter and leaves the event raised until it is reset; waiting
// never clears it. The operations are functions that take the event first;
// the waits can release one level of a caller's CMutex or CFastLock while
// they block, so a thread that takes that lock and then raises cannot raise
// between the waiter's check and its wait.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "thread/mutex.h"
#include "time/time_span.h"

namespace Velk {

class CFastLock;
class CEvent;

namespace IMPL {

// The part of an event that the process-shared form keeps in shared
// memory: 56 bytes, the condition at 0 and the flag at 48.
struct EVENT_DATA {
  pthread_cond_t condition;  // measures time on CLOCK_MONOTONIC
  bool signalled;
  // In the padding after the flag: the builds before the records' marks
  // set it to 1 once the creator of a process-shared event had set the
  // record up, and used the record only then. This build's events carry a
  // mark instead and leave it 0, so that those builds never take one for
  // theirs (proc_event.h); a local event leaves it 0 too.
  unsigned char ready;
  // Moves on with every raise (in the padding after the flag): a waiter
  // woken after the generation it saw has moved was released by a raise,
  // even if the event was reset before it ran; any other wake-up is
  // spurious and the waiter waits on. The waiters of a process-shared
  // event block on this word (a futex), not on the condition.
  std::uint32_t generation;
};
static_assert(offsetof(EVENT_DATA, signalled) == 48 && offsetof(EVENT_DATA, ready) == 49 &&
              offsetof(EVENT_DATA, generation) == 52 && sizeof(EVENT_DATA) == 56);

struct event_access;

// Sets up an event's condition and flag while holding its mutex; each
// failing step undoes the ones before. Throws eventExp 1.
void CreateLocalEvent(CEvent& event, bool initially_raised);

}  // namespace IMPL

// An event within the process: set, reset and wait, manual or automatic.
class CEvent {
 public:
  // Raised exactly when `initially_raised`. Throws mutexExp or eventExp 1;
  // a failed construction leaves nothing behind.
  explicit CEvent(bool initially_raised = false);
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  // Throws eventExp 3 when the condition cannot be destroyed, unless another
  // exception is propagating. Nobody may wait on the event any more.
  ~CEvent() noexcept(false);

 private:
  friend struct IMPL::event_access;

  IMPL::EVENT_DATA data_;
  CMutex mutex_;
};

// Raises the event and wakes every waiter. Throws eventExp 7 (the event is
// raised all the same).
void RaiseEvent(CEvent& event);
// Lowers the event; waits then block until the next raise.
void ResetEvent(CEvent& event);

// The waits: true when the event is raised, or a raise released the wait;
// false when the time-out passed first. A time-out of 0 (span zero, or a
// span below zero) never waits; 4294967295 ms and span infinite wait without
// limit. The forms with a caller's lock, which the caller holds, release one
// level of it while they block and take it again before they return; when
// the event is raised at once or the time-out is 0, they never touch it.
// A failed wait throws eventExp 4, with the caller's lock held again.
bool WaitEvent(CEvent& event);
bool WaitEvent(CEvent& event, CMutex& lock);
bool WaitEvent(CEvent& event, CFastLock& lock);
bool TryWaitEvent(CEvent& event);
bool TryWaitEvent(CEvent& event, CMutex& lock);
bool TryWaitEvent(CEvent& event, CFastLock& lock);
bool TimedWaitEvent(CEvent& event, unsigned milliseconds);
bool TimedWaitEvent(CEvent& event, CMutex& lock, unsigned milliseconds);
bool TimedWaitEvent(CEvent& event, CFastLock& lock, unsigned milliseconds);
bool TimedWaitEvent(CEvent& event, const CTimeSpan& timeout);
bool TimedWaitEvent(CEvent& event, CMutex& lock, const CTimeSpan& timeout);
bool TimedWaitEvent(CEvent& event, CFastLock& lock, const CTimeSpan& timeout);

namespace IMPL {

// Test hook: the condition wait of every event, timed when `deadline` is
// not null (an absolute time on CLOCK_MONOTONIC). Returns what
// pthread_cond_wait or pthread_cond_timedwait returns. Returns the hook it
// replaces; null restores the C library.
using event_wait_call = int (*)(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* deadline);
event_wait_call SetEventWaitHook(event_wait_call hook) noexcept;

// Test access to an event's record.
struct event_access {
  static EVENT_DATA& Data(CEvent& event) noexcept { return event.data_; }
  static CMutex& Mutex(CEvent& event) noexcept { return event.mutex_; }
};

}  // namespace IMPL

}  // namespace Velk

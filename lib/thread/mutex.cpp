// The mutex module (see mutex.h). Its unit only starts the modules it
// depends on.
#include "thread/mutex.h"

#include <atomic>
#include <cerrno>
#include <climits>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/clock_probe.h"
#include "thread/deadline.h"
#include "thread/sanitizer_sync.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

// MutexTimedLock reads a null result from this probe as the function being absent, and then falls
// back to pthread_mutex_timedlock.
constinit IMPL::clock_probe mutex_clocklock_probe{"pthread_mutex_clocklock"};

// Null selects the real calls; a non-null hook replaces them both. Relaxed order is used
// throughout, so setting a hook publishes nothing but the pointer itself.
constinit std::atomic<IMPL::mutex_deadline_call> timed_lock_hook{nullptr};

const char* const not_initialised = "mutex object does not correctly initialized";
const char* const too_deep = "maximum number of recursive locks has been exceeded";

}  // namespace

// The cases have no break because each ends in a throw; a Throw that returned would run on into
// the next case's message. Only unlock breaks, to the throw after the switch, which also catches a
// value outside the cases, so control never reaches the end. The number thrown groups the
// failures: 1 for set-up and attributes, 3 for destruction, 4 for locking, 5 for unlocking.
void IMPL::ThrowMutexFailure(mutex_failure failure, std::string_view operation, int error) {
  switch (failure) {
    case mutex_failure::attr_init:
      CErrorMessage(operation, "failed create mutex attribute")
          .SysError(error, {}, "insufficient memory exists to initialize the attrs")
          .Throw<mutexExp>(1);
    case mutex_failure::set_type:
      CErrorMessage(operation, "failed create mutex (set type)")
          .SysError(error, {}, "attr's type value is invalid")
          .Throw<mutexExp>(1);
    case mutex_failure::set_shared:
      CErrorMessage(operation, "failed create mutex (set shared)")
          .SysError(error, {}, "the process-shared attribute is invalid")
          .Throw<mutexExp>(1);
    case mutex_failure::init:
      CErrorMessage(operation, "failed create mutex")
          .SysError(error, {{EBUSY, "attempt to reinitialize the mutex"}, {EINVAL, "invalid attr object"}})
          .Throw<mutexExp>(1);
    case mutex_failure::attr_destroy:
      CErrorMessage(operation, "failed release mutex attribute")
          .SysError(error, {}, "the value specified by attr is invalid")
          .Throw<mutexExp>(1);
    case mutex_failure::destroy:
      CErrorMessage(operation, "failed close mutex")
          .SysError(error, {{EBUSY, "attempt to destroy a locked mutex"},
                            {EINVAL, "the value specified by mutex is invalid"}})
          .Throw<mutexExp>(3);
    case mutex_failure::lock:
      CErrorMessage(operation, "failed lock mutex")
          .SysError(error, {{EINVAL, not_initialised}, {EDEADLK, "deadlock detected"}, {EAGAIN, too_deep}})
          .Throw<mutexExp>(4);
    case mutex_failure::unlock:
      break;
  }
  CErrorMessage(operation, "failed unlock mutex")
      .SysError(error, {{EAGAIN, too_deep}, {EINVAL, not_initialised}, {EPERM, "the current thread does not own the mutex"}})
      .Throw<mutexExp>(5);
}

IMPL::clock_probe& IMPL::MutexClockLockProbe() noexcept { return mutex_clocklock_probe; }

bool IMPL::MutexTimedLock(pthread_mutex_t* mutex, std::int64_t timeout) {
  using clock_lock_call = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
  const auto clock_lock = reinterpret_cast<clock_lock_call>(mutex_clocklock_probe.Get());
  // The deadline is absolute, so the current time must come from the clock the wait is measured
  // on: a monotonic reading used against the real-time clock would normally lie far in the past
  // and time out at once. With the fallback, setting the system clock shifts the end of the wait.
  const clockid_t clock = clock_lock ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  const std::int64_t now = clock_lock ? MonotonicMicroseconds() : std::int64_t{GetSysTime()};
  // For example, a reading of 5000000 microseconds and a time-out of 250000 give a deadline of
  // 5.25 seconds on the chosen clock.
  const timespec deadline = DeadlineAfter(now, timeout);
  const mutex_deadline_call hook = timed_lock_hook.load(std::memory_order_relaxed);
  // These calls report no interruption: one call decides.
  int error;
  // The hook is told the clock as well, since the deadline means nothing without it. Its result is
  // judged below like that of a real call.
  if (hook) {
    error = hook(mutex, clock, &deadline);
  } else if (clock_lock) {
    SanitizerMutexPreLock(mutex);
    error = clock_lock(mutex, clock, &deadline);
    // Passes on whether the lock was taken, so that a timed-out attempt is not recorded as an
    // acquisition.
    SanitizerMutexPostLock(mutex, error == 0);
  } else {
    error = pthread_mutex_timedlock(mutex, &deadline);
  }
  if (error == 0) return true;
  // Running out of time is an ordinary outcome and gives false; any other error is thrown.
  if (error == ETIMEDOUT) return false;
  ThrowMutexFailure(mutex_failure::lock, "CMutex/TimedLock", error);
}

// On a throw the caller has no mutex to destroy. The type is recursive, so the owner may lock
// again and must unlock once per lock.
void IMPL::InitRecursiveMutex(pthread_mutex_t* mutex, bool process_shared, std::string_view operation, bool robust) {
  pthread_mutexattr_t attr;
  if (const int error = pthread_mutexattr_init(&attr)) ThrowMutexFailure(mutex_failure::attr_init, operation, error);
  // Each failure after the attribute exists destroys it first.
  auto fail = [&](mutex_failure failure, int error) {
    // The result is ignored so that the exception reports the step that failed first.
    pthread_mutexattr_destroy(&attr);
    ThrowMutexFailure(failure, operation, error);
  };
  if (const int error = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)) fail(mutex_failure::set_type, error);
  if (process_shared)
    if (const int error = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED))
      fail(mutex_failure::set_shared, error);
  if (robust)
    if (const int error = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST))
      fail(mutex_failure::set_shared, error);
  if (const int error = pthread_mutex_init(mutex, &attr)) fail(mutex_failure::init, error);
  // The mutex does not depend on the attribute object once initialised, so that object can go now.
  // If this fails, the finished mutex is destroyed too, because the caller sees a failed set-up.
  if (const int error = pthread_mutexattr_destroy(&attr)) {
    pthread_mutex_destroy(mutex);
    ThrowMutexFailure(mutex_failure::attr_destroy, operation, error);
  }
}

// Zero and unlimited limits are settled first, so neither needs a clock reading or a deadline, and
// neither reaches the hook.
bool IMPL::MutexTimedLock(pthread_mutex_t* mutex, const wait_limit& limit, const mutex_heads& heads) {
  if (limit.IsZero()) return MutexTryLock(mutex, heads);
  if (limit.IsUnlimited()) return MutexLock(mutex, heads);
  return MutexTimedLock(mutex, limit.Timeout());
}

// Returns the previous hook so that a caller can put it back.
IMPL::mutex_deadline_call IMPL::SetMutexTimedLockHook(mutex_deadline_call hook) noexcept {
  return timed_lock_hook.exchange(hook, std::memory_order_relaxed);
}

// --- CMutex ------------------------------------------------------------------------

CMutex::CMutex(bool lock_now) {
  IMPL::InitRecursiveMutex(&mutex_, false, "CMutex::CMutex");
  if (!lock_now) return;
  try {
    Lock();
  } catch (...) {
    pthread_mutex_destroy(&mutex_);  // no destructor runs for a failed construction
    throw;
  }
}

// May throw, except while another exception is unwinding: a second one leaving a destructor then
// would end the process, so the error is dropped.
CMutex::~CMutex() noexcept(false) {
  const int error = pthread_mutex_destroy(&mutex_);
  if (error != 0 && std::uncaught_exceptions() == 0)
    IMPL::ThrowMutexFailure(IMPL::mutex_failure::destroy, "CMutex::~CMutex", error);
}

// The two overloads differ only in how they build the limit. The owner's own call succeeds without
// waiting, as the mutex is recursive.
bool CMutex::TimedLock(unsigned milliseconds) {
  return IMPL::MutexTimedLock(&mutex_, IMPL::wait_limit::Milliseconds(milliseconds), IMPL::local_mutex_heads);
}

bool CMutex::TimedLock(const CTimeSpan& timeout) {
  return IMPL::MutexTimedLock(&mutex_, IMPL::wait_limit::Span(timeout), IMPL::local_mutex_heads);
}

}  // namespace Velk

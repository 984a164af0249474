// The semaphore module (see semaphore.h). Its unit only starts the modules
// it depends on; it creates no semaphore.
#include "thread/semaphore.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/clock_probe.h"
#include "thread/deadline.h"
#include "thread/sanitizer_sync.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Constant-initialised, like the hooks below, so a wait or post made while other units are still
// running their constructors finds it ready.
constinit IMPL::clock_probe sem_clockwait_probe{"sem_clockwait"};

// Neither this nor the destroy call is ever null, since their setters turn null into the C
// library's function, so both are called unchecked. A null timed-wait hook means that none is set,
// as the default there depends on the probe.
constinit std::atomic<IMPL::sem_call> post_call{&::sem_post};
constinit std::atomic<IMPL::sem_call> destroy_call{&::sem_destroy};
constinit std::atomic<IMPL::sem_deadline_call> timed_wait_hook{nullptr};

const char* const not_valid = "current object is not a valid semaphore";

}  // namespace

// Each case leaves by its Throw; only a post failure breaks out, to the throw at the end. `heads`
// matters for waits and posts alone, the other cases having a fixed head line.
void IMPL::ThrowSemFailure(sem_failure failure, int error, const sem_heads& heads) {
  switch (failure) {
    case sem_failure::init:
      CErrorMessage("CSem::__Init", "failed create semaphore")
          .SysError(error, {{EINVAL, "the init value exceeds max limited"},
                            {ENOSPC, "the max semaphores limit has been reached"},
                            {EPERM, "permission denied"}})
          .Throw<semExp>(1);
    case sem_failure::destroy:
      CErrorMessage("CSem::~CSem", "failed destroy semaphore")
          .SysError(error, {{EBUSY, "there are currently processes blocked on the semaphore"}, {EINVAL, not_valid}})
          .Throw<semExp>(3);
    case sem_failure::wait:
      CErrorMessage(heads.wait, "failed P a semaphore")
          .SysError(error, {{EINVAL, not_valid}, {EDEADLK, "deadlock detected"}})
          .Throw<semExp>(4);
    case sem_failure::timed_wait:
      CErrorMessage("CSem/TimedWait", "failed P a semaphore")
          .SysError(error, {{EINVAL, "invalid semaphore obj or invalid timeout argument"},
                            {EDEADLK, "deadlock detected"}})
          .Throw<semExp>(4);
    case sem_failure::post:
      break;
  }
  // A post failure reads the same whatever the errno.
  CErrorMessage(heads.post, "failed V a semaphore").SysError(error, {}, not_valid).Throw<semExp>(4);
}

IMPL::clock_probe& IMPL::SemClockWaitProbe() noexcept { return sem_clockwait_probe; }

bool IMPL::SemTimedWait(sem_t* sem, std::int64_t timeout) {
  using clock_wait_call = int (*)(sem_t*, clockid_t, const timespec*);
  // Null when the C library has no sem_clockwait; that one answer picks the clock, the time read
  // and the call, which must agree.
  const auto clock_wait = reinterpret_cast<clock_wait_call>(sem_clockwait_probe.Get());
  // Taken once: a wait that signals keep interrupting still ends on time.
  const clockid_t clock = clock_wait ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  const std::int64_t now = clock_wait ? MonotonicMicroseconds() : std::int64_t{GetSysTime()};
  // An absolute time on the chosen clock: a now of 5,000,000 and a timeout of 250,000 microseconds
  // end the wait at 5.25 s, however many times the loop restarts.
  const timespec deadline = DeadlineAfter(now, timeout);
  for (;;) {
    const sem_deadline_call hook = timed_wait_hook.load(std::memory_order_relaxed);
    const int result = hook         ? hook(sem, clock, &deadline)
                       : clock_wait ? clock_wait(sem, clock, &deadline)
                                    : sem_timedwait(sem, &deadline);
    if (result == 0) {
      // sem_timedwait is intercepted by ThreadSanitizer's runtime; only the call through the
      // probed pointer has to be reported.
      if (clock_wait && !hook) SanitizerSemAcquired(sem);
      return true;
    }
    const int error = errno;
    if (error == ETIMEDOUT) return false;
    // EINTR alone falls through to another turn, as the throw does not return.
    if (error != EINTR) ThrowSemFailure(sem_failure::timed_wait, error);
  }
}

bool IMPL::SemWait(sem_t* sem, const sem_heads& heads) {
  while (sem_wait(sem) != 0)
    if (errno != EINTR) ThrowSemFailure(sem_failure::wait, errno, heads);
  return true;
}

bool IMPL::SemTryWait(sem_t* sem, const sem_heads& heads) {
  while (sem_trywait(sem) != 0) {
    const int error = errno;
    // EAGAIN is the count being zero: an answer, not a failure.
    if (error == EAGAIN) return false;
    if (error != EINTR) ThrowSemFailure(sem_failure::wait, error, heads);
  }
  return true;
}

// Zero and unlimited are sorted out first because the microsecond overload needs a finite timeout
// above zero. So a limit of 0 ms tries once, 4294967295 ms waits for good, and 250 ms goes on as
// 250,000 microseconds. Failures of the first two carry the head in `heads`, those of the last
// "CSem/TimedWait".
bool IMPL::SemTimedWait(sem_t* sem, const wait_limit& limit, const sem_heads& heads) {
  if (limit.IsZero()) return SemTryWait(sem, heads);
  if (limit.IsUnlimited()) return SemWait(sem, heads);
  return SemTimedWait(sem, limit.Timeout());
}

void IMPL::SemPost(sem_t* sem, int count, const sem_heads& heads) {
  // Read once, so that all posts of one call go through the same function even if the hook is
  // changed meanwhile.
  const sem_call post = post_call.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i)
    if (post(sem) != 0) ThrowSemFailure(sem_failure::post, errno, heads);
}

IMPL::sem_call IMPL::SetSemPostHook(sem_call hook) noexcept {
  // The value returned may be the C library's own function; passing it back to the setter restores
  // what was there before.
  return post_call.exchange(hook ? hook : &::sem_post, std::memory_order_relaxed);
}

IMPL::sem_call IMPL::SetSemDestroyHook(sem_call hook) noexcept {
  return destroy_call.exchange(hook ? hook : &::sem_destroy, std::memory_order_relaxed);
}

IMPL::sem_deadline_call IMPL::SetSemTimedWaitHook(sem_deadline_call hook) noexcept {
  return timed_wait_hook.exchange(hook, std::memory_order_relaxed);
}

// --- CSem ------------------------------------------------------------------------

CSem::CSem(int initial, int /*maximum*/) { __Init(initial); }

void CSem::__Init(int initial) {
  // The 0 keeps the semaphore to this process's threads. A negative count turns into a huge
  // unsigned one (-1 into 4294967295), which sem_init refuses with EINVAL, so it ends as semExp 1.
  // Thrown from the constructor, this also keeps the destructor from running on a semaphore that
  // was never made.
  if (sem_init(&sem_, 0, static_cast<unsigned>(initial)) != 0) IMPL::ThrowSemFailure(IMPL::sem_failure::init, errno);
}

CSem::~CSem() noexcept(false) {
  if (destroy_call.load(std::memory_order_relaxed)(&sem_) == 0) return;
  const int error = errno;
  // A second exception leaving a destructor during unwinding would end the process, so the failure
  // is dropped then.
  if (std::uncaught_exceptions() == 0) IMPL::ThrowSemFailure(IMPL::sem_failure::destroy, error);
}

bool CSem::P() { return IMPL::SemWait(&sem_, IMPL::local_sem_heads); }

bool CSem::TryP() { return IMPL::SemTryWait(&sem_, IMPL::local_sem_heads); }

bool CSem::TimedWait(unsigned milliseconds) {
  return IMPL::SemTimedWait(&sem_, IMPL::wait_limit::Milliseconds(milliseconds), IMPL::local_sem_heads);
}

bool CSem::TimedWait(const CTimeSpan& timeout) {
  return IMPL::SemTimedWait(&sem_, IMPL::wait_limit::Span(timeout), IMPL::local_sem_heads);
}

void CSem::V(int count) { IMPL::SemPost(&sem_, count, IMPL::local_sem_heads); }

}  // namespace Velk

// CSem: a counting semaphore for the threads of one process, the object a
// contended CFastLock blocks on. Each failure of the system underneath is a
// semExp with a fixed message; only interrupted waits are retried.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "time/time_span.h"

namespace Velk {

namespace IMPL {
class clock_probe;
class wait_limit;
}  // namespace IMPL

// A counting semaphore within the process, with timed waits.
class CSem {
 public:
  // The maximum is accepted and not enforced: V can raise the count above
  // it. Throws semExp 1.
  CSem(int initial, int maximum);
  CSem(const CSem&) = delete;
  CSem& operator=(const CSem&) = delete;
  // Throws semExp 3 when the semaphore cannot be destroyed, unless another
  // exception is propagating.
  ~CSem() noexcept(false);

  // Waits until the count is above zero and takes one. Always true.
  bool P();
  // Takes one without waiting; false when the count is zero.
  bool TryP();
  // True when the count reads above zero: a look without taking, for a
  // waiter that watches for a post before it sleeps.
  bool Posted() noexcept {
    int value = 0;
    return sem_getvalue(&sem_, &value) == 0 && value > 0;
  }
  // Waits at most the time-out: 0 is TryP, 4294967295 ms (or span
  // infinite) is P. A span below zero is taken as span zero.
  bool TimedWait(unsigned milliseconds);
  bool TimedWait(const CTimeSpan& timeout);
  // Posts `count` times (0 posts nothing). Throws semExp 4 at the first
  // failing post; those made before stay made.
  void V(int count);

 private:
  void __Init(int initial);

  sem_t sem_;
};

namespace IMPL {

// The waits and posts of every semaphore, the named ones too, on its
// system handle. `heads` name the operations whose failures they report:
// a wait or try (EINTR restarts it), and a post.
struct sem_heads {
  std::string_view wait;
  std::string_view post;
};
inline constexpr sem_heads local_sem_heads{"CSem::P", "CSem::V"};

// Waits until the count is above zero and takes one. Always true.
bool SemWait(sem_t* sem, const sem_heads& heads);
// Takes one without waiting; false when the count is zero.
bool SemTryWait(sem_t* sem, const sem_heads& heads);
// A try, a timed wait or a wait without limit, as the limit says.
bool SemTimedWait(sem_t* sem, const wait_limit& limit, const sem_heads& heads);
// Posts `count` times; a count of 0 or less posts nothing. Throws semExp 4
// at the first failing post; those made before stay made.
void SemPost(sem_t* sem, int count, const sem_heads& heads);

// The timed wait of every semaphore: waits at most `timeout` microseconds
// (above zero) against one absolute deadline, on the monotonic clock when
// the C library has sem_clockwait, else on the realtime clock. Interrupted
// waits go on to the same deadline. Throws semExp 4 headed "CSem/TimedWait".
bool SemTimedWait(sem_t* sem, std::int64_t timeout);

// The process-wide probe for sem_clockwait.
clock_probe& SemClockWaitProbe() noexcept;

// The failures of the semaphore module, each with its head line, code and
// errno texts; a wait or a post is headed by the operation in `heads`.
enum class sem_failure { init, destroy, wait, timed_wait, post };
[[noreturn]] void ThrowSemFailure(sem_failure failure, int error, const sem_heads& heads = local_sem_heads);

// Test hooks: the calls behind V, the destructor and the timed waits,
// replaced to watch or fail them. A timed-wait hook gets the clock of the
// deadline (CLOCK_MONOTONIC, or CLOCK_REALTIME for the fallback). Each
// setter returns the hook it replaces; null restores the C library.
using sem_call = int (*)(sem_t* sem);
using sem_deadline_call = int (*)(sem_t* sem, clockid_t clock, const timespec* deadline);
sem_call SetSemPostHook(sem_call hook) noexcept;
sem_call SetSemDestroyHook(sem_call hook) noexcept;
sem_deadline_call SetSemTimedWaitHook(sem_deadline_call hook) noexcept;

}  // namespace IMPL

}  // namespace Velk

// CMutex: the library's recursive mutex for the threads of one process, a
// thin owner of one POSIX mutex that a condition variable can wait on
// directly; and CMutexGuard, its scoped holder. Every failure underneath
// is a mutexExp with a fixed message.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string_view>

#include "time/time_span.h"

namespace Velk {

namespace IMPL {

class clock_probe;
class wait_limit;

// The timed lock of every mutex, the process-shared ones too: waits at most
// `timeout` microseconds (above zero), on the monotonic clock when the C
// library has pthread_mutex_clocklock, else against a realtime deadline. No
// retry. Throws mutexExp 4 headed "CMutex/TimedLock".
bool MutexTimedLock(pthread_mutex_t* mutex, std::int64_t timeout);

// The process-wide probe for pthread_mutex_clocklock.
clock_probe& MutexClockLockProbe() noexcept;

// The failures of the mutex module; `operation` heads the message, so
// other mutexes share the texts.
enum class mutex_failure { attr_init, set_type, set_shared, init, attr_destroy, destroy, lock, unlock };
[[noreturn]] void ThrowMutexFailure(mutex_failure failure, std::string_view operation, int error);

// Initialises a recursive mutex, shared between processes when asked (it
// then lives in shared memory), and robust when asked (a lock after its
// holder died gives EOWNERDEAD; the setting fails as the sharing does). A
// failure leaves no mutex and no attribute object behind. Throws mutexExp 1
// headed by `operation`.
void InitRecursiveMutex(pthread_mutex_t* mutex, bool process_shared, std::string_view operation,
                        bool robust = false);

// The operations that head the failures of a mutex's lock, try and unlock.
struct mutex_heads {
  std::string_view lock;
  std::string_view try_lock;
  std::string_view unlock;
};
inline constexpr mutex_heads local_mutex_heads{"CMutex::Lock", "CMutex::TryLock", "CMutex::Unlock"};

// Lock, try and unlock of every mutex, the process-shared ones too: one call
// on the success path. The lock is always true; the try is false when
// another thread holds the mutex.
inline bool MutexLock(pthread_mutex_t* mutex, const mutex_heads& heads) {
  if (const int error = pthread_mutex_lock(mutex)) [[unlikely]]
    ThrowMutexFailure(mutex_failure::lock, heads.lock, error);
  return true;
}
inline bool MutexTryLock(pthread_mutex_t* mutex, const mutex_heads& heads) {
  const int error = pthread_mutex_trylock(mutex);
  if (error == 0) [[likely]]
    return true;
  if (error != EBUSY) ThrowMutexFailure(mutex_failure::lock, heads.try_lock, error);
  return false;
}
inline void MutexUnlock(pthread_mutex_t* mutex, const mutex_heads& heads) {
  if (const int error = pthread_mutex_unlock(mutex)) [[unlikely]]
    ThrowMutexFailure(mutex_failure::unlock, heads.unlock, error);
}
// A try, a timed lock or a lock without limit, as the limit says.
bool MutexTimedLock(pthread_mutex_t* mutex, const wait_limit& limit, const mutex_heads& heads);

// Test hook: the call behind the timed lock, with the clock of the deadline
// (CLOCK_MONOTONIC, or CLOCK_REALTIME for the fallback). Returns the hook it
// replaces; null restores the C library.
using mutex_deadline_call = int (*)(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline);
mutex_deadline_call SetMutexTimedLockHook(mutex_deadline_call hook) noexcept;

}  // namespace IMPL

// A recursive mutex within the process, with timed locks.
class CMutex {
 public:
  // A recursive mutex, locked by the constructing thread when `lock_now`.
  // A failed construction leaves nothing behind. Throws mutexExp 1.
  explicit CMutex(bool lock_now = false);
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;
  // Throws mutexExp 3 when the mutex cannot be destroyed (it is held),
  // unless another exception is propagating.
  ~CMutex() noexcept(false);

  // Locks, one level deeper for the owner. Always true.
  bool Lock() { return IMPL::MutexLock(&mutex_, IMPL::local_mutex_heads); }
  // Locks without waiting; false when another thread holds the mutex.
  bool TryLock() { return IMPL::MutexTryLock(&mutex_, IMPL::local_mutex_heads); }
  // Locks within the time-out: 0 is TryLock, 4294967295 ms (or span
  // infinite) is Lock; a span below zero is taken as span zero.
  bool TimedLock(unsigned milliseconds);
  bool TimedLock(const CTimeSpan& timeout);
  // Releases one level; throws mutexExp 5 for a thread that does not own
  // the mutex.
  void Unlock() { IMPL::MutexUnlock(&mutex_, IMPL::local_mutex_heads); }

  // The POSIX mutex, for condition waits.
  pthread_mutex_t* NativeHandle() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Holds a mutex (CMutex, or any lock with Lock and Unlock) for a scope. A
// failing release propagates unless another exception already is.
template <class Mutex = CMutex>
class CMutexGuard {
 public:
  // Locks the mutex until the scope ends.
  explicit CMutexGuard(Mutex& mutex) : mutex_(&mutex) { mutex.Lock(); }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;
  ~CMutexGuard() noexcept(false) {
    if (!mutex_) return;
    try {
      mutex_->Unlock();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }

  // Early release; the guard then releases nothing more.
  void Unlock() {
    Mutex* mutex = mutex_;
    mutex_ = nullptr;
    mutex->Unlock();
  }

 private:
  Mutex* mutex_;
};

}  // namespace Velk

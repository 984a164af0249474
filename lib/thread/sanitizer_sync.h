// What ThreadSanitizer cannot see for itself: waits and locks made through
// C library calls that its runtime does not intercept (sem_clockwait and
// pthread_mutex_clocklock, found at run time), told to it as the calls it
// intercepts (sem_timedwait, pthread_mutex_timedlock) tell it. Nothing in
// any other build.
#pragma once

#include "string/sanitizer_build.h"

#ifdef VELK_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace Velk::IMPL {

// After a wait that took a count of the semaphore: what its posts
// published is seen.
inline void SanitizerSemAcquired([[maybe_unused]] void* sem) noexcept {
#ifdef VELK_THREAD_SANITIZER
  __tsan_acquire(sem);
#endif
}

// Around a timed lock of a mutex, which may fail.
inline void SanitizerMutexPreLock([[maybe_unused]] void* mutex) noexcept {
#ifdef VELK_THREAD_SANITIZER
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
}
inline void SanitizerMutexPostLock([[maybe_unused]] void* mutex, [[maybe_unused]] bool locked) noexcept {
#ifdef VELK_THREAD_SANITIZER
  __tsan_mutex_post_lock(mutex, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                         0);
#endif
}

}  // namespace Velk::IMPL

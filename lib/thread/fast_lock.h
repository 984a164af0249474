// CFastLock, the library's recursive lock: one atomic instruction to take
// and one to release while nobody else wants it; it spins a while on a
// machine with more than one processor, then blocks on a CSem that it makes
// on its first contention. Beside it: its scoped holder, CFastSem (a counted
// semaphore built the same way), the queue lock policy, the flag that
// decides whether anything spins, and the spin counts of the library's locks.
#pragma once

#include <pthread.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VELK_SINGLE_THREADED_FLAG 1
#endif

#include <atomic>
#include <cstdint>
#include <exception>

#include "thread/semaphore.h"
#include "time/time_span.h"

namespace Velk {

class CSem;
class CFastLock;
class CFastSem;

namespace IMPL {

// Whether locks spin: 0 from load until the thread-slot unit's start-up
// copies the OS record's multi-processor flag into it, so locks taken
// earlier in start-up never spin.
extern std::atomic<std::int64_t> multi_cpu_flag;

// True while the process has never had a second thread (the C library's
// flag, which never turns back). Nobody can contend then, so the counts of
// the locks change without locked instructions, as the C library's own
// mutex does.
inline bool SingleThreaded() noexcept {
#ifdef VELK_SINGLE_THREADED_FLAG
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// Adds to a lock's count and returns the value before.
inline std::int64_t CountAdd(std::atomic<std::int64_t>& count, std::int64_t delta, std::memory_order order) noexcept {
  if (SingleThreaded()) {
    const std::int64_t previous = count.load(std::memory_order_relaxed);
    count.store(previous + delta, std::memory_order_relaxed);
    return previous;
  }
  return count.fetch_add(delta, order);
}

inline bool MaySpin(int spins) noexcept {
  return spins > 0 && multi_cpu_flag.load(std::memory_order_relaxed) != 0;
}

// Between two attempts of a spinning acquirer: the processor's pause, so
// that the holder's release does not fight the spinners for the line.
inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Pauses between attempts. While the word reads taken, one pause and a
// look again, so that a spinner follows the holder's critical section at
// its own pace and finds it free soon after the release; only a race lost
// for a free word backs off, growing to a cap, so that the spinners that
// lost do not all retry at once.
class spin_backoff {
 public:
  void Held() noexcept { SpinPause(); }
  void Lost() noexcept {
    for (unsigned i = 0; i < pauses_; ++i) SpinPause();
    if (pauses_ < max_pauses) pauses_ <<= 1;
  }

 private:
  static constexpr unsigned max_pauses = 16;
  unsigned pauses_ = 1;
};

// Where the waiters of a lock or counted semaphore wait: its CSem and,
// on the same cache line (its own, so that it takes no line of the count),
// the hand-over word. The first waiter in line watches the word while the
// holder's release is likely soon; a release with waiters hands the lock
// (or permit) to that watcher by flipping the word, with no post: a post
// would also wake a sleeping waiter behind it, for nothing. A release that
// finds nobody watching posts the semaphore, and the waiter it wakes (or
// the watcher, should it see the post first) takes over.
class alignas(64) hand_over {
 public:
  hand_over() : sem_(0, 1) {}
  hand_over(const hand_over&) = delete;
  hand_over& operator=(const hand_over&) = delete;

  // The object whose semaphore `sem` is.
  static hand_over& Of(CSem& sem) noexcept { return *reinterpret_cast<hand_over*>(&sem); }
  CSem& Sem() noexcept { return sem_; }

  // An announced waiter's: returns once handed over. A first waiter watches
  // up to `watch` passes before it sleeps; others sleep at once.
  void Wait(int watch) {
    if (watch <= 0 || !_Watch(watch)) sem_.P();
  }
  // A release that counted waiters: exactly one of them is handed over.
  void Hand() {
    int expected = watching;
    if (word_.load(std::memory_order_relaxed) == watching &&
        word_.compare_exchange_strong(expected, handed, std::memory_order_release, std::memory_order_relaxed))
      return;
    sem_.V(1);
  }

 private:
  enum : int { idle, watching, handed };
  // True when handed over while watching; false when withdrawn, to sleep.
  bool _Watch(int passes);

  CSem sem_;
  std::atomic<int> word_{idle};
};

// Writes the flag (the thread-slot unit's start-up; tests). Returns the old
// value.
std::int64_t SetMultiCpuFlag(std::int64_t value) noexcept;

// Test access to the fields of the locks.
struct lock_inspector {
  static std::int64_t Count(const CFastLock& lock) noexcept;
  static std::int64_t Depth(const CFastLock& lock) noexcept;
  static pthread_t Owner(const CFastLock& lock) noexcept;
  static CSem* Sem(const CFastLock& lock) noexcept;
  static std::int64_t Count(const CFastSem& sem) noexcept;
  static CSem* Sem(const CFastSem& sem) noexcept;
};

}  // namespace IMPL

// Spin counts of the library's locks; each use passes its instance's count.
inline constexpr int NoSpins = 0;               // the library and environment locks, threads, the logging thread
inline constexpr int WriterLockSpins = 800;     // inner lock of the reader-writer locks
inline constexpr int LockIndexSpins = 2048;     // the lock of the reader-writer lock indexes
inline constexpr int ProcessLockSpins = 1024;   // process handles, spawning, waiting, the exit-code table
inline constexpr int EnvProviderSpins = 1024;   // environment provider of path expansion
inline constexpr int TempDirSpins = 512;        // the temporary-directory setting
inline constexpr int RegistryLockSpins = 1400;  // registry handles and bodies (their setting's default)
inline constexpr int LogQueueSpins = 1000;      // the logging service's record queue

// The library's recursive lock: spins on a multi-processor machine, then waits on a semaphore.
class CFastLock {
 public:
  // Free: {count -1, depth 0, owner 0, no semaphore}. Constant, so a
  // process-wide lock works before its unit has started.
  constexpr CFastLock() noexcept = default;
  CFastLock(const CFastLock&) = delete;
  CFastLock& operator=(const CFastLock&) = delete;
  // Frees the semaphore, as Destroy; a failure there is dropped.
  ~CFastLock();

  // Acquires, recursively: up to `spins` attempts first when locks spin,
  // then waits. Always true; throws only what the semaphore's wait throws
  // (a semaphore the system refuses to make is asked for again until made).
  bool Lock(int spins = NoSpins);
  // Releases one level; the caller holds the lock. A last release with
  // waiters hands the lock to exactly one of them.
  void Unlock();
  // Acquires within the time-out, polling without ever waiting on the
  // semaphore: 0 is one attempt, 2147483647 ms or more (span infinite)
  // waits without limit and without spinning; a span below zero gets the
  // one attempt of span zero. True when acquired, also by re-entry.
  bool TimedLock(unsigned milliseconds);
  bool TimedLock(const CTimeSpan& timeout);
  // The semaphore, made by the first call that finds none.
  CSem* GetSem();
  // Destroys the semaphore if one was made, and forgets it: a later
  // contention makes a new one.
  void Destroy();
  // True when the calling thread holds the lock; a quick test for walks
  // that must not enter what they already hold.
  bool HeldByCaller() const noexcept { return owner_.load(std::memory_order_relaxed) == pthread_self(); }

 private:
  friend struct FASTPDU_SPIN_PCLOCK;
  friend struct IMPL::lock_inspector;

  void _Acquired(pthread_t self) noexcept {
    owner_.store(self, std::memory_order_relaxed);
    depth_.store(1, std::memory_order_relaxed);
  }
  void _Reenter() noexcept {
    IMPL::CountAdd(count_, 1, std::memory_order_relaxed);
    depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // The attempts after the first: each a look at the count, and a
  // compare-and-swap when it reads free; see spin_backoff for the pauses.
  bool _SpinMore(pthread_t self, int attempts) noexcept;
  // One compare-and-swap from free, or the owner's re-entry.
  bool _TryOnce(pthread_t self) noexcept {
    std::int64_t expected = -1;
    if (count_.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
      _Acquired(self);
      return true;
    }
    if (owner_.load(std::memory_order_relaxed) != self) return false;
    _Reenter();
    return true;
  }
  // Counts the caller in: the lock was free, the caller holds it, or the
  // caller is a waiter until a release hands the lock over. A first waiter
  // watches for the hand-over up to `watch` passes before it sleeps.
  bool _Announce(pthread_t self, int watch) {
    const std::int64_t previous = IMPL::CountAdd(count_, 1, std::memory_order_acquire);
    if (previous == -1) {
      _Acquired(self);
    } else if (owner_.load(std::memory_order_relaxed) == self) {
      depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      _Wait(self, previous == 0 ? watch : 0);
    }
    return true;
  }
  void _Wait(pthread_t self, int watch);
  void _WakeOne();

  std::atomic<std::int64_t> count_{-1};
  std::atomic<std::int64_t> depth_{0};
  // Written by the holder only; others read it to compare with their own
  // id, which a stale value never equals.
  std::atomic<pthread_t> owner_{0};
  std::atomic<CSem*> sem_{nullptr};
};

// Inline at every use, which the compiler would not choose by itself: an
// out-of-line copy costs a call on the fast path of every acquisition,
// about 5% of a registry write into a small key (two locks around a short
// look-up).
[[gnu::always_inline]] inline bool CFastLock::Lock(int spins) {
  const pthread_t self = pthread_self();
  if (!IMPL::MaySpin(spins)) return _Announce(self, 0);
  if (_TryOnce(self) || _SpinMore(self, spins - 1)) return true;
  return _Announce(self, spins);
}

inline void CFastLock::Unlock() {
  const std::int64_t depth = depth_.load(std::memory_order_relaxed) - 1;
  depth_.store(depth, std::memory_order_relaxed);
  if (depth > 0) {
    IMPL::CountAdd(count_, -1, std::memory_order_relaxed);
    return;
  }
  // Cleared first: once the count is released, the id must not match.
  owner_.store(0, std::memory_order_relaxed);
  if (IMPL::CountAdd(count_, -1, std::memory_order_release) > 0) _WakeOne();
}

// Holds a lock for a scope. The form without a spin count never spins.
class CFastLockGuard {
 public:
  // Acquires the lock (CFastLock::Lock with the spin count) until the scope
  // ends.
  explicit CFastLockGuard(CFastLock& lock, int spins = NoSpins) : lock_(&lock), held_(true) { lock.Lock(spins); }
  CFastLockGuard(const CFastLockGuard&) = delete;
  CFastLockGuard& operator=(const CFastLockGuard&) = delete;
  // Releases the lock if still held; a failing release propagates unless
  // another exception already is.
  ~CFastLockGuard() noexcept(false) {
    if (!held_) return;
    try {
      lock_->Unlock();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }

  // Early release; the guard then releases nothing more.
  void Unlock() {
    held_ = false;
    lock_->Unlock();
  }
  // Takes the lock again after an early release.
  void Lock(int spins = NoSpins) {
    lock_->Lock(spins);
    held_ = true;
  }
  // True while the guard holds the lock.
  bool IsHeld() const noexcept { return held_; }

 private:
  CFastLock* lock_;
  bool held_;
};

// A counted semaphore on one atomic count: below zero, minus the free
// permits; from zero up, the number of announced waiters.
class CFastSem {
 public:
  // A semaphore with that many free permits; nothing is allocated until a
  // thread has to wait.
  constexpr explicit CFastSem(std::int64_t permits = 0) noexcept : count_(-permits) {}
  CFastSem(const CFastSem&) = delete;
  CFastSem& operator=(const CFastSem&) = delete;
  // Frees the semaphore, as Destroy; a failure there is dropped.
  ~CFastSem();

  // Takes a permit, waiting as long as needed. Always true.
  bool Acquire(int spins = NoSpins);
  // One compare-and-swap when a permit is free; false when none is, or the
  // swap lost a race.
  bool TryAcquire() noexcept { return _TryOnce(); }
  // Takes a permit within the time-out, as CFastLock::TimedLock polls. With
  // 0 it may miss a permit that a racing thread left free.
  bool TimedAcquire(unsigned milliseconds);
  bool TimedAcquire(const CTimeSpan& timeout);
  // Gives a permit back, handing it to one waiter if there is one.
  void Release();
  // The semaphore the waiters wait on, made by the first call that finds
  // none.
  CSem* GetSem();
  // Destroys that semaphore if one was made, and forgets it.
  void Destroy();

 private:
  friend struct IMPL::lock_inspector;

  bool _TryOnce() noexcept {
    std::int64_t count = count_.load(std::memory_order_relaxed);
    return count < 0 &&
           count_.compare_exchange_strong(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // The passes after the first: a look, and a swap when a permit reads
  // free; see spin_backoff for the pauses.
  bool _SpinMore(int passes) noexcept {
    IMPL::spin_backoff backoff;
    for (int i = 0; i < passes; ++i) {
      std::int64_t count = count_.load(std::memory_order_relaxed);
      if (count >= 0) {
        backoff.Held();
        continue;
      }
      if (count_.compare_exchange_strong(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      backoff.Lost();
    }
    return false;
  }
  // As CFastLock's: a first waiter watches for the permit a while.
  bool _Announce(int watch) {
    const std::int64_t previous = IMPL::CountAdd(count_, 1, std::memory_order_acquire);
    if (previous >= 0) _Wait(previous == 0 ? watch : 0);
    return true;
  }
  void _Wait(int watch);
  void _WakeOne();

  std::atomic<std::int64_t> count_;
  std::atomic<CSem*> sem_{nullptr};
};

inline bool CFastSem::Acquire(int spins) {
  if (!IMPL::MaySpin(spins)) return _Announce(0);
  if (_TryOnce() || _SpinMore(spins - 1)) return true;
  return _Announce(spins);
}

inline void CFastSem::Release() {
  if (IMPL::CountAdd(count_, -1, std::memory_order_release) > 0) _WakeOne();
}

// The lock policy of the logging service's record queue: a lock with a spin
// count of its own. Above 0 it is CFastLock::Lock with that count; at 0 it
// spins without limit when locks spin (and never waits), else it waits.
struct FASTPDU_SPIN_PCLOCK {
  CFastLock lock;               // the lock
  std::int32_t spin_count = 0;  // its spin count, as the struct says

  // Acquires the lock by the spin-count rule of the struct.
  void Lock() {
    if (spin_count > 0) {
      lock.Lock(spin_count);
      return;
    }
    const pthread_t self = pthread_self();
    if (IMPL::multi_cpu_flag.load(std::memory_order_relaxed) == 0) {
      lock._Announce(self, 0);
      return;
    }
    if (lock._TryOnce(self)) return;
    while (!lock._SpinMore(self, 1 << 20)) {
    }
  }
  // Releases one level.
  void Unlock() { lock.Unlock(); }
};

}  // namespace Velk

// The slow paths of CFastLock and CFastSem (see fast_lock.h): their
// semaphore, waiting and waking, and the timed acquires.
#include "thread/fast_lock.h"

#include <ctime>
#include <type_traits>

#include "string/exceptions.h"
#include "string/unit_modules.h"
#include "thread/semaphore.h"
#include "time/sleep.h"
#include "time/time_module.h"

namespace Velk {

constinit std::atomic<std::int64_t> IMPL::multi_cpu_flag{0};

namespace {

const IMPL::lock_unit_modules modules;

static_assert(std::is_standard_layout_v<IMPL::hand_over> && sizeof(IMPL::hand_over) == 64);

// The memory goes even if the semaphore's destruction throws.
void DeleteSem(CSem* sem) { delete &IMPL::hand_over::Of(*sem); }

// The semaphore of a lock: installed by compare-and-swap, since two threads
// can meet it unset at their first contention; the loser destroys its own.
CSem* InstallSem(std::atomic<CSem*>& slot) {
  if (CSem* sem = slot.load(std::memory_order_acquire)) return sem;
  CSem* made = &(new IMPL::hand_over)->Sem();
  CSem* installed = nullptr;
  if (slot.compare_exchange_strong(installed, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  DeleteSem(made);
  return installed;
}

// The semaphore for a waiter counted in, or for a release that counted
// waiters: neither may give up for want of it, for the waiter would stay
// counted with nobody to hand the lock (or permit) to, and the lock would
// stay held by nobody for ever. Both try again, a millisecond apart, until
// the system gives one (it refuses a process-private semaphore only while
// it runs short).
CSem* SemForHandOver(std::atomic<CSem*>& slot) {
  for (;;) {
    try {
      return InstallSem(slot);
    } catch (const semExp&) {
    }
    ThreadSleep(1u);
  }
}

void DestroySem(std::atomic<CSem*>& slot) {
  if (CSem* sem = slot.exchange(nullptr, std::memory_order_acq_rel)) DeleteSem(sem);
}

IMPL::hand_over& HandOver(CSem* sem) noexcept { return IMPL::hand_over::Of(*sem); }

// A destructor's: nobody else uses the lock any more, so a lock that never
// made a semaphore costs a plain load, not an exchange.
void DestroySemQuietly(std::atomic<CSem*>& slot) noexcept {
  if (!slot.load(std::memory_order_acquire)) return;
  try {
    DestroySem(slot);
  } catch (...) {  // a destructor has nobody to tell
  }
}

// --- Timed acquires -------------------------------------------------------------

std::int64_t ElapsedMicroseconds() noexcept {
  timespec now{};
  clock_gettime(ElapsedTimeClockId, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

constexpr std::int64_t long_slice = 10000;
constexpr unsigned unlimited_ms = 2147483647;

// The sleep between two attempts: an eighth of a short time-out, else
// 10 ms.
std::int64_t SliceOf(unsigned milliseconds) noexcept {
  return milliseconds < 80 ? std::int64_t{milliseconds} * 125 : long_slice;
}
std::int64_t SliceOf(const CTimeSpan& timeout) noexcept {
  const std::int64_t eighth = timeout / 8;
  return eighth <= 9999 ? eighth : long_slice;
}

// Attempts, sleeping a slice after each failure, until the time-out has
// passed since the start; then false without a further attempt. A timed
// acquirer never counts itself in as a waiter, so no release posts for it:
// it finds the object free at its next attempt.
template <class Attempt>
bool Poll(std::int64_t timeout, std::int64_t slice, Attempt attempt) {
  const std::int64_t start = ElapsedMicroseconds();
  for (;;) {
    if (attempt()) return true;
    ThreadSleep(CTimeSpan(slice));
    if (ElapsedMicroseconds() - start >= timeout) return false;
  }
}

}  // namespace

std::int64_t IMPL::SetMultiCpuFlag(std::int64_t value) noexcept {
  return multi_cpu_flag.exchange(value, std::memory_order_relaxed);
}

// The watcher is handed over by the word, or takes a post made before it
// watched. Either way it puts the word back to idle; a second hand-over
// that came meanwhile (a counted semaphore's, whose releases can overlap)
// goes on to a sleeper as a post.
bool IMPL::hand_over::_Watch(int passes) {
  int expected = idle;
  // A hand-over the previous watcher has not taken yet: sleep.
  if (!word_.compare_exchange_strong(expected, watching, std::memory_order_relaxed, std::memory_order_relaxed))
    return false;
  for (int i = 0; i < passes; ++i) {
    if (word_.load(std::memory_order_acquire) == handed) {
      word_.store(idle, std::memory_order_relaxed);
      return true;
    }
    if (sem_.Posted() && sem_.TryP()) {
      if (word_.exchange(idle, std::memory_order_acquire) == handed) sem_.V(1);
      return true;
    }
    SpinPause();
  }
  if (word_.exchange(idle, std::memory_order_acquire) == watching) return false;
  return true;  // handed over as it gave up
}

// --- CFastLock -----------------------------------------------------------------------

CFastLock::~CFastLock() { DestroySemQuietly(sem_); }

CSem* CFastLock::GetSem() { return InstallSem(sem_); }

void CFastLock::Destroy() { DestroySem(sem_); }

// The releasing thread hands the lock over: it stays held throughout.
void CFastLock::_Wait(pthread_t self, int watch) {
  HandOver(SemForHandOver(sem_)).Wait(watch);
  _Acquired(self);
}

void CFastLock::_WakeOne() { HandOver(SemForHandOver(sem_)).Hand(); }

bool CFastLock::_SpinMore(pthread_t self, int attempts) noexcept {
  // The caller's first attempt has told it that it is not the owner, which
  // stays so while it spins.
  IMPL::spin_backoff backoff;
  for (int i = 0; i < attempts; ++i) {
    std::int64_t expected = count_.load(std::memory_order_relaxed);
    if (expected != -1) {
      backoff.Held();
      continue;
    }
    if (count_.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
      _Acquired(self);
      return true;
    }
    backoff.Lost();
  }
  return false;
}

bool CFastLock::TimedLock(unsigned milliseconds) {
  const pthread_t self = pthread_self();
  if (milliseconds == 0) return _TryOnce(self);
  if (milliseconds >= unlimited_ms) return _Announce(self, 0);
  return Poll(std::int64_t{milliseconds} * 1000, SliceOf(milliseconds), [this, self] { return _TryOnce(self); });
}

bool CFastLock::TimedLock(const CTimeSpan& timeout) {
  const pthread_t self = pthread_self();
  if (timeout == TimeSpanInfinite) return _Announce(self, 0);
  if (timeout <= TimeSpanZero) return _TryOnce(self);
  return Poll(timeout, SliceOf(timeout), [this, self] { return _TryOnce(self); });
}

// --- CFastSem ---------------------------------------------------------------------------

CFastSem::~CFastSem() { DestroySemQuietly(sem_); }

CSem* CFastSem::GetSem() { return InstallSem(sem_); }

void CFastSem::Destroy() { DestroySem(sem_); }

// The releasing thread hands its permit over.
void CFastSem::_Wait(int watch) { HandOver(SemForHandOver(sem_)).Wait(watch); }

void CFastSem::_WakeOne() { HandOver(SemForHandOver(sem_)).Hand(); }

bool CFastSem::TimedAcquire(unsigned milliseconds) {
  if (milliseconds == 0) return _TryOnce();
  if (milliseconds >= unlimited_ms) return _Announce(0);
  return Poll(std::int64_t{milliseconds} * 1000, SliceOf(milliseconds), [this] { return _TryOnce(); });
}

bool CFastSem::TimedAcquire(const CTimeSpan& timeout) {
  if (timeout == TimeSpanInfinite) return _Announce(0);
  if (timeout <= TimeSpanZero) return _TryOnce();
  return Poll(timeout, SliceOf(timeout), [this] { return _TryOnce(); });
}

// --- Test access -------------------------------------------------------------------------

std::int64_t IMPL::lock_inspector::Count(const CFastLock& lock) noexcept { return lock.count_.load(); }
std::int64_t IMPL::lock_inspector::Depth(const CFastLock& lock) noexcept { return lock.depth_.load(); }
pthread_t IMPL::lock_inspector::Owner(const CFastLock& lock) noexcept { return lock.owner_.load(); }
CSem* IMPL::lock_inspector::Sem(const CFastLock& lock) noexcept { return lock.sem_.load(); }
std::int64_t IMPL::lock_inspector::Count(const CFastSem& sem) noexcept { return sem.count_.load(); }
CSem* IMPL::lock_inspector::Sem(const CFastSem& sem) noexcept { return sem.sem_.load(); }

}  // namespace Velk

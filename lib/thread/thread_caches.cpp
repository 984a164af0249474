// The calling thread's caches of the layers above, released through the
// calls they install (see thread_caches.h).
#include "thread/thread_caches.h"

#include <unistd.h>

#include <atomic>

namespace Velk {

namespace {
constinit std::atomic<IMPL::thread_release_call> regex_release{nullptr};
constinit std::atomic<IMPL::thread_release_call> converter_release{nullptr};

void Run(const std::atomic<IMPL::thread_release_call>& release) noexcept {
  if (const IMPL::thread_release_call call = release.load(std::memory_order_acquire)) call();
}

// Trivially destructible, so that setting them registers nothing: the kill
// path may not allocate.
constinit thread_local bool end_release_disarmed = false;
// A cache was made since the thread's last release. A TThread releases its
// caches before its end is announced; after that, a waiter may end the
// process, whose exit frees the slots a release reads, so the thread's end
// must not touch them again.
constinit thread_local bool caches_held = false;

// Its destructor runs as the thread ends; the first use in a thread
// registers it, which is why only a cache's making touches it.
struct thread_end_release {
  bool armed = false;
  ~thread_end_release() {
    if (armed && caches_held && !end_release_disarmed) ReleaseThreadCaches();
  }
};
thread_local thread_end_release end_release;

}  // namespace

IMPL::thread_release_call IMPL::SetThreadRegexRelease(thread_release_call release) noexcept {
  return regex_release.exchange(release, std::memory_order_acq_rel);
}

IMPL::thread_release_call IMPL::SetThreadConverterRelease(thread_release_call release) noexcept {
  return converter_release.exchange(release, std::memory_order_acq_rel);
}

void IMPL::ArmThreadEndRelease() noexcept {
  caches_held = true;
  if (gettid() != getpid()) end_release.armed = true;
}

void IMPL::DisarmThreadEndRelease() noexcept { end_release_disarmed = true; }

void ReleaseThreadCaches() noexcept {
  caches_held = false;  // a cache made by the releases themselves arms it again
  Run(regex_release);
  Run(converter_release);
}

}  // namespace Velk

// The calling thread's caches of the layers above, released through the
// calls they install (see thread_caches.h).
#include "thread/thread_caches.h"

#include <atomic>

namespace Velk {

namespace {
constinit std::atomic<IMPL::thread_release_call> regex_release{nullptr};
constinit std::atomic<IMPL::thread_release_call> converter_release{nullptr};

void Run(const std::atomic<IMPL::thread_release_call>& release) noexcept {
  if (const IMPL::thread_release_call call = release.load(std::memory_order_acquire)) call();
}
}  // namespace

void IMPL::SetThreadRegexRelease(thread_release_call release) noexcept {
  regex_release.store(release, std::memory_order_release);
}

void IMPL::SetThreadConverterRelease(thread_release_call release) noexcept {
  converter_release.store(release, std::memory_order_release);
}

void IMPL::ReleaseThreadConverterState() noexcept { Run(converter_release); }

void ReleaseThreadCaches() noexcept {
  Run(regex_release);
  Run(converter_release);
}

}  // namespace Velk

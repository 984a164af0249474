// Holders of the text-conversion layer's process-wide values. Each is made
// on first use under the library lock and read without it afterwards (an
// acquire load that pairs with the release store of the maker).
#pragma once

#include <atomic>
#include <utility>

#include "string/basic_buffer.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"

namespace Velk::IMPL {

// A string made once per process, released at normal exit by a routine
// registered with the first make (tagged `Tag` in the exit trace). The
// routine clears the holder before it frees the string, so a caller that
// comes later (an exit-time destructor that converts text) makes the string
// again instead of reading freed memory; that one is never released.
template <char Tag>
class cached_text {
 public:
  // The string; `make()` runs under the library lock on a miss. Throws what
  // the lock, the allocation or `make` throws, and keeps nothing then.
  template <class Make>
  static const stringEx& Get(Make&& make) {
    if (const stringEx* text = holder_.load(std::memory_order_acquire)) return *text;
    CFastLockGuard guard(GetLibraryLock());
    if (const stringEx* text = holder_.load(std::memory_order_acquire)) return *text;
    stringEx* text = new stringEx(std::forward<Make>(make)());
    if (!registered_) {
      registered_ = true;
      RegisterExitRelease<Tag, &Release>();
    }
    holder_.store(text, std::memory_order_release);
    return *text;
  }

 private:
  static void Release() noexcept { delete holder_.exchange(nullptr, std::memory_order_acq_rel); }

  static inline constinit std::atomic<stringEx*> holder_{nullptr};
  static inline constinit bool registered_ = false;  // under the library lock
};

// A code page worked out under the library lock while it is 0, the value
// that stands for "not yet"; `fallback` when even the lock fails.
template <class Make>
int CachedCodePage(std::atomic<int>& cache, Make&& make, int fallback) noexcept {
  int code_page = cache.load(std::memory_order_acquire);
  if (code_page != 0) return code_page;
  try {
    CFastLockGuard guard(GetLibraryLock());
    code_page = cache.load(std::memory_order_acquire);
    if (code_page == 0) {
      code_page = std::forward<Make>(make)();
      cache.store(code_page, std::memory_order_release);
    }
    return code_page;
  } catch (...) {
    return code_page != 0 ? code_page : fallback;
  }
}

}  // namespace Velk::IMPL

// What the regex layer installs in the layers below it at start-up: the
// release of a thread's cached patterns when the thread ends, and the count
// of the kernel's processor list through the cached search.
#include "os/cpu_count.h"
#include "regex/rx_string_layer.h"
#include "thread/thread_caches.h"

namespace Velk {

namespace {

void ReleaseCachedPatterns() noexcept {
  stringEx::regex_release_thread_cache();
  wstringEx::regex_release_thread_cache();
}

// Lines that begin with "processor", blanks and a colon, found one after
// the other by the calling thread's cached search, which is left holding
// the pattern.
long CountProcessorEntries(const stringEx& list) {
  long count = 0;
  range_vector match;
  for (std::size_t start = 0;; ++count) {
    // A fresh view each time: the expanded text stays out of the cache's
    // comparison, so the pattern is compiled once.
    stringEx pattern = stringEx::view("^processor\\s+:");
    if (!list.regex_search(match, pattern, 0, start, false, true, RX_EXTENDED, 0, false, true, true)) break;
    start = match[0].first + match[0].second;
  }
  return count;
}

const bool installed = (IMPL::SetThreadRegexRelease(&ReleaseCachedPatterns),
                        IMPL::SetCpuListCounter(&CountProcessorEntries), true);

}  // namespace

}  // namespace Velk

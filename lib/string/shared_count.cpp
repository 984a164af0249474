// The count cells of the shared counts (see shared_count.h).
#include "string/shared_count.h"

#include "string/sanitizer_build.h"

namespace Velk::IMPL {

namespace {

// Under a sanitizer every cell goes back to the allocator at once, so that
// a use after the last release is still caught.
#ifdef VELK_SANITIZED
constexpr bool keep_cells = false;
#else
constexpr bool keep_cells = true;
#endif

constexpr unsigned kept_cells = 32;

// Plain data, so that it outlives the thread's clean-up below and a string
// released after it (by a later thread-local or exit-time destructor)
// finds the cache closed.
struct cell_cache {
  shared_count* cells[kept_cells];
  unsigned size;
  bool armed;   // the clean-up is registered for this thread
  bool closed;  // the clean-up ran: cells go straight back
};
constinit thread_local cell_cache cache{};

struct cache_cleanup {
  bool armed = false;
  ~cache_cleanup() {
    cache.closed = true;
    while (cache.size != 0) delete cache.cells[--cache.size];
  }
};
thread_local cache_cleanup cleanup;

}  // namespace

bool CountCellsKept() noexcept { return keep_cells; }

shared_count* TakeCountCell() {
  if (cache.size != 0) {
    shared_count* count = cache.cells[--cache.size];
    count->store(1, std::memory_order_relaxed);
    return count;
  }
  return new shared_count(1);
}

void GiveBackCountCell(shared_count* count) noexcept {
  if (keep_cells && cache.size < kept_cells && !cache.closed) {
    if (!cache.armed) {
      cleanup.armed = true;  // the first use registers its destructor
      cache.armed = true;
    }
    cache.cells[cache.size++] = count;
    return;
  }
  delete count;
}

}  // namespace Velk::IMPL

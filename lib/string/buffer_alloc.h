// Growth allocator of the string buffers: realloc where that is cheap, a
// fresh block plus a copy of the used bytes where realloc would copy much
// more than is in use. Blocks come from malloc and go back with free.
#pragma once

#include <atomic>
#include <cstddef>

namespace Velk {

// Returns a block of at least `new_size` bytes whose first `used` bytes are
// those of `block` (which may be null), or null when memory is exhausted;
// the old block then stays valid and owned by the caller.
void* smart_realloc(void* block, std::size_t new_size, std::size_t used) noexcept;

namespace IMPL {

// 0 = not yet known, 1 = tcmalloc is preloaded, -1 = the C allocator.
extern std::atomic<int> tcmalloc_flag;

// The flag that a given LD_PRELOAD value (null when unset) stands for.
int TcmallocFlagFor(const char* ld_preload) noexcept;

// The flag for this process: computed once, by the library's start-up at
// the latest (LD_PRELOAD is never read once other threads may run).
int TcmallocFlag() noexcept;

enum class ReallocStep { allocate, keep, realloc, move };

// What smart_realloc does with a block of `usable` bytes (as
// malloc_usable_size reports) that must grow to `new_size` keeping `used`.
ReallocStep ChooseReallocStep(bool null_block, std::size_t usable, std::size_t new_size, std::size_t used,
                              int tcmalloc) noexcept;

}  // namespace IMPL
}  // namespace Velk

// Growth allocator of the string buffers (see buffer_alloc.h).
#include "string/buffer_alloc.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "string/heap_calls.h"

namespace Velk {
namespace IMPL {

std::atomic<int> tcmalloc_flag{0};

int TcmallocFlagFor(const char* ld_preload) noexcept {
  if (!ld_preload || std::strlen(ld_preload) <= 10) return -1;
  return std::strstr(ld_preload, "libtcmalloc") ? 1 : -1;
}

int TcmallocFlag() noexcept {
  int flag = tcmalloc_flag.load(std::memory_order_relaxed);
  if (flag == 0) {
    // Only while the process has one thread (see below): the string layer
    // lies under the environment lock.
    flag = TcmallocFlagFor(std::getenv("LD_PRELOAD"));
    tcmalloc_flag.store(flag, std::memory_order_relaxed);
  }
  return flag;
}

namespace {
// LD_PRELOAD is read by the first growth or by this unit's start-up, the
// first of the library's, whichever comes first: before main, while no
// other thread can be changing the environment (what was preloaded was
// settled at exec anyway). No later growth reads it.
const bool unit_started = (TcmallocFlag(), true);
}  // namespace

ReallocStep ChooseReallocStep(bool null_block, std::size_t usable, std::size_t new_size, std::size_t used,
                              int tcmalloc) noexcept {
  if (null_block) return ReallocStep::allocate;
  if (new_size <= usable) return ReallocStep::keep;
  if (usable <= used + 256) return ReallocStep::realloc;
  if (tcmalloc == 1) return usable <= used + used / 8 ? ReallocStep::realloc : ReallocStep::move;
  if (usable <= 768) return ReallocStep::realloc;
  if (usable <= 131072) return new_size <= 4 * usable || usable <= 4 * used ? ReallocStep::realloc : ReallocStep::move;
  if (usable <= 524288) return new_size <= 4 * usable || usable <= 2 * used ? ReallocStep::realloc : ReallocStep::move;
  return ReallocStep::realloc;
}

}  // namespace IMPL

void* smart_realloc(void* block, std::size_t new_size, std::size_t used) noexcept {
  const std::size_t usable = block ? malloc_usable_size(block) : 0;
  switch (IMPL::ChooseReallocStep(block == nullptr, usable, new_size, used, block ? IMPL::TcmallocFlag() : 0)) {
    case IMPL::ReallocStep::allocate:
      return IMPL::HeapMalloc(new_size);
    case IMPL::ReallocStep::keep:
      return block;
    case IMPL::ReallocStep::realloc:
      return IMPL::HeapRealloc(block, new_size);
    case IMPL::ReallocStep::move:
      break;
  }
  // A fresh block with an eighth of headroom, which the next growth finds
  // again through malloc_usable_size; only the used bytes are copied.
  const std::size_t extra = new_size / 8;
  if (new_size > SIZE_MAX - extra) return nullptr;
  void* fresh = IMPL::HeapMalloc(new_size + extra);
  if (!fresh) return nullptr;
  if (used) std::memcpy(fresh, block, used);
  std::free(block);
  return fresh;
}

}  // namespace Velk

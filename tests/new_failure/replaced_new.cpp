// The replaceable global allocation functions of this program, with the
// failures new_seam.h arms. Blocks come from the C heap, as the default
// ones' do; a failure of the heap itself runs the new-handler as the
// default ones do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "new_seam.h"

namespace new_seam {

namespace {

struct plan {
  bool armed;
  bool persist;
  unsigned paused;
  std::uint64_t fail_at;
  std::uint64_t calls;
  std::uint64_t failed;
};
constinit thread_local plan armed_plan{};

}  // namespace

void Arm(std::uint64_t fail_at, bool persist) noexcept { armed_plan = {true, persist, 0, fail_at, 0, 0}; }

std::uint64_t Disarm() noexcept {
  armed_plan.armed = false;
  return armed_plan.calls;
}

std::uint64_t Made() noexcept { return armed_plan.failed; }

paused::paused() noexcept { ++armed_plan.paused; }
paused::~paused() { --armed_plan.paused; }

namespace {

// Counts a call of an armed thread; true when it is one to fail.
bool Fails() noexcept {
  plan& p = armed_plan;
  if (!p.armed || p.paused != 0) return false;
  ++p.calls;
  if (p.fail_at == 0 || p.calls < p.fail_at || (p.calls > p.fail_at && !p.persist)) return false;
  ++p.failed;
  return true;
}

}  // namespace

}  // namespace new_seam

namespace {

void* Allocate(std::size_t size, std::size_t alignment) {
  if (new_seam::Fails()) throw std::bad_alloc();
  if (size == 0) size = 1;
  for (;;) {
    void* block = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                      : std::malloc(size);
    if (block) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

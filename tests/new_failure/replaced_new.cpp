// The replaceable global allocation functions of this program, with the
// failures new_seam.h arms. Blocks come from the C heap, as the default
// ones' do; a failure of the heap itself runs the new-handler as the
// default ones do.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include "new_seam.h"

namespace new_seam {

namespace {

// One thread's arming. The two counts outlast Disarm, which clears only the armed flag, so Made
// still answers until the next Arm resets them.
struct plan {
  bool armed;
  bool persist;
  // A depth, not a flag: with nested paused objects, counting resumes when the last one ends.
  unsigned paused;
  // Counted from 1; with 0 no call fails and the arming only counts.
  std::uint64_t fail_at;
  std::uint64_t calls;
  std::uint64_t failed;
};
// constinit rules out dynamic initialization, so operator new can read this at any time, even
// before main.
constinit thread_local plan armed_plan{};

}  // namespace

// Also zeroes the pause depth, so it belongs outside the life of this thread's paused objects,
// whose destructors count down from it.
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
  // Tested before the count goes up, so that bookkeeping allocations don't shift which call is the
  // Nth.
  if (!p.armed || p.paused != 0) return false;
  ++p.calls;
  // With fail_at 3, calls 1 and 2 pass and call 3 fails; call 4 and later ones fail only if
  // persist is set.
  if (p.fail_at == 0 || p.calls < p.fail_at || (p.calls > p.fail_at && !p.persist)) return false;
  ++p.failed;
  return true;
}

std::atomic<std::int64_t> aligned_live{0};
std::atomic<unsigned> meeting_callers{0};
std::atomic<unsigned> meeting_came{0};

}  // namespace

std::int64_t AlignedLive() noexcept { return aligned_live.load(); }

void MeetAligned(unsigned callers) noexcept {
  // Cleared before the new size is published: in the other order, a thread arriving in between
  // would have its arrival wiped out.
  meeting_came = 0;
  meeting_callers = callers;
}

unsigned MetAligned() noexcept { return meeting_came.load(); }

namespace {

// An over-aligned allocation: counted, and held at the meeting if one is
// set and not yet full.
void ComeToTheMeeting() noexcept {
  const unsigned callers = meeting_callers.load();
  if (callers == 0) return;
  // The increment gives each arrival its own number. With callers 2, the first waits, the second
  // releases it, and a third goes straight through, though still counted.
  const unsigned came = meeting_came.fetch_add(1) + 1;
  if (came > callers) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (meeting_came.load() < callers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

}  // namespace new_seam

namespace {

// A planned failure throws before anything else, so it reaches neither the meeting, the live count
// nor the new-handler.
void* Allocate(std::size_t size, std::size_t alignment) {
  if (new_seam::Fails()) throw std::bad_alloc();
  // malloc(0) may return null, which the loop would take for exhaustion.
  if (size == 0) size = 1;
  const bool over = alignment > alignof(std::max_align_t);
  if (over) new_seam::ComeToTheMeeting();
  for (;;) {
    // The size is rounded up to a multiple of the alignment for aligned_alloc: 100 bytes at 64
    // become (100 + 63) / 64 * 64 = 128.
    void* block = over ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                       : std::malloc(size);
    if (block) {
      if (over) new_seam::aligned_live.fetch_add(1);
      return block;
    }
    // Fetched anew each round, as a handler may install another; the loop ends once memory is
    // found, no handler is left or the handler throws.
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

// Deleting null leaves the live count alone, as no block was counted for it.
void Free(void* p, bool aligned) noexcept {
  if (aligned && p) new_seam::aligned_live.fetch_sub(1);
  std::free(p);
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
void operator delete(void* p, std::align_val_t) noexcept { Free(p, true); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p, true); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p, true); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p, true); }
// The nothrow deletes run when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p, true); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p, true); }

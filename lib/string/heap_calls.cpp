// The heap calls' test seam (see heap_calls.h).
#include "string/heap_calls.h"

namespace Velk::IMPL {

namespace {

// Plain data, constant-initialised: read inside the heap calls of any
// thread, at any time of its life.
struct heap_fault_plan {
  bool armed;
  bool persist;
  std::uint64_t fail_at;
  std::uint64_t calls;
  std::uint64_t failed;
};
constinit thread_local heap_fault_plan plan{};

constinit thread_local std::uint64_t heap_failures = 0;

}  // namespace

constinit std::atomic<int> heap_fault_threads{0};

bool HeapFaultNext() noexcept {
  heap_fault_plan& p = plan;
  if (!p.armed) return false;
  ++p.calls;
  if (p.fail_at == 0 || p.calls < p.fail_at || (p.calls > p.fail_at && !p.persist)) return false;
  ++p.failed;
  return true;
}

void NoteHeapFailure() noexcept { ++heap_failures; }

std::uint64_t HeapFailures() noexcept { return heap_failures; }

void ArmHeapFault(std::uint64_t fail_at, bool persist) noexcept {
  heap_fault_plan& p = plan;
  if (!p.armed) heap_fault_threads.fetch_add(1, std::memory_order_relaxed);
  p = {true, persist, fail_at, 0, 0};
}

std::uint64_t DisarmHeapFault() noexcept {
  heap_fault_plan& p = plan;
  if (p.armed) heap_fault_threads.fetch_sub(1, std::memory_order_relaxed);
  p.armed = false;
  return p.calls;
}

std::uint64_t HeapFaultsMade() noexcept { return plan.failed; }

}  // namespace Velk::IMPL

// The library's C heap calls (malloc, calloc, realloc, aligned_alloc) in
// one place, which counts the calling thread's failed calls and where a
// test can make calls fail: the allocation walks arm the calling thread so
// that its Nth call (and, asked so, every later one) returns null as the C
// library would when memory runs out, then check that the failure is
// reported and leaves nothing behind. Disarmed, as in every other program,
// a call costs one load and a branch that is never taken, besides the test
// of its result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Velk::IMPL {

// Threads armed for failing heap calls; 0 outside the allocation walks.
extern constinit std::atomic<int> heap_fault_threads;

// Counts a heap call of the calling thread when it is armed; true when the
// call is one to fail.
bool HeapFaultNext() noexcept;

inline bool HeapCallFails() noexcept {
  if (heap_fault_threads.load(std::memory_order_relaxed) != 0) [[unlikely]]
    return HeapFaultNext();
  return false;
}

// Notes a heap call of the calling thread that gave null.
void NoteHeapFailure() noexcept;

// What a heap call gave, its failure noted.
inline void* HeapResult(void* block) noexcept {
  if (block == nullptr) [[unlikely]]
    NoteHeapFailure();
  return block;
}

inline void* HeapMalloc(std::size_t bytes) noexcept {
  return HeapResult(HeapCallFails() ? nullptr : std::malloc(bytes));
}

inline void* HeapCalloc(std::size_t count, std::size_t bytes) noexcept {
  return HeapResult(HeapCallFails() ? nullptr : std::calloc(count, bytes));
}

// Null leaves the block as it was, as realloc does.
inline void* HeapRealloc(void* block, std::size_t bytes) noexcept {
  return HeapResult(HeapCallFails() ? nullptr : std::realloc(block, bytes));
}

inline void* HeapAlignedAlloc(std::size_t alignment, std::size_t bytes) noexcept {
  return HeapResult(HeapCallFails() ? nullptr : std::aligned_alloc(alignment, bytes));
}

// The heap calls of the calling thread that gave null so far: a caller
// that gets only a result code (the regex engine's RX_ERR_MEMORY, which
// its size limits give too) tells by it whether memory ran out.
std::uint64_t HeapFailures() noexcept;

// The walks' side. From now on the calling thread's heap calls are counted
// from 1, and call `fail_at` fails (0: none does), with every later one too
// when `persist` is set. Arming again starts the count afresh.
void ArmHeapFault(std::uint64_t fail_at, bool persist = false) noexcept;
// Ends the arming; the calls counted since it began.
std::uint64_t DisarmHeapFault() noexcept;
// The calls failed since the arming.
std::uint64_t HeapFaultsMade() noexcept;

}  // namespace Velk::IMPL

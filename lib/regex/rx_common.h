// What every stage of the regex engine shares: the colour type, the
// compile status that records the first error and keeps the size budget,
// and the engine's allocation helpers (allocation failure is a result code,
// never an exception or the end of the process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "regex/rx_engine.h"
#include "string/heap_calls.h"

namespace Velk::IMPL {

using RxColour = short;
inline constexpr RxColour RX_NO_COLOUR = -1;
inline constexpr int RX_UNBOUNDED = 256;  // a repetition without upper bound
inline constexpr int RX_DUP_MAX = 255;

// Limits that keep hostile patterns from exhausting the stack or memory.
inline constexpr int RX_MAX_NESTING = 1000;        // groups, lookaheads, messy atoms
inline constexpr size_t RX_MAX_STATES = 100000;    // live automaton states
inline constexpr size_t RX_MAX_ARCS = 1000000;     // live automaton arcs
inline constexpr size_t RX_MAX_TREE_NODES = 10000; // sub-expression tree nodes
inline constexpr int RX_MAX_LOOKAHEADS = 10000;
// Steps of one compilation's automaton work (arcs made, arcs checked for a
// twin, states visited by the optimiser's passes): about 100 ms at most.
inline constexpr size_t RX_MAX_COMPILE_WORK = 20000000;
inline constexpr size_t RX_STATE_WORK = 200;  // the steps a state made by the optimiser counts for
// The steps any state made counts for: copied into each automaton built,
// cleaned, compacted and freed, it costs tens of list-walk steps.
inline constexpr size_t RX_NEW_STATE_WORK = 32;
inline constexpr size_t RX_ARC_WORK = 1;      // the steps an arc made or checked for a twin counts for
inline constexpr int RX_MAX_COLOUR_RUNS = 10000;      // wide values beyond U+10FFFF told apart

struct RxState;
struct RxArcBatch;
struct RxArc;
struct RxChunk;

inline constexpr size_t RX_SLOT_CLASSES = 48;  // at most 64: one bit each below
// The compilation's first chunk of automaton storage, inside its status:
// small patterns never ask the heap for any.
inline constexpr size_t RX_FIRST_CHUNK = size_t{8} << 10;

// The steps per unit of a search's bound (RxSetSearchSteps).
extern std::atomic<uint64_t> rx_search_steps;

// A search's bound on its steps: (length + 1) x (nodes + 1) x the steps per
// character, plus the free units x the steps per unit; the largest size
// when that is no size.
inline size_t RxSearchBound(size_t length, int nodes) {
  const uint64_t per_unit = rx_search_steps.load(std::memory_order_relaxed);
  size_t linear, free;
  if (__builtin_mul_overflow(length + 1, static_cast<size_t>(nodes) + 1, &linear) ||
      __builtin_mul_overflow(linear, RX_SEARCH_STEPS_PER_CHAR, &linear) ||
      __builtin_mul_overflow(RX_SEARCH_FREE_UNITS, per_unit, &free) || __builtin_add_overflow(linear, free, &linear))
    return SIZE_MAX;
  return linear;
}

// The work budget of the compilations this thread starts: RX_MAX_COMPILE_WORK
// unless a test or the fuzz target lowers it (the refusals it checks then
// come sooner, also under the sanitizers).
extern thread_local size_t rx_compile_work_limit;

// The first recorded error wins; the counters enforce the budget.
struct RxCompileStatus {
  int error = 0;
  size_t live_states = 0;
  size_t live_arcs = 0;
  size_t tree_nodes = 0;
  size_t work = 0;  // steps against the limit
  size_t work_limit = rx_compile_work_limit;
  // Storage of the compilation's automata (rx_nfa.cpp; RxReleaseSpares
  // gives it back): states and arc batches are carved from chunks, large
  // ones backed by huge pages where the system allows (fresh memory costs a
  // page fault per page, and a large compilation touches tens of MiB), and
  // what a freed automaton held goes to the next one.
  struct RxChunk* chunks = nullptr;
  char* chunk_next = nullptr;
  char* chunk_end = nullptr;
  size_t chunk_bytes = 0;  // held in all chunks
  RxState* spare_states = nullptr;
  RxArcBatch* spare_batches = nullptr;
  struct RxNfa* spare_nfas = nullptr;  // freed automata, for the next one
  // Arc index tables by log2 of their size; an entry is set only where
  // its bit in spare_slot_classes is (most compilations never need one,
  // and clearing them all would cost each).
  uint64_t spare_slot_classes = 0;
  RxArc** spare_slots[RX_SLOT_CLASSES];
  alignas(16) char first_chunk[RX_FIRST_CHUNK];

  bool failed() const { return error != 0; }
  // Counts n steps; past the budget the compilation fails, since a pattern
  // that needs more would look like a hang to its caller.
  bool Spend(size_t n) {
    work += n;
    if (work <= work_limit) return true;
    fail(RX_ERR_MEMORY);
    return false;
  }
  void fail(int code) {
    if (error == 0) error = code;
  }
};

// memcpy of a table of a kilobyte or so with the size hidden from the
// compiler, which would otherwise inline a `rep movs` that starts slowly;
// the C library's copy runs in vectors.
inline void RxCopyTable(void* to, const void* from, size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}

// memset to zero likewise, for the same reason.
inline void RxZeroTable(void* to, size_t n) {
  asm("" : "+r"(n));
  std::memset(to, 0, n);
}

// Engine allocations: null on failure, never a throw.
template <class T>
inline T* RxAlloc(size_t count = 1) {
  return static_cast<T*>(HeapMalloc(sizeof(T) * count));
}

template <class T>
inline T* RxRealloc(T* old, size_t count) {
  return static_cast<T*>(HeapRealloc(old, sizeof(T) * count));
}

inline void RxRelease(void* p) { std::free(p); }

}  // namespace Velk::IMPL

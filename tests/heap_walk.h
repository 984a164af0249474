// Test helper: the walk of failing allocations. The library's C heap calls
// go through string/heap_calls.h, whose seam fails the Nth call of the
// thread that armed it; the new-failure program brings a seam of its own
// over operator new (tests/new_failure/new_seam.h). A walk runs an operation once with its calls counted (K), then
// once for each call N of 1..K with call N failing, and again with call N
// and every later one failing (a fall-back that allocates must fail too).
// After each run the test's own checks decide: the operation either gave
// its whole right answer or reported the failure, and what it works on is
// usable or cleanly empty. A large K is sampled: every call up to
// `all_up_to`, then evenly spaced ones, and always the last.
//
// The figures line: calls counted, runs, runs that reported the failure,
// runs the failure did not reach (a path that differs once memory ran
// out), crashes (none: a crash ends the test) and leaks, which
// LeakSanitizer checks at the end of the walk in the sanitizer build, and
// which the heap in use before and after the walk tells in the others.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "string/heap_calls.h"
#include "string/sanitizer_build.h"

#ifdef VELK_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace heap_walk {

// What one run did.
enum class outcome { done, failed };

struct figures {
  std::uint64_t calls = 0;     // K, heap calls of one unfailed run
  std::uint64_t runs = 0;      // runs with a call failing
  std::uint64_t reported = 0;  // runs that reported the failure
  std::uint64_t unreached = 0; // runs whose failing call never came
  std::uint64_t leaks = 0;     // runs of LeakSanitizer's check that found a leak, or bytes the heap grew by
};

struct options {
  std::uint64_t all_up_to = 400;  // every call up to this one
  std::uint64_t samples = 200;    // evenly spaced calls beyond it
  bool persist_pass = true;       // a second pass with every call from N on failing
};

// The seam a walk arms: the library's heap calls by default; a program of
// its own brings its operator new (tests/new_failure/new_seam.h).
struct heap_seam {
  static void Arm(std::uint64_t fail_at, bool persist) noexcept { Velk::IMPL::ArmHeapFault(fail_at, persist); }
  static std::uint64_t Disarm() noexcept { return Velk::IMPL::DisarmHeapFault(); }
  static std::uint64_t Made() noexcept { return Velk::IMPL::HeapFaultsMade(); }
};

// The calls a walk fails: 1..K when K is small, else every call up to
// all_up_to, `samples` evenly spaced calls beyond it, and K itself.
inline std::vector<std::uint64_t> Calls(std::uint64_t k, const options& o) {
  std::vector<std::uint64_t> calls;
  for (std::uint64_t n = 1; n <= k && n <= o.all_up_to; ++n) calls.push_back(n);
  if (k > o.all_up_to) {
    const std::uint64_t rest = k - o.all_up_to;
    const std::uint64_t step = rest > o.samples ? rest / o.samples : 1;
    for (std::uint64_t n = o.all_up_to + step; n < k; n += step) calls.push_back(n);
    calls.push_back(k);
  }
  return calls;
}

// The threads of the process as the kernel counts them (the 20th field of
// /proc/self/stat, after the command's name in parentheses), read without
// the heap; 0 when it cannot be read.
inline int ThreadsOfTheProcess() {
  char text[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  const char* p = std::strrchr(text, ')');
  for (int field = 2; p && field < 20; ++field) p = std::strchr(p + 1, ' ');
  return p ? std::atoi(p + 1) : 0;
}

// Waits until the process has no more threads than `threads`: a thread
// that said it ended (its waiter went on) may still be giving back what it
// holds (its signal stack, its cache of freed blocks, the allocator's
// arena, which the next thread then takes instead of a new one).
inline void WaitForThreadsToEnd(int threads) {
  while (ThreadsOfTheProcess() > threads) ::sched_yield();
}

// The bytes of the blocks in use: mallinfo2's figure, read once nothing
// but those blocks can move it. The threads an operation started have
// ended first (`threads`: those there when the walk began; by default it
// does not wait). The calling thread's cache of freed small blocks
// (glibc's tcache, which mallinfo2 counts as in use) holds whatever the
// last run left there: each of its 64 size classes is filled to the brim
// first (16 blocks taken and given back, more than a class keeps), so that
// it holds the same at every reading.
inline std::int64_t HeapInUse([[maybe_unused]] int threads = INT_MAX) {
#ifdef VELK_SANITIZED
  return 0;
#else
  WaitForThreadsToEnd(threads);
  for (std::size_t size = 24; size <= 1032; size += 16) {
    void* blocks[16];
    for (void*& block : blocks) block = std::malloc(size);
    asm volatile("" : : "r"(blocks) : "memory");  // taken and given back, not left out
    for (void* block : blocks) std::free(block);
  }
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// Walks an operation: `prepare` sets up each run unarmed, `op` does the
// operation under the seam (armed for it) and returns whether it was done
// or reported the failure, keeping what it gave for `check`, which runs
// unarmed after it: it checks the result and that what the operation works
// on is usable or cleanly empty, and leaves everything as `prepare` wants
// to find it. A first run unarmed makes what a process makes once (tables,
// per-thread caches) before the count. Every thread a run starts ends
// before the next run (a thread that never ends holds the walk).
template <class Seam = heap_seam, class Prepare, class Op, class Check>
figures Walk(std::string_view what, Prepare prepare, Op op, Check check, const options& o = {}) {
  figures f;
  const int threads = ThreadsOfTheProcess();
  {
    prepare();
    const outcome first = op();
    WaitForThreadsToEnd(threads);
    EXPECT_EQ(first, outcome::done) << what << ": the unfailed warm-up run failed";
    check(first);
  }
  [[maybe_unused]] const std::int64_t heap_before = HeapInUse(threads);
  {
    prepare();
    Seam::Arm(0, false);
    const outcome counted = op();
    f.calls = Seam::Disarm();
    WaitForThreadsToEnd(threads);
    EXPECT_EQ(counted, outcome::done) << what << ": the counting run failed";
    check(counted);
  }
  for (const bool persist : {false, true}) {
    if (persist && !o.persist_pass) break;
    for (const std::uint64_t n : Calls(f.calls, o)) {
      SCOPED_TRACE(std::string(what) + ": call " + std::to_string(n) + " of " + std::to_string(f.calls) +
                   (persist ? " and every later one" : "") + " failing");
      prepare();
      Seam::Arm(n, persist);
      const outcome got = op();
      const std::uint64_t made = Seam::Made();
      Seam::Disarm();
      WaitForThreadsToEnd(threads);
      ++f.runs;
      if (made == 0) {
        ++f.unreached;
        EXPECT_EQ(got, outcome::done) << "nothing failed, yet the run reported a failure";
      } else if (got == outcome::failed) {
        ++f.reported;
      }
      check(got);
      if (testing::Test::HasFatalFailure() || testing::Test::HasNonfatalFailure()) return f;
    }
  }
#ifndef VELK_SANITIZED
  // The allocator's own bookkeeping and a buffer that reaches its size
  // late may move it by a little (the leak checks allow as much).
  const std::int64_t growth = HeapInUse(threads) - heap_before;
  if (growth > 8192) f.leaks += static_cast<std::uint64_t>(growth);
#endif
  EXPECT_EQ(f.leaks, 0u) << what << ": the heap in use grew over the walk";
  return f;
}

inline figures& operator+=(figures& a, const figures& b) {
  a.calls += b.calls;
  a.runs += b.runs;
  a.reported += b.reported;
  a.unreached += b.unreached;
  a.leaks += b.leaks;
  return a;
}

// Prints the figures line of one or more walks, after LeakSanitizer's look
// at the heap in the sanitizer build.
inline void Report(std::string_view what, figures f) {
#ifdef VELK_ADDRESS_SANITIZER
  if (__lsan_do_recoverable_leak_check() != 0) ++f.leaks;
  EXPECT_EQ(f.leaks, 0u) << what << ": LeakSanitizer found a leak";
#endif
  std::cout << "[ heap walk ] " << what << ": calls " << f.calls << ", runs " << f.runs << ", failures reported "
            << f.reported << ", unreached " << f.unreached << ", crashes 0, leaks " << f.leaks << std::endl;
}

}  // namespace heap_walk

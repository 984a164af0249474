// The heap calls' test seam: an armed thread's Nth call fails (and every
// later one when asked), other threads' calls and the disarmed thread's go
// through, and each failed call is counted; the strings' buffers, which
// allocate through it, throw std::bad_alloc for a failed call and keep
// their text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "string/basic_buffer.h"
#include "string/heap_calls.h"

namespace {

using namespace Velk;

// The four calls in turn, freed again; whether each gave a block.
std::vector<bool> FourCalls() {
  std::vector<bool> got;
  void* a = IMPL::HeapMalloc(16);
  void* b = IMPL::HeapCalloc(2, 8);
  void* c = IMPL::HeapAlignedAlloc(64, 64);
  void* d = IMPL::HeapRealloc(nullptr, 32);
  for (void* p : {a, b, c, d}) {
    got.push_back(p != nullptr);
    std::free(p);
  }
  return got;
}

TEST(HeapCalls, TheArmedCallFailsOnceOrFromThenOn) {
  const std::uint64_t failures = IMPL::HeapFailures();
  IMPL::ArmHeapFault(2);
  EXPECT_EQ(FourCalls(), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(IMPL::HeapFaultsMade(), 1u);
  EXPECT_EQ(IMPL::DisarmHeapFault(), 4u);
  IMPL::ArmHeapFault(3, true);
  EXPECT_EQ(FourCalls(), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(IMPL::HeapFaultsMade(), 2u);
  EXPECT_EQ(IMPL::DisarmHeapFault(), 4u);
  EXPECT_EQ(IMPL::HeapFailures() - failures, 3u);
  // Counted only, and disarmed: every call goes through.
  IMPL::ArmHeapFault(0);
  EXPECT_EQ(FourCalls(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(IMPL::DisarmHeapFault(), 4u);
  EXPECT_EQ(FourCalls(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(IMPL::heap_fault_threads.load(), 0);
  EXPECT_EQ(IMPL::HeapFailures() - failures, 3u);
}

TEST(HeapCalls, OnlyTheArmedThreadsCallsFail) {
  IMPL::ArmHeapFault(1, true);
  std::vector<bool> other;
  std::thread([&] { other = FourCalls(); }).join();
  const std::vector<bool> own = FourCalls();
  IMPL::DisarmHeapFault();
  EXPECT_EQ(other, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(own, (std::vector<bool>{false, false, false, false}));
}

// A string that must grow throws, whichever call fails, and keeps its text;
// a fresh string's block likewise.
TEST(HeapCalls, AStringThatCannotGrowThrowsAndKeepsItsText) {
  stringEx text("start");
  text.reserve(8);
  IMPL::ArmHeapFault(1, true);
  EXPECT_THROW(text.append(std::string(5000, 'x').c_str()), std::bad_alloc);
  EXPECT_THROW(stringEx("a new block"), std::bad_alloc);
  IMPL::DisarmHeapFault();
  EXPECT_EQ(std::string(text.c_str()), "start");
  text.append("!");
  EXPECT_EQ(std::string(text.c_str()), "start!");
}

}  // namespace

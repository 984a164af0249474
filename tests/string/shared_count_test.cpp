// The count cells of the shared counts: kept per thread and handed out again.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "string/basic_buffer.h"
#include "string/shared_count.h"

using namespace Velk;

namespace {

const void* CountOf(const stringEx& s) {
  const void* words[4];
  static_assert(sizeof words == sizeof s);
  std::memcpy(words, &s, sizeof words);
  return words[1];
}

TEST(CountCells, ATakenCellHoldsOneAndALetGoCellIsTakenAgain) {
  IMPL::shared_count* cell = IMPL::SharedCount::Make();
  IMPL::SharedCount::AddRef(cell);
  IMPL::SharedCount::AddRef(cell);
  EXPECT_FALSE(IMPL::SharedCount::Release(cell));
  EXPECT_FALSE(IMPL::SharedCount::Release(cell));
  EXPECT_TRUE(IMPL::SharedCount::Release(cell));
  IMPL::shared_count* again = IMPL::SharedCount::Make();
  EXPECT_EQ(IMPL::SharedCount::Value(again), 1);
  if (IMPL::CountCellsKept()) {
    EXPECT_EQ(again, cell);
  }
  IMPL::SharedCount::Discard(again);
}

TEST(CountCells, AStringMadeAgainTakesTheCellOfTheOneDropped) {
  const void* first = nullptr;
  {
    const stringEx s("a text of its own");
    first = CountOf(s);
  }
  const stringEx t("another text");
  EXPECT_EQ(t.use_count(), 1);
  if (IMPL::CountCellsKept()) {
    EXPECT_EQ(CountOf(t), first);
  }
}

// More cells let go than a thread keeps, on threads that share strings
// with each other, then end with cells kept.
TEST(CountCells, ThreadsLetGoOfMoreCellsThanTheyKeep) {
  const stringEx common("shared by every thread");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&common] {
      for (int round = 0; round < 50; ++round) {
        std::vector<stringEx> made;
        for (int i = 0; i < 100; ++i) {
          made.emplace_back("text");
          made.push_back(common);
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(common.use_count(), 1);
}

// A string released by a thread-local destructor that runs after the
// thread's cells went back (made before the first cell was let go, so
// destroyed after the clean-up).
struct held_to_the_end {
  stringEx text;
  ~held_to_the_end() { text = stringEx(); }
};

TEST(CountCells, AStringReleasedAfterTheThreadsCleanUp) {
  std::thread([] {
    thread_local held_to_the_end held;
    held.text = stringEx("released last");
    for (int i = 0; i < 10; ++i) stringEx dropped("dropped");
  }).join();
  SUCCEED();
}

}  // namespace

// Locks make their semaphore on first need, and two threads can need it
// at once: both make one, one installs its own, and the other must free
// the one it made. The program's operator new holds both threads' making
// until both have come, so that the race is run every time.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "new_seam.h"
#include "thread/fast_lock.h"
#include "thread/semaphore.h"

namespace {

using Velk::CFastLock;
using Velk::CFastSem;
using Velk::CSem;

template <class Lock>
void BothMakeOne() {
  const std::int64_t live = new_seam::AlignedLive();
  {
    Lock lock;
    CSem* got[2] = {};
    new_seam::MeetAligned(2);
    std::thread first([&] { got[0] = lock.GetSem(); });
    std::thread second([&] { got[1] = lock.GetSem(); });
    first.join();
    second.join();
    EXPECT_EQ(new_seam::MetAligned(), 2u) << "both threads made one";
    new_seam::MeetAligned(0);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(new_seam::AlignedLive(), live + 1) << "the installed one alone is left";
  }
  EXPECT_EQ(new_seam::AlignedLive(), live);
}

TEST(FirstSemaphoreRace, LockFreesTheOneItDidNotInstall) { BothMakeOne<CFastLock>(); }

TEST(FirstSemaphoreRace, SemaphoreFreesTheOneItDidNotInstall) { BothMakeOne<CFastSem>(); }

}  // namespace

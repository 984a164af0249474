// Exclusive access and its guard, against real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "failure_test_util.h"
#include "registry/exclusive_access.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"
#include "thread/fast_lock.h"
#include "time/time_module.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// Runs `call` on another thread and gives its answer.
template <class Call>
auto OnAnotherThread(Call call) {
  // The async policy forces a real second thread, and get() blocks the caller until it answers,
  // rethrowing whatever `call` threw. A `call` that waits without limit for an access the caller
  // holds would therefore never return.
  return std::async(std::launch::async, call).get();
}

class ExclusiveAccess : public spinning_and_not {};

// Two locks are in play, the handle's own and the one in the body that its copies share. Both must
// keep other threads out until the holder's End.
TEST_P(ExclusiveAccess, HeldByAnotherThread) {
  CFakeRegistry key;
  CFakeRegistry same_body = key;
  key.BeginExclusiveAccess();
  EXPECT_FALSE(OnAnotherThread([&] { return key.BeginExclusiveAccess(0u); }));
  EXPECT_FALSE(OnAnotherThread([&] { return key.BeginExclusiveAccess(CTimeSpan(TimeSpanZero)); }));
  // Another handle on the body waits at the body's lock.
  EXPECT_FALSE(OnAnotherThread([&] { return same_body.BeginExclusiveAccess(20u); }));
  EXPECT_FALSE(OnAnotherThread([&] { return same_body.BeginExclusiveAccess(CTimeSpan(20000)); }));
  std::atomic<bool> written{false};
  // This write has no time limit, so it stays blocked until the End below. The sleep gives the
  // thread time to reach the lock before the flag is read.
  std::thread writer([&] {
    same_body.WriteValue("w", std::uint32_t{1});
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written.load());
  // End by a thread that holds no access does nothing.
  OnAnotherThread([&] {
    key.EndExclusiveAccess();
    return 0;
  });
  EXPECT_FALSE(written.load());
  key.EndExclusiveAccess();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(key)), -1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(key)->lock), -1);
}

// Access is counted per holder: the four Begins here need four Ends. After three of them one hold
// is left and another thread is still refused; the fourth lets it in.
TEST_P(ExclusiveAccess, ReentryAndNesting) {
  CFakeRegistry key;
  key.BeginExclusiveAccess();
  EXPECT_TRUE(key.BeginExclusiveAccess(0u));
  EXPECT_TRUE(key.BeginExclusiveAccess(CTimeSpan(TimeSpanZero)));
  key.BeginExclusiveAccess();
  key.WriteValue("own", std::uint32_t{1});  // the holder's calls pass
  for (int i = 0; i < 3; ++i) key.EndExclusiveAccess();
  EXPECT_FALSE(OnAnotherThread([&] { return key.BeginExclusiveAccess(0u); }));
  key.EndExclusiveAccess();
  EXPECT_TRUE(OnAnotherThread([&] {
    // Access belongs to the thread that took it, so a successful Begin has to be ended here, on
    // this same thread, before the answer goes back.
    const bool held = key.BeginExclusiveAccess(0u);
    if (held) key.EndExclusiveAccess();
    return held;
  }));
}

TEST_P(ExclusiveAccess, Guards) {
  CFakeRegistry key;
  {
    CExclusiveAccessGuard guard(&key);
    EXPECT_TRUE(guard.IsHeld());
    guard.Release();
    // A second Release does nothing, as the guard no longer holds the access; the destructor later
    // finds it in the same state.
    guard.Release();
    EXPECT_FALSE(guard.IsHeld());
    // The inner guard gives the access back on its own thread when the lambda returns, after
    // IsHeld has been read for the answer.
    EXPECT_TRUE(OnAnotherThread([&] {
      CExclusiveAccessGuard other(&key, 0u);
      return other.IsHeld();
    }));
  }
  key.BeginExclusiveAccess();
  OnAnotherThread([&] {
    // A guard whose wait ran out holds nothing, so neither its Release nor its destructor may end
    // the access of the main thread. That access is paired with the single End after this block.
    CExclusiveAccessGuard failed(&key, 10u);
    EXPECT_FALSE(failed.IsHeld());
    failed.Release();
    CExclusiveAccessGuard span(&key, CTimeSpan(5000));
    EXPECT_FALSE(span.IsHeld());
    return 0;
  });
  key.EndExclusiveAccess();
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(key)), -1);
}

TEST(ExclusiveAccessBodyless, EveryFormThrows) {
  CFakeRegistry none = access::Bodyless();
  const char* const message = "CFakeRegistry::BeginExclusiveAccess - invalid object";
  EXPECT_EQ(Thrown<regExp>([&] { none.BeginExclusiveAccess(); }).message, message);
  EXPECT_EQ(Thrown<regExp>([&] { none.BeginExclusiveAccess(5u); }).message, message);
  EXPECT_EQ(Thrown<regExp>([&] { none.BeginExclusiveAccess(CTimeSpan(5)); }).code, 1);
  // The guard's constructor lets the exception out, so no guard exists and no destructor runs. The
  // handle's lock must already be free by then, which the count of -1 below checks.
  EXPECT_EQ(Thrown<regExp>([&] { CExclusiveAccessGuard guard(&none); }).code, 1);
  EXPECT_EQ(Thrown<regExp>([&] { CExclusiveAccessGuard guard(&none, 5u); }).code, 1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(none)), -1);
  none.EndExclusiveAccess();  // holds nothing: nothing happens
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(none)), -1);
}

// Fault 1: a write inside the access gives a default-resting handle a body
// of its own; End still releases the static body's lock it took.
TEST(ExclusiveAccessBodies, EndReleasesTheBodyBeginLocked) {
  CFakeRegistry resting = CFakeRegistry::FromDefault();
  resting.BeginExclusiveAccess();
  resting.WriteValue("v", std::uint32_t{1});
  EXPECT_TRUE(access::HasCount(resting));
  resting.EndExclusiveAccess();
  // The read runs on another thread because the holder's own calls would pass a lock it still
  // held. A new default handle uses the static body, so the read finishes only if End released
  // that body's lock and not just the new one's.
  auto read = std::async(std::launch::async, [] { return CFakeRegistry::FromDefault().GetQuota(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), 0x40000000);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(resting)), -1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(resting)->lock), -1);

  // The access's body goes with an assignment: kept until End released
  // its lock (the sanitizer sees no use after free), then dropped unsaved.
  save_recorder saves;
  CFakeRegistry alone;
  alone.WriteValue("v", std::uint32_t{1});
  // With a working file set and a value written, the body has something to save, which gives the
  // count of zero saves below its meaning.
  access::SetWorkingFile(alone, "/tmp/access.reg");
  alone.BeginExclusiveAccess();
  alone = CFakeRegistry();
  alone.RemoveSubkey("", true);
  alone.Insert("", CFakeRegistry());
  alone.EndExclusiveAccess();
  EXPECT_EQ(saves.Count(), 0u);
  // The handle now stands on a different body than at Begin. Another thread getting in at once
  // shows that End left neither the handle nor its present body locked.
  EXPECT_TRUE(OnAnotherThread([&] {
    const bool held = alone.BeginExclusiveAccess(0u);
    if (held) alone.EndExclusiveAccess();
    return held;
  }));
}

// The TEST_P cases above run twice, once with false and once with true; the plain TEST cases run
// once.
INSTANTIATE_TEST_SUITE_P(SpinningAndNot, ExclusiveAccess, ::testing::Bool());

}  // namespace

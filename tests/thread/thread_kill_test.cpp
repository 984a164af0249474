// TThread::Kill and the killing destructor: the stop signal ends a thread
// wherever it is parked.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "string/exceptions.h"
#include "thread/thread.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"

namespace {

using namespace Velk;
using namespace thread_test;
using failure_test::Thrown;
using inspect = IMPL::thread_inspector;

// Where the body is when the signal comes.
enum class park { start_semaphore, should_stop, gate, suspended };

std::unique_ptr<ScriptedThread> Parked(Script& script, park where, bool auto_destroy = false) {
  script.body = where == park::gate ? &ParkOnGate : &ParkUntilStop;
  auto thread = std::make_unique<ScriptedThread>(script, auto_destroy);
  if (where != park::start_semaphore) {
    thread->Resume();
    WaitUntil([&] { return script.parked.load(); });
  }
  if (where == park::suspended) {
    thread->Suspend();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // into ShouldStop's wait
  }
  return thread;
}

// The kernel id, once the new thread has stored it.
int KernelId(const TThread& thread) {
  const CThread_Imp* imp = inspect::Imp(thread);
  WaitUntil([&] { return imp->kernel_thread_id.load() != 0; });
  return imp->kernel_thread_id.load();
}

// A thread that has left through ExitThreadBody: its finished event is
// raised and the kernel thread is gone, but its state still says running.
std::unique_ptr<ScriptedThread> Gone(Script& script) {
  script.body = [](TThread&, Script&) {
    ExitThreadBody();
    return 0;
  };
  auto thread = std::make_unique<ScriptedThread>(script);
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  const int id = KernelId(*thread);
  WaitUntil([&] { return !ThreadExists(id); });
  return thread;
}

TEST(ThreadKill, EndsTheThreadWhereverItIsParked) {
  for (const park where : {park::start_semaphore, park::should_stop, park::gate, park::suspended}) {
    Script script;
    script.kill_code_offset = 100;
    auto thread = Parked(script, where);
    thread->Kill(5);
    EXPECT_EQ(thread->GetState(), ThreadStateKilled) << static_cast<int>(where);
    EXPECT_EQ(script.kill_code, 5);
    EXPECT_EQ(thread->GetExitCode(), 105) << "GetKillExitCode decides";
    EXPECT_EQ(script.exits, 0) << "a killed body gets no OnExit";
    EXPECT_EQ(inspect::Imp(*thread), nullptr) << "no waiter: Kill frees the record";
    EXPECT_EQ(script.runs, where == park::start_semaphore ? 0 : 1);
    EXPECT_TRUE(thread->IsStopped());
    EXPECT_TRUE(thread->WaitFor(0u));
    EXPECT_TRUE(thread->TryStop());
    ExpectResumeAndSuspendRefused(*thread);
    thread->Kill(6);  // nothing more to end
    EXPECT_EQ(script.kill_code, 5);
  }
}

// A thread that keeps the default hooks: OnKill does nothing and the
// code given to Kill is the exit code; the reserved slots give 0.
TEST(ThreadKill, TheDefaultHooksRecordTheGivenCode) {
  class plain_thread final : public TThread {
   public:
    int Run() override {
      parked = true;
      while (!ShouldStop()) ThreadSleep(1u);
      return 1;
    }
    std::atomic<bool> parked{false};
  };
  for (const int code : {7, -3, 0}) {
    plain_thread thread;
    EXPECT_EQ(thread.GetKillExitCode(code), code);
    thread.OnKill(code);
    // The reserved slots answer 0.
    EXPECT_EQ(thread.Reserved1(), 0);
    EXPECT_EQ(thread.Reserved2(), 0);
    EXPECT_EQ(thread.GetState(), ThreadStateCreated);
    thread.Resume();
    WaitUntil([&] { return thread.parked.load(); });
    thread.Kill(code);
    EXPECT_EQ(thread.GetState(), ThreadStateKilled);
    EXPECT_EQ(thread.GetExitCode(), code);
  }
}

TEST(ThreadKill, WaitersLeaveAndTheLastFreesTheRecord) {
  Script script;
  auto thread = Parked(script, park::gate);
  std::atomic<int> returned{0};
  std::thread waiters[] = {std::thread([&] { returned += thread->WaitFor() ? 1 : 0; }),
                           std::thread([&] { returned += thread->WaitFor(60000u) ? 1 : 0; })};
  WaitUntil([&] { return inspect::Waiters(*thread) == 2; });
  thread->Kill(1);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(inspect::Imp(*thread), nullptr);
}

TEST(ThreadKill, AutoDestroyDeletesAfterTheKill) {
  Script script;
  auto* thread = Parked(script, park::gate, true).release();
  thread->Kill(2);
  EXPECT_EQ(script.deleted_in_state, ThreadStateKilled);
  EXPECT_TRUE(pthread_equal(script.deleted_by.load(), pthread_self()));
}

TEST(ThreadKill, AutoDestroyFailureIsReportedAsCode8) {
  const struct {
    void (*on_delete)();
    int code;
    const char* message;
  } cases[] = {
      {[] { throw threadExp(13, stringEx("TThread::Test - own failure")); }, 13, "TThread::Test - own failure"},
      {[] { throw logExp(3, stringEx("CLog::Test - failed\n  name = value")); }, 8,
       "TThread::Kill - unexpected error on auto destroy\n@ CLog::Test - failed\n  name = value"},
      {[] { throw std::runtime_error("standard"); }, 8,
       "TThread::Kill - unexpected error on auto destroy\n@ unknown error"},
  };
  for (const auto& c : cases) {
    Script script;
    script.on_delete = c.on_delete;
    auto* thread = Parked(script, park::gate, true).release();
    const auto failure = Thrown<threadExp>([&] { thread->Kill(2); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(script.deleted_in_state, ThreadStateKilled);  // and its memory is gone (sanitizer build)
  }
}

// A thread that is gone already (ESRCH) only gets its event raised.
TEST(ThreadKill, ThreadThatIsGoneCompletes) {
  Script script;
  auto thread = Gone(script);
  {
    const KillResult gone(ESRCH);
    thread->Kill(4);
  }
  EXPECT_EQ(thread->GetState(), ThreadStateKilled);
  EXPECT_EQ(thread->GetExitCode(), 4);
  EXPECT_EQ(inspect::Imp(*thread), nullptr);
}

TEST(ThreadKill, FailedSignalThrowsCode8AndLeavesTheStateStopping) {
  Script script;
  auto thread = Parked(script, park::gate);
  {
    const KillResult refused(EINVAL);
    const auto failure = Thrown<threadExp>([&] { thread->Kill(1); });
    EXPECT_EQ(failure.code, 8);
    EXPECT_EQ(failure.message,
              "CThread_Imp::Kill - failed send the kill signal\n  error code = 22\n  error desc = Invalid argument");
  }
  EXPECT_EQ(thread->GetState(), ThreadStateStopping);
  script.gate.V(1);
  EXPECT_TRUE(thread->WaitFor());
  EXPECT_EQ(thread->GetState(), ThreadStateFinished);
}

TEST(ThreadKillDestructor, EndsTheThreadWithoutTheHooks) {
  for (const park where : {park::start_semaphore, park::should_stop, park::gate, park::suspended}) {
    Script script;
    auto thread = Parked(script, where);
    const int id = KernelId(*thread);
    thread.reset();
    EXPECT_EQ(script.kill_code, -1) << "no OnKill";
    EXPECT_EQ(script.exits, 0);
    WaitUntil([&] { return !ThreadExists(id); });
  }
}

TEST(ThreadKillDestructor, WaitsUntilTheWaitersHaveLeft) {
  Script script;
  auto thread = Parked(script, park::should_stop);
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = thread->WaitFor(); });
  WaitUntil([&] { return inspect::Waiters(*thread) == 1; });
  thread.reset();
  waiter.join();
  EXPECT_TRUE(waited);
}

TEST(ThreadKillDestructor, FailedKillStepLeavesTheDestructorUnlessUnwinding) {
  {
    Script script;
    auto* thread = Gone(script).release();
    const KillResult refused(EPERM);
    const auto failure = Thrown<threadExp>([&] { delete thread; });
    EXPECT_EQ(failure.code, 8);
    EXPECT_EQ(failure.message,
              "CThread_Imp::Kill - failed send the kill signal\n  error code = 1\n  error desc = Operation not "
              "permitted");
  }
  {
    Script script;
    auto thread = Gone(script);
    const KillResult refused(EPERM);
    EXPECT_THROW(
        {
          const auto dying = std::move(thread);
          throw std::runtime_error("first");
        },
        std::runtime_error);
  }
}

// A thread made by one that blocks the stop signal (as a program that
// leaves its signals to one thread does) still takes it, parked on its
// start semaphore or in its body.
TEST(ThreadKill, ThreadMadeWithTheSignalBlockedIsKilled) {
  for (const park where : {park::start_semaphore, park::gate}) {
    Script script;
    std::unique_ptr<ScriptedThread> thread;
    std::thread maker([&] {
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGRTMIN + 1);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      thread = Parked(script, where);
    });
    maker.join();
    thread->Kill(7);
    EXPECT_EQ(thread->GetState(), ThreadStateKilled);
    EXPECT_EQ(thread->GetExitCode(), 7);
  }
}

// Created and killed at once, over and over: a stop that reaches the new
// thread before its jump is armed waits until then instead of being lost.
TEST(ThreadKill, CreateThenKillAtOnceNeverHangs) {
  std::atomic<bool> done{false};
  std::thread loop([&] {
    for (int round = 0; round < 1000; ++round) {
      Script script;
      auto thread = std::make_unique<ScriptedThread>(script);
      if (round % 2 == 0) {
        thread->Kill(round);
        EXPECT_EQ(thread->GetExitCode(), round);
      }
      thread.reset();  // the odd rounds are killed by the destructor
    }
    done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done) {
    std::fputs("a kill right after the creation hung\n", stderr);
    std::_Exit(1);
  }
  loop.join();
}

}  // namespace

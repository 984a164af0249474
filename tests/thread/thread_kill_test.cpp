// TThread::Kill and the killing destructor: the stop signal ends a thread
// wherever it is parked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "failure_test_util.h"
#include "string/exceptions.h"
#include "thread/event.h"
#include "thread/semaphore.h"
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

// Whether the thread `tid` of this process sleeps in a futex wait (a
// semaphore's, a lock's), as /proc/self/task/<tid>/syscall shows it: the
// call's number, then its arguments, the operation second. Read without
// the heap, which the thread watched may be about to take.
bool SleepsInFutexWait(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  long number = -1;
  unsigned long address = 0, operation = 0;
  if (std::sscanf(text, "%ld %lx %lx", &number, &address, &operation) != 3) return false;
  const unsigned long command = operation & FUTEX_CMD_MASK;
  return number == SYS_futex && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET);
}

// The waiter's wait, ended by the test: the event seam returns a time-out
// once told to, as a timed WaitFor may get it; every other event wait is
// the real one.
std::atomic<bool> waiter_in_wait{false};
std::atomic<bool> end_the_wait{false};
thread_local bool wait_ended_by_test = false;

int EndedByTheTest(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* deadline) {
  if (!wait_ended_by_test)
    return deadline ? pthread_cond_timedwait(condition, mutex, deadline) : pthread_cond_wait(condition, mutex);
  waiter_in_wait = true;
  while (!end_the_wait) sched_yield();
  return ETIMEDOUT;
}

// Parked on its gate; OnKill, run under the object's lock, is the test's.
class kill_held_thread final : public TThread {
 public:
  explicit kill_held_thread(std::function<void()> on_kill) : on_kill_(std::move(on_kill)) {}
  int Run() override {
    parked = true;
    gate.P();
    return 0;
  }
  void OnKill(int) override { on_kill_(); }
  std::atomic<bool> parked{false};
  CSem gate{0, 1};

 private:
  std::function<void()> on_kill_;
};

// A waiter whose wait ends while a kill holds the object leaves only once
// the kill has let it go: it is then the last waiter of a killed thread,
// frees the record and answers true. The kill, inside OnKill, ends the
// waiter's wait and holds on until the waiter sleeps on the object's lock,
// or has left. Fault: a waiter that counted itself out without the lock
// left while the kill was still under way, answering false, and the kill
// then freed the record on its own.
TEST(ThreadKill, AWaitEndedDuringTheKillLeavesAfterIt) {
  {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(syscall(SYS_gettid)));
    if (::access(path, R_OK) != 0) GTEST_SKIP() << "/proc/self/task/<tid>/syscall cannot be read here";
  }
  waiter_in_wait = false;
  end_the_wait = false;
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<int> returned{-1};
  bool left_during_the_kill = false;
  bool slept_on_the_lock = false;
  kill_held_thread thread([&] {
    end_the_wait = true;
    for (;;) {
      if (returned != -1) {
        left_during_the_kill = true;
        return;
      }
      if (SleepsInFutexWait(waiter_tid)) {
        slept_on_the_lock = true;
        return;
      }
      sched_yield();
    }
  });
  thread.Resume();
  WaitUntil([&] { return thread.parked.load(); });
  IMPL::SetEventWaitHook(&EndedByTheTest);
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
    wait_ended_by_test = true;
    returned = thread.WaitFor(60000u) ? 1 : 0;
  });
  WaitUntil([&] { return waiter_in_wait.load(); });
  thread.Kill(1);
  waiter.join();
  IMPL::SetEventWaitHook(nullptr);
  EXPECT_FALSE(left_during_the_kill);
  EXPECT_TRUE(slept_on_the_lock);
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(thread.GetState(), ThreadStateKilled);
  EXPECT_EQ(inspect::Imp(thread), nullptr);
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

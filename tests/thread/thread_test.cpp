// TThread: the state machine, waiting, the end of a thread and its record,
// creation failures, and what the start routine does with a body that
// fails. The tests that kill a thread are in the ThreadKill suites.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "death_test_style.h"
#include "failure_test_util.h"
#include "fault_walk.h"
#include "log/global_log.h"
#include "os/os_info.h"
#include "regex/rx_string_layer.h"
#include "stderr_logger.h"
#include "string/exceptions.h"
#include "string/sanitizer_build.h"
#include "textconv/thread_conv.h"
#include "thread/thread.h"
#include "thread/thread_caches.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"

#ifdef VELK_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace Velk;
using namespace thread_test;
using failure_test::Thrown;
using inspect = IMPL::thread_inspector;

// A thread that has run `body` to its end; its record is released.
std::unique_ptr<ScriptedThread> Finished(Script& script, Body body = &ReturnCode) {
  script.body = body;
  auto thread = std::make_unique<ScriptedThread>(script);
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  return thread;
}

// A running thread, parked in `body` (ParkOnGate or ParkUntilStop).
std::unique_ptr<ScriptedThread> Parked(Script& script, Body body) {
  script.body = body;
  auto thread = std::make_unique<ScriptedThread>(script);
  thread->Resume();
  WaitUntil([&] { return script.parked.load(); });
  return thread;
}

std::unique_ptr<ScriptedThread> ParkedOnGate(Script& script) { return Parked(script, &ParkOnGate); }

// The number of threads of this process.
// The threads of the process. A sanitizer's runtime starts a thread of its
// own with the first thread the program makes: one made and joined before
// the first count keeps it out of the difference of two counts.
int ThreadCount() {
  static const bool runtime_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_started;
  return TaskCount();
}

// --- States ---------------------------------------------------------------------------

TEST(ThreadState, CreatedThreadWaitsUntilResumed) {
  Script script;
  script.body = &ReturnCode;
  script.code = 42;
  ScriptedThread thread(script);
  EXPECT_EQ(thread.GetState(), ThreadStateCreated);
  EXPECT_FALSE(thread.IsStopped());
  EXPECT_FALSE(thread.WaitFor(20u));
  EXPECT_EQ(script.runs, 0);

  thread.Resume();
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_EQ(thread.GetState(), ThreadStateFinished);
  EXPECT_EQ(thread.GetExitCode(), 42);
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_EQ(script.runs, 1);
  EXPECT_EQ(script.exits, 1);
  EXPECT_EQ(inspect::Imp(thread), nullptr) << "the last waiter frees the record";
}

// Resume and Suspend throw for every state but created and running; each
// state is reached the way a user reaches it (the killed state: in the kill
// tests).
TEST(ThreadState, ResumeAndSuspendRefuseStatesWithoutARunningThread) {
  for (const std::int32_t wanted : {ThreadStateNone, ThreadStateStopping, ThreadStateFinished}) {
    Script script;
    std::unique_ptr<ScriptedThread> thread;
    if (wanted == ThreadStateNone) {
      thread = Finished(script);
      const CreateFault fault(IMPL::thread_create_step::attr_init, ENOMEM);
      EXPECT_EQ(Thrown<threadExp>([&] { thread->Create(false, 0); }).code, 1);
    } else if (wanted == ThreadStateStopping) {
      thread = ParkedOnGate(script);
      EXPECT_FALSE(thread->TryStop());
    } else {
      thread = Finished(script);
    }
    ASSERT_EQ(thread->GetState(), wanted);
    ExpectResumeAndSuspendRefused(*thread);
    if (wanted == ThreadStateStopping) {
      script.gate.V(1);
      EXPECT_TRUE(thread->WaitFor());
    }
  }
}

TEST(ThreadState, ResumeOfARunningAndSuspendOfACreatedThreadChangeNothing) {
  Script script;
  script.body = &ParkUntilStop;
  ScriptedThread thread(script);
  thread.Suspend();
  EXPECT_EQ(thread.GetState(), ThreadStateCreated);
  EXPECT_EQ(inspect::ResumeSem(thread), nullptr);
  EXPECT_EQ(inspect::RunFlag(thread), 0);
  thread.Resume();
  thread.Resume();
  EXPECT_EQ(thread.GetState(), ThreadStateRunning);
  WaitUntil([&] { return script.parked.load(); });
  EXPECT_FALSE(thread.TryStop());
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_EQ(script.runs, 1);
}

TEST(ThreadState, SecondCreateThrowsCode2) {
  Script script;
  ScriptedThread thread(script);
  const auto failure = Thrown<threadExp>([&] { thread.Create(false, 0); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, "TThread::Create - the thread was already created");
  EXPECT_EQ(thread.GetState(), ThreadStateCreated);
  thread.Resume();
  EXPECT_TRUE(thread.WaitFor());
}

TEST(ThreadState, CreateAfterTheEndStartsANewThread) {
  Script script;
  script.code = 5;
  auto thread = Finished(script);
  EXPECT_EQ(thread->GetExitCode(), 5);

  thread->Create(false, 0);
  EXPECT_EQ(thread->GetState(), ThreadStateCreated);
  EXPECT_EQ(thread->GetExitCode(), 0);
  script.code = 6;
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  EXPECT_EQ(thread->GetExitCode(), 6);
  EXPECT_EQ(script.runs, 2);
  EXPECT_EQ(inspect::Imp(*thread), nullptr);
}

TEST(ThreadState, TryStop) {
  // A thread never created (after a failed creation), finished or killed:
  // true, nothing changes.
  {
    Script script;
    auto thread = Finished(script);
    EXPECT_TRUE(thread->TryStop());
    EXPECT_EQ(thread->GetState(), ThreadStateFinished);
    const CreateFault fault(IMPL::thread_create_step::create, EAGAIN);
    EXPECT_ANY_THROW(thread->Create(false, 0));
    EXPECT_TRUE(thread->TryStop());
    EXPECT_EQ(thread->GetState(), ThreadStateNone);
  }
  // A created thread is resumed so that it sees the request.
  {
    Script script;
    script.body = &ParkUntilStop;
    script.code = 3;
    ScriptedThread thread(script);
    EXPECT_FALSE(thread.TryStop());
    EXPECT_EQ(thread.GetState(), ThreadStateStopping);
    EXPECT_TRUE(thread.WaitFor());
    EXPECT_EQ(script.runs, 1);
    EXPECT_EQ(script.loops, 0) << "the first ShouldStop saw the stop";
    EXPECT_EQ(thread.GetExitCode(), 3);
    EXPECT_EQ(thread.GetState(), ThreadStateFinished);
  }
  // A suspended thread is continued, then stops.
  {
    Script script;
    auto thread = Parked(script, &ParkUntilStop);
    thread->Suspend();
    EXPECT_FALSE(thread->TryStop());
    EXPECT_EQ(thread->GetState(), ThreadStateStopping);
    EXPECT_TRUE(thread->WaitFor());
    EXPECT_EQ(thread->GetState(), ThreadStateFinished);
  }
}

TEST(ThreadState, SuspendPausesTheBodyInShouldStopAndResumeContinuesIt) {
  Script script;
  auto parked = Parked(script, &ParkUntilStop);
  ScriptedThread& thread = *parked;
  WaitUntil([&] { return script.loops.load() > 0; });

  thread.Suspend();
  EXPECT_EQ(thread.GetState(), ThreadStateCreated);
  // At most the round that had passed ShouldStop already ends.
  const int at_suspend = script.loops;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int paused = script.loops;
  EXPECT_LE(paused, at_suspend + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(script.loops, paused);

  thread.Resume();
  EXPECT_EQ(thread.GetState(), ThreadStateRunning);
  WaitUntil([&] { return script.loops.load() > paused + 2; });

  // A second pause, with the count of the first resume taken already.
  thread.Suspend();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int again = script.loops;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(script.loops, again);
  EXPECT_FALSE(thread.TryStop());
  EXPECT_TRUE(thread.WaitFor());
}

// A resume that the body never waited for leaves a count; the next pause
// must still pause.
TEST(ThreadState, AResumeTheBodyNeverSawDoesNotCancelTheNextPause) {
  Script script;
  script.body = &ParkOnGate;
  ScriptedThread thread(script);
  thread.Resume();
  WaitUntil([&] { return script.parked.load(); });
  thread.Suspend();
  thread.Resume();  // posts the resume semaphore; the body is on the gate
  thread.Suspend();
  // The body would now pause: the pending count was taken back.
  CSem* resume = inspect::ResumeSem(thread);
  ASSERT_NE(resume, nullptr);
  EXPECT_FALSE(resume->TryP());
  thread.Resume();
  EXPECT_FALSE(thread.TryStop());
  script.gate.V(1);
  EXPECT_TRUE(thread.WaitFor());
}

// --- Waiting ------------------------------------------------------------------------------

TEST(ThreadWait, TimeOutsAndTheLastWaiter) {
  Script script;
  auto thread = ParkedOnGate(script);
  EXPECT_FALSE(thread->WaitFor(0u));
  EXPECT_FALSE(thread->WaitFor(CTimeSpan(0)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread->WaitFor(30u));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_FALSE(thread->WaitFor(CTimeSpan(10000)));
  EXPECT_EQ(inspect::Waiters(*thread), 0);
  EXPECT_NE(inspect::Imp(*thread), nullptr) << "a timed-out waiter leaves the thread alone";

  // Three waiters, two without limit and one with a long limit; the last
  // one out frees the record.
  std::atomic<int> returned{0};
  std::thread waiters[] = {
      std::thread([&] { returned += thread->WaitFor() ? 1 : 0; }),
      std::thread([&] { returned += thread->WaitFor(4294967295u) ? 1 : 0; }),
      std::thread([&] { returned += thread->WaitFor(CTimeSpan(60000000)) ? 1 : 0; }),
  };
  WaitUntil([&] { return inspect::Waiters(*thread) == 3; });
  script.gate.V(1);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned, 3);
  EXPECT_EQ(inspect::Waiters(*thread), 0);
  EXPECT_EQ(inspect::Imp(*thread), nullptr);
  EXPECT_TRUE(thread->WaitFor(0u));
}

TEST(ThreadWait, CreateWaitsForTheWaitersOfTheLastThread) {
  Script script;
  auto thread = ParkedOnGate(script);
  std::thread waiter([&] { EXPECT_TRUE(thread->WaitFor()); });
  WaitUntil([&] { return inspect::Waiters(*thread) == 1; });
  script.gate.V(1);
  WaitUntil([&] { return thread->IsStopped(); });
  thread->Create(false, 0);  // after the waiter released the old record
  waiter.join();
  EXPECT_EQ(thread->GetState(), ThreadStateCreated);
  EXPECT_EQ(inspect::Waiters(*thread), 0);
  thread->Resume();
  script.gate.V(1);
  EXPECT_TRUE(thread->WaitFor());
}

// A converter that counts its end.
std::atomic<int> converters_released{0};
class counted_conv final : public TTextConv {
 public:
  ~counted_conv() override { ++converters_released; }
};

// --- The body's end ----------------------------------------------------------------------------

TEST(ThreadEnd, HandledExceptionEndsWithCode0) {
  Script script;
  script.handle_exceptions = true;
  script.code = 9;
  auto thread = Finished(script, &Throw);
  EXPECT_EQ(script.exceptions, 1);
  EXPECT_EQ(script.exits, 1);
  EXPECT_EQ(thread->GetExitCode(), 0);
  EXPECT_EQ(thread->GetState(), ThreadStateFinished);
}

std::atomic<int> callback_calls{0};

TEST(ThreadEnd, UnhandledExceptionGoesToTheCallback) {
  const ThreadExceptionCallback previous = SetUnhandledExceptionCallback([] { ++callback_calls; });
  EXPECT_EQ(previous, nullptr);
  Script script;
  auto thread = Finished(script, &Throw);
  EXPECT_EQ(SetUnhandledExceptionCallback(previous) != nullptr, true);
  EXPECT_EQ(callback_calls, 1);
  EXPECT_EQ(script.exceptions, 1);
  EXPECT_EQ(script.exits, 1);
  EXPECT_EQ(thread->GetExitCode(), 0);
  EXPECT_EQ(thread->GetState(), ThreadStateFinished);
}

TEST(ThreadEnd, AutoDestroyDeletesOnTheThreadAfterTheEnd) {
  Script script;
  script.body = &ReturnCode;
  converters_released = 0;
  script.on_delete = [] { IMPL::SetThreadConverters(new counted_conv, nullptr); };
  auto* thread = new ScriptedThread(script, true);
  thread->Resume();
  WaitUntil([&] { return script.deleted_in_state.load() != -1; });
  EXPECT_EQ(script.deleted_in_state, ThreadStateFinished);
  EXPECT_TRUE(pthread_equal(script.deleted_by.load(), script.ran_on.load()));
  EXPECT_EQ(script.exits, 1);
  // What the destructor made is released too.
  WaitUntil([] { return converters_released.load() == 1; });
}

// With a waiter inside WaitFor, the object that deletes itself raises its
// finished event first, so the waiter leaves and the deletion goes on.
TEST(ThreadEnd, AutoDestroyLetsAWaiterLeave) {
  Script script;
  script.body = &ParkOnGate;
  auto* thread = new ScriptedThread(script, true);
  thread->Resume();
  WaitUntil([&] { return script.parked.load(); });
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = thread->WaitFor(); });
  WaitUntil([&] { return inspect::Waiters(*thread) == 1; });
  script.gate.V(1);
  waiter.join();
  EXPECT_TRUE(waited);
  WaitUntil([&] { return script.deleted_in_state.load() != -1; });
  EXPECT_EQ(script.deleted_in_state, ThreadStateFinished);
}

// ExitThreadBody ends the thread at once: the finished event is raised,
// the state and the exit code stay.
TEST(ThreadEnd, ExitThreadBodyEndsTheThreadWithoutAState) {
  Script script;
  script.body = [](TThread&, Script& s) {
    ++s.loops;
    ExitThreadBody();
    ++s.loops;
    return 7;
  };
  ScriptedThread thread(script);
  thread.Resume();
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_EQ(script.loops, 1);
  EXPECT_EQ(script.exits, 0);
  EXPECT_EQ(thread.GetState(), ThreadStateRunning);
  EXPECT_EQ(thread.GetExitCode(), 0);
  const int id = inspect::Imp(thread)->kernel_thread_id;
  WaitUntil([&] { return !ThreadExists(id); });
  // Outside a library thread it only releases the caches.
  ExitThreadBody();
  const KillResult gone(ESRCH);
  thread.Kill(1);
}

// What runs on a thread after its body has returned: the call a
// thread_local's destructor makes at the thread's exit, on the thread it
// ran on, and whether that call returned.
void (*exit_time_call)() = nullptr;
std::atomic<int> exit_time_tid{0};
std::atomic<bool> exit_time_call_returned{false};

struct exit_time_caller {
  void (*call)() = nullptr;
  ~exit_time_caller() {
    if (!call) return;
    exit_time_tid = static_cast<int>(gettid());
    call();
    exit_time_call_returned = true;
  }
};
thread_local exit_time_caller exit_time_caller_here;

// After the body has returned, the thread is outside it: ExitThreadBody
// called from a thread_local's destructor only releases the caches, and a
// stop signal let through there finds no jump to take. Fault: both jumped
// through the jump buffer of the body, freed by then.
TEST(ThreadEnd, WhatRunsAtTheThreadsExitIsOutsideTheBody) {
  const struct {
    const char* name;
    void (*call)();
  } cases[] = {
      {"ExitThreadBody", [] { ExitThreadBody(); }},
      {"the stop signal",
       [] {
         sigset_t stop;
         sigemptyset(&stop);
         sigaddset(&stop, SIGRTMIN + 1);
         pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
         pthread_kill(pthread_self(), SIGRTMIN + 1);
       }},
  };
  for (const auto& c : cases) {
    exit_time_call = c.call;
    exit_time_tid = 0;
    exit_time_call_returned = false;
    Script script;
    Finished(script, [](TThread&, Script&) {
      exit_time_caller_here.call = exit_time_call;
      return 0;
    });
    WaitUntil([] { return exit_time_tid.load() != 0; });
    WaitUntil([] { return !ThreadExists(exit_time_tid.load()); });
    EXPECT_TRUE(exit_time_call_returned) << c.name;
  }
}

// A body that ends, by returning or through ExitThreadBody, releases what
// the library keeps for its thread before a waiter learns of the end.
TEST(ThreadStart, TheEndReleasesTheThreadsObjects) {
  for (const Body body : {Body([](TThread&, Script&) {
                            IMPL::SetThreadConverters(new counted_conv, nullptr);
                            return 0;
                          }),
                          Body([](TThread&, Script&) {
                            IMPL::SetThreadConverters(new counted_conv, nullptr);
                            ExitThreadBody();
                            return 0;
                          })}) {
    converters_released = 0;
    Script script;
    auto thread = Finished(script, body);
    EXPECT_EQ(converters_released, 1);
    const KillResult gone(ESRCH);  // a body that left through ExitThreadBody
    thread.reset();
  }
}

// Counts the releases of the regex layer's caches (one for each
// ReleaseThreadCaches) while it lives, doing what the layer's own does.
class counted_regex_release {
 public:
  counted_regex_release() {
    count() = 0;
    IMPL::SetThreadRegexRelease(&Counted);
  }
  ~counted_regex_release() { IMPL::SetThreadRegexRelease(&Release); }
  counted_regex_release(const counted_regex_release&) = delete;
  counted_regex_release& operator=(const counted_regex_release&) = delete;

  static std::atomic<int>& count() {
    static std::atomic<int> releases{0};
    return releases;
  }

 private:
  static void Release() noexcept {
    stringEx::regex_release_thread_cache();
    wstringEx::regex_release_thread_cache();
  }
  static void Counted() noexcept {
    ++count();
    Release();
  }
};

// One search through the calling thread's cached pattern.
void CachedSearch() {
  range_vector out;
  stringEx pattern("[0-9]+");
  EXPECT_TRUE(stringEx("a 12").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false));
}

// What a thread cached is released once: a TThread's before its end is
// announced and never after it (a waiter may end the process then, whose
// exit frees what a release reads), another thread's as it ends, and a
// thread that let go early and cached nothing since releases nothing more.
TEST(ThreadStart, CachesAreReleasedOnceAndNeverAfterTheAnnouncedEnd) {
  const counted_regex_release counted;
  const struct {
    const char* how;
    void (*run)();
    int releases;
  } cases[] = {
      {"TThread",
       [] {
         Script script;
         script.body = [](TThread&, Script&) {
           CachedSearch();
           return 0;
         };
         ScriptedThread thread(script);
         WaitUntil([&] { return inspect::Imp(thread)->kernel_thread_id.load() != 0; });
         const int id = inspect::Imp(thread)->kernel_thread_id;
         thread.Resume();
         EXPECT_TRUE(thread.WaitFor());
         WaitUntil([&] { return !ThreadExists(id); });  // its end has run
       },
       1},
      {"std::thread", [] { std::thread(CachedSearch).join(); }, 1},
      {"let go early",
       [] {
         std::thread([] {
           CachedSearch();
           ReleaseThreadCaches();
         }).join();
       },
       1},
      {"cached again",
       [] {
         std::thread([] {
           CachedSearch();
           ReleaseThreadCaches();
           CachedSearch();
         }).join();
       },
       2},
  };
  for (const auto& c : cases) {
    counted_regex_release::count() = 0;
    c.run();
    EXPECT_EQ(counted_regex_release::count(), c.releases) << c.how;
  }
}

TEST(ThreadStart, StopSignalOutsideALibraryThreadIsIgnored) {
  std::atomic<bool> signalled{false}, go{false};
  std::thread plain([&] {
    while (!go) std::this_thread::yield();
    signalled = true;
  });
  EXPECT_EQ(pthread_kill(plain.native_handle(), SIGRTMIN + 1), 0);
  go = true;
  plain.join();
  EXPECT_TRUE(signalled);
}

TEST(ThreadStart, ThreadStoresItsKernelIdAndHasAGuardPageAndAnAlternateStack) {
  Script script;
  script.body = [](TThread&, Script& s) {
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    s.code = (stack.ss_flags & SS_DISABLE) ? 0 : 1;
    return s.code;
  };
  ScriptedThread thread(script, false, 256 * 1024);
  WaitUntil([&] { return inspect::Imp(thread)->kernel_thread_id.load() != 0; });
  const int id = inspect::Imp(thread)->kernel_thread_id;
  EXPECT_NE(id, gettid());
  EXPECT_TRUE(ThreadExists(id));

  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(thread.GetId(), &attr), 0);
  std::size_t guard = 0, stack_size = 0;
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_getstacksize(&attr, &stack_size);
  int detached = 0;
  pthread_attr_getdetachstate(&attr, &detached);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(guard, GetOsInfo().page_size);
  EXPECT_GE(stack_size, 256u * 1024);
  EXPECT_EQ(detached, PTHREAD_CREATE_DETACHED);

  thread.Resume();
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_EQ(thread.GetExitCode(), 1) << "the body ran with an alternate signal stack";
}

// The state of the calling thread's alternate signal stack, asked of the
// kernel directly (the fault seam does not count it): 1 when it is memory
// the allocator has taken back, which only a sanitizer can tell.
int AlternateStackState(TThread&, Script&) {
  stack_t stack{};
  if (syscall(SYS_sigaltstack, nullptr, &stack) != 0) return 2;
#ifdef VELK_ADDRESS_SANITIZER
  if (!(stack.ss_flags & SS_DISABLE) && __asan_region_is_poisoned(stack.ss_sp, stack.ss_size)) return 1;
#endif
  return 0;
}

// The thread's alternate signal stack, through the fault seam: a stack that
// cannot be set leaves the body to run without one of its own (and its
// memory freed: the sanitizer's leak check); one set over another's (a
// sanitizer's runtime gives every thread one) that cannot be given back
// stays the thread's, its memory held, until the thread's end. Either way
// the thread runs and goes.
TEST(ThreadStart, AnAlternateStackThatCannotBeSetOrGivenBackLeavesNothing) {
  if (!fault_walk::Preloaded()) return;
  const int threads = ThreadCount();
  // A sanitizer's runtime sets the stack of every thread it starts through
  // the same call, before the thread's own code runs: those calls come
  // first, as many as a plain thread's start makes before its body.
  int before_the_body = 0;
  for (bool counted = true; counted && before_the_body < 8;) {
    const std::string plan = "sigaltstack@" + std::to_string(before_the_body + 1) + ":count";
    fault_walk::PlannedForEveryThread(plan.c_str(),
                                      [&] { std::thread([&] { counted = fault_walk::Seam()->reached(); }).join(); });
    if (counted) ++before_the_body;
  }
  // The thread's first call sets its stack; the second puts a sanitizer's
  // back, or else takes the thread's own away at its end.
  const std::string set = "sigaltstack@" + std::to_string(before_the_body + 1);
  const std::string second = "sigaltstack@" + std::to_string(before_the_body + 2);
  for (const std::string& plan : {set + ":ENOMEM", set + ":EPERM", second + ":EPERM"}) {
    Script script;
    script.body = &AlternateStackState;
    const bool reached = fault_walk::PlannedForEveryThread(plan.c_str(), [&] {
      ScriptedThread thread(script);
      thread.Resume();
      EXPECT_TRUE(thread.WaitFor());
      EXPECT_EQ(thread.GetExitCode(), 0) << plan;
      // The last call comes as the thread leaves.
      EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; })) << plan;
    });
    EXPECT_TRUE(reached) << plan;
    EXPECT_EQ(script.runs, 1) << plan;
  }
}

TEST(ThreadStart, DefaultStackSize) {
  EXPECT_EQ(GetDefaultThreadStackSize(), 0u);
  SetDefaultThreadStackSize(512 * 1024);
  Script script;
  ScriptedThread thread(script);
  SetDefaultThreadStackSize(0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(thread.GetId(), &attr), 0);
  std::size_t stack_size = 0;
  pthread_attr_getstacksize(&attr, &stack_size);
  pthread_attr_destroy(&attr);
  EXPECT_GE(stack_size, 512u * 1024);
  EXPECT_LT(stack_size, 1024u * 1024);
  thread.Resume();
  EXPECT_TRUE(thread.WaitFor());
}

// --- Creation failures ----------------------------------------------------------------------------

// Each call of the creation fails in turn, through the fault seam: the
// message names the step and its cause, the object keeps no thread and no
// record, and no thread is left. The attribute object is destroyed after
// every failure that follows its initialisation, and only then (each plan
// first counts the destroy, to tell whether it came).
TEST(ThreadCreate, EachStepFailsWithItsMessage) {
  if (!fault_walk::Preloaded()) return;
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"pthread_attr_init@1:ENOMEM",
       "failed create thread attribute obj\n  error code = 12\n  error desc = insufficient memory"},
      {"pthread_attr_init@1:EBUSY",
       "failed create thread attribute obj\n  error code = 16\n  error desc = already initialized"},
      {"pthread_attr_init@1:EIO",
       "failed create thread attribute obj\n  error code = 5\n  error desc = unexpect system error: Input/output error"},
      {"pthread_attr_getschedpolicy@1:EINVAL",
       "failed get the default scheduling policy\n  error code = 22\n  error desc = Invalid argument"},
      {"pthread_attr_getschedparam@1:EINVAL",
       "failed get the default thread priority\n  error code = 22\n  error desc = Invalid argument"},
      {"pthread_attr_setinheritsched@1:EOPNOTSUPP",
       "failed set scheduler and priority inheritance attribute\n  error code = 95\n  error desc = Operation not "
       "supported"},
      {"pthread_attr_setschedpolicy@1:EINVAL",
       "failed set the default scheduling policy\n  schd policy = 0\n  error code  = 22\n  error desc  = Invalid argument"},
      {"pthread_attr_setschedparam@1:EOPNOTSUPP",
       "failed set the default thread priority\n  schd policy = 0\n  error code  = 95\n  error desc  = Operation not "
       "supported"},
      {"pthread_attr_setdetachstate@1:EINVAL",
       "failed set detach attribute\n  error code = 22\n  error desc = invalid attr obj"},
      {"pthread_attr_setdetachstate@1:EPERM",
       "failed set detach attribute\n  error code = 1\n  error desc = unexpect system error: Operation not permitted"},
      {"pthread_attr_setguardsize@1:EINVAL",
       "failed set guard area attribute\n  error code = 22\n  error desc = invalid attr obj"},
      {"pthread_attr_setstacksize@1:EINVAL",
       "failed set stack size attribute\n  error code = 22\n  error desc = invalid attr obj"},
      {"pthread_create@1:EAGAIN",
       "failed create thread\n  error code = 11\n  error desc = not enough system resource, or process limit has been "
       "exceeded"},
      {"pthread_create@1:EINVAL", "failed create thread\n  error code = 22\n  error desc = invalid attr obj"},
      {"pthread_create@1:EPERM", "failed create thread\n  error code = 1\n  error desc = permission denied"},
      {"pthread_create@1:ENOMEM",
       "failed create thread\n  error code = 12\n  error desc = unexpect system error: Cannot allocate memory"},
  };
  Script script;
  auto thread = Finished(script);
  const int threads = ThreadCount();
  for (const auto& c : cases) {
    const std::string_view fault(c.fault);
    const bool initialised = !fault.starts_with("pthread_attr_init");
    const std::string plan = "pthread_attr_destroy@1:count," + std::string(fault);
    failure_test::failure failure;
    const std::size_t stack = fault.starts_with("pthread_attr_setstacksize") ? 1 << 20 : 0;
    const bool destroyed = fault_walk::Planned(plan.c_str(), [&] {
      failure = Thrown<threadExp>([&] { thread->Create(false, stack); });
    });
    EXPECT_EQ(destroyed, initialised) << c.fault;
    EXPECT_EQ(failure.code, 1) << c.fault;
    EXPECT_EQ(failure.message, std::string("CThread_Imp::Create - ") + c.message) << c.fault;
    EXPECT_EQ(thread->GetState(), ThreadStateNone) << c.fault;
    EXPECT_EQ(inspect::Imp(*thread), nullptr) << c.fault;
    EXPECT_EQ(ThreadCount(), threads) << c.fault;
  }
  // The record's start semaphore comes before the attribute: its failure
  // is the semaphore's own, and nothing is made.
  failure_test::failure failure;
  EXPECT_TRUE(fault_walk::Planned("sem_init@1:ENOSPC,pthread_attr_init@1:count", [&] {
    failure = Thrown<semExp>([&] { thread->Create(false, 0); });
  }));
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message,
            "CSem::__Init - failed create semaphore\n  error code = 28\n  error desc = the max semaphores limit has been "
            "reached");
  EXPECT_EQ(thread->GetState(), ThreadStateNone);
  EXPECT_EQ(inspect::Imp(*thread), nullptr);
  EXPECT_EQ(ThreadCount(), threads);
  // The object starts a thread after all that.
  thread->Create(false, 0);
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  EXPECT_EQ(script.runs, 2);
}

// The first Suspend makes the thread's resume semaphore: refused (the fault
// seam), the failure is the semaphore's, and the thread runs on as if
// never asked; the next Suspend makes it.
TEST(ThreadState, ARefusedResumeSemaphoreLeavesTheThreadRunning) {
  if (!fault_walk::Preloaded()) return;
  Script script;
  auto thread = Parked(script, &ParkUntilStop);
  failure_test::failure failure;
  EXPECT_TRUE(fault_walk::Planned("sem_init@1:EPERM", [&] { failure = Thrown<semExp>([&] { thread->Suspend(); }); }));
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message, "CSem::__Init - failed create semaphore\n  error code = 1\n  error desc = permission denied");
  EXPECT_EQ(thread->GetState(), ThreadStateRunning);
  EXPECT_EQ(inspect::ResumeSem(*thread), nullptr);
  EXPECT_EQ(inspect::RunFlag(*thread), 0);
  const int loops = script.loops;
  EXPECT_TRUE(WaitUntil([&] { return script.loops > loops; })) << "the body goes on";
  thread->Suspend();
  EXPECT_EQ(thread->GetState(), ThreadStateCreated);
  EXPECT_FALSE(thread->TryStop());
  EXPECT_TRUE(thread->WaitFor());
}

// The thread exists once only the attribute's release fails: the object
// keeps it, and it runs as any other.
TEST(ThreadCreate, FailedAttributeReleaseKeepsTheThread) {
  if (!fault_walk::Preloaded()) return;
  Script script;
  script.code = 4;
  auto thread = Finished(script);
  failure_test::failure failure;
  EXPECT_TRUE(fault_walk::Planned("pthread_attr_destroy@1:EINVAL", [&] {
    failure = Thrown<threadExp>([&] { thread->Create(false, 0); });
  }));
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message,
            "CThread_Imp::Create - failed destory attribute object\n  error code = 22\n  error desc = invalid attr obj");
  EXPECT_EQ(thread->GetState(), ThreadStateCreated);
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  EXPECT_EQ(script.runs, 2);
  EXPECT_EQ(thread->GetExitCode(), 4);
}

int RefuseScheduling(pthread_t, int, const sched_param*) { return EPERM; }

// A priority that cannot be set fails the constructor; the thread it made is
// ended and freed (the sanitizer build checks the record).
TEST(ThreadKillCreate, FailedPriorityInTheConstructorEndsTheNewThread) {
  const int threads = ThreadCount();
  const IMPL::thread_set_sched_call previous = IMPL::SetThreadSetSchedHook(&RefuseScheduling);
  Script script;
  const auto failure = Thrown<threadExp>([&] { ScriptedThread thread(script, false, 0, ThreadPriorityLow); });
  IMPL::SetThreadSetSchedHook(previous);
  EXPECT_EQ(failure.code, 13);
  EXPECT_EQ(failure.message,
            "CThread_Imp::_SetThreadShcdParam - failed set thread's sched param\n  sched type = 0\n  error code = 1\n"
            "  error desc = permission denied or modify one of the parameters is not allowed");
  EXPECT_EQ(script.runs, 0);
  WaitUntil([&] { return ThreadCount() <= threads; });
}

// --- Ends that take the process ---------------------------------------------------------------

class ThreadDeathTest : public ::testing::Test {
 protected:
  const scoped_death_test_style style_{"threadsafe"};
};

constexpr const char* clean_up_marker = "exit-time clean-up ran";

template <class Ending>
void InChild(Ending ending) {
  test_log::InstallStderrLog(true);
  std::atexit([] { std::fputs(clean_up_marker, stderr); });
  ending();
}

void RunToTheEnd(Script& script) {
  auto* thread = new ScriptedThread(script);
  thread->Resume();
  thread->WaitFor();
  std::fputs("the body's failure did not end the process", stderr);
}

TEST_F(ThreadDeathTest, UnhandledExceptionWithoutCallbackEndsTheProcessSilently) {
  EXPECT_EXIT(InChild([] {
                Script script;
                script.body = &Throw;
                RunToTheEnd(script);
              }),
              ::testing::ExitedWithCode(255), "^\\[flush\\]\n$");
}

TEST_F(ThreadDeathTest, ThrowingCallbackEndsTheProcess) {
  EXPECT_EXIT(InChild([] {
                SetUnhandledExceptionCallback([] { throw 1; });
                Script script;
                script.body = &Throw;
                RunToTheEnd(script);
              }),
              ::testing::ExitedWithCode(255), "^\\[flush\\]\n$");
}

TEST_F(ThreadDeathTest, StartWithoutAThreadObject) {
  EXPECT_EXIT(InChild([] { ThreadStartRoutine(nullptr); }), ::testing::ExitedWithCode(255),
              "^\\[5\\] \\(util\\.trd\\.imp\\) invalid thread handle, program aborted\n\\[flush\\]\n");
}

// A failure while the thread clears up after its body is reported and ends
// the process: here the self-deletion throws.
TEST_F(ThreadDeathTest, FailureWhileClearingUp) {
  const struct {
    void (*on_delete)();
    const char* report;
  } cases[] = {
      {[] { throw logExp(3, stringEx("CLog::Test - failed\n  name = value")); },
       "\\[5\\] \\(util\\.trd\\.imp\\) error occured while doing clear\n@ CLog::Test - failed\n  name = value\n"
       "\\[flush\\]\n"},
      {[] { throw 7; },
       "\\[5\\] \\(util\\.trd\\.imp\\) error occured while doing clear\n@ unknown system error\n\\[flush\\]\n"},
  };
  for (const auto& c : cases) {
    const auto on_delete = c.on_delete;
    EXPECT_EXIT(InChild([on_delete] {
                  static Script script;
                  script.body = &ReturnCode;
                  script.on_delete = on_delete;
                  auto* thread = new ScriptedThread(script, true);
                  thread->Resume();
                  ThreadSleep(5000u);
                }),
                ::testing::ExitedWithCode(255), c.report);
  }
}

// Deeper and deeper until the stack runs out.
int Recurse(volatile int* depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  return *depth > 0 ? Recurse(depth) + frame[0] : 0;
}

void OverflowTheStackInABody() {
  Script script;
  script.body = [](TThread&, Script&) {
    volatile int depth = 0;
    return Recurse(&depth);
  };
  auto* thread = new ScriptedThread(script, false, 256 * 1024);
  thread->Resume();
  thread->WaitFor();
}

// The guard page stops the overflow and the thread's own alternate stack
// runs the crash handler.
TEST_F(ThreadDeathTest, StackOverflowInABodyEndsWith255) {
  EXPECT_EXIT(InChild(OverflowTheStackInABody), ::testing::ExitedWithCode(255),
              "invalid memory reference\n  signal number   = 11 \\(SIGSEGV\\)");
}

// Without a global log, as in the tool, each of the ends above says why in
// one line on standard error, and nothing else is written. So it does with
// a log that takes no Fatal record (its level above Fatal), which the
// thread's own ends then flush, after the line: what its loggers hold of
// earlier records goes out (the crash handler's end flushes nothing).
// Fault: the end of a thread started without its object left the log
// unflushed.
TEST_F(ThreadDeathTest, WithoutALogEachEndSaysWhy) {
  static Script deleted_script;
  const struct {
    const char* name;
    void (*ending)();
    const char* line;
    bool flushes = true;
  } cases[] = {
      {"the body's exception",
       [] {
         Script script;
         script.body = &Throw;
         RunToTheEnd(script);
       },
       "an uncaught exception has occured \\(tid=[0-9]+\\)\n@ from the body"},
      {"the callback's exception",
       [] {
         SetUnhandledExceptionCallback([] { throw 1; });
         Script script;
         script.body = &Throw;
         RunToTheEnd(script);
       },
       "an uncaught exception has occured \\(tid=[0-9]+\\)\n@ unknown system error"},
      {"no thread object", [] { ThreadStartRoutine(nullptr); }, "invalid thread handle, program aborted"},
      {"clearing up, library exception",
       [] {
         deleted_script.body = &ReturnCode;
         deleted_script.on_delete = [] { throw logExp(3, stringEx("CLog::Test - failed\n  name = value")); };
         (new ScriptedThread(deleted_script, true))->Resume();
         ThreadSleep(5000u);
       },
       "error occured while doing clear\n@ CLog::Test - failed\n  name = value"},
      {"clearing up, other exception",
       [] {
         deleted_script.body = &ReturnCode;
         deleted_script.on_delete = [] { throw 7; };
         (new ScriptedThread(deleted_script, true))->Resume();
         ThreadSleep(5000u);
       },
       "error occured while doing clear\n@ unknown system error"},
      {"stack overflow", OverflowTheStackInABody, "unrecoverable underlaying error ocurred: invalid memory reference",
       false},
  };
  for (const auto& c : cases) {
    const auto ending = c.ending;
    EXPECT_EXIT(
        [ending] {
          std::atexit([] { std::fputs(clean_up_marker, stderr); });
          ending();
        }(),
        ::testing::ExitedWithCode(255), std::string("^## \\[FATAL ERROR\\]: ") + c.line + "\n$")
        << c.name;
    EXPECT_EXIT(InChild([ending] {
                  SetGlobalLogLevel(LogLevelDisabled);
                  ending();
                }),
                ::testing::ExitedWithCode(255),
                std::string("^## \\[FATAL ERROR\\]: ") + c.line + "\n" + (c.flushes ? "\\[flush\\]\n$" : "$"))
        << c.name << ", with a log that takes no Fatal record";
  }
}

}  // namespace

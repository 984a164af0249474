// TThread's waits, each ended by the paths that must end it, where the
// state, wait and kill tests leave a path to chance or untaken: a new
// Create while a waiter of the last run is still leaving its wait; a kill
// that finds the thread gone, with a waiter inside WaitFor; a kill that
// comes while the thread clears up after its body, the stop signal held
// back. A lost wake-up would leave a thread blocked for ever, so each
// scenario runs in a child with a bounded wait.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "ends_in_time.h"
#include "thread/event.h"
#include "thread/thread.h"
#include "thread/thread_caches.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"

namespace {

using namespace Velk;
using namespace thread_test;
using ends_in_time::EndsInChild;
using ends_in_time::joined_or_let_go;
using ends_in_time::patience;
using ends_in_time::Within;
using inspect = IMPL::thread_inspector;

// Every event wait of the scenario, held on its way out of the condition
// wait (the event's mutex held, as the condition gives it back) until the
// test opens it: a waiter woken but not yet gone.
std::atomic<int> woken_waits{0};
std::atomic<bool> let_waits_go{false};

int HeldOnTheWayOut(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* deadline) {
  const int result = deadline ? pthread_cond_timedwait(condition, mutex, deadline) : pthread_cond_wait(condition, mutex);
  ++woken_waits;
  while (!let_waits_go) usleep(100);
  return result;
}

// The waiter of the ended thread is still inside WaitFor: Create polls
// until it has left and freed the old record, taking the object's lock
// again after each poll, then makes the new thread, which runs as any.
TEST(ThreadWake, CreateWaitsWhileTheLastWaitersLeave) {
  EXPECT_TRUE(EndsInChild([] () -> std::string {
    Script script;
    script.body = &ParkOnGate;
    ScriptedThread thread(script);
    thread.Resume();
    if (!Within(patience, [&] { return script.parked.load(); })) return "never parked";
    IMPL::SetEventWaitHook(&HeldOnTheWayOut);
    joined_or_let_go waiter{std::thread([&] { thread.WaitFor(); })};
    if (!Within(patience, [&] { return inspect::Waiters(thread) == 1; })) return "no waiter";
    script.gate.V(1);
    if (!Within(patience, [&] { return woken_waits.load() == 1; })) return "the waiter was not woken";
    if (!thread.IsStopped() || inspect::Imp(thread) == nullptr) return "the old record is gone already";
    // Let the waiter go once Create has polled a good many times.
    std::thread opener([] {
      usleep(30000);
      let_waits_go = true;
    });
    thread.Create(false, 0);
    opener.join();
    waiter.thread.join();
    IMPL::SetEventWaitHook(nullptr);
    if (thread.GetState() != ThreadStateCreated || inspect::Waiters(thread) != 0) return "not created afresh";
    script.parked = false;
    thread.Resume();
    if (!Within(patience, [&] { return script.parked.load(); })) return "the new thread never ran";
    script.gate.V(1);
    if (!thread.WaitFor(static_cast<unsigned>(patience.count()))) return "the new thread did not end";
    return script.runs == 2 ? "" : "runs " + std::to_string(script.runs);
  }));
}

// A kill that finds the thread gone (ESRCH) raises the finished event
// itself: a waiter inside WaitFor leaves, true. (The thread is in fact
// parked on its gate, which the child never opens.)
TEST(ThreadWake, AKillThatFindsTheThreadGoneLetsTheWaitersLeave) {
  EXPECT_TRUE(EndsInChild([] () -> std::string {
    // Left as they are when the child ends: the thread stays parked.
    Script& script = *new Script;
    script.body = &ParkOnGate;
    ScriptedThread& thread = *new ScriptedThread(script);
    thread.Resume();
    if (!Within(patience, [&] { return script.parked.load(); })) return "never parked";
    std::atomic<int> returned{-1};
    joined_or_let_go waiter{std::thread([&] { returned = thread.WaitFor() ? 1 : 0; })};
    if (!Within(patience, [&] { return inspect::Waiters(thread) == 1; })) return "no waiter";
    {
      const KillResult gone(ESRCH);
      thread.Kill(4);
    }
    waiter.thread.join();
    if (returned != 1) return "the waiter returned " + std::to_string(returned);
    if (thread.GetState() != ThreadStateKilled || inspect::Imp(thread) != nullptr) return "not killed and freed";
    return "";
  }));
}

// The release of the thread's caches, held until the test lets it go: the
// thread has left its body and holds the stop signal back.
std::atomic<bool> in_release{false}, leave_release{false};
void HeldRelease() noexcept {
  in_release = true;
  while (!leave_release) usleep(100);
}

// A kill that comes while the thread clears up after its body, its stop
// signal held back: the thread takes it once it finds the object's lock
// taken by the killer, and the kill's wait for the finished event ends.
TEST(ThreadWake, AKillDuringTheClearUpEndsOnceTheThreadLooksForTheLock) {
  EXPECT_TRUE(EndsInChild([] () -> std::string {
    Script script;
    script.body = &ReturnCode;
    script.code = 3;
    ScriptedThread thread(script);
    IMPL::SetThreadRegexRelease(&HeldRelease);
    thread.Resume();
    if (!Within(patience, [] { return in_release.load(); })) return "the clear-up never began";
    joined_or_let_go killer{std::thread([&] { thread.Kill(9); })};
    // The kill holds the lock and has sent its signal once OnKill has run.
    if (!Within(patience, [&] { return script.kill_code.load() == 9; })) return "the kill never began";
    usleep(10000);
    leave_release = true;
    killer.thread.join();
    if (thread.GetState() != ThreadStateKilled || thread.GetExitCode() != 9) return "not killed";
    return script.exits == 1 ? "" : "OnExit ran " + std::to_string(script.exits) + " times";
  }));
}

}  // namespace

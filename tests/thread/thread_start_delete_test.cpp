// Deleting a thread object at any moment after Resume: the new thread calls
// the members the object had when it was resumed, never the base's pure
// Run, and the delete ends it without a hang. The rounds run in a child
// process, so that a crash or a hang fails the test instead of ending it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "proc_test_util.h"
#include "string/sanitizer_build.h"
#include "thread/thread.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"
#include "time/sleep.h"

namespace {

using namespace Velk;

// --- The members the thread calls, read before it starts ---------------------------------

class Overriding : public TThread {
 public:
  int Run() override { return 7; }
  bool OnException() override { return true; }
  void OnExit() override { ++exits; }
  std::atomic<int> exits{0};
};

// A second level that overrides only Run: the hooks stay Overriding's.
class Deeper final : public Overriding {
 public:
  int Run() override { return 8; }
};

// Only the body: the hooks are the base's.
class BodyOnly final : public TThread {
 public:
  int Run() override { return 9; }
};

TEST(ThreadEntries, AreTheFinalOverridersOfTheObject) {
  Overriding overriding;
  Deeper deeper;
  BodyOnly body_only;
  const struct {
    TThread* thread;
    int code;
    bool handled;
  } cases[] = {{&overriding, 7, true}, {&deeper, 8, true}, {&body_only, 9, false}};
  for (const auto& c : cases) {
    const IMPL::thread_entries entries = IMPL::ResolveThreadEntries(*c.thread);
    EXPECT_EQ(entries.run(c.thread), c.code);
    EXPECT_EQ(entries.on_exception(c.thread), c.handled) << c.code;
    entries.on_exit(c.thread);
  }
  EXPECT_EQ(overriding.exits, 1);
  EXPECT_EQ(deeper.exits, 1);
}

TEST(ThreadEntries, TheThreadRunsThemToItsEnd) {
  auto* thread = new Deeper;
  thread->Resume();
  EXPECT_TRUE(thread->WaitFor());
  EXPECT_EQ(thread->GetExitCode(), 8);
  EXPECT_EQ(thread->exits, 1);
  delete thread;
}

// --- Start, then delete ------------------------------------------------------------------

// How many rounds: 20,000, or fewer under a sanitizer, whose thread starts
// cost several times more; VELK_START_DELETE_ROUNDS chooses.
#if defined(VELK_THREAD_SANITIZER)
constexpr int default_rounds = 2000;
#elif defined(VELK_ADDRESS_SANITIZER)
constexpr int default_rounds = 5000;
#else
constexpr int default_rounds = 20000;
#endif

int Rounds() {
  const char* text = std::getenv("VELK_START_DELETE_ROUNDS");
  return text ? std::atoi(text) : default_rounds;
}

enum class body { returns, parks, loops };

// Its members are only read by the body, never written after the
// constructor: the body may still run while the destructors do.
class ShortLived final : public TThread {
 public:
  ShortLived(body kind, std::atomic<int>& started) : kind_(kind), started_(&started) {}

  int Run() override {
    started_->fetch_add(1, std::memory_order_relaxed);
    switch (kind_) {
      case body::returns:
        return 1;
      case body::parks:
        while (!ShouldStop()) ThreadSleep(1u);
        return 2;
      case body::loops:
        for (int round = 0; round < 50 && !ShouldStop(); ++round) ThreadYield();
        return 3;
    }
    return 0;
  }

 private:
  const body kind_;
  std::atomic<int>* const started_;
};

void SpinFor(std::chrono::nanoseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Waits until `started` passes `before`, for at most a second.
void AwaitStart(const std::atomic<int>& started, int before) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (started.load(std::memory_order_relaxed) == before && std::chrono::steady_clock::now() < until)
    ThreadYield();
}

// Each round makes a thread, resumes it, waits a random while of at most
// 10 us (or, one round in two, 100 us: past the new thread's wake-up) and
// deletes it. On loaded cores the new thread may not run within that
// while for thousands of rounds, so one round in 64 waits for its body to
// start: deletes of running bodies happen whatever the load. The child
// reports every few rounds (5 s without a report is a hang) and at its end
// how many bodies started and how many threads had ended by the time of
// the delete.
TEST(ThreadStartDelete, NeverCallsThePureBodyNorHangs) {
#ifdef VELK_THREAD_SANITIZER
  // ThreadSanitizer ends a child that starts threads after a fork from a
  // process with threads (its own runtime thread counts, made with the
  // first thread); CTest runs each test in a process of its own.
  if (thread_test::TaskCount() > 1) GTEST_SKIP() << "earlier tests left threads running; run this test alone";
#endif
  constexpr int report_every = 20;
  const int rounds = Rounds();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(rounds) + " rounds");
  proc_test::Child child([&](const proc_test::Line& line) {
    std::mt19937 random(seed);
    std::atomic<int> started{0};
    int ended = 0;
    for (int round = 0; round < rounds; ++round) {
      const body kind = static_cast<body>(random() % 3);
      const unsigned most = random() % 2 == 0 ? 100000 : 10000;
      auto* thread = new ShortLived(kind, started);
      const int before = started.load(std::memory_order_relaxed);
      thread->Resume();
      SpinFor(std::chrono::nanoseconds(random() % (most + 1)));
      if (round % 64 == 63) AwaitStart(started, before);
      if (thread->IsStopped()) ++ended;
      delete thread;
      if (round % report_every == 0) line.Say("at " + std::to_string(round));
    }
    line.Say("done " + std::to_string(started.load()) + " " + std::to_string(ended));
    return 0;
  });
  std::string report;
  do report = child.Hear();
  while (report.rfind("at ", 0) == 0);
  const int status = child.Wait(std::chrono::seconds(10));
  ASSERT_NE(status, -2) << "a round hung";
  ASSERT_EQ(status, 0) << "the child crashed (a pure virtual call?)";
  ASSERT_EQ(report.rfind("done ", 0), 0u) << report;
  const std::size_t space = report.find(' ', 5);
  const int started = std::stoi(report.substr(5, space - 5));
  const int ended = std::stoi(report.substr(space + 1));
  // Both ends of the race were reached: bodies that started (one round in
  // 64 makes sure of it), and threads deleted before theirs could.
  EXPECT_GT(started, 0) << report;
  EXPECT_LT(started, rounds) << report;
  std::printf("%d rounds: %d bodies started, %d had ended at the delete\n", rounds, started, ended);
}

}  // namespace

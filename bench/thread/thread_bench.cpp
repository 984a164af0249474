// Starting a TThread against starting a std::thread: a whole start and join
// (construct, Resume, WaitFor, delete against construct and join), and the
// call that lets the thread go alone (Resume against std::thread's
// constructor). After the table, each benchmark's time is shown as a ratio
// to its peer's (below 1 is faster). BM_StartJoin_InTurns also runs the
// start and end protocol alone on bare system calls, the rule that bounds
// the case.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ratio_reporter.h"
#include "thread/thread.h"

namespace {

using namespace Velk;

// The kernel id of the last thread that ran a body: written by the body,
// read once the starter has heard of its end.
pid_t body_thread = 0;

// A body that returns at once.
void EmptyBody() { body_thread = gettid(); }

class EmptyThread final : public TThread {
 public:
  int Run() override {
    EmptyBody();
    return 0;
  }
};

// A detached thread's end goes on after its starter has heard of it (the
// C library gives its stack back, the kernel ends the task), where a join
// waits for it: every side waits until its thread is gone, so that none
// leaves that work to be timed with the side after it.
void WaitGone(pid_t thread) {
  while (syscall(SYS_tgkill, getpid(), thread, 0) == 0) sched_yield();
}

void StartJoinVelk() {
  auto* thread = new EmptyThread;
  thread->Resume();
  thread->WaitFor();
  delete thread;
  WaitGone(body_thread);
}

void StartJoinStd() {
  std::thread(&EmptyBody).join();
  WaitGone(body_thread);
}

void BM_StartJoin(benchmark::State& state) {
  bench::TimePair(state, &StartJoinVelk, &StartJoinStd);
}
BENCHMARK(BM_StartJoin)->UseManualTime();

// The start and end protocol alone, on bare system calls: the record a
// thread keeps (its start semaphore and its finished event: a recursive
// mutex, a condition on the monotonic clock and a flag) and the object's
// lock; a detached thread made with explicit scheduling (the attribute's
// policy and parameters read and set again, no inheritance) and a guard
// page, its priority read and set again. The thread takes its kernel id,
// waits for its start semaphore (then takes the object's lock once, where
// it lets go of the semaphore), runs the body, and under the object's lock
// raises the finished event (under the event's mutex: flag, broadcast),
// as the thread ends; the starter counts itself a waiter under the lock,
// waits for the event, and takes the lock again to leave.
struct RuleEvent {
  RuleEvent() {
    pthread_mutexattr_t mutex_attr;
    pthread_mutexattr_init(&mutex_attr);
    pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &mutex_attr);
    pthread_mutexattr_destroy(&mutex_attr);
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
  }
  ~RuleEvent() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
  }
  void Raise() {
    pthread_mutex_lock(&mutex);
    raised = true;
    pthread_cond_broadcast(&condition);
    pthread_mutex_unlock(&mutex);
  }
  void Wait() {
    pthread_mutex_lock(&mutex);
    if (!raised) pthread_cond_wait(&condition, &mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_cond_t condition;
  bool raised = false;
  pthread_mutex_t mutex;
};

struct RuleThread {
  RuleThread() { sem_init(&start, 0, 0); }
  ~RuleThread() { sem_destroy(&start); }
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int waiters = 0;
  bool ended = false;
  sem_t start;
  RuleEvent finished;
  int kernel_id = 0;
};

void* RuleStart(void* argument) {
  auto* rule = static_cast<RuleThread*>(argument);
  rule->kernel_id = static_cast<int>(gettid());
  while (sem_wait(&rule->start) != 0) {
  }
  // Where the thread lets go of its start semaphore.
  pthread_mutex_lock(&rule->lock);
  pthread_mutex_unlock(&rule->lock);
  EmptyBody();
  pthread_mutex_lock(&rule->lock);
  rule->ended = true;
  if (rule->waiters != 0) rule->finished.Raise();
  pthread_mutex_unlock(&rule->lock);
  return nullptr;
}

void RuleStartJoin() {
  auto* rule = new RuleThread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int policy = 0;
  sched_param param{};
  pthread_attr_getschedpolicy(&attr, &policy);
  pthread_attr_getschedparam(&attr, &param);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, policy);
  pthread_attr_setschedparam(&attr, &param);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setguardsize(&attr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  pthread_t handle;
  if (pthread_create(&handle, &attr, &RuleStart, rule) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_getschedparam(handle, &policy, &param);
  pthread_setschedparam(handle, policy, &param);
  sem_post(&rule->start);
  pthread_mutex_lock(&rule->lock);
  const bool wait = !rule->ended;
  if (wait) ++rule->waiters;
  pthread_mutex_unlock(&rule->lock);
  if (wait) {
    rule->finished.Wait();
    pthread_mutex_lock(&rule->lock);
    --rule->waiters;
    pthread_mutex_unlock(&rule->lock);
  }
  delete rule;
}

// TThread, std::thread and the protocol alone in turns: vs_std_thread,
// vs_rule and rule_vs_std_thread.
void BM_StartJoin_InTurns(benchmark::State& state) {
  const auto [velk, standard, rule] = bench::TimeInTurns(state, &StartJoinVelk, &StartJoinStd, [] {
    RuleStartJoin();
    WaitGone(body_thread);
  });
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk * 1e3 / n;
  state.counters["std_thread_us"] = standard * 1e6 / n;
  state.counters["rule_us"] = rule * 1e6 / n;
  state.counters["vs_std_thread"] = velk / standard;
  state.counters["vs_rule"] = velk / rule;
  state.counters["rule_vs_std_thread"] = rule / standard;
}
BENCHMARK(BM_StartJoin_InTurns)->UseManualTime();

// Only the starting call is timed; creation, the wait and the release are
// not, so a fixed count of iterations keeps the run short.
constexpr int start_iterations = 1000;

void BM_Resume_TThread(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto* thread = new EmptyThread;
    const auto start = Clock::now();
    thread->Resume();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    thread->WaitFor();
    delete thread;
    WaitGone(body_thread);
  }
}
BENCHMARK(BM_Resume_TThread)->UseManualTime()->Iterations(start_iterations);

void BM_Start_StdThread(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread thread(&EmptyBody);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    thread.join();
    WaitGone(body_thread);
  }
}
BENCHMARK(BM_Start_StdThread)->UseManualTime()->Iterations(start_iterations);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv, {{"BM_Resume_TThread/iterations:1000/manual_time", "BM_Start_StdThread/iterations:1000/manual_time"}});
}

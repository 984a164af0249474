// Starting a TThread against starting a std::thread: a whole start and join
// (construct, Resume, WaitFor, delete against construct and join), and the
// call that lets the thread go alone (Resume against std::thread's
// constructor). After the table, each benchmark's time is shown as a ratio
// to its peer's (below 1 is faster). BM_StartJoin_InTurns also runs the
// start protocol alone on bare system calls, the rule that bounds the case.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ratio_reporter.h"
#include "thread/thread.h"

namespace {

using namespace Velk;

// A body that returns at once.
class EmptyThread final : public TThread {
 public:
  int Run() override { return 0; }
};

void EmptyBody() {}

void BM_StartJoin(benchmark::State& state) {
  bench::TimePair(
      state,
      [] {
        auto* thread = new EmptyThread;
        thread->Resume();
        thread->WaitFor();
        delete thread;
      },
      [] { std::thread(&EmptyBody).join(); });
}
BENCHMARK(BM_StartJoin)->UseManualTime();

// The start protocol alone, on bare system calls: a detached thread made
// with explicit scheduling (the attribute's policy and parameters read and
// set again, no inheritance) and a guard page, its priority read and set
// again, that takes its kernel id, waits for its start semaphore, runs the
// body and announces its end by an event the starter waits for.
struct RuleThread {
  sem_t start;
  sem_t finished;
  int kernel_id = 0;
};

void* RuleStart(void* argument) {
  auto* rule = static_cast<RuleThread*>(argument);
  rule->kernel_id = static_cast<int>(gettid());
  while (sem_wait(&rule->start) != 0) {
  }
  EmptyBody();
  sem_post(&rule->finished);
  return nullptr;
}

void RuleStartJoin() {
  RuleThread rule;
  sem_init(&rule.start, 0, 0);
  sem_init(&rule.finished, 0, 0);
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
  if (pthread_create(&handle, &attr, &RuleStart, &rule) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_getschedparam(handle, &policy, &param);
  pthread_setschedparam(handle, policy, &param);
  sem_post(&rule.start);
  while (sem_wait(&rule.finished) != 0) {
  }
  sem_destroy(&rule.start);
  sem_destroy(&rule.finished);
}

// TThread, std::thread and the protocol alone in turns: vs_std_thread,
// vs_rule and rule_vs_std_thread.
void BM_StartJoin_InTurns(benchmark::State& state) {
  const auto [velk, standard, rule] = bench::TimeInTurns(
      state,
      [] {
        auto* thread = new EmptyThread;
        thread->Resume();
        thread->WaitFor();
        delete thread;
      },
      [] { std::thread(&EmptyBody).join(); }, [] { RuleStartJoin(); });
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
  }
}
BENCHMARK(BM_Start_StdThread)->UseManualTime()->Iterations(start_iterations);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv, {{"BM_Resume_TThread/iterations:1000/manual_time", "BM_Start_StdThread/iterations:1000/manual_time"}});
}

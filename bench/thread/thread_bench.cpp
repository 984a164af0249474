// Starting a TThread against starting a std::thread: a whole start and join
// (construct, Resume, WaitFor, delete against construct and join), and the
// call that lets the thread go alone (Resume against std::thread's
// constructor). After the table, each benchmark's time is shown as a ratio
// to its peer's (below 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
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

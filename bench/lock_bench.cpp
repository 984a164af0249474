// CFastLock against std::mutex and std::recursive_mutex, uncontended and
// with four threads on one lock; CTlsSlot::GetValue against thread_local.
// Pass --single_threaded to measure a process that never had a thread.
// After the table, each benchmark's time per operation is shown as a ratio
// to its peer's (below 1 is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "ratio_reporter.h"
#include "thread/fast_lock.h"
#include "thread/tls_slot.h"

namespace {

using namespace Velk;

// --- One thread, nobody else wants the lock ----------------------------------------------

void BM_Uncontended_CFastLock(benchmark::State& state) {
  CFastLock lock;
  for (auto _ : state) {
    lock.Lock();
    benchmark::ClobberMemory();
    lock.Unlock();
  }
}
BENCHMARK(BM_Uncontended_CFastLock);

void BM_Uncontended_StdMutex(benchmark::State& state) {
  std::mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_Uncontended_StdMutex);

void BM_Uncontended_StdRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_Uncontended_StdRecursiveMutex);

// --- Four threads on one lock ------------------------------------------------------------------
// Each pass takes the lock around one increment, then does `work` steps of
// its own outside the lock (0: the threads do nothing but contend).

CFastLock shared_fast_lock;
std::mutex shared_mutex;
std::int64_t shared_counter = 0;

void WorkOutside(std::int64_t steps) {
  std::uint64_t x = 1;
  for (std::int64_t i = 0; i < steps; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    benchmark::DoNotOptimize(x);
  }
}

// Arguments: the lock's spin count (0 blocks at once), the work outside.
void BM_Contended_CFastLock(benchmark::State& state) {
  const int spins = static_cast<int>(state.range(0));
  for (auto _ : state) {
    shared_fast_lock.Lock(spins);
    ++shared_counter;
    shared_fast_lock.Unlock();
    WorkOutside(state.range(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Contended_CFastLock)
    ->ArgsProduct({{0, 800, 2048}, {0, 100}})
    ->Threads(4)
    ->UseRealTime();

void BM_Contended_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    shared_mutex.lock();
    ++shared_counter;
    shared_mutex.unlock();
    WorkOutside(state.range(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Contended_StdMutex)->Arg(0)->Arg(100)->Threads(4)->UseRealTime();

// --- Per-thread values ---------------------------------------------------------------------------

void BM_ThreadValue_CTlsSlot(benchmark::State& state) {
  static CTlsSlot slot;
  int value = 0;
  slot.SetValue(&value);
  for (auto _ : state) benchmark::DoNotOptimize(slot.GetValue());
}
BENCHMARK(BM_ThreadValue_CTlsSlot);

thread_local void* thread_value = nullptr;

void BM_ThreadValue_ThreadLocal(benchmark::State& state) {
  int value = 0;
  thread_value = &value;
  for (auto _ : state) {
    void* read = thread_value;
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ThreadValue_ThreadLocal);

// --- Ratios ------------------------------------------------------------------------------------------

// Each measured benchmark and its peer.
const std::pair<const char*, const char*> ratio_pairs[] = {
    {"BM_Uncontended_CFastLock", "BM_Uncontended_StdMutex"},
    {"BM_Uncontended_CFastLock", "BM_Uncontended_StdRecursiveMutex"},
    {"BM_Contended_CFastLock/0/0/real_time/threads:4", "BM_Contended_StdMutex/0/real_time/threads:4"},
    {"BM_Contended_CFastLock/800/0/real_time/threads:4", "BM_Contended_StdMutex/0/real_time/threads:4"},
    {"BM_Contended_CFastLock/2048/0/real_time/threads:4", "BM_Contended_StdMutex/0/real_time/threads:4"},
    {"BM_Contended_CFastLock/0/100/real_time/threads:4", "BM_Contended_StdMutex/100/real_time/threads:4"},
    {"BM_Contended_CFastLock/800/100/real_time/threads:4", "BM_Contended_StdMutex/100/real_time/threads:4"},
    {"BM_Contended_CFastLock/2048/100/real_time/threads:4", "BM_Contended_StdMutex/100/real_time/threads:4"},
    {"BM_ThreadValue_CTlsSlot", "BM_ThreadValue_ThreadLocal"},
};

}  // namespace

int main(int argc, char** argv) {
  // Both the C library's mutex and CFastLock drop their locked instructions
  // while the process has never had a second thread. The locks matter in
  // programs with threads, so one is started first, unless asked not to.
  bool single_threaded = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--single_threaded") == 0) {
      single_threaded = true;
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!single_threaded) std::thread([] {}).join();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation, measured / peer:\n");
  for (const auto& [measured, peer] : ratio_pairs) reporter.PrintRatio(measured, peer);
  benchmark::Shutdown();
  return 0;
}

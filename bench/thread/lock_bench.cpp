// CFastLock against std::mutex and std::recursive_mutex, uncontended and
// with 2, 4 and 8 threads on one lock; CTlsSlot::GetValue against
// thread_local. A contended lock hands itself to a blocked waiter on
// release, so the lock stays taken until that thread runs: the hand-off
// lock below (`_rule`), that rule and nothing else, shows what it costs alone;
// BM_Contended_InTurns runs the three locks in turns on the same threads and
// prints their ratios (vs_mutex, vs_rule) as counters, the steadier figure.
// Pass --single_threaded to measure a process that never had a thread; on
// a busy machine, --benchmark_enable_random_interleaving=true with
// repetitions spreads the changes of its load over both sides of a ratio.
// After the table, each benchmark's time per operation is shown as a ratio
// to its peer's (below 1 is faster).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ratio_reporter.h"
#include "thread_rounds.h"
#include "thread/fast_lock.h"
#include "thread/semaphore.h"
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

// --- Threads on one lock ------------------------------------------------------------------------
// Each pass takes the lock around one increment, then does `work` steps of
// its own outside the lock (0: the threads do nothing but contend).

// Each lock and the counter on cache lines of their own, so that no side
// finds the counter on its lock's line (the linker had put it beside
// std::mutex) nor anything else there.
template <class T>
struct alignas(64) own_line {
  T value{};
};
own_line<CFastLock> fast_lock_line;
own_line<std::mutex> mutex_line;
own_line<std::int64_t> counter_line;
CFastLock& shared_fast_lock = fast_lock_line.value;
std::mutex& shared_mutex = mutex_line.value;
std::int64_t& shared_counter = counter_line.value;

void WorkOutside(std::int64_t steps) {
  std::uint64_t x = 1;
  for (std::int64_t i = 0; i < steps; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    benchmark::DoNotOptimize(x);
  }
}

// One pass of a contended case: the lock taken, the shared counter bumped,
// the lock given back, then the work outside. The library's locks and the
// bare rule take a spin count; std::mutex does not.
template <class Lock>
void HoldOnce(Lock& lock, int spins, std::int64_t work) {
  if constexpr (requires { lock.Lock(spins); }) {
    lock.Lock(spins);
    ++shared_counter;
    lock.Unlock();
  } else {
    lock.lock();
    ++shared_counter;
    lock.unlock();
  }
  WorkOutside(work);
}

// Arguments: the lock's spin count (0 blocks at once), the work outside.
void BM_Contended_CFastLock(benchmark::State& state) {
  const int spins = static_cast<int>(state.range(0));
  for (auto _ : state) HoldOnce(shared_fast_lock, spins, state.range(1));
  state.SetItemsProcessed(state.iterations());
}

void BM_Contended_StdMutex(benchmark::State& state) {
  for (auto _ : state) HoldOnce(shared_mutex, 0, state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// The hand-off rule alone: a count (-1 free, above 0 the waiters), the
// same spinning, and the lock's own waiting place (IMPL::hand_over: the
// first waiter watches as long as it spun, the others sleep, a release
// with waiters hands the lock over, the lock staying taken for the waiter);
// no recursion, no owner.
// With `Owned`, the holder also keeps an owner and a depth word beside the
// count, as the lock does (nothing reads them): what that bookkeeping on
// the count's line costs. `Waiters` is where waiters wait.
template <bool Owned, class Waiters = Velk::IMPL::hand_over>
class hand_off_lock {
 public:
  void Lock(int spins) {
    if (!(spins > 0 && TrySpinning(spins))) {
      const std::int64_t previous = count_.fetch_add(1, std::memory_order_acquire);
      if (previous != -1) waiters_->Wait(previous == 0 ? spins : 0);
    }
    if constexpr (Owned) {
      owner_.store(pthread_self(), std::memory_order_relaxed);
      depth_.store(1, std::memory_order_relaxed);
    }
  }
  void Unlock() {
    if constexpr (Owned) {
      depth_.store(depth_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      owner_.store(0, std::memory_order_relaxed);
    }
    if (count_.fetch_sub(1, std::memory_order_release) > 0) waiters_->Hand();
  }

 private:
  // As the lock: one compare-and-swap, then looks and swaps of a free count.
  bool TrySpinning(int spins) {
    std::int64_t expected = -1;
    if (count_.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    Velk::IMPL::spin_backoff backoff;
    for (int i = 1; i < spins; ++i) {
      std::int64_t expected = count_.load(std::memory_order_relaxed);
      if (expected != -1) {
        backoff.Held();
        continue;
      }
      if (count_.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      backoff.Lost();
    }
    return false;
  }

  alignas(64) std::atomic<std::int64_t> count_{-1};
  std::atomic<std::int64_t> depth_{0};
  std::atomic<pthread_t> owner_{0};
  // Made apart and reached through a word beside the count, as the lock's.
  const std::unique_ptr<Waiters> waiters_ = std::make_unique<Waiters>();
};

// Waiting as the lock did before its hand-over word: the first waiter
// watches the semaphore for a post, and every release with waiters posts,
// which also wakes a sleeper behind the watcher when there is one.
class alignas(64) posted_waiters {
 public:
  void Wait(int watch) {
    for (int i = 0; i < watch; ++i) {
      if (sem_.Posted() && sem_.TryP()) return;
      Velk::IMPL::SpinPause();
    }
    sem_.P();
  }
  void Hand() { sem_.V(1); }

 private:
  CSem sem_{0, 1};
};

hand_off_lock<false> shared_hand_off_lock;
hand_off_lock<true> shared_owned_hand_off_lock;
hand_off_lock<false, posted_waiters> shared_posted_hand_off_lock;

void BM_Contended_CFastLock_rule(benchmark::State& state) {
  const int spins = static_cast<int>(state.range(0));
  for (auto _ : state) HoldOnce(shared_hand_off_lock, spins, state.range(1));
  state.SetItemsProcessed(state.iterations());
}

// --- The same, the three locks in turns --------------------------------------------------
// Threads started once run rounds of passes on each lock in turn, all
// starting together, so that a change of the machine's load falls on all
// three alike and the ratios hold still where the times alone vary; a
// round is timed from its start to its last thread's end. Arguments:
// threads, spin count, work outside.

struct contended_case {
  int spins;
  std::int64_t work;
};
using contended_loop = void (*)(const contended_case& c, int passes);

void FastLockLoop(const contended_case& c, int passes) {
  for (int i = 0; i < passes; ++i) HoldOnce(shared_fast_lock, c.spins, c.work);
}

void RuleLoop(const contended_case& c, int passes) {
  for (int i = 0; i < passes; ++i) HoldOnce(shared_hand_off_lock, c.spins, c.work);
}

void OwnedRuleLoop(const contended_case& c, int passes) {
  for (int i = 0; i < passes; ++i) HoldOnce(shared_owned_hand_off_lock, c.spins, c.work);
}

void PostedRuleLoop(const contended_case& c, int passes) {
  for (int i = 0; i < passes; ++i) HoldOnce(shared_posted_hand_off_lock, c.spins, c.work);
}

void MutexLoop(const contended_case& c, int passes) {
  for (int i = 0; i < passes; ++i) HoldOnce(shared_mutex, 0, c.work);
}

// Per pass, summed over the threads: ns of CFastLock, of the rule alone and
// of std::mutex, and their ratios; also the rule with the owner and depth
// words against the rule alone (owned_vs_rule) and CFastLock against it
// (vs_owned); and the rule handing over by its word against the rule
// handing over by posts alone (word_vs_post).
void BM_Contended_InTurns(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const contended_case c{static_cast<int>(state.range(1)), state.range(2)};
  constexpr int passes = 4000;  // per thread and round
  bench::thread_rounds pool(threads);
  const auto side = [&](contended_loop loop) {
    return [&pool, &c, loop] {
      auto run = [&c, loop](int) { loop(c, passes); };
      pool.Round(run);
    };
  };
  const auto [velk, rule, owned, posted, mutex] = bench::TimeInTurns(
      state, side(&FastLockLoop), side(&RuleLoop), side(&OwnedRuleLoop), side(&PostedRuleLoop), side(&MutexLoop));
  const double per_pass = 1e9 / (static_cast<double>(state.iterations()) * threads * passes);
  state.counters["velk_ms"] = velk * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = velk * per_pass;
  state.counters["rule_ns"] = rule * per_pass;
  state.counters["mutex_ns"] = mutex * per_pass;
  state.counters["vs_mutex"] = velk / mutex;
  state.counters["vs_rule"] = velk / rule;
  state.counters["rule_vs_mutex"] = rule / mutex;
  state.counters["owned_vs_rule"] = owned / rule;
  state.counters["vs_owned"] = velk / owned;
  state.counters["word_vs_post"] = rule / posted;
}

// Each contended case next to its peer, so that a change of the machine's
// load between them shows less in their ratio.
void RegisterContended() {
  for (const int threads : {2, 4, 8})
    for (const int work : {0, 100}) {
      benchmark::RegisterBenchmark("BM_Contended_StdMutex", BM_Contended_StdMutex)
          ->Arg(work)
          ->Threads(threads)
          ->UseRealTime();
      for (const auto& [name, body] : {std::pair{"BM_Contended_CFastLock", &BM_Contended_CFastLock},
                                       std::pair{"BM_Contended_CFastLock_rule", &BM_Contended_CFastLock_rule}})
        for (const int spins : {0, 800, 2048})
          benchmark::RegisterBenchmark(name, body)->Args({spins, work})->Threads(threads)->UseRealTime();
      for (const int spins : {0, 800, 2048})
        benchmark::RegisterBenchmark("BM_Contended_InTurns", BM_Contended_InTurns)
            ->Args({threads, spins, work})
            ->UseManualTime();
    }
}

// --- Per-thread values ---------------------------------------------------------------------------

// Takes a value read in a register, so that each pass really reads it
// (DoNotOptimize may take it as a memory operand and load nothing).
inline void UseValue(void* value) { asm volatile("" : : "r"(value) : "memory"); }

void BM_ThreadValue_CTlsSlot(benchmark::State& state) {
  static CTlsSlot slot;
  int value = 0;
  slot.SetValue(&value);
  for (auto _ : state) UseValue(slot.GetValue());
}
BENCHMARK(BM_ThreadValue_CTlsSlot);

}  // namespace

// Outside the unnamed namespace, where code the compiler cannot see may
// change it: each pass loads it.
thread_local void* lock_bench_thread_value = nullptr;
// The least any slot made at run time can cost: a thread_local table at an
// offset fixed at link time, indexed by a number read each pass, as a
// slot's key is; no check of the number.
thread_local void* lock_bench_thread_table[256] = {};
unsigned lock_bench_table_index = 7;
// The same table reached as a library's thread_local is from the code of
// its users (the initial-exec model: the offset from a GOT entry, added to
// the thread pointer read each time); the thread-pointer-relative
// addressing above is only for variables of the executable itself.
__attribute__((tls_model("initial-exec"))) thread_local void* lock_bench_library_table[256] = {};

namespace {

void BM_ThreadValue_ThreadLocal(benchmark::State& state) {
  int value = 0;
  lock_bench_thread_value = &value;
  for (auto _ : state) UseValue(lock_bench_thread_value);
}
BENCHMARK(BM_ThreadValue_ThreadLocal);

void BM_ThreadValue_ThreadLocalIndexed(benchmark::State& state) {
  int value = 0;
  lock_bench_thread_table[lock_bench_table_index] = &value;
  for (auto _ : state) UseValue(lock_bench_thread_table[lock_bench_table_index]);
}
BENCHMARK(BM_ThreadValue_ThreadLocalIndexed);

// The three gets in turns, in runs of 4096 each: the load of the machine
// falls on all three alike, so their ratios hold still where the times of
// a fraction of a nanosecond alone do not. Counters: ns per get, and
// CTlsSlot's time against thread_local (vs_thread_local), the indexed
// table (vs_indexed) and that table reached as a library's (vs_library).
void BM_ThreadValue_InTurns(benchmark::State& state) {
  static CTlsSlot slot;
  int value = 0;
  slot.SetValue(&value);
  lock_bench_thread_value = &value;
  lock_bench_thread_table[lock_bench_table_index] = &value;
  lock_bench_library_table[lock_bench_table_index] = &value;
  constexpr int run = 4096;
  const auto [velk, plain, indexed, library] = bench::TimeInTurns(
      state,
      [] {
        for (int i = 0; i < run; ++i) UseValue(slot.GetValue());
      },
      [] {
        for (int i = 0; i < run; ++i) UseValue(lock_bench_thread_value);
      },
      [] {
        for (int i = 0; i < run; ++i) UseValue(lock_bench_thread_table[lock_bench_table_index]);
      },
      [] {
        for (int i = 0; i < run; ++i) UseValue(lock_bench_library_table[lock_bench_table_index]);
      });
  const double per_get = 1e9 / (static_cast<double>(state.iterations()) * run);
  state.counters["velk_ms"] = velk * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = velk * per_get;
  state.counters["thread_local_ns"] = plain * per_get;
  state.counters["indexed_ns"] = indexed * per_get;
  state.counters["vs_thread_local"] = velk / plain;
  state.counters["vs_indexed"] = velk / indexed;
  state.counters["library_ns"] = library * per_get;
  state.counters["vs_library"] = velk / library;
}
BENCHMARK(BM_ThreadValue_InTurns)->UseManualTime();

// --- Ratios ------------------------------------------------------------------------------------------

// Each measured benchmark and its peer.
std::vector<std::pair<std::string, std::string>> RatioPairs() {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_Uncontended_CFastLock", "BM_Uncontended_StdMutex"},
      {"BM_Uncontended_CFastLock", "BM_Uncontended_StdRecursiveMutex"},
  };
  for (const char* lock : {"BM_Contended_CFastLock/", "BM_Contended_CFastLock_rule/"})
    for (const int threads : {2, 4, 8})
      for (const int work : {0, 100})
        for (const int spins : {0, 800, 2048}) {
          const std::string tail = std::to_string(work) + "/real_time/threads:" + std::to_string(threads);
          pairs.emplace_back(lock + std::to_string(spins) + "/" + tail, "BM_Contended_StdMutex/" + tail);
        }
  // The lock against its hand-off rule alone: what the rest of it costs.
  for (const int threads : {2, 4, 8})
    for (const int work : {0, 100})
      for (const int spins : {0, 800, 2048}) {
        const std::string tail = std::to_string(spins) + "/" + std::to_string(work) +
                                 "/real_time/threads:" + std::to_string(threads);
        pairs.emplace_back("BM_Contended_CFastLock/" + tail, "BM_Contended_CFastLock_rule/" + tail);
      }
  pairs.emplace_back("BM_ThreadValue_CTlsSlot", "BM_ThreadValue_ThreadLocal");
  pairs.emplace_back("BM_ThreadValue_CTlsSlot", "BM_ThreadValue_ThreadLocalIndexed");
  pairs.emplace_back("BM_ThreadValue_ThreadLocalIndexed", "BM_ThreadValue_ThreadLocal");
  return pairs;
}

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
  RegisterContended();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!single_threaded) std::thread([] {}).join();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation, measured / peer:\n");
  for (const auto& [measured, peer] : RatioPairs()) reporter.PrintRatio(measured.c_str(), peer.c_str());
  benchmark::Shutdown();
  return 0;
}

// The reader-writer locks: an uncontended read acquire plus release of each
// form against std::shared_mutex and pthread_rwlock, a further read hold by
// a reader, and 8 readers with 1 writer on one lock (items: holds taken by
// all threads), beside the C library's lock with the same writers-first
// rule, which bounds the mixed case: new readers wait while the writer
// does, and are let in together once it leaves (the ratios to it close the
// list). A first reader of a free lock that took its gate beside the state,
// the last giving both back, would cost the gate rule below, those four
// atomic steps and nothing else; the locks keep the gate's permit in their
// state word while nobody waits, so that it costs one. After the table,
// each benchmark's time per operation is shown as a ratio to its peer's
// (below 1 is faster).
//
// On two cores the mixed case runs in one of two regimes, for every lock
// alike, and a repetition may stay in either: both cores take holds at
// once, and the lock's line moves between them at every hold (the CPU time
// about twice the real time); or most threads sleep and the holds are
// taken on about one core (the CPU time near the real time), up to twice as
// fast. Which one comes moves with the scheduler and the machine's load, so
// the repetitions are interleaved by default, and each lock meets the same
// regimes as its peers; the ratios stay where the figures themselves move.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "thread/rw_lock.h"

namespace {

using namespace Velk;

using CSlotSpinLock = CFastWriterSpinLock<>;
using CTableSpinLock = CFastWriterSpinLock<rw_read_counts::table>;

// --- One thread, nobody else wants the lock ----------------------------------------------

template <class Lock>
void BM_Read(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    CRWLockGuard<Lock> read(lock, rw_side::read);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Read<CWriterLock>)->Name("BM_Read_CWriterLock");
BENCHMARK(BM_Read<CSlotSpinLock>)->Name("BM_Read_CFastWriterSpinLock");
BENCHMARK(BM_Read<CTableSpinLock>)->Name("BM_Read_CustomSize");

// A further read hold by a thread that reads already: no gate, only the
// inner lock and the thread's read count.
template <class Lock>
void BM_ReadAgain(benchmark::State& state) {
  Lock lock;
  CRWLockGuard<Lock> first(lock, rw_side::read);
  for (auto _ : state) {
    CRWLockGuard<Lock> read(lock, rw_side::read);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadAgain<CWriterLock>)->Name("BM_ReadAgain_CWriterLock");
BENCHMARK(BM_ReadAgain<CSlotSpinLock>)->Name("BM_ReadAgain_CFastWriterSpinLock");
BENCHMARK(BM_ReadAgain<CTableSpinLock>)->Name("BM_ReadAgain_CustomSize");

// First reads (Again false) or re-reads of each lock, and first reads of
// std::shared_mutex (which takes no recursive reads), in turns in runs of
// holds: the counters vs_std_<lock> are each lock's time over
// std::shared_mutex's.
constexpr int hold_run = 256;

template <class Lock, bool Again>
struct Reader {
  Lock lock;
  std::optional<CRWLockGuard<Lock>> first;
  Reader() {
    if (Again) first.emplace(lock, rw_side::read);
  }
  void operator()() {
    for (int i = 0; i < hold_run; ++i) {
      CRWLockGuard<Lock> read(lock, rw_side::read);
      benchmark::ClobberMemory();
    }
  }
};

template <bool Again>
void BM_InTurns(benchmark::State& state) {
  Reader<CWriterLock, Again> writer_lock;
  Reader<CSlotSpinLock, Again> spin_lock;
  Reader<CTableSpinLock, Again> custom_size;
  std::shared_mutex standard;
  const auto [writer_s, spin_s, custom_s, std_s] = bench::TimeInTurns(
      state, writer_lock, spin_lock, custom_size, [&] {
        for (int i = 0; i < hold_run; ++i) {
          standard.lock_shared();
          benchmark::ClobberMemory();
          standard.unlock_shared();
        }
      });
  const double per_hold = 1e9 / (static_cast<double>(state.iterations()) * hold_run);
  state.counters["velk_ms"] = writer_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["std_ns"] = std_s * per_hold;
  state.counters["vs_std_CWriterLock"] = writer_s / std_s;
  state.counters["vs_std_CFastWriterSpinLock"] = spin_s / std_s;
  state.counters["vs_std_CustomSize"] = custom_s / std_s;
}
BENCHMARK(BM_InTurns<false>)->Name("BM_Read_InTurns")->UseManualTime();
BENCHMARK(BM_InTurns<true>)->Name("BM_ReadAgain_InTurns")->UseManualTime();

void BM_Read_StdSharedMutex(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}
BENCHMARK(BM_Read_StdSharedMutex);

void BM_Read_PthreadRwlock(benchmark::State& state) {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  for (auto _ : state) {
    pthread_rwlock_rdlock(&lock);
    benchmark::ClobberMemory();
    pthread_rwlock_unlock(&lock);
  }
  pthread_rwlock_destroy(&lock);
}
BENCHMARK(BM_Read_PthreadRwlock);

// The gate rule alone: a one-permit gate (-1 free) and the state, side by
// side; the first reader takes both, the last gives both back.
void BM_Read_GateRule(benchmark::State& state) {
  struct {
    std::atomic<std::int64_t> state{0};
    std::atomic<std::int64_t> gate{-1};
  } lock;
  for (auto _ : state) {
    std::int64_t permit = -1, free = 0;
    if (lock.gate.compare_exchange_strong(permit, 0, std::memory_order_acquire))
      lock.state.compare_exchange_strong(free, 1, std::memory_order_acq_rel);
    benchmark::ClobberMemory();
    if (lock.state.fetch_sub(1, std::memory_order_acq_rel) == 1) lock.gate.fetch_sub(1, std::memory_order_release);
  }
}
BENCHMARK(BM_Read_GateRule);

// --- 8 readers and 1 writer ------------------------------------------------------------------
// Thread 0 writes; the others read. Each hold touches the shared value.

std::int64_t shared_value = 0;

template <class Lock>
Lock& SharedLock() {
  static Lock lock;
  return lock;
}

template <class Lock>
void BM_Mixed(benchmark::State& state) {
  Lock& lock = SharedLock<Lock>();
  const bool writer = state.thread_index() == 0;
  for (auto _ : state) {
    if (writer) {
      CRWLockGuard<Lock> write(lock, rw_side::write);
      ++shared_value;
    } else {
      CRWLockGuard<Lock> read(lock, rw_side::read);
      benchmark::DoNotOptimize(shared_value);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mixed<CWriterLock>)->Name("BM_Mixed_CWriterLock")->Threads(9)->UseRealTime();
BENCHMARK(BM_Mixed<CSlotSpinLock>)->Name("BM_Mixed_CFastWriterSpinLock")->Threads(9)->UseRealTime();
BENCHMARK(BM_Mixed<CTableSpinLock>)->Name("BM_Mixed_CustomSize")->Threads(9)->UseRealTime();

void BM_Mixed_StdSharedMutex(benchmark::State& state) {
  static std::shared_mutex lock;
  const bool writer = state.thread_index() == 0;
  for (auto _ : state) {
    if (writer) {
      std::unique_lock<std::shared_mutex> write(lock);
      ++shared_value;
    } else {
      std::shared_lock<std::shared_mutex> read(lock);
      benchmark::DoNotOptimize(shared_value);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mixed_StdSharedMutex)->Threads(9)->UseRealTime();

// The writers-first rule alone: the C library's lock that makes new readers
// wait while a writer waits (the standard one lets readers pass writers).
void BM_Mixed_WritersFirstRule(benchmark::State& state) {
  static pthread_rwlock_t lock = [] {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_t made;
    pthread_rwlock_init(&made, &attr);
    pthread_rwlockattr_destroy(&attr);
    return made;
  }();
  const bool writer = state.thread_index() == 0;
  for (auto _ : state) {
    if (writer) {
      pthread_rwlock_wrlock(&lock);
      ++shared_value;
    } else {
      pthread_rwlock_rdlock(&lock);
      benchmark::DoNotOptimize(shared_value);
    }
    pthread_rwlock_unlock(&lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mixed_WritersFirstRule)->Threads(9)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Locks drop their locked instructions while the process has never had a
  // second thread; these locks matter in programs with threads.
  std::thread([] {}).join();
  // Interleaved repetitions unless the command line says otherwise (a
  // later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return bench::RunWithRatios(count, args.data(),
                              {{"BM_Read_CWriterLock", "BM_Read_StdSharedMutex"},
                               {"BM_Read_CFastWriterSpinLock", "BM_Read_StdSharedMutex"},
                               {"BM_Read_CustomSize", "BM_Read_StdSharedMutex"},
                               {"BM_Read_PthreadRwlock", "BM_Read_StdSharedMutex"},
                               {"BM_Read_GateRule", "BM_Read_StdSharedMutex"},
                               {"BM_ReadAgain_CWriterLock", "BM_Read_StdSharedMutex"},
                               {"BM_ReadAgain_CFastWriterSpinLock", "BM_Read_StdSharedMutex"},
                               {"BM_ReadAgain_CustomSize", "BM_Read_StdSharedMutex"},
                               {"BM_Read_CustomSize", "BM_Read_CFastWriterSpinLock"},
                               {"BM_ReadAgain_CustomSize", "BM_ReadAgain_CFastWriterSpinLock"},
                               {"BM_Mixed_CWriterLock/real_time/threads:9", "BM_Mixed_StdSharedMutex/real_time/threads:9"},
                               {"BM_Mixed_CFastWriterSpinLock/real_time/threads:9",
                                "BM_Mixed_StdSharedMutex/real_time/threads:9"},
                               {"BM_Mixed_CustomSize/real_time/threads:9", "BM_Mixed_StdSharedMutex/real_time/threads:9"},
                               {"BM_Mixed_WritersFirstRule/real_time/threads:9",
                                "BM_Mixed_StdSharedMutex/real_time/threads:9"},
                               {"BM_Mixed_CWriterLock/real_time/threads:9",
                                "BM_Mixed_WritersFirstRule/real_time/threads:9"},
                               {"BM_Mixed_CFastWriterSpinLock/real_time/threads:9",
                                "BM_Mixed_WritersFirstRule/real_time/threads:9"},
                               {"BM_Mixed_CustomSize/real_time/threads:9",
                                "BM_Mixed_WritersFirstRule/real_time/threads:9"}});
}

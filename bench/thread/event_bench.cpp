// CEvent raise/wait ping-pong between two threads against an event built
// from std::condition_variable and std::mutex; CMutex lock plus unlock
// against std::recursive_mutex. After the table, each benchmark's time per
// operation is shown as a ratio to its peer's (below 1 is faster).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ratio_reporter.h"
#include "thread/event.h"
#include "thread/mutex.h"

namespace {

using namespace Velk;

// --- Ping-pong: each iteration is one round trip -------------------------------------------
// The main thread raises `ping` and waits for `pong`; the partner waits for
// `ping`, resets it and raises `pong`. Each resets what it waited for before
// it raises the other, so no raise is lost.

void BM_PingPong_CEvent(benchmark::State& state) {
  CEvent ping, pong;
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      WaitEvent(ping);
      ResetEvent(ping);
      const bool last = stop;
      RaiseEvent(pong);
      if (last) return;
    }
  });
  for (auto _ : state) {
    RaiseEvent(ping);
    WaitEvent(pong);
    ResetEvent(pong);
  }
  stop = true;  // read by the partner after its next wait
  RaiseEvent(ping);
  WaitEvent(pong);
  partner.join();
}
BENCHMARK(BM_PingPong_CEvent)->UseRealTime();

// The same manual-reset event from the standard library's parts.
class StdEvent {
 public:
  void Raise() {
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = true;
    condition_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    condition_.wait(guard, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool raised_ = false;
};

void BM_PingPong_StdConditionVariable(benchmark::State& state) {
  StdEvent ping, pong;
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      ping.Reset();
      const bool last = stop;
      pong.Raise();
      if (last) return;
    }
  });
  for (auto _ : state) {
    ping.Raise();
    pong.Wait();
    pong.Reset();
  }
  stop = true;
  ping.Raise();
  pong.Wait();
  partner.join();
}
BENCHMARK(BM_PingPong_StdConditionVariable)->UseRealTime();

// --- Lock plus unlock, nobody else wants the mutex ----------------------------------------

void BM_LockUnlock_CMutex(benchmark::State& state) {
  CMutex mutex;
  for (auto _ : state) {
    mutex.Lock();
    benchmark::ClobberMemory();
    mutex.Unlock();
  }
}
BENCHMARK(BM_LockUnlock_CMutex);

void BM_LockUnlock_StdRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_LockUnlock_StdRecursiveMutex);

}  // namespace

int main(int argc, char** argv) {
  // The C library's mutex drops its locked instructions while the process
  // has never had a second thread; mutexes matter in programs with threads.
  std::thread([] {}).join();
  return bench::RunWithRatios(argc, argv,
                              {{"BM_PingPong_CEvent/real_time", "BM_PingPong_StdConditionVariable/real_time"},
                               {"BM_LockUnlock_CMutex", "BM_LockUnlock_StdRecursiveMutex"}});
}

// CEvent raise/wait ping-pong between two threads against an event built
// from std::condition_variable and std::mutex; CMutex lock plus unlock
// against std::recursive_mutex. After the table, each benchmark's time per
// operation is shown as a ratio to its peer's (below 1 is faster); the
// InTurns cases run both sides in the same iterations and count the ratio
// (`ratio`), which holds still where the times alone move with the load.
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

// --- Both in turns -----------------------------------------------------------------------
// Each event pair keeps its partner thread for the whole run; a turn is a
// run of round trips of one of them while the other's partner waits. The
// load of a shared machine then falls on both alike; `ratio` is CEvent /
// the standard library's event.

void Raise(CEvent& e) { RaiseEvent(e); }
void Wait(CEvent& e) { WaitEvent(e); }
void Reset(CEvent& e) { ResetEvent(e); }
void Raise(StdEvent& e) { e.Raise(); }
void Wait(StdEvent& e) { e.Wait(); }
void Reset(StdEvent& e) { e.Reset(); }

template <class Event>
class PingPong {
 public:
  PingPong()
      : partner_([this] {
          for (;;) {
            Wait(ping_);
            Reset(ping_);
            const bool last = stop_;
            Raise(pong_);
            if (last) return;
          }
        }) {}
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;
  ~PingPong() {
    stop_ = true;  // read by the partner after its next wait
    Raise(ping_);
    Wait(pong_);
    partner_.join();
  }
  void RoundTrips(int n) {
    for (int i = 0; i < n; ++i) {
      Raise(ping_);
      Wait(pong_);
      Reset(pong_);
    }
  }

 private:
  Event ping_, pong_;
  bool stop_ = false;
  std::thread partner_;
};

constexpr int round_trips = 32;

void BM_PingPong_InTurns(benchmark::State& state) {
  PingPong<CEvent> velk;
  PingPong<StdEvent> peer;
  bench::TimePair(state, [&] { velk.RoundTrips(round_trips); }, [&] { peer.RoundTrips(round_trips); });
  state.SetItemsProcessed(state.iterations() * round_trips);
}
BENCHMARK(BM_PingPong_InTurns)->UseManualTime();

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

constexpr int lock_run = 256;

void BM_LockUnlock_InTurns(benchmark::State& state) {
  CMutex velk;
  std::recursive_mutex peer;
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < lock_run; ++i) {
          velk.Lock();
          benchmark::ClobberMemory();
          velk.Unlock();
        }
      },
      [&] {
        for (int i = 0; i < lock_run; ++i) {
          peer.lock();
          benchmark::ClobberMemory();
          peer.unlock();
        }
      });
  state.SetItemsProcessed(state.iterations() * lock_run);
}
BENCHMARK(BM_LockUnlock_InTurns)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The C library's mutex drops its locked instructions while the process
  // has never had a second thread; mutexes matter in programs with threads.
  std::thread([] {}).join();
  return bench::RunWithRatios(argc, argv,
                              {{"BM_PingPong_CEvent/real_time", "BM_PingPong_StdConditionVariable/real_time"},
                               {"BM_LockUnlock_CMutex", "BM_LockUnlock_StdRecursiveMutex"}});
}

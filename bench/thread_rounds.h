// Threads started once that run rounds of work all together, for the
// contended cases timed in turns (bench::TimeInTurns): each side of a case
// is one round, so that a change of the machine's load falls on every side
// alike. A round returns once every thread has run its part.
#pragma once

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace bench {

class thread_rounds {
 public:
  // What one thread does in a round: its index (0 to threads - 1) and the
  // round's context.
  using work = void (*)(void* context, int thread);

  explicit thread_rounds(int threads) : count_(threads), start_(threads + 1), end_(threads + 1) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Serve(t); });
  }
  ~thread_rounds() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& thread : threads_) thread.join();
  }
  thread_rounds(const thread_rounds&) = delete;
  thread_rounds& operator=(const thread_rounds&) = delete;

  int Threads() const noexcept { return count_; }

  // Every thread runs `run(context, index)`; returns when all are done.
  void Round(work run, void* context) {
    run_ = run;
    context_ = context;
    ++round_;
    start_.arrive_and_wait();
    end_.arrive_and_wait();
  }
  // The same with a callable taking the thread's index.
  template <class Work>
  void Round(Work& run) {
    Round([](void* context, int thread) { (*static_cast<Work*>(context))(thread); }, &run);
  }

 private:
  void Serve(int index) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      // The barrier wakes the threads one after another; without this gate
      // the first could be done before the last has woken, and a shared
      // lock would see no contention at all.
      const int all = round_ * count_;
      ready_.fetch_add(1);
      while (ready_.load() < all) std::this_thread::yield();
      run_(context_, index);
      end_.arrive_and_wait();
    }
  }

  const int count_;
  std::barrier<> start_, end_;
  // Written before the start barrier, read after it.
  work run_ = nullptr;
  void* context_ = nullptr;
  int round_ = 0;
  bool stop_ = false;
  std::atomic<int> ready_{0};
  std::vector<std::thread> threads_;
};

}  // namespace bench

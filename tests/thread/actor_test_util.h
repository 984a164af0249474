// Test helper: a thread that runs one task at a time on request, so that a
// test can make several threads take and release locks in a set order and
// see which of them are blocked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lock_test {

class Actor {
 public:
  Actor() : thread_([this] { Run(); }) {}
  ~Actor() {
    {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [this] { return !task_; });
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Starts `task` on the actor's thread once the one before has finished.
  void Start(std::function<void()> task) {
    {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [this] { return !task_; });
      task_ = std::move(task);
    }
    changed_.notify_all();
  }
  // Whether the last task has finished, waiting at most `wait`.
  bool Finished(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, wait, [this] { return !task_; });
  }
  // Waits for the last task; fails the test after a few seconds.
  bool Join() {
    const bool finished = Finished(std::chrono::seconds(5));
    EXPECT_TRUE(finished) << "the actor's task never finished";
    return finished;
  }
  // Runs `task` on the actor's thread and waits for it.
  bool Do(std::function<void()> task) {
    Start(std::move(task));
    return Join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      changed_.wait(guard, [this] { return stop_ || task_; });
      if (!task_) return;
      guard.unlock();
      task_();
      guard.lock();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lock_test

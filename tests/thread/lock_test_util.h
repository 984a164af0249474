// Test helpers for the lock core: waiting for a state another thread
// reaches, and a thread that holds a lock until told to let it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "thread/fast_lock.h"

namespace lock_test {

// Polls until `done` holds; fails the test after a few seconds rather than
// hanging.
template <class Done>
bool WaitUntil(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the awaited state never came";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Sets the multi-CPU flag for a scope.
class MultiCpu {
 public:
  explicit MultiCpu(std::int64_t value) : previous_(Velk::IMPL::SetMultiCpuFlag(value)) {}
  ~MultiCpu() { Velk::IMPL::SetMultiCpuFlag(previous_); }
  MultiCpu(const MultiCpu&) = delete;
  MultiCpu& operator=(const MultiCpu&) = delete;

 private:
  std::int64_t previous_;
};

// A thread that takes the lock at once and releases it on Release().
class Holder {
 public:
  explicit Holder(Velk::CFastLock& lock)
      : lock_(lock), thread_([this] {
          lock_.Lock();
          held_ = true;
          while (!release_) std::this_thread::yield();
          lock_.Unlock();
          released_ = true;
        }) {
    WaitUntil([this] { return held_.load(); });
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Returns once the lock has been released.
  void Release() {
    release_ = true;
    WaitUntil([this] { return released_.load(); });
  }

 private:
  Velk::CFastLock& lock_;
  std::atomic<bool> held_{false}, release_{false}, released_{false};
  std::thread thread_;
};

}  // namespace lock_test

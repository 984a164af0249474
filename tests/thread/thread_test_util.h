// Test helper: a TThread whose body and hooks are chosen by a script that
// outlives it and records what happened on the thread. The subclass holds
// only a pointer to the script, so a thread that is still running while its
// object is destroyed touches nothing that is gone.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "lock_test_util.h"
#include "string/exceptions.h"
#include "thread/semaphore.h"
#include "thread/thread.h"
#include "time/sleep.h"

namespace thread_test {

struct Script;
using Body = int (*)(Velk::TThread& self, Script& script);

struct Script {
  Body body = nullptr;
  int code = 0;                     // what ReturnCode returns
  bool handle_exceptions = false;   // OnException's answer
  void (*on_delete)() = nullptr;    // called by the destructor (may throw)
  int kill_code_offset = 0;         // GetKillExitCode adds it
  Velk::CSem gate{0, 1};            // ParkOnGate waits on it

  std::atomic<int> runs{0};
  std::atomic<int> exceptions{0};
  std::atomic<int> exits{0};
  std::atomic<int> kill_code{-1};   // the argument OnKill got
  std::atomic<int> loops{0};
  std::atomic<bool> parked{false};
  std::atomic<int> deleted_in_state{-1};
  std::atomic<pthread_t> deleted_by{};
  std::atomic<pthread_t> ran_on{};
};

class ScriptedThread final : public Velk::TThread {
 public:
  explicit ScriptedThread(Script& script, bool auto_destroy = false, std::size_t stack_size = 0,
                          int level = Velk::ThreadPriorityNormal)
      : TThread(auto_destroy, stack_size, level), script_(&script) {}
  // The state it was deleted in is the script's last word: a test that
  // waits for it may let the script go.
  ~ScriptedThread() noexcept(false) override {
    void (*const on_delete)() = script_->on_delete;
    script_->deleted_by = pthread_self();
    script_->deleted_in_state = GetState();
    if (on_delete) on_delete();
  }

  int Run() override {
    script_->ran_on = pthread_self();
    ++script_->runs;
    return script_->body ? script_->body(*this, *script_) : 0;
  }
  bool OnException() override {
    ++script_->exceptions;
    return script_->handle_exceptions;
  }
  void OnExit() override { ++script_->exits; }
  void OnKill(int exit_code) override { script_->kill_code = exit_code; }
  int GetKillExitCode(int exit_code) override { return exit_code + script_->kill_code_offset; }

 private:
  Script* script_;
};

// --- Bodies -----------------------------------------------------------------------------

inline int ReturnCode(Velk::TThread&, Script& script) { return script.code; }

// Loops in ShouldStop until a stop is asked; returns the script's code.
inline int ParkUntilStop(Velk::TThread& self, Script& script) {
  script.parked = true;
  while (!self.ShouldStop()) {
    ++script.loops;
    Velk::ThreadSleep(1u);
  }
  return script.code;
}

// Waits on the script's gate.
inline int ParkOnGate(Velk::TThread&, Script& script) {
  script.parked = true;
  script.gate.P();
  return script.code;
}

inline int Throw(Velk::TThread&, Script&) { throw Velk::threadExp(99, Velk::stringEx("from the body")); }

// Resume and Suspend both throw code 3 naming the thread's state, which
// stays.
inline void ExpectResumeAndSuspendRefused(Velk::TThread& thread) {
  const std::int32_t state = thread.GetState();
  for (const bool resume : {true, false}) {
    try {
      resume ? thread.Resume() : thread.Suspend();
      ADD_FAILURE() << "no failure in state " << state;
    } catch (const Velk::threadExp& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_EQ(std::string(e.message.data(), e.message.length()),
                std::string(resume ? "TThread::Resume" : "TThread::Suspend") + " - invalid state : " +
                    std::to_string(state));
    }
  }
  EXPECT_EQ(thread.GetState(), state);
}

using lock_test::WaitUntil;

// For a scope, the named step of thread creation fails with `error`.
class CreateFault {
 public:
  CreateFault(Velk::IMPL::thread_create_step step, int error) {
    Step() = step;
    Error() = error;
    previous_ = Velk::IMPL::SetThreadCreateFaultHook(
        [](Velk::IMPL::thread_create_step at) { return at == Step().load() ? Error().load() : 0; });
  }
  ~CreateFault() { Velk::IMPL::SetThreadCreateFaultHook(previous_); }
  CreateFault(const CreateFault&) = delete;
  CreateFault& operator=(const CreateFault&) = delete;

 private:
  static std::atomic<Velk::IMPL::thread_create_step>& Step() {
    static std::atomic<Velk::IMPL::thread_create_step> step{};
    return step;
  }
  static std::atomic<int>& Error() {
    static std::atomic<int> error{0};
    return error;
  }
  Velk::IMPL::thread_create_fault previous_;
};

// For a scope, the stop signal is not sent: the kill step sees `error` as
// the result of sending it. ESRCH tells it the thread is gone.
class KillResult {
 public:
  explicit KillResult(int error) {
    Result() = error;
    previous_ = Velk::IMPL::SetThreadKillHook([](pthread_t, int) { return Result().load(); });
  }
  ~KillResult() { Velk::IMPL::SetThreadKillHook(previous_); }
  KillResult(const KillResult&) = delete;
  KillResult& operator=(const KillResult&) = delete;

 private:
  static std::atomic<int>& Result() {
    static std::atomic<int> result{0};
    return result;
  }
  Velk::IMPL::thread_kill_call previous_;
};

// A line of a thread's /proc status ("Cpus_allowed_list" gives "0-7").
inline std::string ThreadStatus(int kernel_thread_id, const std::string& key) {
  std::ifstream status("/proc/self/task/" + std::to_string(kernel_thread_id) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  return std::string();
}

// Whether a kernel thread of this process still exists.
inline bool ThreadExists(int kernel_thread_id) {
  return std::ifstream("/proc/self/task/" + std::to_string(kernel_thread_id) + "/status").good();
}

// The kernel threads of this process now (a sanitizer's runtime thread
// included).
inline int TaskCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

}  // namespace thread_test

// The system part of a TThread: its POSIX thread, the semaphore the thread
// waits on until its first Resume, and the event raised once it has ended;
// with the scheduling and affinity calls on a thread. Internal to the
// thread units (and their tests).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread/event.h"
#include "thread/thread.h"

namespace Velk {

namespace IMPL {

// The body and the hooks the thread calls, each the final overrider of its
// member, to be called with the TThread as its only argument besides its
// own.
struct thread_entries {
  int (*run)(TThread* thread) = nullptr;
  bool (*on_exception)(TThread* thread) = nullptr;
  void (*on_exit)(TThread* thread) = nullptr;
};

// Reads the entries from the object's virtual table now.
thread_entries ResolveThreadEntries(TThread& thread) noexcept;

}  // namespace IMPL

class CThread_Imp {
 public:
  // A start semaphore CSem(0, 1) and a finished event not raised; a failure
  // leaves nothing behind.
  CThread_Imp();
  CThread_Imp(const CThread_Imp&) = delete;
  CThread_Imp& operator=(const CThread_Imp&) = delete;
  // Destroys the event and deletes the start semaphore when it still exists.
  ~CThread_Imp() noexcept(false);

  // Creates the detached system thread running ThreadStartRoutine(owner)
  // (stack size 0: the system's). Throws threadExp code 1; once the thread
  // exists, `started` is true even when the attribute's release failed.
  void Create(TThread* owner, std::size_t stack_size);
  // The kill step, under the owner's lock: the stop signal, then the wait
  // for the finished event; a thread that is gone already only gets the
  // event raised. Throws threadExp code 8.
  void Kill();

  // The policy and the level of a thread. Throws code 12.
  static void _GetThreadShcdParam(pthread_t thread, int* policy, int* level);
  // Sets the policy with the priority of the level. Throws code 13.
  static void _SetThreadShcdParam(pthread_t thread, const int* policy, const int* level);
  // The processor set of a kernel thread (0: the calling one). Throws code
  // 18; with restrict the set has been changed in place already.
  static void _SetCpuAffinity(int kernel_thread_id, cpu_set_t& set, bool restrict);

  pthread_t handle{};
  CSem* start_sem = nullptr;
  // Set by the first Resume before it posts the start semaphore; the thread
  // reads them once that wait is over.
  IMPL::thread_entries entries;
  CEvent finished;
  // Stored by the thread as its first action; 0 until then.
  std::atomic<std::int32_t> kernel_thread_id{0};
  bool started = false;
};

namespace IMPL {

// Test access to a TThread's fields.
struct thread_inspector {
  static CThread_Imp* Imp(const TThread& thread) noexcept { return thread.imp_; }
  static std::int32_t Waiters(TThread& thread);
  static CSem* ResumeSem(const TThread& thread) noexcept { return thread.resume_sem_; }
  static std::int32_t RunFlag(const TThread& thread) noexcept { return thread.run_flag_.load(); }
};

// Whether a thread exists in this state: created or suspended, running or
// stopping.
inline bool IsThreadAlive(std::int32_t state) noexcept {
  return state >= ThreadStateCreated && state <= ThreadStateStopping;
}
// Throws threadExp code 3 "<operation> - invalid state : <state>".
[[noreturn]] void ThrowThreadInvalidState(const char* operation, std::int32_t state);

// The priority a level gets in the range [min, max], and the level a
// priority reads back as.
int PriorityOfLevel(int level, int min, int max) noexcept;
int LevelOfPriority(int priority, int min, int max) noexcept;

}  // namespace IMPL

}  // namespace Velk

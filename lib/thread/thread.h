// Threads of the library: TThread, an abstract thread class whose subclass
// supplies the body, with its start routine and stop signal; a thread's
// scheduling (seven priority levels on the range of its policy), its
// processor set, and the same controls for the calling thread.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread/fast_lock.h"
#include "time/time_span.h"

namespace Velk {

class CSem;
class CTime;
class TThread;
class CThread_Imp;

// --- Codes of threadExp ------------------------------------------------------------
inline constexpr int ThreadErrCreate = 1;          // CThread_Imp::Create
inline constexpr int ThreadErrAlreadyCreated = 2;  // TThread::Create on a thread that exists
inline constexpr int ThreadErrInvalidState = 3;    // Resume, Suspend, TryStop, SetPriority
inline constexpr int ThreadErrInvalidObject = 4;   // scheduling members without a thread
inline constexpr int ThreadErrKill = 8;            // the kill step; the auto-destroy of Kill
inline constexpr int ThreadErrGetSched = 12;       // reading a thread's scheduling
inline constexpr int ThreadErrSetSched = 13;       // setting a thread's scheduling
inline constexpr int ThreadErrAffinity = 18;       // setting a thread's processor set

// --- Priority levels ------------------------------------------------------------------
// Seven levels spread over the priority range of the thread's policy:
// level 6 is the range's top, level L below it min + L * ((max - min) / 6).
// A policy without a range (SCHED_OTHER) gives priority 0 for every level
// and reads back as level 3.
inline constexpr int ThreadPriorityIdle = 0;
inline constexpr int ThreadPriorityLow = 1;
inline constexpr int ThreadPriorityBelowNormal = 2;
inline constexpr int ThreadPriorityNormal = 3;
inline constexpr int ThreadPriorityAboveNormal = 4;
inline constexpr int ThreadPriorityHigh = 5;
inline constexpr int ThreadPriorityRealtime = 6;

// The states of a TThread.
inline constexpr std::int32_t ThreadStateNone = 0;
inline constexpr std::int32_t ThreadStateCreated = 1;  // or suspended
inline constexpr std::int32_t ThreadStateRunning = 2;
inline constexpr std::int32_t ThreadStateStopping = 3;
inline constexpr std::int32_t ThreadStateFinished = 4;
inline constexpr std::int32_t ThreadStateKilled = 5;

// What SetSchdPolicy takes as "leave the policy alone".
inline constexpr int ThreadKeepPolicy = -1000;

// The start routine of every TThread thread (the argument is the TThread).
void* ThreadStartRoutine(void* thread);

namespace IMPL {
struct thread_inspector;
}  // namespace IMPL

// --- TThread ----------------------------------------------------------------------------
// Made with new. The constructor creates the system thread, which waits
// until Resume; it then runs Run on its own thread, records the exit code
// and ends. The owner can suspend it (the body pauses in ShouldStop), ask it
// to stop (ShouldStop turns true), wait for it, or end it at once with Kill.
// With auto-destroy the object deletes itself when its thread ends, or in
// Kill.
//
// When the body ends (returns, throws or calls ExitThreadBody), the thread
// releases what the library keeps for it (its cached patterns and its
// converters, ReleaseThreadCaches) before its end is announced.
//
// Kill jumps out of the body from an asynchronous signal (SIGRTMIN + 1):
// objects on the body's stack are not destroyed and locks the body holds,
// the allocator's included, stay held. A killed thread releases nothing of
// the library's: no code runs on the victim's behalf, so what it had cached
// stays allocated. Kill only a thread parked in a known
// wait (ShouldStop, a semaphore, a sleep); the library never kills on its
// own paths. Calling Kill or deleting the object from its own body is not
// provided for. The library's own clean-up after the body is not cut short:
// a kill that comes then takes effect once the thread looks for the
// object's lock.
//
// Resume, on the caller's thread and while the object is whole, reads the
// members the thread will call (Run, OnException, OnExit) from the virtual
// table; the thread calls those and never reads the table. The destructors
// rewrite the table pointer as they run, so a thread that dispatched by it
// while the object is deleted right after Resume could land on this class's
// pure Run. Resolving the members up front costs Resume nothing that it
// waits for; a handshake (Resume waiting until the thread has entered Run)
// would add a wake-up of the caller to every start. Called from a
// constructor, Resume resolves the members of the class being built.
//
// The destructor may throw (a failing kill step), so a subclass's destructor
// must be noexcept(false) too. A subclass's members are gone before this
// class's destructor stops a thread that still runs: stop and wait for the
// thread first when the body uses them.
class TThread {
 public:
  // Creates the thread (stack size 0: the process default) and sets its
  // priority level. A failure leaves no thread behind.
  explicit TThread(bool auto_destroy = false, std::size_t stack_size = 0, int priority_level = ThreadPriorityNormal);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Ends a thread that still exists as Kill does, without OnKill and
  // GetKillExitCode, waits until nobody is inside WaitFor, then frees it.
  virtual ~TThread() noexcept(false);

  // Places kept in the virtual table for later members; each returns 0.
  virtual int Reserved1();
  virtual int Reserved2();
  // The body; its result is the exit code.
  virtual int Run() = 0;
  // Called on the thread, inside the handler of an exception that left Run:
  // true when handled (the exit code is then 0). Unhandled, the process-wide
  // callback decides, and without one the process ends.
  virtual bool OnException();
  // Called on the thread after Run (or its exception) was dealt with.
  virtual void OnExit();
  // Called by Kill before the stop signal is sent.
  virtual void OnKill(int exit_code);
  // Called by Kill after the thread has ended; the result is the exit code.
  virtual int GetKillExitCode(int exit_code);
  // True when no thread is running; otherwise asks it to stop (a created or
  // suspended thread is resumed first) and returns false, even when the
  // thread ends right after.
  virtual bool TryStop();

  // Creates the thread again once the last one has ended and its record was
  // released. Throws code 2 while a thread exists.
  void Create(bool auto_destroy, std::size_t stack_size);
  // Starts a created thread or continues a suspended one; nothing for a
  // running one. The object may be deleted as soon as it returns. Throws
  // code 3 in states 0, 3, 4 and 5.
  void Resume();
  // Asks a running thread to pause in its next ShouldStop; nothing for a
  // created or suspended one. Throws code 3 in states 0, 3, 4 and 5.
  void Suspend();
  // For the body: true once a stop was asked; blocks while suspended.
  bool ShouldStop();
  // States 0, 4 and 5, read without the lock.
  bool IsStopped() const noexcept;
  // Wait for the thread to end: true when it ended or none runs, false when
  // the time ran out. 4294967295 ms and span infinite wait without limit, 0
  // does not wait.
  bool WaitFor();
  bool WaitFor(unsigned milliseconds);
  bool WaitFor(const CTimeSpan& timeout);
  // Ends the thread at once with the stop signal and records
  // GetKillExitCode(exit_code); nothing when no thread runs.
  void Kill(int exit_code);

  // The state, a ThreadState* value.
  std::int32_t GetState() const noexcept { return state_.load(std::memory_order_acquire); }
  // Run's result once the thread ended (0 before; GetKillExitCode's after
  // Kill).
  std::int32_t GetExitCode() const noexcept { return exit_code_.load(std::memory_order_acquire); }

  // --- Scheduling (each under the object's lock; code 4 without a thread) ---
  // Sets the thread's priority level (ThreadPriority*) on its policy's
  // range; code 13 when the system refuses. Throws code 3 unless the state
  // is 1, 2 or 3 instead of code 4.
  void SetPriority(int level);
  // The thread's priority level, read back from its scheduling priority;
  // code 12 when it cannot be read.
  int GetPriority();
  // ThreadKeepPolicy gives false and changes nothing; otherwise the policy
  // with the current level: true, or false on any failure.
  bool SetSchdPolicy(int policy);
  // 0 on any failure of the reading.
  int GetSchdPolicy();
  // With restrict, an empty set becomes the process's mask and any other is
  // narrowed to the system's processors; the set is changed in place then.
  // Code 18 when the system refuses.
  void SetCpuAffinity(cpu_set_t& set, bool restrict);
  // This platform has no priority boost or ideal processor: each only
  // checks the thread (boost always on, ideal processor 0).
  void SetPriorityBoost();
  bool ShouldBoostPriority();
  int SetIdealCpu();
  // The thread's pthread_t (both).
  pthread_t GetId();
  pthread_t ToSysHandle();
  // Creation 1900-01-01 00:00 in the local zone, no user or kernel time:
  // the system keeps no such account per thread here.
  void GetTimes(CTime* creation, std::uint64_t* user_time, std::uint64_t* kernel_time);
  // Always 2: whether input or output is pending is not known here.
  int HasPendingIo();

 private:
  friend void* ThreadStartRoutine(void* thread);
  friend struct IMPL::thread_inspector;

  // Detaches and frees the system part; under the lock.
  void _ReleaseImp();
  // Throws code 4 with "<operation> - invalid thread object" when there is
  // no system part; under the lock.
  void _RequireImp(const char* operation) const;
  // The start routine's steps from the start semaphore to the end of the
  // body's thread: the routine itself only arms the stop jump.
  void _RunOnThread(CThread_Imp* imp) noexcept;
  // The three waits of WaitFor.
  template <class Wait>
  bool _WaitFor(Wait wait);

  CThread_Imp* imp_ = nullptr;
  std::atomic<std::int32_t> state_{ThreadStateNone};
  std::atomic<std::int32_t> exit_code_{0};
  std::atomic<std::int32_t> run_flag_{0};  // 0 run, -1 suspend asked, 1 stop asked
  std::atomic<std::int32_t> auto_destroy_{0};
  CFastLock lock_;
  std::int32_t waiters_ = 0;
  // Made by the first Suspend; read by the body once it sees the run flag
  // at -1, which is written after it.
  CSem* resume_sem_ = nullptr;
  // Set by the thread, under the lock, before it deletes the object at its
  // end (auto-destroy); read by the destructor on the same thread.
  bool deleting_itself_ = false;
};

// The process-wide function called for an exception that leaves a body
// without OnException handling it (null: the process ends). Returns the one
// it replaces.
using ThreadExceptionCallback = void (*)();
ThreadExceptionCallback SetUnhandledExceptionCallback(ThreadExceptionCallback callback) noexcept;
// The stack size of threads created with size 0; 0 is the system's.
void SetDefaultThreadStackSize(std::size_t size) noexcept;
std::size_t GetDefaultThreadStackSize() noexcept;
// Inside a body: releases the thread's caches and ends the thread at once,
// leaving its state, exit code and auto-destroy as they are (its finished
// event is raised). Outside a TThread thread only the caches go.
void ExitThreadBody();

// --- The calling thread's scheduling ------------------------------------------------------
// The calling thread's priority level, and setting it on its policy's
// range: threadExp 12 when reading fails, 13 when the system refuses.
int GetCurrentThreadPriority();
void SetCurrentThreadPriority(int level);
// The calling thread's policy; 0 on any failure.
int GetCurrentThreadSchdPolicy() noexcept;
// The policy with the current level; false on any failure.
bool SetCurrentThreadSchdPolicy(int policy) noexcept;
// As TThread::SetCpuAffinity, for the calling thread.
void SetCurrentThreadCpuAffinity(cpu_set_t& set, bool restrict);
// As TThread's: no boost or ideal processor here (boost on, processor 0).
void SetCurrentThreadPriorityBoost() noexcept;
bool ShouldBoostCurrentThreadPriority() noexcept;
int SetCurrentThreadIdealCpu() noexcept;
// As TThread::GetTimes: 1900-01-01 00:00 local, no user or kernel time.
void GetCurrentThreadTimes(CTime* creation, std::uint64_t* user_time, std::uint64_t* kernel_time);
// Always 2, as TThread::HasPendingIo.
int HasCurrentThreadPendingIo() noexcept;
// Fixed answers for callers written for other platforms: 16384, and 0.
int GetCurrentThreadValue16K() noexcept;
int GetCurrentThreadValueZero() noexcept;

// --- Texts -------------------------------------------------------------------------------
// A processor list such as "0,2-5" (ranges in either order, processors 0 to
// 1023) into the set; true when an item set a processor. An empty text, or
// one without a usable item, sets every processor and gives false.
bool ParseCpuList(cpu_set_t& out, const stringEx& text);
// The level a text names by its prefix, after leading blanks, in any case:
// "idle" 0, "low" 1, "below" 2, "above" 4, "high" 5, "realtime" 6; any
// other text 3.
int ParsePriorityName(const stringEx& text);

namespace IMPL {

// Handler of the thread-stop signal (SIGRTMIN + 1), installed by the
// fatal-error module's first count: a plain one-argument handler. In a
// thread running a TThread body it jumps back into the start routine; in
// any other thread it does nothing.
void OnThreadStopSignal(int signal) noexcept;

// Test hooks: the calls behind thread creation, the kill step and setting
// a thread's scheduling, replaced to watch or fail them. Each setter
// returns the hook it replaces; null restores the C library.
enum class thread_create_step {
  attr_init,
  get_policy,
  get_param,
  set_inherit,
  set_policy,
  set_param,
  set_detach,
  set_guard,
  set_stack,
  create,
  attr_destroy,
};
// Called before each step of CThread_Imp::Create; a non-zero result fails
// that step with it as the error, without making the call.
using thread_create_fault = int (*)(thread_create_step step);
thread_create_fault SetThreadCreateFaultHook(thread_create_fault hook) noexcept;
using thread_kill_call = int (*)(pthread_t thread, int signal);
thread_kill_call SetThreadKillHook(thread_kill_call hook) noexcept;
using thread_set_sched_call = int (*)(pthread_t thread, int policy, const sched_param* param);
thread_set_sched_call SetThreadSetSchedHook(thread_set_sched_call hook) noexcept;

// How a thread's restricted affinity reads the process's processor sets:
// the process module installs CProcess::GetCpuAffinity of the calling
// process at start-up (a later layer, so it cannot be called directly).
// Until then, and after null, the thread layer reads them itself in the
// same way. Returns the call it replaces.
using process_affinity_call = void (*)(cpu_set_t& process_set, cpu_set_t& system_set);
process_affinity_call SetProcessAffinityCall(process_affinity_call call) noexcept;

}  // namespace IMPL

}  // namespace Velk

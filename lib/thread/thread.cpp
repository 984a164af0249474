// TThread's state machine and its system part, CThread_Imp: creation of the
// POSIX thread and the kill step.
#include "thread/thread.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "os/os_info.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/semaphore.h"
#include "thread/thread_caches.h"
#include "thread/thread_imp.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constinit std::atomic<IMPL::thread_create_fault> create_fault_hook{nullptr};
constinit std::atomic<IMPL::thread_kill_call> kill_call{&::pthread_kill};

using IMPL::IsThreadAlive;
using IMPL::ThrowThreadInvalidState;

// --- Creating the system thread --------------------------------------------------

using step = IMPL::thread_create_step;

// One step's call, unless a test fails it first.
template <class Call>
int RunStep(step which, Call call) {
  if (const IMPL::thread_create_fault hook = create_fault_hook.load(std::memory_order_acquire))
    if (const int error = hook(which)) return error;
  return call();
}

// The head line of each step's failure, in the order of the steps.
constexpr const char* create_heads[] = {
    "failed create thread attribute obj",
    "failed get the default scheduling policy",
    "failed get the default thread priority",
    "failed set scheduler and priority inheritance attribute",
    "failed set the default scheduling policy",
    "failed set the default thread priority",
    "failed set detach attribute",
    "failed set guard area attribute",
    "failed set stack size attribute",
    "failed create thread",
    "failed destory attribute object",
};
static_assert(std::size(create_heads) == static_cast<std::size_t>(step::attr_destroy) + 1);

[[noreturn]] void ThrowCreateFailure(step which, int error, int policy) {
  CErrorMessage message("CThread_Imp::Create", create_heads[static_cast<int>(which)]);
  switch (which) {
    case step::attr_init:
      message.SysError(error, {{ENOMEM, "insufficient memory"}, {EBUSY, "already initialized"}});
      break;
    case step::get_policy:
    case step::get_param:
    case step::set_inherit:
      message.Errno("error code", "error desc", error);
      break;
    case step::set_policy:
    case step::set_param:
      message.Detail("schd policy", policy).Errno("error code", "error desc", error);
      break;
    case step::create:
      message.SysError(error, {{EAGAIN, "not enough system resource, or process limit has been exceeded"},
                               {EINVAL, "invalid attr obj"},
                               {EPERM, "permission denied"}});
      break;
    case step::set_detach:
    case step::set_guard:
    case step::set_stack:
    case step::attr_destroy:
      message.SysError(error, {{EINVAL, "invalid attr obj"}});
      break;
  }
  message.Throw<threadExp>(ThreadErrCreate);
}

// The stop signal stays blocked in the new thread until its stop jump is
// armed: a kill that comes earlier is taken then, not lost.
class stop_signal_blocked {
 public:
  stop_signal_blocked() noexcept {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGRTMIN + 1);
    pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  }
  ~stop_signal_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  stop_signal_blocked(const stop_signal_blocked&) = delete;
  stop_signal_blocked& operator=(const stop_signal_blocked&) = delete;

 private:
  sigset_t previous_;
};

// --- The thread's entries ----------------------------------------------------------

#if !defined(__x86_64__) || !(defined(__GNUC__) || defined(__clang__))
#error "the layout of pointers to virtual members below is the x86-64 Itanium C++ ABI's"
#endif

template <class Result>
using entry_of = Result (*)(TThread*);

// The final overrider of a virtual member of TThread, read from the
// object's table. The language names it only by calling it, so this reads
// the pointer to member as the Itanium C++ ABI lays it out: for a virtual
// member, one plus the slot's byte offset in the table (the second word, the
// adjustment of the object's address, is zero: TThread has no base). The
// entry takes the object's address as its first argument.
template <class Result>
entry_of<Result> FinalOverrider(TThread& thread, Result (TThread::*member)()) noexcept {
  struct itanium_member_pointer {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(member) == sizeof(itanium_member_pointer));
  itanium_member_pointer raw;
  std::memcpy(&raw, &member, sizeof raw);
  if ((raw.pointer & 1) == 0) return reinterpret_cast<entry_of<Result>>(raw.pointer);
  const char* const table = *reinterpret_cast<const char* const*>(&thread);
  return *reinterpret_cast<const entry_of<Result>*>(table + (raw.pointer - 1));
}

}  // namespace

IMPL::thread_entries IMPL::ResolveThreadEntries(TThread& thread) noexcept {
  return {FinalOverrider(thread, &TThread::Run), FinalOverrider(thread, &TThread::OnException),
          FinalOverrider(thread, &TThread::OnExit)};
}

IMPL::thread_create_fault IMPL::SetThreadCreateFaultHook(thread_create_fault hook) noexcept {
  return create_fault_hook.exchange(hook, std::memory_order_acq_rel);
}

IMPL::thread_kill_call IMPL::SetThreadKillHook(thread_kill_call hook) noexcept {
  return kill_call.exchange(hook ? hook : &::pthread_kill, std::memory_order_acq_rel);
}

void IMPL::ThrowThreadInvalidState(const char* operation, std::int32_t state) {
  CErrorMessage(operation, "invalid state : " + std::to_string(state)).Throw<threadExp>(ThreadErrInvalidState);
}

std::int32_t IMPL::thread_inspector::Waiters(TThread& thread) {
  CFastLockGuard guard(thread.lock_);
  return thread.waiters_;
}

// --- CThread_Imp ------------------------------------------------------------------

CThread_Imp::CThread_Imp() : finished(false) { start_sem = new CSem(0, 1); }

CThread_Imp::~CThread_Imp() noexcept(false) { delete std::exchange(start_sem, nullptr); }

void CThread_Imp::Create(TThread* owner, std::size_t stack_size) {
  pthread_attr_t attr;
  int error = RunStep(step::attr_init, [&] { return pthread_attr_init(&attr); });
  if (error) ThrowCreateFailure(step::attr_init, error, 0);

  step failed = step::attr_destroy;
  int policy = 0;
  sched_param param{};
  const auto attempt = [&](step which, auto call) {
    if (error) return;
    error = RunStep(which, call);
    if (error) failed = which;
  };
  attempt(step::get_policy, [&] { return pthread_attr_getschedpolicy(&attr, &policy); });
  attempt(step::get_param, [&] { return pthread_attr_getschedparam(&attr, &param); });
  attempt(step::set_inherit, [&] { return pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED); });
  attempt(step::set_policy, [&] { return pthread_attr_setschedpolicy(&attr, policy); });
  attempt(step::set_param, [&] { return pthread_attr_setschedparam(&attr, &param); });
  attempt(step::set_detach, [&] { return pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); });
  // A guard page, so that an overflow faults instead of running into the
  // neighbouring memory.
  attempt(step::set_guard, [&] { return pthread_attr_setguardsize(&attr, GetOsInfo().page_size); });
  if (stack_size != 0) attempt(step::set_stack, [&] { return pthread_attr_setstacksize(&attr, stack_size); });
  attempt(step::create, [&] {
    const stop_signal_blocked blocked;
    return pthread_create(&handle, &attr, &ThreadStartRoutine, owner);
  });
  if (error) {
    pthread_attr_destroy(&attr);
    ThrowCreateFailure(failed, error, policy);
  }
  started = true;
  error = RunStep(step::attr_destroy, [&] { return pthread_attr_destroy(&attr); });
  if (error) ThrowCreateFailure(step::attr_destroy, error, policy);
}

void CThread_Imp::Kill() {
  const int error = kill_call.load(std::memory_order_acquire)(handle, SIGRTMIN + 1);
  if (error == 0) {
    WaitEvent(finished);
  } else if (error == ESRCH) {
    RaiseEvent(finished);
  } else {
    CErrorMessage("CThread_Imp::Kill", "failed send the kill signal")
        .Errno("error code", "error desc", error)
        .Throw<threadExp>(ThreadErrKill);
  }
}

// --- TThread -------------------------------------------------------------------------

TThread::TThread(bool auto_destroy, std::size_t stack_size, int priority_level) {
  try {
    Create(auto_destroy, stack_size);
    SetPriority(priority_level);
  } catch (...) {
    // A thread made before the failure waits on its start semaphore: end it
    // and free its record before the exception leaves with the object.
    try {
      CFastLockGuard guard(lock_);
      if (IsThreadAlive(state_.load(std::memory_order_relaxed))) {
        state_.exchange(ThreadStateStopping);
        imp_->Kill();
        state_.exchange(ThreadStateKilled);
      }
      _ReleaseImp();
    } catch (...) {  // the first failure is the one to report
    }
    throw;
  }
}

TThread::~TThread() noexcept(false) {
  // Deleting itself at the end of its own thread: what the thread made, in
  // the destructors too, goes before waiters hear of the end, for a waiter
  // may go on to end the process, whose exit releases what this needs.
  if (deleting_itself_) ReleaseThreadCaches();
  CFastLockGuard guard(lock_);
  try {
    if (deleting_itself_ && imp_) RaiseEvent(imp_->finished);
    for (;;) {
      if (IsThreadAlive(state_.load(std::memory_order_relaxed))) {
        state_.exchange(ThreadStateStopping);
        imp_->Kill();
        state_.exchange(ThreadStateKilled);
      }
      if (waiters_ == 0) break;
      guard.Unlock();
      ThreadSleep(1u);
      guard.Lock();
    }
  } catch (...) {
    // A failing kill step: everything is freed all the same; the failure
    // leaves unless another exception is on its way.
    try {
      _ReleaseImp();
    } catch (...) {
    }
    if (guard.IsHeld()) guard.Unlock();
    delete std::exchange(resume_sem_, nullptr);
    if (std::uncaught_exceptions() == 0) throw;
    return;
  }
  _ReleaseImp();
  guard.Unlock();
  delete std::exchange(resume_sem_, nullptr);
  lock_.Destroy();
}

int TThread::Reserved1() { return 0; }
int TThread::Reserved2() { return 0; }
bool TThread::OnException() { return false; }
void TThread::OnExit() {}
void TThread::OnKill(int) {}
int TThread::GetKillExitCode(int exit_code) { return exit_code; }

void TThread::Create(bool auto_destroy, std::size_t stack_size) {
  CFastLockGuard guard(lock_);
  // The waiters of an earlier thread leave first: the last frees its record.
  while (waiters_ != 0 && !IsThreadAlive(state_.load(std::memory_order_relaxed))) {
    guard.Unlock();
    ThreadSleep(1u);
    guard.Lock();
  }
  if (imp_) ThrowFixed<threadExp>(ThreadErrAlreadyCreated, "TThread::Create - the thread was already created");
  auto_destroy_.exchange(auto_destroy ? 1 : 0);
  exit_code_.exchange(0);

  CThread_Imp* imp;
  try {
    imp = new CThread_Imp;
  } catch (...) {
    state_.exchange(ThreadStateNone);
    throw;
  }
  imp_ = imp;  // before the thread exists: it reads it first
  try {
    imp->Create(this, stack_size != 0 ? stack_size : GetDefaultThreadStackSize());
  } catch (...) {
    if (imp->started) {
      // Only the attribute's release failed: the thread is there, and the
      // object keeps it.
      state_.exchange(ThreadStateCreated);
      throw;
    }
    imp_ = nullptr;
    state_.exchange(ThreadStateNone);
    try {
      delete imp;
    } catch (...) {  // the creation's failure is the one to report
    }
    throw;
  }
  state_.exchange(ThreadStateCreated);
}

void TThread::Resume() {
  CFastLockGuard guard(lock_);
  const std::int32_t state = state_.load(std::memory_order_relaxed);
  if (state == ThreadStateRunning) return;
  if (state != ThreadStateCreated) ThrowThreadInvalidState("TThread::Resume", state);
  if (run_flag_.load(std::memory_order_relaxed) == -1) {
    run_flag_.exchange(0);
    resume_sem_->V(1);
  } else if (imp_->start_sem) {
    // The thread calls what the table holds now, while the object is whole:
    // it never reads the table itself, which the destructors rewrite.
    imp_->entries = IMPL::ResolveThreadEntries(*this);
    imp_->start_sem->V(1);
  }
  state_.exchange(ThreadStateRunning);
}

void TThread::Suspend() {
  CFastLockGuard guard(lock_);
  const std::int32_t state = state_.load(std::memory_order_relaxed);
  if (state == ThreadStateCreated) return;
  if (state != ThreadStateRunning) ThrowThreadInvalidState("TThread::Suspend", state);
  // A count left by an earlier Resume that the body never took must not let
  // the next pause through.
  if (resume_sem_)
    resume_sem_->TryP();
  else
    resume_sem_ = new CSem(0, 1);
  run_flag_.exchange(-1);
  state_.exchange(ThreadStateCreated);
}

bool TThread::ShouldStop() {
  const std::int32_t flag = run_flag_.load(std::memory_order_acquire);
  if (flag == -1) {
    resume_sem_->P();
    return false;
  }
  return flag != 0;
}

bool TThread::IsStopped() const noexcept { return !IsThreadAlive(state_.load(std::memory_order_acquire)); }

bool TThread::TryStop() {
  CFastLockGuard guard(lock_);
  std::int32_t state = state_.load(std::memory_order_relaxed);
  if (!IsThreadAlive(state)) return true;
  if (state == ThreadStateCreated) Resume();
  state = state_.load(std::memory_order_relaxed);
  if (!IsThreadAlive(state)) ThrowThreadInvalidState("TThread::TryStop", state);
  state_.exchange(ThreadStateStopping);
  run_flag_.exchange(1);
  return false;
}

template <class Wait>
bool TThread::_WaitFor(Wait wait) {
  CFastLockGuard guard(lock_);
  if (!IsThreadAlive(state_.load(std::memory_order_relaxed))) return true;
  ++waiters_;
  CThread_Imp* const imp = imp_;
  guard.Unlock();
  bool result = false;
  std::exception_ptr failure;
  try {
    result = wait(imp->finished);
  } catch (...) {
    failure = std::current_exception();
  }
  guard.Lock();
  // The last waiter to leave an ended thread frees its record.
  if (--waiters_ == 0 && !IsThreadAlive(state_.load(std::memory_order_relaxed))) {
    _ReleaseImp();
    result = true;
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

bool TThread::WaitFor() {
  return _WaitFor([](CEvent& finished) { return WaitEvent(finished); });
}

bool TThread::WaitFor(unsigned milliseconds) {
  return _WaitFor([milliseconds](CEvent& finished) { return TimedWaitEvent(finished, milliseconds); });
}

bool TThread::WaitFor(const CTimeSpan& timeout) {
  return _WaitFor([&timeout](CEvent& finished) { return TimedWaitEvent(finished, timeout); });
}

void TThread::Kill(int exit_code) {
  CFastLockGuard guard(lock_);
  if (!IsThreadAlive(state_.load(std::memory_order_relaxed))) return;
  state_.exchange(ThreadStateStopping);
  OnKill(exit_code);
  imp_->Kill();
  state_.exchange(ThreadStateKilled);
  exit_code_.exchange(GetKillExitCode(exit_code));
  if (auto_destroy_.load(std::memory_order_relaxed) == 0) {
    if (waiters_ == 0) _ReleaseImp();
    return;
  }
  guard.Unlock();
  // The memory goes even when the destructor throws.
  try {
    delete this;
  } catch (const threadExp&) {
    throw;
  } catch (const vkExp& e) {
    CErrorMessage("TThread::Kill", "unexpected error on auto destroy").Cause(e).Throw<threadExp>(ThreadErrKill);
  } catch (...) {
    CErrorMessage("TThread::Kill", "unexpected error on auto destroy")
        .Cause(stringEx::view("unknown error"))
        .Throw<threadExp>(ThreadErrKill);
  }
}

void TThread::_ReleaseImp() {
  CThread_Imp* const imp = std::exchange(imp_, nullptr);
  if (!imp) return;
  run_flag_.exchange(0);
  delete imp;
}

void TThread::_RequireImp(const char* operation) const {
  if (!imp_) CErrorMessage(operation, "invalid thread object").Throw<threadExp>(ThreadErrInvalidObject);
}

}  // namespace Velk

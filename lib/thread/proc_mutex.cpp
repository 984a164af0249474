// Process-shared mutexes (see proc_mutex.h).
#include "thread/proc_mutex.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>

#include "os/object_owner.h"
#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

static_assert(sizeof(pthread_mutex_t) == CProcMutex::RecordSize);

constinit std::atomic<std::int64_t> setup_patience{3000000};
constinit std::atomic<IMPL::mutex_setup_hook> creator_hook{nullptr};

// A set-up record holds a recursive process-shared mutex; the C library
// keeps the kind in the record, and a record whose creator has not (or
// never) set it up is zeros.
bool IsSetUp(pthread_mutex_t* mutex) noexcept {
#ifdef __GLIBC__
  constexpr int type_bits = 3, shared_bit = 128;
  const int kind = std::atomic_ref(mutex->__data.__kind).load(std::memory_order_acquire);
  return (kind & type_bits) == PTHREAD_MUTEX_RECURSIVE && (kind & shared_bit) != 0;
#else
  return true;
#endif
}

// Waits for the creator of an existing record to set it up, 1 ms apart,
// within the patience; a record never set up is refused, saying how to
// clear the name (a creator killed half-way cannot be told from a slow one).
void AwaitSetUp(pthread_mutex_t* mutex, std::string_view operation, stringEx name) {
  const std::int64_t give_up = IMPL::MonotonicMicroseconds() + setup_patience.load(std::memory_order_relaxed);
  while (!IsSetUp(mutex)) {
    if (IMPL::MonotonicMicroseconds() >= give_up) {
      IMPL::PutSlashInFront(name);
      const stringEx advice = IMPL::RemovalAdvice(name);
      CErrorMessage(operation, "named mutex not set up by its creator")
          .Detail("smo name", name)
          .Line(std::string_view(advice.c_str(), advice.length()))
          .Throw<mutexExp>(1);
    }
    ThreadPause();
  }
}

}  // namespace

std::int64_t IMPL::SetMutexSetupPatience(std::int64_t microseconds) noexcept {
  return setup_patience.exchange(microseconds, std::memory_order_relaxed);
}

IMPL::mutex_setup_hook IMPL::SetMutexCreatorHook(mutex_setup_hook hook) noexcept {
  return creator_hook.exchange(hook, std::memory_order_relaxed);
}

void CProcMutex::CreateNamedMutex(CProcMutex& object, bool lock_now, const char* name) {
  // An existing mutex is its creator's: lock-now is for the creator only.
  if (!object.IsCreator()) {
    AwaitSetUp(object.NativeHandle(), "CProcMutex/CreateNamedMutex", stringEx(name ? name : ""));
    return;
  }
  if (const IMPL::mutex_setup_hook hook = creator_hook.load(std::memory_order_relaxed)) hook();
  pthread_mutex_t* mutex = object.NativeHandle();
  IMPL::InitRecursiveMutex(mutex, true, "CProcMutex/CreateNamedMutex");
  if (!lock_now) return;
  try {
    object.Lock();
  } catch (...) {
    pthread_mutex_destroy(mutex);  // the mapping and the name go with the view
    throw;
  }
}

CProcMutex::CProcMutex(bool lock_now, const char* name, ShareWith share)
    : view_(name, RecordSize, PROT_READ | PROT_WRITE, nullptr, share) {
  CreateNamedMutex(*this, lock_now, name);
}

CProcMutex::CProcMutex(bool lock_now, const wchar_t* name, ShareWith share)
    : view_(name, RecordSize, PROT_READ | PROT_WRITE, nullptr, share) {
  CreateNamedMutex(*this, lock_now, IMPL::WideToSystem(wstringEx(name ? name : L"")).c_str());
}

CProcMutex::CProcMutex(const char* name) : CProcMutex(stringEx(name ? name : ""), open_only{}) {}

CProcMutex::CProcMutex(const wchar_t* name) : CProcMutex(IMPL::WideToSystem(wstringEx(name ? name : L"")), open_only{}) {}

CProcMutex::CProcMutex(stringEx name, open_only) : view_(name.c_str(), PROT_READ | PROT_WRITE) {
  // Another program's object of this name could be smaller than the
  // mutex; using it would fault.
  if (view_.GetSize() >= RecordSize) {
    AwaitSetUp(NativeHandle(), "CProcMutex::CProcMutex", name);
    return;
  }
  IMPL::PutSlashInFront(name);
  CErrorMessage("CProcMutex::CProcMutex", "shared memory object too small for a mutex")
      .Detail("smo name", name)
      .Detail("smo size", view_.GetSize())
      .Throw<mutexExp>(1);
}

CProcMutex::~CProcMutex() noexcept(false) {
  if (!IsCreator()) return;
  const int error = pthread_mutex_destroy(NativeHandle());
  // The view is released after this in every case.
  if (error != 0 && std::uncaught_exceptions() == 0)
    IMPL::ThrowMutexFailure(IMPL::mutex_failure::destroy, "CProcMutex::~CProcMutex", error);
}

bool CProcMutex::TimedLock(unsigned milliseconds) {
  return IMPL::MutexTimedLock(NativeHandle(), IMPL::wait_limit::Milliseconds(milliseconds), heads);
}

bool CProcMutex::TimedLock(const CTimeSpan& timeout) {
  return IMPL::MutexTimedLock(NativeHandle(), IMPL::wait_limit::Span(timeout), heads);
}

}  // namespace Velk

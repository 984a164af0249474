// Process-shared mutexes (see proc_mutex.h).
#include "thread/proc_mutex.h"

#include <sys/mman.h>

#include <exception>

#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

static_assert(sizeof(pthread_mutex_t) == CProcMutex::RecordSize);

}  // namespace

void CProcMutex::CreateNamedMutex(CProcMutex& object, bool lock_now) {
  // An existing mutex is its creator's: lock-now is for the creator only.
  if (!object.IsCreator()) return;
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

CProcMutex::CProcMutex(bool lock_now, const char* name) : view_(name, RecordSize, PROT_READ | PROT_WRITE) {
  CreateNamedMutex(*this, lock_now);
}

CProcMutex::CProcMutex(bool lock_now, const wchar_t* name) : view_(name, RecordSize, PROT_READ | PROT_WRITE) {
  CreateNamedMutex(*this, lock_now);
}

CProcMutex::CProcMutex(const char* name) : CProcMutex(stringEx(name ? name : ""), open_only{}) {}

CProcMutex::CProcMutex(const wchar_t* name) : CProcMutex(IMPL::WideToSystem(wstringEx(name ? name : L"")), open_only{}) {}

CProcMutex::CProcMutex(stringEx name, open_only) : view_(name.c_str(), PROT_READ | PROT_WRITE) {
  // Another program's object of this name could be smaller than the
  // mutex; using it would fault.
  if (view_.GetSize() >= RecordSize) return;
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

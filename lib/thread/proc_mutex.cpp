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
#include "thread/record_mark.h"
#include "time/sleep.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The record's mark lies after the mutex.
constexpr std::size_t mark_offset = sizeof(pthread_mutex_t);
static_assert(mark_offset == 40 && CProcMutex::RecordSize == mark_offset + sizeof(IMPL::record_mark));

IMPL::record_mark MarkFor(bool companion) noexcept { return companion ? IMPL::companion_mark : IMPL::mutex_mark; }

constinit std::atomic<std::int64_t> setup_patience{3000000};
constinit std::atomic<IMPL::mutex_setup_hook> creator_hook{nullptr};

// A mutex that some build has set up: recursive and process-shared (the C
// library keeps the kind in the record; a record nobody set up is zeros).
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
// within the patience, until it bears the mark wanted. A record of another
// mark is refused at once, and so is a mutex set up under no mark: this
// build's creators mark the record busy before they set the mutex up, so
// that is an earlier build's (whose record may be too short to hold a
// mark). A record never set up is refused, saying how to clear the name
// (a creator killed half-way cannot be told from a slow one).
void AwaitSetUp(const CShMem& view, IMPL::record_mark wanted, std::string_view operation, stringEx name) {
  auto* const mutex = static_cast<pthread_mutex_t*>(view.GetView());
  const bool has_mark = view.GetSize() >= CProcMutex::RecordSize;
  const std::int64_t give_up = IMPL::MonotonicMicroseconds() + setup_patience.load(std::memory_order_relaxed);
  for (;;) {
    const IMPL::record_mark found =
        has_mark ? IMPL::MarkAt(mutex, mark_offset).load(std::memory_order_acquire) : IMPL::record_mark{0};
    if (found == wanted) return;
    if ((found != 0 && found != IMPL::busy_mark) || (found == 0 && IsSetUp(mutex))) {
      IMPL::PutSlashInFront(name);
      IMPL::ForeignRecord(operation, "mutex", "smo name", name, found, wanted).Throw<mutexExp>(1);
    }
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

void CProcMutex::CreateNamedMutex(CProcMutex& object, bool lock_now, const char* name, bool companion) {
  const IMPL::record_mark mark = MarkFor(companion);
  // An existing mutex is its creator's: lock-now is for the creator only.
  if (!object.IsCreator()) {
    AwaitSetUp(object.view_, mark, "CProcMutex/CreateNamedMutex", stringEx(name ? name : ""));
    return;
  }
  if (const IMPL::mutex_setup_hook hook = creator_hook.load(std::memory_order_relaxed)) hook();
  pthread_mutex_t* mutex = object.NativeHandle();
  // Busy before the mutex is set up: a set-up mutex under no mark is an
  // earlier build's.
  IMPL::MarkAt(mutex, mark_offset).store(IMPL::busy_mark, std::memory_order_seq_cst);
  IMPL::InitRecursiveMutex(mutex, true, "CProcMutex/CreateNamedMutex", companion);
  if (lock_now) {
    try {
      object.Lock();
    } catch (...) {
      pthread_mutex_destroy(mutex);  // the mapping and the name go with the view
      throw;
    }
  }
  IMPL::MarkAt(mutex, mark_offset).store(mark, std::memory_order_release);
}

CProcMutex::CProcMutex(bool lock_now, const char* name, ShareWith share)
    : view_(name, RecordSize, PROT_READ | PROT_WRITE, nullptr, share) {
  CreateNamedMutex(*this, lock_now, name);
}

CProcMutex::CProcMutex(bool lock_now, const wchar_t* name, ShareWith share)
    : view_(name, RecordSize, PROT_READ | PROT_WRITE, nullptr, share) {
  CreateNamedMutex(*this, lock_now, IMPL::WideToSystem(wstringEx(name ? name : L"")).c_str());
}

CProcMutex::CProcMutex(IMPL::event_companion, const char* name, ShareWith share)
    : view_(name, RecordSize, PROT_READ | PROT_WRITE, nullptr, share) {
  CreateNamedMutex(*this, false, name, true);
}

CProcMutex::CProcMutex(const char* name) : CProcMutex(stringEx(name ? name : ""), open_only{}) {}

CProcMutex::CProcMutex(const wchar_t* name) : CProcMutex(IMPL::WideToSystem(wstringEx(name ? name : L"")), open_only{}) {}

CProcMutex::CProcMutex(IMPL::event_companion, const char* name)
    : CProcMutex(stringEx(name ? name : ""), open_only{}, true) {}

CProcMutex::CProcMutex(stringEx name, open_only, bool companion) : view_(name.c_str(), PROT_READ | PROT_WRITE) {
  // Another program's object of this name could be smaller than the
  // mutex; using it would fault.
  if (view_.GetSize() >= sizeof(pthread_mutex_t)) {
    AwaitSetUp(view_, MarkFor(companion), "CProcMutex::CProcMutex", name);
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
  // Late openers of the old object wait rather than take a destroyed
  // mutex.
  IMPL::MarkAt(NativeHandle(), mark_offset).store(IMPL::busy_mark, std::memory_order_relaxed);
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

// CProcMutex: a recursive mutex that processes share by name. It lives in a
// shared-memory object of that name, a 48-byte record: one process-shared
// POSIX mutex at 0 and the record's mark at 40 (thread/record_mark.h); the
// process whose construction created the object sets the mutex up, marks
// the record and, when its object goes away, destroys the mutex and
// removes the name. Openers only map it, and must start using it only
// after the creator's construction has returned. The mutex is not robust:
// a process that dies holding it leaves it locked.
//
// Builds that share a mutex: those whose records carry the mark VELKMX01.
// A record of another mark is refused at open (mutexExp 1, naming both
// marks), and so is the unmarked 40-byte record of the builds before the
// marks. A process of such an earlier build takes a record of this build
// for its own (its mutex is the same C library mutex at the same place)
// and shares it correctly.
//
// The object is created with mode 0666 less the umask, so that processes of
// other users can share it; under umask 0 any local user can hold it. The
// create form takes an existing object only from the caller's user or root
// unless asked to share with any user (ShareWith, os/object_owner.h).
// Openers of both forms wait a few seconds for the creator to set the mutex
// up; a creator killed between making the object and setting it up leaves
// a name that every later opener refuses (mutexExp 1, saying to remove
// /dev/shm/<name> once no process uses it): nothing can tell a dead creator
// from a slow one, so nobody takes it over.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "os/shmem.h"
#include "thread/mutex.h"
#include "time/time_span.h"

namespace Velk {

namespace IMPL {
// Chooses the constructors of an event's companion: a robust mutex whose
// record carries a mark of its own, so that nobody takes it for a plain
// mutex or a plain mutex for it. For CProcEvent only.
struct event_companion {};
}  // namespace IMPL

// A mutex shared between processes by name.
class CProcMutex {
 public:
  // Maps the shared mutex, creating and initialising it when the name is
  // new; a creator then locks it when `lock_now` (an opener never does).
  // Another user's existing object is refused (shmemExp 1) unless `share`
  // says otherwise. Throws shmemExp, or mutexExp 1 or 4; a failed
  // construction leaves no mapping and no name that it created.
  CProcMutex(bool lock_now, const char* name, ShareWith share = ShareWith::CallerOnly);
  // A wide name is converted to the default multi-byte encoding first.
  CProcMutex(bool lock_now, const wchar_t* name, ShareWith share = ShareWith::CallerOnly);
  // Maps an existing shared mutex. Throws shmemExp, or mutexExp 1 for an
  // object too small to hold the mutex, never set up by its creator, or
  // of another mark.
  explicit CProcMutex(const char* name);
  explicit CProcMutex(const wchar_t* name);
  // An event's companion, made or opened (never locked), and opened only.
  CProcMutex(IMPL::event_companion, const char* name, ShareWith share);
  CProcMutex(IMPL::event_companion, const char* name);
  CProcMutex(const CProcMutex&) = delete;
  CProcMutex& operator=(const CProcMutex&) = delete;
  // The creator destroys the mutex (mutexExp 3 while it is held, unless
  // another exception is propagating); every object then releases its
  // mapping, and the creator removes the name.
  ~CProcMutex() noexcept(false);

  // As CMutex's, on the shared mutex.
  bool Lock() { return IMPL::MutexLock(NativeHandle(), heads); }
  bool TryLock() { return IMPL::MutexTryLock(NativeHandle(), heads); }
  bool TimedLock(unsigned milliseconds);
  bool TimedLock(const CTimeSpan& timeout);
  void Unlock() { IMPL::MutexUnlock(NativeHandle(), heads); }

  // The shared POSIX mutex, for condition waits.
  pthread_mutex_t* NativeHandle() const noexcept { return static_cast<pthread_mutex_t*>(view_.GetView()); }
  // This object created the shared mutex and owns its name.
  bool IsCreator() const noexcept { return view_.IsCreator(); }

  // The size of the shared record: the mutex, then the record's mark.
  static constexpr std::size_t RecordSize = 48;

 private:
  static constexpr IMPL::mutex_heads heads{"CProcMutex::Lock", "CProcMutex::TryLock", "CProcMutex::Unlock"};

  // The create form after mapping: initialises the mutex in the creator
  // (robust for a companion), locks it when asked and marks the record;
  // an opener waits for the set-up.
  static void CreateNamedMutex(CProcMutex& object, bool lock_now, const char* name, bool companion = false);
  // The open form on a name in the multi-byte encoding.
  struct open_only {};
  CProcMutex(stringEx name, open_only, bool companion = false);

  CShMem view_;
};

namespace IMPL {

// How long an opener waits for a mutex's creator to set it up, in
// microseconds (3 seconds unless a test sets it). Returns the value it
// replaces.
std::int64_t SetMutexSetupPatience(std::int64_t microseconds) noexcept;

// Test hook: runs in the creator of a named mutex once the object exists,
// before the mutex is set up. Returns the hook it replaces.
using mutex_setup_hook = void (*)();
mutex_setup_hook SetMutexCreatorHook(mutex_setup_hook hook) noexcept;

}  // namespace IMPL

}  // namespace Velk

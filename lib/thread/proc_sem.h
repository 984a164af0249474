// CProcSem: a counting semaphore that processes share by name, a named
// POSIX semaphore. The object whose construction created it removes the
// name again when it goes away; the others only open and close it.
//
// Names reach the system with a leading "/" and mode 0666 less the umask,
// so that processes of other users can share them; under umask 0 any local
// user can open the semaphore, drain it or post it. The system keeps the
// semaphore "x" as the file /dev/shm/sem.x: that is the shared-memory
// object CShMem("sem.x") names, and a name of more than 251 bytes is too
// long (ENAMETOOLONG). A semaphore is made whole before its name appears,
// so a creator killed at any moment leaves no half-made one.
//
// Builds that share a semaphore: all of them. Its record is the C
// library's own sem_t, which this library neither marks nor changes, so
// the mark of its layout and protocol is the C library's: the name's form
// (the file sem.<name>) and the file's size, sizeof(sem_t) (32 bytes).
// Both forms refuse a file of another size under the name (semExp 1 or 2,
// "named semaphore of another layout", with both sizes), such as an empty
// file, which would fault at the first wait. A build that ever puts more
// than the C library's semaphore behind a name gives it another form.
#pragma once

#include <semaphore.h>

#include "os/object_owner.h"
#include "string/basic_buffer.h"
#include "time/time_span.h"

namespace Velk {

// A named POSIX semaphore shared between processes.
class CProcSem {
 public:
  // Opens the semaphore of that name, or creates it with the initial count
  // (the maximum is not used). Of several processes that race on one name
  // exactly one creates it. Another user's existing semaphore is refused
  // (EACCES, naming its owner) unless `share` is ShareWith::AnyUser, and
  // so is a file of another size. Throws semExp 1.
  CProcSem(int initial, int maximum, const char* name, ShareWith share = ShareWith::CallerOnly);
  // A wide name is converted to the default multi-byte encoding first.
  CProcSem(int initial, int maximum, const wchar_t* name, ShareWith share = ShareWith::CallerOnly);
  // Opens an existing semaphore only, of any user; a file of another size
  // is refused. Throws semExp 2.
  explicit CProcSem(const char* name);
  explicit CProcSem(const wchar_t* name);
  CProcSem(const CProcSem&) = delete;
  CProcSem& operator=(const CProcSem&) = delete;
  // Closes the semaphore and, in the object that created it, removes the
  // name (one already gone is no failure). Throws semExp 3 unless another
  // exception is propagating.
  ~CProcSem() noexcept(false);

  // As CSem's, on the named semaphore.
  bool P();
  bool TryP();
  bool TimedWait(unsigned milliseconds);
  bool TimedWait(const CTimeSpan& timeout);
  // Posts `count` times; a count of 0 or less posts nothing.
  void V(int count);

  // This object created the semaphore and owns its name.
  bool IsCreator() const noexcept { return !name_.empty(); }

 private:
  // The two forms on a name in the multi-byte encoding.
  struct open_only {};
  CProcSem(int initial, stringEx name, ShareWith share);
  CProcSem(stringEx name, open_only);

  // Put "/" in front of the name in place, then open, else create; true
  // when this call created the semaphore.
  static bool CreateNamedSemaphore(CProcSem& object, stringEx& name, int initial,
                                   ShareWith share = ShareWith::CallerOnly);
  static void OpenNamedSemaphore(CProcSem& object, stringEx& name);

  sem_t* sem_ = SEM_FAILED;
  stringEx name_;  // the full name, only in the creator
};

}  // namespace Velk

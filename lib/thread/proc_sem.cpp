// Named semaphores (see proc_sem.h). The waits and posts are the semaphore
// module's, on the named semaphore's handle.
#include "thread/proc_sem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>

#include "os/exclusive_create.h"
#include "os/object_owner.h"
#include "os/shmem.h"
#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "thread/deadline.h"
#include "thread/semaphore.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::sem_heads heads{"CProcSem::P", "CProcSem::V"};

const std::initializer_list<SysErrorText> named_errors = {
    {ENOENT, "the named semaphore does not exist"},
    {EACCES, "access denied"},
    {EEXIST, "the named semaphore already exists"},
    {EINVAL, "unsupport name or value is too big"},
    {ENFILE, "too many semaphores are currently open in the system"},
    {EMFILE, "too many file descriptors are currently open in this process"},
    {ENOSPC, "there is insufficient space for the creation of the new named semaphore"},
    {ENAMETOOLONG, "semaphore name is too long"},
};

// sem_open, restarted while a signal interrupts it.
template <class... Create>
sem_t* SemOpen(const stringEx& name, int flags, Create... create) noexcept {
  sem_t* sem;
  do sem = sem_open(name.c_str(), flags, create...);
  while (sem == SEM_FAILED && errno == EINTR);
  return sem;
}

// The system keeps semaphore "/x" as /dev/shm/sem.x.
stringEx PathOf(const stringEx& name) { return IMPL::PathInFolder(name, "sem."); }

// A refused open names the semaphore's owner, where that can be read.
[[noreturn]] void ThrowNamedFailure(const char* operation, const stringEx& name, int error, int code) {
  CErrorMessage message(operation, "failed create named semaphore");
  message.Detail("semaphore name", name);
  uid_t owner;
  if (error == EACCES && IMPL::OwnerOfPath(PathOf(name), owner)) message.Detail("owner", IMPL::UserText(owner));
  message.SysError(error, named_errors).Throw<semExp>(code);
}

// A named semaphore is the C library's: its file holds one sem_t, laid
// out alike by every build of this library, which therefore all share it.
// A file of another size under the name is no such semaphore (an empty
// one faults at the first wait): refused, the handle closed.
void RefuseAnotherLayout(sem_t*& sem, const char* operation, const stringEx& name, const struct stat& state,
                         int code) {
  if (state.st_size == static_cast<off_t>(sizeof(sem_t))) return;
  sem_close(sem);
  sem = SEM_FAILED;
  CErrorMessage(operation, "named semaphore of another layout")
      .Detail("semaphore name", name)
      .Detail("record size", static_cast<long long>(state.st_size))
      .Detail("wanted size", stringEx().format("%zu (the C library's semaphore)", sizeof(sem_t)))
      .Throw<semExp>(code);
}

}  // namespace

bool CProcSem::CreateNamedSemaphore(CProcSem& object, stringEx& name, int initial, ShareWith share) {
  IMPL::PutSlashInFront(name);
  bool created = false;
  const int error = IMPL::OpenOrCreateExclusively(
      [&] { return (object.sem_ = SemOpen(name, 0)) != SEM_FAILED; },
      [&] {
        object.sem_ = SemOpen(name, O_CREAT | O_EXCL, mode_t{0666}, static_cast<unsigned>(initial));
        return object.sem_ != SEM_FAILED;
      },
      created);
  if (error != 0) ThrowNamedFailure("CProcSem/CreateNamedSemaphore", name, error, 1);
  if (created) return true;
  // The file this call mapped (the name must still be it).
  struct stat state;
  const bool known = IMPL::StateOfMapped(object.sem_, PathOf(name), state);
  if (known) RefuseAnotherLayout(object.sem_, "CProcSem/CreateNamedSemaphore", name, state, 1);
  if (share == ShareWith::AnyUser || (known && IMPL::MayTake(state.st_uid, share))) return false;
  sem_close(object.sem_);
  object.sem_ = SEM_FAILED;
  CErrorMessage message("CProcSem/CreateNamedSemaphore", "failed create named semaphore");
  message.Detail("semaphore name", name);
  if (known) message.Detail("owner", IMPL::UserText(state.st_uid));
  message
      .SysError(EACCES, {{EACCES, known ? "the named semaphore belongs to another user (ShareWith::AnyUser takes it)"
                                        : "the named semaphore's owner cannot be read"}})
      .Throw<semExp>(1);
}

void CProcSem::OpenNamedSemaphore(CProcSem& object, stringEx& name) {
  IMPL::PutSlashInFront(name);
  object.sem_ = SemOpen(name, 0);
  if (object.sem_ == SEM_FAILED) ThrowNamedFailure("CProcSem/OpenNamedSemaphore", name, errno, 2);
  struct stat state;
  if (IMPL::StateOfMapped(object.sem_, PathOf(name), state))
    RefuseAnotherLayout(object.sem_, "CProcSem/OpenNamedSemaphore", name, state, 2);
}

CProcSem::CProcSem(int initial, int /*maximum*/, const char* name, ShareWith share)
    : CProcSem(initial, stringEx(name ? name : ""), share) {}

CProcSem::CProcSem(int initial, int /*maximum*/, const wchar_t* name, ShareWith share)
    : CProcSem(initial, IMPL::WideToSystem(wstringEx(name ? name : L"")), share) {}

CProcSem::CProcSem(const char* name) : CProcSem(stringEx(name ? name : ""), open_only{}) {}

CProcSem::CProcSem(const wchar_t* name) : CProcSem(IMPL::WideToSystem(wstringEx(name ? name : L"")), open_only{}) {}

CProcSem::CProcSem(int initial, stringEx name, ShareWith share) {
  if (CreateNamedSemaphore(*this, name, initial, share)) name_ = name;
}

CProcSem::CProcSem(stringEx name, open_only) { OpenNamedSemaphore(*this, name); }

CProcSem::~CProcSem() noexcept(false) {
  if (sem_close(sem_) != 0) {
    // The name stays: a semaphore that cannot be closed is not ours to
    // remove.
    const int error = errno;
    if (std::uncaught_exceptions() == 0)
      CErrorMessage("CProcSem::~CProcSem", "failed close named semaphore")
          .SysError(error, {{EINVAL, "current object is not a valid semaphore"}})
          .Throw<semExp>(3);
    return;
  }
  if (name_.empty() || sem_unlink(name_.c_str()) == 0 || errno == ENOENT) return;
  const int error = errno;
  if (std::uncaught_exceptions() == 0)
    CErrorMessage("CProcSem::~CProcSem", "failed unlink the named semaphore")
        .Detail("semaphore name", name_)
        .SysError(error, {{EACCES, "access denied"}, {ENAMETOOLONG, "semaphore name is too long"}})
        .Throw<semExp>(3);
}

bool CProcSem::P() { return IMPL::SemWait(sem_, heads); }

bool CProcSem::TryP() { return IMPL::SemTryWait(sem_, heads); }

bool CProcSem::TimedWait(unsigned milliseconds) {
  return IMPL::SemTimedWait(sem_, IMPL::wait_limit::Milliseconds(milliseconds), heads);
}

bool CProcSem::TimedWait(const CTimeSpan& timeout) { return IMPL::SemTimedWait(sem_, IMPL::wait_limit::Span(timeout), heads); }

void CProcSem::V(int count) { IMPL::SemPost(sem_, count, heads); }

}  // namespace Velk

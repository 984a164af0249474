// Named POSIX shared-memory objects (see shmem.h).
#include "os/shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "os/exclusive_create.h"
#include "os/system_text.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

// Implements named shared memory on shm_open, ftruncate and mmap. A constructor first opens or
// creates the object, then maps it through SetupMapView; the destructor unmaps, closes and, for a
// creator, removes the name. Whether an object owns its name is told by name_ alone, which stays
// empty in an opener. A constructor that throws gets no destructor call, so each failing step
// itself closes the descriptor and removes a name this object created. The errno of the failed
// step is saved before such clean-up and then explained from that step's own table.
const IMPL::lock_unit_modules modules;

constexpr mode_t permissions = 0666;

// One table per system call, because the same errno means different things: EINVAL is a bad name
// here but a bad size when sizing. At namespace scope the arrays behind these lists live as long
// as the lists themselves.
const std::initializer_list<SysErrorText> open_errors = {
    {ENOENT, "the shared memory object does not exist"},
    {EACCES, "access denied"},
    {EEXIST, "the shared memory object already exists"},
    {EINVAL, "unsupport name"},
    {ENFILE, "too many shared memory objects are currently open in the system"},
    {EMFILE, "too many file descriptors are currently in use by this process"},
    {ENOSPC, "there is insufficient space for the creation of the new shared memory object"},
    {ENAMETOOLONG, "name is too long"},
    {EOPNOTSUPP, "the request mode does not supported"},
};

const std::initializer_list<SysErrorText> sizing_errors = {
    {EIO, "io error to the file system"},
    {EBADF, "invalid smo descriptor"},
    {EINVAL, "invalid size or there is no write permission"},
    {EFBIG, "size too big"},
    {EROFS, "the path resides on a read-only file system"},
};

const std::initializer_list<SysErrorText> state_errors = {
    {EPERM, "permission denied"},
    {EACCES, "access denied"},
    {EINVAL, "invalid shared memory object"},
};

const std::initializer_list<SysErrorText> mapping_errors = {
    {EBADF, "invalid descriptor"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the descriptor does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EOPNOTSUPP, "the request flags does not supported in this system"},
};

// EINTR needs no row, as CloseDescriptor reports it as success.
const std::initializer_list<SysErrorText> close_errors = {
    {EIO, "io error occurred"},
    {EBADF, "invalid smo descriptor"},
};

// ENOENT needs no row: a name that is already gone counts as removed.
const std::initializer_list<SysErrorText> remove_errors = {
    {EACCES, "access denied"},
    {ENAMETOOLONG, "name is too long"},
};

// PrivateView is not a PROT_* combination, so it reaches the default and opens read-write, as does
// PROT_READ | PROT_WRITE. Read-only protections ask for no more than O_RDONLY, so a reader can
// open an object it has no right to write.
int AccessOf(int protection) noexcept {
  switch (protection) {
    case PROT_READ:
    case PROT_READ | PROT_EXEC: return O_RDONLY;
    case PROT_WRITE: return O_WRONLY;
    default: return O_RDWR;
  }
}

// The conversion must fit the type of the value: "%#x" for flags, "%#o" for a mode (0666 prints as
// "0666"), "%p" for an address.
stringEx Printed(const char* format, auto value) {
  stringEx text;
  text.format(32, format, value);
  return text;
}

// Retries when a signal interrupts the call. On failure errno is left for the caller, who must
// copy it before anything else runs. The permissions matter only when flags hold O_CREAT.
int ShmOpen(const stringEx& name, int flags) noexcept {
  int descriptor;
  do descriptor = shm_open(name.c_str(), flags, permissions);
  while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// EINTR counts as closed: Linux has released the descriptor already, and a
// second close could hit another thread's new one.
int CloseDescriptor(int descriptor) noexcept {
  return close(descriptor) == 0 || errno == EINTR ? 0 : errno;
}

// Grows the object to at least size bytes, never shrinks it: an opener may
// meet an object its creator has not sized yet. Returns 0 or the errno.
int GrowTo(int descriptor, std::int64_t size) noexcept {
  struct stat state;
  if (fstat(descriptor, &state) != 0) return errno;
  // ftruncate would also cut a larger object, and another process touching its mapping past the
  // new end would get SIGBUS. So an object of 8192 bytes asked for 4096 stays as it is, while an
  // empty one is grown to 4096, the new bytes reading as zero.
  if (state.st_size >= size) return 0;
  while (ftruncate(descriptor, size) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// The lines every open and create failure starts with. The access mode is
// the one asked for (0666, less the umask), or that of the object met when
// one is given.
CErrorMessage OpenFailure(const char* operation, const char* what, const stringEx& name, int flags,
                          const struct stat* met = nullptr) {
  CErrorMessage message(operation, what);
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits: 0100644
  // becomes 0644.
  const mode_t mode = met ? met->st_mode & 07777 : permissions;
  message.Detail("smo name", name).Detail("flag", Printed("%#x", flags)).Detail("access mode", Printed("%#o", mode));
  return message;
}

// An open refused by the object's rights tells the mode and the owner of
// the object it met, where they can be read.
CErrorMessage RefusedOpen(const char* operation, const char* what, const stringEx& name, int flags, int error) {
  struct stat met;
  // The state is looked up by name after the refusal, so the object may be gone by then; the
  // message then falls back to the mode asked for and names no owner. The error comes in as an
  // argument because this lookup may change errno.
  if (error != EACCES || !IMPL::StateOfPath(IMPL::PathInFolder(name), met)) return OpenFailure(operation, what, name, flags);
  CErrorMessage message = OpenFailure(operation, what, name, flags, &met);
  message.Detail("owner", IMPL::UserText(met.st_uid));
  return message;
}

// This EACCES is chosen by CreateSharedMemoryObject after a successful open, not returned by the
// system, so it has a text of its own beside the "access denied" of open_errors.
const std::initializer_list<SysErrorText> foreign_owner = {
    {EACCES, "the shared memory object belongs to another user (ShareWith::AnyUser takes it)"},
};

}  // namespace

void IMPL::PutSlashInFront(stringEx& name) {
  // Works on the caller's string, so the later shm_unlink uses the very name that was opened:
  // "data" becomes "/data", and "/data" stays. The result is never empty, which lets a non-empty
  // name_ mark the creator.
  if (!name.starts_with(stringEx::view("/"))) name.insert(0, "/", 1);
}

bool CShMem::CreateSharedMemoryObject(CShMem& object, stringEx& name, int access, std::int64_t size,
                                      ShareWith share) {
  // Stays -1 until the object has been opened and its owner accepted.
  object.descriptor_ = -1;
  IMPL::PutSlashInFront(name);
  // O_EXCL makes creation fail when the name exists, so a success proves that this call made the
  // object and may later remove its name.
  const int create_flags = access | O_CREAT | O_EXCL;
  int descriptor = -1;
  bool created = false;
  // Both attempts store into the same descriptor; created tells which of them succeeded.
  int error = IMPL::OpenOrCreateExclusively([&] { return (descriptor = ShmOpen(name, access)) >= 0; },
                                            [&] { return (descriptor = ShmOpen(name, create_flags)) >= 0; },
                                            created);
  if (error != 0) {
    RefusedOpen("CShMem/CreateSharedMemoryObject", "failed create shared memory object", name, create_flags, error)
        .SysError(error, open_errors)
        .Throw<shmemExp>(1);
  }
  // Only an object that was already there needs the owner check; one made by this call is the
  // caller's.
  if (!created) {
    // Read through the descriptor: the object opened, whatever the name
    // holds by now.
    struct stat state;
    const int state_error = fstat(descriptor, &state) == 0 ? 0 : errno;
    if (state_error != 0 || !IMPL::MayTake(state.st_uid, share)) {
      // The descriptor is still held by this local variable alone, so it has to be closed before
      // either throw below.
      CloseDescriptor(descriptor);
      constexpr const char* operation = "CShMem/CreateSharedMemoryObject";
      constexpr const char* what = "failed create shared memory object";
      if (state_error != 0) OpenFailure(operation, what, name, access).SysError(state_error, state_errors).Throw<shmemExp>(1);
      OpenFailure(operation, what, name, access, &state)
          .Detail("owner", IMPL::UserText(state.st_uid))
          .SysError(EACCES, foreign_owner)
          .Throw<shmemExp>(1);
    }
  }
  object.descriptor_ = descriptor;
  // Size 0 leaves the object's length alone; the mapping that follows then fails, since mmap
  // refuses a zero length with EINVAL.
  if (size < 1) return created;
  error = GrowTo(descriptor, size);
  if (error == 0) return created;
  CloseDescriptor(descriptor);
  // Only a name made by this call is removed; an object that was merely opened belongs to its
  // creator. name_ is not set yet, so nothing else would remove it.
  if (created) shm_unlink(name.c_str());
  OpenFailure("CShMem/CreateSharedMemoryObject", "failed set the size of shared memory object", name,
              created ? create_flags : access)
      .Detail("smo size", size)
      .SysError(error, sizing_errors)
      .Throw<shmemExp>(1);
}

std::uint64_t CShMem::OpenSharedMemoryObject(CShMem& object, stringEx& name, int access) {
  object.descriptor_ = -1;
  IMPL::PutSlashInFront(name);
  const int descriptor = ShmOpen(name, access);
  if (descriptor < 0) {
    // Copied at once, because building the message may change errno.
    const int error = errno;
    RefusedOpen("CShMem/OpenSharedMemoryObject", "failed create shared memory object", name, access, error)
        .SysError(error, open_errors)
        .Throw<shmemExp>(2);
  }
  object.descriptor_ = descriptor;
  struct stat state;
  // The length at this moment becomes the size of the view, and later growth is not followed. An
  // object its creator has not sized yet gives 0, which the mapping step refuses.
  if (fstat(descriptor, &state) == 0) return static_cast<std::uint64_t>(state.st_size);
  const int error = errno;
  CloseDescriptor(descriptor);
  CErrorMessage("CShMem/OpenSharedMemoryObject", "failed retrive shared memory object's state")
      .Detail("smo name", name)
      .SysError(error, state_errors)
      .Throw<shmemExp>(2);
}

void CShMem::CloseAndRemoveSharedMemoryObject(CShMem& object, const stringEx& name) {
  // The close comes first, and its failure raises before the name is touched, so the name then
  // stays.
  if (const int error = CloseDescriptor(object.descriptor_))
    CErrorMessage("CShMem/CloseAndRemoveSharedMemoryObject", "failed close shared memory object")
        .Detail("smo name", name)
        .SysError(error, close_errors)
        .Throw<shmemExp>(4);
  // An opener passes an empty name and stops here. Unlinking takes away the name only: processes
  // that have the object mapped keep their views, while a later create under that name makes a new
  // object.
  if (name.empty() || shm_unlink(name.c_str()) == 0 || errno == ENOENT) return;
  const int error = errno;
  CErrorMessage("CShMem/CloseAndRemoveSharedMemoryObject", "failed remove shared memory object")
      .Detail("smo name", name)
      .SysError(error, remove_errors)
      .Throw<shmemExp>(4);
}

void CShMem::SetupMapView(std::uint64_t size, int protection, void* address) {
  int map_protection = protection, flags = MAP_SHARED;
  // PrivateView means nothing to mmap, so it is translated first. MAP_PRIVATE copies a page on its
  // first write, which keeps the writes out of the shared object.
  if (protection == PrivateView) {
    map_protection = PROT_READ | PROT_WRITE;
    flags = MAP_PRIVATE;
  }
  // Without MAP_FIXED the address is only a hint, so the view may land elsewhere; GetView tells
  // where.
  void* view = mmap(address, size, map_protection, flags, descriptor_, 0);
  // mmap reports failure as MAP_FAILED, which is not null.
  if (view != MAP_FAILED) {
    view_ = view;
    size_ = size;
    return;
  }
  const int error = errno;
  // This runs inside a constructor that is about to throw, so the destructor will not do it. name_
  // is empty unless this object created the name, so an opened object keeps its name.
  CloseAndRemoveSharedMemoryObject(*this, name_);
  CErrorMessage("CShMem/SetupMapView", "failed create memory view")
      .Detail("size", size)
      .Detail("address arg", Printed("%p", address))
      .Detail("protection", Printed("%#x", map_protection))
      .Detail("flags", Printed("%#x", flags))
      .SysError(error, mapping_errors)
      .Throw<shmemExp>(3);
}

// A null name is taken as empty, which PutSlashInFront then turns into "/".
CShMem::CShMem(const char* name, std::size_t size, int protection, void* address, ShareWith share)
    : CShMem(stringEx(name ? name : ""), size, protection, address, share) {}

CShMem::CShMem(const char* name, int protection, void* address)
    : CShMem(stringEx(name ? name : ""), protection, address, open_only{}) {}

CShMem::CShMem(const wchar_t* name, std::size_t size, int protection, void* address, ShareWith share)
    : CShMem(IMPL::WideToSystem(wstringEx(name ? name : L"")), size, protection, address, share) {}

CShMem::CShMem(const wchar_t* name, int protection, void* address)
    : CShMem(IMPL::WideToSystem(wstringEx(name ? name : L"")), protection, address, open_only{}) {}

CShMem::CShMem(stringEx name, std::size_t size, int protection, void* address, ShareWith share) {
  // name_ must be set before SetupMapView, whose failure path removes the name found there. By now
  // the name has its leading slash.
  if (CreateSharedMemoryObject(*this, name, AccessOf(protection), static_cast<std::int64_t>(size), share))
    name_ = name;
  SetupMapView(size, protection, address);
}

CShMem::CShMem(stringEx name, int protection, void* address, open_only) {
  const std::uint64_t size = OpenSharedMemoryObject(*this, name, AccessOf(protection));
  size_ = size;
  SetupMapView(size, protection, address);
}

// Destructors are noexcept by default, and a throw from one would end the process; noexcept(false)
// lets a failed clean-up reach the caller.
CShMem::~CShMem() noexcept(false) {
  if (munmap(view_, size_) == 0) {
    try {
      CloseAndRemoveSharedMemoryObject(*this, name_);
    } catch (...) {
      // The exception caught here no longer counts as uncaught, so 0 means that no other one is
      // propagating. Throwing during stack unwinding would call std::terminate, so in that case
      // the failure is dropped.
      if (std::uncaught_exceptions() == 0) throw;
    }
    return;
  }
  // Saved before the close and unlink below can overwrite it; both are still tried after a failed
  // unmap.
  const int error = errno;
  try {
    CloseAndRemoveSharedMemoryObject(*this, name_);
  } catch (...) {  // the unmap failure is the one to tell
  }
  if (std::uncaught_exceptions() > 0) return;
  CErrorMessage("CShMem::~CShMem", "failed unmap shared memory object")
      .Detail("address", Printed("%p", view_))
      .Detail("size", size_)
      .SysError(error, {{EINVAL, "invalid address or size"}})
      .Throw<shmemExp>(4);
}

}  // namespace Velk

// Whose existing named object (shared memory, a semaphore) a create-or-open
// takes. The system keeps them in one sticky world-writable folder, where
// any user may make a name first; like the kernel's protected_regular rule
// for such a folder, a create-or-open takes only an object of the caller or
// of the folder's owner, unless the caller means to share with other users.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "string/basic_buffer.h"

namespace Velk {

// Whose object of the name a create-or-open constructor takes when the name
// exists already.
enum class ShareWith {
  // The caller's effective user's, or the folder's owner's (root's for
  // /dev/shm); another user's object is refused, naming its owner.
  CallerOnly,
  // Any user's: for objects shared on purpose between users.
  AnyUser,
};

namespace IMPL {

// The folder of the named shared-memory objects and semaphores.
inline constexpr const char shared_objects_folder[] = "/dev/shm";

// The file of a full name ("/x") in the folder: /dev/shm/x, or with the
// system's prefix for its kind (a semaphore's "sem.") /dev/shm/sem.x.
stringEx PathInFolder(const stringEx& full_name, std::string_view prefix = {});

// The line a refusal of an object never set up ends with: which files to
// remove (the object's, and a companion's with its suffix) once no
// process uses them.
stringEx RemovalAdvice(const stringEx& full_name, std::string_view companion_suffix = {});

// True when a create-or-open may take an existing object owned by `owner`.
bool MayTake(uid_t owner, ShareWith share) noexcept;

// A user for a message: "nobody (uid 65534)", or "uid 1234" without a name.
stringEx UserText(uid_t user);

// The state (owner, mode, size) of the file at `path` (under the folder),
// and its owner alone; false when it cannot be read.
bool StateOfPath(const stringEx& path, struct stat& state) noexcept;
bool OwnerOfPath(const stringEx& path, uid_t& owner) noexcept;

// The state of the file mapped at `address` in this process, which `path`
// must still name (the same device and inode): false when it does not, or
// the name cannot be read. Without /proc, the state of the name's file.
bool StateOfMapped(const void* address, const stringEx& path, struct stat& state) noexcept;

}  // namespace IMPL

}  // namespace Velk

// Named POSIX shared-memory objects with one mapped view each. The first
// process creates the object under an agreed name and sizes it, later ones
// open it by that name; the creator removes the name when it goes away.
// Names are files of /dev/shm, at most 255 bytes after the leading "/";
// the system keeps a named semaphore "x" there as "sem.x", so CShMem
// ("sem.x") reaches CProcSem("x")'s file: keep such names apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/object_owner.h"
#include "string/basic_buffer.h"

namespace Velk {

namespace IMPL {
// Names of process-shared objects reach the system with a leading "/": one
// is put in front when the name lacks it (an empty name becomes "/").
void PutSlashInFront(stringEx& name);
}  // namespace IMPL

// A POSIX shared-memory object mapped into the process.
class CShMem {
 public:
  // Protection of the library's own beside mmap's PROT_* values: a private
  // read-write view, whose writes no other process sees.
  static constexpr int PrivateView = 0x40000000;

  // Creates the object, or opens it when it exists (then grows it to size
  // if it is smaller), and maps size bytes at the suggested address (null:
  // the system chooses). Protection 1 and 5 open read-only, 2 write-only,
  // anything else read-write. A name without a leading "/" gets one.
  // An existing object of another user is refused (EACCES, naming its
  // owner) unless `share` is ShareWith::AnyUser (see object_owner.h).
  // Throws shmemExp: 1 creating, sizing or a refused owner, 3 mapping. The
  // message's "access mode" is the mode of the object met when the object
  // or its rights refused the open, else the mode asked for (0666, which
  // the umask reduces).
  CShMem(const char* name, std::size_t size, int protection, void* address = nullptr,
         ShareWith share = ShareWith::CallerOnly);
  // A wide name is converted to the default multi-byte encoding first.
  CShMem(const wchar_t* name, std::size_t size, int protection, void* address = nullptr,
         ShareWith share = ShareWith::CallerOnly);
  // Opens an existing object only, of any user (the caller names an object
  // it expects to be there), and maps the whole of it. Throws shmemExp:
  // 2 opening, 3 mapping.
  CShMem(const char* name, int protection, void* address = nullptr);
  CShMem(const wchar_t* name, int protection, void* address = nullptr);
  CShMem(const CShMem&) = delete;
  CShMem& operator=(const CShMem&) = delete;
  // Unmaps, closes, and removes the name when this object created it; a
  // failure (shmemExp 4) is raised only when no other exception is
  // propagating.
  ~CShMem() noexcept(false);

  // The mapping's first byte and its size in bytes.
  void* GetView() const noexcept { return view_; }
  std::uint64_t GetSize() const noexcept { return size_; }
  // This object created the shared-memory object and owns its name.
  bool IsCreator() const noexcept { return !name_.empty(); }

 private:
  // The two forms on a name in the system's multi-byte text.
  struct open_only {};
  CShMem(stringEx name, std::size_t size, int protection, void* address, ShareWith share);
  CShMem(stringEx name, int protection, void* address, open_only);

  // Opens or creates; true when this call created the object. The name
  // gets its leading "/" in place. An opened object must be one `share`
  // allows.
  static bool CreateSharedMemoryObject(CShMem& object, stringEx& name, int access, std::int64_t size,
                                       ShareWith share = ShareWith::CallerOnly);
  // Opens an existing object; returns its size.
  static std::uint64_t OpenSharedMemoryObject(CShMem& object, stringEx& name, int access);
  // Closes the descriptor and, for a non-empty name, removes the name.
  static void CloseAndRemoveSharedMemoryObject(CShMem& object, const stringEx& name);
  // Maps size bytes of the open object; a failure closes it again (and
  // removes the name this object created) before raising.
  void SetupMapView(std::uint64_t size, int protection, void* address);

  int descriptor_ = -1;
  void* view_ = nullptr;
  std::uint64_t size_ = 0;
  stringEx name_;  // only in the creator
};

}  // namespace Velk

// Files mapped into memory: CFileMapping owns one descriptor opened for the
// access the mapping needs; each CFileMapping::CView maps one window of the
// file at a byte offset, shared by its copies and unmapped by the last one.
// Views stay valid after the mapping object is gone. Failures are fmppExp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_count.h"
#include "string/shared_handle.h"

namespace Velk {

// A view of a file mapped into memory.
class CFileMapping {
 public:
  // The protection of a view that is a private copy: written pages stay in
  // this process and never reach the file.
  static constexpr int private_copy = 0x40000000;

  // Opens an existing file for the mappings of `protection` (PROT_* bits):
  // 1 and 5 read only, 2 write only, anything else read-write; code 25. A
  // null pointer is the empty path. Wide paths are converted to the
  // multi-byte encoding first. The open never waits (a FIFO without a
  // writer is open at once; no view of it can be made).
  CFileMapping(const stringEx& path, int protection);
  CFileMapping(const wstringEx& path, int protection);
  CFileMapping(const char* path, int protection);
  CFileMapping(const wchar_t* path, int protection);
  // Owns a duplicate of the descriptor (close-on-exec); code 26.
  explicit CFileMapping(int descriptor);
  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;
  // Closes the descriptor; a failure is raised (code 29) only when no other
  // exception is propagating.
  ~CFileMapping() noexcept(false);

  // The descriptor the mapping owns.
  int GetHandle() const noexcept { return descriptor_; }

  // One mapped window. Callers use the bytes at address, size of them.
  class CView {
   public:
    // Maps `size` bytes of the file at `offset`: protection in PROT_* bits
    // with a shared mapping, or private_copy; the hint is mmap's (null lets
    // the system choose). Code 27. A view of a regular file must lie inside
    // the file when it is made: one whose range passes the file's end (an
    // empty file, an offset past the end) is refused, naming the file, its
    // size, the offset and the size asked for.
    //
    // A file cut shorter under a live view (by this process or another)
    // ends the process at the next touch of a page past its new end: the
    // kernel's SIGBUS, which no call here can catch, and which the
    // fatal-error handler reports as a bus error. Map only files that no
    // one truncates while the view lives (a file of one's own, or one
    // under a lock that every writer takes).
    CView(const CFileMapping& mapping, const std::int64_t& offset, std::size_t size, int protection,
          void* hint = nullptr);
    CView(const CView& other) noexcept;
    // Nothing happens for a view of the same address and size; otherwise
    // this view's own share is released first.
    CView& operator=(const CView& other);
    // A failing unmap is raised (code 28) only when no other exception is
    // propagating.
    ~CView() noexcept(false);

    // Gives up this object's share (the last holder unmaps; code 28) and
    // leaves the object empty, so a second release does nothing.
    void _Release();
    // Writes the dirty pages back and waits for it; code 30.
    void Flush();

    // GetFileName's look-up view: one page at offset 0, read-only, whatever
    // the file's size (it is never touched).
    struct peek_tag {};
    CView(const CFileMapping& mapping, peek_tag);

    void* address = nullptr;                // the byte at the requested offset
    std::uint64_t size = 0;                 // as requested
    IMPL::shared_count* count = nullptr;    // shared by the copies
    std::int64_t page_offset = 0;           // offset within its page: address - mapping start
  };

  // The path of the mapped file as the process's map list shows it; code 31
  // when the mapping is not listed.
  static stringEx GetFileName(const CFileMapping& mapping);

 private:
  void OpenPath(const stringEx& path, int protection);

  int descriptor_ = -1;
};

namespace IMPL {
// The shared mapping handle's release: a close failure has nowhere to go.
struct FileMappingTraits {
  using value_type = CFileMapping*;
  static constexpr CFileMapping* Null() noexcept { return nullptr; }
  static void Release(CFileMapping* mapping) noexcept {
    try {
      delete mapping;  // freed even when the destructor throws
    } catch (...) {
    }
  }
};

// Maps a view of the descriptor into `view`; CView's constructor.
void SetupMapView(CFileMapping::CView& view, int descriptor, std::int64_t offset, std::size_t size, int protection,
                  void* hint);
}  // namespace IMPL

// A mapping object shared by handles: each new handle made from a
// CFileMapping holds a mapping of its own over a duplicate descriptor.
class CSharedFileMapping : public CSharedHandle<IMPL::FileMappingTraits> {
 public:
  // An empty handle.
  CSharedFileMapping() noexcept = default;
  // A new mapping object over a duplicate of the mapping's descriptor
  // (fmppExp 26 when it cannot be made).
  explicit CSharedFileMapping(const CFileMapping& mapping)
      : CSharedHandle(new CFileMapping(mapping.GetHandle())) {}
  // The mapping object (the handle must hold one).
  CFileMapping* operator->() const noexcept { return get(); }
  CFileMapping& operator*() const noexcept { return *get(); }
};

}  // namespace Velk

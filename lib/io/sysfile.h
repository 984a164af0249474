// Files by descriptor: CSysFile holds one POSIX file descriptor, shared by
// the copies of the object through a separately allocated count, and the
// full path it was opened with. The last owning copy closes the
// descriptor. Every descriptor the library opens or duplicates carries
// close-on-exec, except duplicates made for a child. Each data call is one
// system call, repeated only when interrupted: short counts come back to
// the caller. Failures are sysfileExp with the operation's code.
//
// The destructor raises a failing close when no other exception is
// propagating: keep CSysFile objects out of standard containers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_count.h"

namespace Velk {

// A file descriptor shared between copies: open, read, write, position, lock.
class CSysFile {
 public:
  // Holds no descriptor.
  CSysFile() noexcept = default;
  // Another owner of the other's descriptor and path.
  CSysFile(const CSysFile& other) noexcept;
  // Takes over the other's share; the other holds nothing afterwards.
  CSysFile(CSysFile&& other) noexcept;
  // The share given up is closed when this was its last owner.
  CSysFile& operator=(const CSysFile& other);
  CSysFile& operator=(CSysFile&& other);
  // The last owner closes the descriptor; a failing close (sysfileExp 6) is
  // raised only when no other exception is propagating.
  ~CSysFile() noexcept(false);

  // --- Opening and closing ---------------------------------------------------
  // Access: O_RDONLY, O_WRONLY or O_RDWR. Creation: 0 (must exist), O_CREAT,
  // O_CREAT | O_TRUNC or O_CREAT | O_EXCL. Share: 1 a shared, 2 an exclusive
  // whole-file lock, taken without waiting (a conflict fails the open), else
  // none. Mode: the permission bits of a created file. Flags: 1 direct I/O
  // (dropped when refused), 2 synchronous writes, 4 random and 8 sequential
  // access advice, 16 an open that never waits (O_NONBLOCK: a FIFO
  // without a writer, a device that would wait, is open at once; the
  // descriptor is made blocking again afterwards, so the caller checks what
  // it opened before it reads).
  //
  // Open makes the path full first (CDir::ConvToFullPath, which drops a
  // ".." with the name before it) and keeps that path; OpenPath opens and
  // keeps the path as given.
  //
  // Links: both reach the file by the walk that every open of a path the
  // library makes goes through, for reading, writing or creating (CDir's
  // whole-file reads and writes, copies, moves and backups, CFileMapping,
  // CAtomicFile, the loggers' and the registry's files). Each name is
  // opened relative to the folder before it and each link is read and
  // followed by the walk itself, so a name that another process swaps for
  // a link meanwhile is never followed. A link that stands in a sticky
  // folder every user may write (as /tmp) is followed only when the caller
  // (its file-system uid) or the folder's owner owns it, as the kernel's
  // protected_symlinks rule has it, whatever that setting is: another
  // user's link there fails the open (code 4, EACCES, the link, its folder
  // and their owners named) before anything is read, made or written
  // through it. Any other link is followed whoever made it. A link at the
  // last name is not followed where the open follows none (O_NOFOLLOW:
  // ELOOP; O_CREAT | O_EXCL: EEXIST); a link under /proc and a name of
  // the process's own descriptors (/dev/stdout) are the kernel's to follow.
  //
  // On success the object
  // holds the new descriptor alone (copies keep the old one); on failure it
  // keeps its descriptor with an empty path. A truncating open with a share
  // lock truncates only once the lock is held. A wide path is converted to
  // the system multi-byte encoding first.
  void Open(const stringEx& path, int access, int creation = 0, int share = 0, int mode = 0666, int flags = 0);
  void Open(const wstringEx& path, int access, int creation = 0, int share = 0, int mode = 0666, int flags = 0);
  void OpenPath(const stringEx& path, int access, int creation = 0, int share = 0, int mode = 0666, int flags = 0);
  void OpenPath(const wstringEx& path, int access, int creation = 0, int share = 0, int mode = 0666, int flags = 0);
  // Holds standard input (0), output (1) or error (2) without owning it.
  // Any other type lets go of the descriptor held and throws.
  void Open(int console);
  // The stored path opened again as a separate open file (creation 0, mode
  // 0666); this object is unchanged.
  CSysFile ReOpen(int access, int share, int flags) const;

  // A duplicate descriptor: inherited by spawned programs when inheritable,
  // else with close-on-exec.
  static int Dup(int descriptor, bool inheritable);
  // A duplicate with its own count and a share of the path.
  CSysFile Duplicate(bool inheritable) const;
  // Empties the path and lets go of the descriptor (the last owner closes).
  void Close();
  // close of a raw descriptor, once: when it reports EINTR the descriptor
  // is released all the same. Negative descriptors are ignored; a failure
  // is raised only when no other exception is propagating.
  static void __Close(int descriptor);
  // Gives up ownership without closing; only the sole owner may. The
  // object keeps the descriptor, which it will not close.
  std::int64_t Disclaim();

  // The path kept by the last open (empty for a console or a failed open).
  stringEx GetPath() const { return path_; }
  // True while the object holds a descriptor.
  bool IsOpen() const noexcept { return descriptor_ != -1; }
  // The descriptor; -1 when the object holds none.
  std::int64_t GetHandle() const noexcept { return descriptor_; }

  // --- Data, positions, size ---------------------------------------------------
  // Reads at the position and moves it; returns what one system call gave,
  // 0 at the end of the file. A failure throws sysfileExp 7.
  std::int64_t Read(void* buffer, std::size_t size);
  // At an offset; the position is neither used nor moved.
  std::int64_t ReadPos(void* buffer, std::size_t size, std::int64_t offset);
  // Writes at the position (and moves it), or at an offset; returns what
  // one system call took, which may be less than size (WriteAll offers the
  // rest). A failure throws sysfileExp 9, 34 for a closed pipe.
  std::int64_t Write(const void* buffer, std::size_t size);
  std::int64_t Write(const void* buffer, std::size_t size, std::int64_t offset);
  // Each returns the new position from the start of the file.
  std::int64_t SeekBegin(const std::int64_t& offset);
  std::int64_t SeekCurrent(const std::int64_t& delta);
  std::int64_t SeekEnd(const std::int64_t& delta);
  std::int64_t GetCurrentPos();
  // The size; the position is where it was (it moves in between).
  std::int64_t GetSize();
  // Cuts or extends the file to the current position.
  void ResizeToCurrentPos();
  // Data and metadata to the device.
  void Flush();

  // --- Record locks, times, storage ------------------------------------------------
  // Record locks of the process on a byte range (a length of 0 runs to any
  // future end); type F_RDLCK or F_WRLCK. TryLock never waits: false while
  // another process holds a conflicting lock.
  bool TryLock(const std::int64_t& start, const std::int64_t& length, std::int16_t type);
  void Lock(const std::int64_t& start, const std::int64_t& length, std::int16_t type);
  void Unlock(const std::int64_t& start, const std::int64_t& length);
  // Whole seconds as seconds x 10^6 - Z x 60 x 10^6 with Z the local zone
  // in minutes east; setting reverses it, so a value read and written back
  // keeps the second. There is no creation time: it reads as the smallest
  // int64 and is not set. Null pointers are skipped.
  void GetTime(std::int64_t* created, std::int64_t* accessed, std::int64_t* modified);
  // By the stored path: an object without one fails (ENOENT).
  void SetTime(const std::int64_t* created, const std::int64_t* accessed, const std::int64_t* modified);
  // The sector size: a block device's (a path under "/dev/") or the
  // fragment size of the file system that holds the file; and the size.
  void GetStorageInfo(std::int32_t* sector_size, std::int64_t* size);
  // The stored path starts with "/dev/".
  bool IsDevice() const noexcept;

 protected:
  // For the kinds of file made otherwise than by a path (pipe ends).
  int Descriptor() const noexcept { return static_cast<int>(descriptor_); }
  // Holds a newly opened descriptor and its path; the share of the
  // descriptor held before is let go (closed by its last owner).
  void Hold(int descriptor, stringEx path);

 private:
  // Lets go of this object's share and holds `descriptor` without owning
  // it; closes the old one when this was its last owner.
  void LetGo(std::int64_t descriptor);
  // Runs a lower step; its failure becomes this operation's: the first
  // line, the file path, "@ " and the lower message, with the code.
  template <class Step>
  auto Wrapped(const char* operation, const char* what, int code, Step step) -> decltype(step());

  std::int64_t descriptor_ = -1;
  IMPL::shared_count* count_ = nullptr;
  stringEx path_;
};

}  // namespace Velk

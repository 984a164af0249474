// A file written whole or not at all: CAtomicFile writes the new content
// to a file of its own in the target's directory and puts it in the
// target's place with one rename once it is complete, so that the path
// holds its old content or its new one, whole, after any failure or kill.
// A pipe, a terminal or a descriptor the process was given has no content
// to replace: it takes the bytes as they come.
#pragma once

#include <signal.h>

#include "io/sysfile.h"
#include "string/basic_buffer.h"

namespace Velk {

// A file replaced whole: written to a new file beside it and renamed over it once complete.
class CAtomicFile {
 public:
  CAtomicFile() noexcept = default;
  CAtomicFile(const CAtomicFile&) = delete;
  CAtomicFile& operator=(const CAtomicFile&) = delete;
  // Abandons a replacement that was not committed.
  ~CAtomicFile();

  // Prepares the replacement of the file at the path, resolved as the
  // kernel resolves it: a backslash is a separator and "~/" stands for
  // HOME, as in every path the library takes, but ".." is the parent of
  // the folder reached so far, which after a link is the folder the link
  // led to, not the one its text stood in. A relative path is walked from
  // the working folder itself, which need not be reachable by its full
  // path (an ancestor the caller may not search, a depth beyond PATH_MAX).
  // Symbolic links to the file are followed: the file they name is
  // replaced, and they keep pointing at the new one.
  //
  // The links on the way, the folders' as the file's own, are followed by
  // the library's walk under its rule on links in shared sticky folders
  // (CSysFile::Open), and the rest of the work is done relative to the
  // folder reached, held open: a link that the rule refuses fails the open
  // (sysfileExp 4), and nothing is made, locked or written.
  //
  // The file is locked exclusively, without waiting, until the replacement
  // ends: an existing file by a share lock on itself (another holder's lock
  // fails this with CSysFile's share-mode failure, and nothing changes), a
  // missing one by a share lock on a directory "<name>.lock" beside it,
  // made when missing and removed again at the end (one that a killed
  // writer left is taken and removed the same way). Where "<name>.lock"
  // would be longer than a name may be (NAME_MAX), the directory is
  // "<start of the name>~<hash of the whole name>.lock", the same for
  // every writer of the name. Where that directory cannot be made, the
  // open fails with its errno: nothing is made in place.
  //
  // The new content goes to an unnamed file in the target's directory
  // (O_TMPFILE), which a kill leaves nowhere, or where the file system has
  // none, to a named one beside the target, which Abandon removes. A
  // missing file's permission bits are `mode` less the creation mask (or
  // as the folder's default access list has them). An existing file's new
  // one is made for the writer alone (0600) and, before anything is
  // written, takes what `cp -a` keeps of a file's access:
  // - its owner and group, wherever they differ from the ones the new file
  //   got (the caller's, or a set-group-id folder's group), as far as the
  //   process may give them. Where the group cannot be given (a caller
  //   neither privileged nor in it), the group the new file got is given
  //   no more than the old file gave others;
  // - its extended attributes: every system.* one, and of the others
  //   (user.*, trusted.*, security.*) those the caller may read and set;
  //   one the file system or the caller's rights refuse is passed over.
  //   security.capability is not kept: new content takes no privileges;
  // - its access list (system.posix_acl_access), which also sets the
  //   permission bits, the group's to its mask; a file without one loses
  //   the one that the folder's default list gave the new file (where it
  //   gave one: no attribute change is made that is not needed);
  // - its permission bits and set-id bits, last: the new file is the
  //   writer's alone until the old list is on it, and never wider. The
  //   kernel clears set-id bits on a write by a writer without the
  //   privilege to keep them.
  // Where the access list or another system.* attribute cannot be read
  // from the old file or put on the new one, the open fails (sysfileExp
  // 4, the call, the file and the errno named), the target as it was:
  // the new file never grants more than the old one did. An old file
  // without attributes costs one flistxattr(2) on it, and one
  // fgetxattr(2) on the new file. `flags` are CSysFile::Open's option
  // flags.
  //
  // Where no new file can be made in the directory of a target that is
  // there (EACCES, EPERM, EROFS: the directory is not writable, the file
  // is), and where the target is a block device, the target itself is
  // written, truncated once locked: IsInPlace() tells. A missing target is
  // never made in place. Every other failure is the open's: CSysFile's
  // (code 4). Interrupted calls are made again.
  //
  // Nothing is replaced either where there is nothing to replace; the
  // bytes are written as they come, without lock (IsInPlace()):
  // - a path that names one of the process's descriptors, itself or
  //   through links (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
  //   N written without a leading zero, as the kernel writes it):
  //   written through a duplicate of that descriptor, whatever it is. A
  //   regular file there keeps the descriptor's flags and position: the
  //   shell's ">" has truncated it, ">>" appends. A descriptor that is not
  //   open, or not for writing, fails the open (EBADF);
  // - a path that is, links followed as above (those under /proc, as to
  //   another process's descriptor, by the system), a FIFO, a socket or a
  //   character device (a terminal, /dev/null): opened as given, neither
  //   truncated nor locked (a FIFO's open waits for its reader).
  //
  // A link under /proc met as the last name that leads to anything else
  // (another process's descriptor of a file, /proc/PID/fd/N) is opened as
  // the kernel follows it, never by its text: it reaches the open file,
  // also one whose name was removed since or that lies in another
  // process's mounts, which is written in place (IsInPlace(), no stream),
  // truncated once locked.
  void Open(const stringEx& path, int mode = 0666, int flags = 0);
  // The same, the calling thread's signal mask being `wait_mask` while the
  // open of a stream waits (a FIFO's for its reader): a caller that holds
  // signals back while the files of a replacement are made lets them end
  // that wait, during which nothing is made on disk.
  void Open(const stringEx& path, int mode, int flags, const sigset_t& wait_mask);

  // The file to write. It reports its failures under the target's path.
  CSysFile& GetFile() noexcept { return file_; }
  // The target, every link on the way followed: full, but for a relative
  // path where getcwd cannot tell the working folder's full path, where it
  // is the path as walked. A descriptor, a stream or a link under /proc
  // under the path as given, a relative one after the working folder's
  // full path.
  const stringEx& GetPath() const noexcept { return target_; }
  // True when the target itself is written (see the constructor).
  bool IsInPlace() const noexcept { return in_place_; }
  // The bytes go out as they come to a reader: the target is a FIFO, a
  // socket or a character device, or one of the process's descriptors
  // (whatever it is: the shell's ">" and ">>" too). A replaced file, or
  // one written in place under its name, is no stream.
  bool IsStream() const noexcept { return stream_; }
  // The named temporary file, and the lock directory this object removes
  // at the end: empty when there is none. For a signal handler that
  // removes them.
  const stringEx& GetTempPath() const noexcept { return left_temp_error_ == 0 ? temp_ : NoPath(); }
  const stringEx& GetLockDirPath() const noexcept { return lock_dir_; }
  // The named new file that stayed beside the target when this object let
  // it go (a failed commit or an abandon whose removal of it failed, as in
  // an append-only folder), with the errno of the removal; empty and 0 when
  // none. It holds the new content that was not put in place. Said until
  // the next Open.
  const stringEx& GetLeftTempPath() const noexcept { return left_temp_error_ != 0 ? temp_ : NoPath(); }
  int GetLeftTempError() const noexcept { return left_temp_error_; }
  // The lock directory that stayed when this object let it go (its removal
  // failed three times), with the errno of the last try; empty and 0 when
  // none. The replacement itself is not undone by it: the next one takes
  // the directory as a kill's leftover.
  const stringEx& GetLeftLockDir() const noexcept { return left_lock_dir_; }
  int GetLeftLockError() const noexcept { return left_lock_error_; }

  // Puts the new file in the target's place: an unnamed one is linked in
  // beside the target, the file is closed, then renamed over the target;
  // the lock is released. In place, the file is closed. Other holders of
  // the file's descriptor must have let it go first. A failure (sysfileExp
  // 9, a failing sync or close with its own failure as the cause) leaves
  // the target as it was and the replacement abandoned.
  //
  // Durable: the new file's data reaches the device (fsync) before the
  // rename, and the directory's entry after it, so that a power loss too
  // leaves the old content or the new one. Nothing but the directory's
  // fsync comes after the rename, and it needs no allocation (the folder
  // is held since the open). Its failure is told apart: sysfileExp 10,
  // "failed sync the directory", with the new content in place, whole,
  // but liable to be undone by a power loss; the replacement is over.
  //
  // A target that is no regular file keeps no content of its own: where it
  // takes no sync (EINVAL: /dev/null, a pipe) the durable commit skips it.
  // A regular file behind a descriptor is synced as any.
  void Commit(bool durable = false);
  // The new file's bytes written so far to the device (fsync), as a durable
  // commit's first step, which then has only the bytes after them left. It
  // may run on another thread while the file is written. A failure
  // (sysfileExp 9, the sync's own as the cause) must fail the commit: the
  // file system reports a failed write-back once only. A file that is no
  // regular one (a device, a FIFO, a pipe) is left to the commit.
  void SyncWritten();
  // Drops the replacement: the new file goes, the target stays as it was.
  // A named new file whose removal fails stays (GetLeftTempPath).
  void Abandon() noexcept;

 private:
  void OpenAt(const stringEx& path, int mode, int flags, const sigset_t* wait_mask);
  void OpenInPlace(int mode, int flags);
  // The new file in the directory: 0, or the errno of a directory that
  // takes none (EACCES, EPERM, EROFS).
  int OpenNewFile(int mode, int flags);
  void KeepOwnerAndMode();
  void Release() noexcept;

 public:
  // A descriptor owned alone, closed when it is reset or goes: a folder,
  // through which nothing is written, so that a failed close loses nothing
  // and is dropped. An int, so that it fits the room after the members
  // below: programs built on the object's layout keep it.
  class owned_descriptor {
   public:
    owned_descriptor() noexcept = default;
    // Takes the descriptor `other` held; `other` holds none after.
    owned_descriptor(owned_descriptor&& other) noexcept : descriptor_(other.Release()) {}
    // Closes the descriptor held, then takes the one `other` held.
    owned_descriptor& operator=(owned_descriptor&& other) noexcept {
      if (this != &other) Reset(other.Release());
      return *this;
    }
    ~owned_descriptor() { Reset(); }
    // The descriptor held, still owned; -1 when none is.
    int Get() const noexcept { return descriptor_; }
    // Gives the descriptor up to the caller.
    int Release() noexcept {
      const int descriptor = descriptor_;
      descriptor_ = -1;
      return descriptor;
    }
    // Owns `descriptor` from now on; the one held before is closed.
    void Reset(int descriptor = -1) noexcept;

   private:
    int descriptor_ = -1;
  };

 private:

  static const stringEx& NoPath() noexcept {
    static const stringEx none;
    return none;
  }

  stringEx target_;
  CSysFile file_;
  CSysFile lock_;
  stringEx temp_;
  stringEx lock_dir_;
  stringEx left_lock_dir_;
  int left_lock_error_ = 0;
  bool in_place_ = false;
  bool stream_ = false;
  bool special_ = false;  // in place on no regular file: a device, a FIFO, a pipe, a socket
  // Not 0: temp_ is a new file whose removal failed with this errno.
  int left_temp_error_ = 0;
  [[maybe_unused]] unsigned spare_[2] = {};  // keeps the object's size and its members' places
  owned_descriptor dir_;  // the target's folder, for the calls relative to it and its sync
};

}  // namespace Velk

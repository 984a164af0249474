// Inside the file layer: the one walk by which every open of a path that
// the library makes reaches its file, for reading, writing or creating
// (CSysFile's opens and so WriteFile, the loggers', the backups' and the
// registry's files, CFileMapping, CAtomicFile's target), and the rule it
// keeps on links in shared sticky folders.
//
// The walk opens each name relative to the folder before it without
// following a link (O_NOFOLLOW), reads each link it meets and follows it
// itself, and ends holding the folder of the last name open: a name that
// another user swaps for a link meanwhile is never followed, and the open
// is made relative to that folder. A link that stands in a sticky folder
// others may write (as /tmp) is followed only when the caller (its
// file-system uid) or the folder's owner owns it, as the kernel's
// protected_symlinks rule has it, whatever that setting is: another
// user's link there fails the open (sysfileExp 4, EACCES, the link, its
// folder and their owners named), before anything is made or opened
// through it. ".." is the parent of the folder reached so far, as the
// kernel takes it. A name of the process's own descriptors (/dev/stdout,
// /proc/self/fd/N) and a link under /proc are opened as the kernel follows
// them: their text names nothing to walk to.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "io/atomic_file.h"
#include "io/sysfile.h"
#include "string/basic_buffer.h"

namespace Velk::IMPL {

// --- The rule ---------------------------------------------------------------------

// A link in a sticky folder that others may write is followed only by its
// owner (the file-system uid) or when the folder's owner owns it too.
// Another user's link there would lead the caller to a file that user
// chose.
bool MayFollowLink(const struct stat& folder, const struct stat& link) noexcept;
// The rule's refusal of the link at `path`: sysfileExp 4 (EACCES) under
// `operation`, the link, its folder and their owners named.
[[noreturn]] void RaiseRefusedLink(const char* operation, const stringEx& path, std::string_view link,
                                   uid_t link_owner, std::string_view folder, uid_t folder_owner);

// --- The opens --------------------------------------------------------------------

// The open of `path` by the walk, byte for byte as given (a relative path
// from the working folder): the new descriptor, as CSysFile/PosixOpenFile
// makes it from the same parameters (close-on-exec, the share lock, a
// truncation made once locked...). Its failures show `path`; a refused
// link names `operation`. A link at the last name is not followed where
// the open would not follow it (O_NOFOLLOW: ELOOP; O_CREAT with O_EXCL:
// EEXIST). A path holding a 0 byte fails as missing.
int OpenWalkedDescriptor(const stringEx& path, const char* operation, int access, int creation, int share, int mode,
                         int flags);

// CSysFile::Open of a file of outside input (or, `as_given`, OpenPath: the
// path byte for byte), by the walk; as_given false takes the path as the
// library takes a typed one (a backslash is a separator, "~/" stands for
// HOME) but walks its ".." as the kernel does. The file keeps the path as
// CSysFile's open would (as given, or made full), and keeps what it held
// when the open fails.
void OpenWalked(CSysFile& file, const stringEx& path, bool as_given, int access, int creation = 0, int share = 0,
                int mode = 0666, int flags = 0);

// --- The walk itself, for CAtomicFile ---------------------------------------------

// What the walk of a path found: the folder its last name stands in, held
// open (O_PATH), and that name's entry; or one of the process's own
// descriptors, named on the way.
struct walked_path {
  CAtomicFile::owned_descriptor folder;
  // As given, a relative path after the working folder's full path where
  // getcwd tells it.
  stringEx given;
  // Every link on the way resolved: full, but for a relative path whose
  // working folder has no full path to tell.
  stringEx path;
  struct stat entry {};
  bool exists = false;
  bool proc_stream = false;  // a link under /proc to a stream: opened as the kernel follows it
  bool proc_file = false;    // a link under /proc to anything else: opened as the kernel follows it
  int descriptor = -1;
};

// The walk of a path (owned, so terminated) from "/", or a relative one
// from the working folder itself (which need not be reachable by its full
// path). A failure is the open's (sysfileExp 4), under the path as far as
// it was resolved; a path that ends with a folder fails as the open of a
// folder would (EISDIR). `operation` names the open in a refused link's
// failure. Without `follow_last` a link at the last name is that name's
// entry, not followed.
walked_path WalkPath(const stringEx& path, const char* operation, bool follow_last = true);
// A path as the library takes a typed one, for the walk: a backslash is a
// separator, and "~/" stands for HOME; ".." is left to the walk. An empty
// path fails (dirExp 2).
stringEx WalkablePath(const stringEx& path);

// Written as the bytes come: a FIFO, a socket or a character device.
bool IsStreamMode(mode_t mode) noexcept;
// The last name of a full path (owned, so terminated): the C string after
// its last '/', for the calls relative to the folder held.
const char* NameIn(const stringEx& path) noexcept;
// openat(2) of a name in a folder held open, close-on-exec, made again
// while interrupted: the descriptor, or -1 with the errno.
int OpenIn(int folder, const char* name, int flags) noexcept;

// CSysFile's holding of a descriptor opened otherwise than by its path.
struct held_file : CSysFile {
  using CSysFile::Hold;
};

}  // namespace Velk::IMPL

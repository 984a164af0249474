// Test helper: fake answers of the system calls under CSysFile, put in
// through its seam and taken out again when the scope ends, with the
// process-wide close-on-exec flags set back to true.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "io/sysfile_posix.h"

namespace sysfile_seam {

// What the fakes saw and how they answer; reset by each scope.
struct script {
  std::vector<int> open_flags;       // the flags of every open
  int refuse_open_with = 0;          // open flag the kernel "refuses" with EINVAL
  int open_error = 0;                // every open fails with this
  int close_calls = 0;
  int close_error = 0;               // close really closes, then reports this
  int dupfd_cloexec_calls = 0;
  bool refuse_dupfd_cloexec = false;
  int setfd_error = 0;               // F_SETFD fails with this
  int setfl_error = 0;               // F_SETFL fails with this
  int flock_error = 0;               // flock fails with this, taking no lock
  std::vector<int> advice;
  int advice_result = 0;
};
inline script seen;

// Whether the fakes fail an open with these flags (errno set then).
inline bool OpenRefused(int flags) {
  seen.open_flags.push_back(flags);
  if (seen.open_error) {
    errno = seen.open_error;
    return true;
  }
  if (seen.refuse_open_with && (flags & seen.refuse_open_with)) {
    errno = EINVAL;
    return true;
  }
  return false;
}
inline int Open(const char* path, int flags, mode_t mode) {
  return OpenRefused(flags) ? -1 : ::open(path, flags, mode);
}
// The same for a name in a folder held open.
inline int OpenAt(int folder, const char* name, int flags, mode_t mode) {
  return OpenRefused(flags) ? -1 : ::openat(folder, name, flags, mode);
}
inline int Close(int descriptor) {
  ++seen.close_calls;
  const int result = ::close(descriptor);
  if (result == 0 && seen.close_error) {
    errno = seen.close_error;
    return -1;
  }
  return result;
}
inline int Fcntl(int descriptor, int command, int argument) {
  if (command == F_DUPFD_CLOEXEC) {
    ++seen.dupfd_cloexec_calls;
    if (seen.refuse_dupfd_cloexec) {
      errno = EINVAL;
      return -1;
    }
  }
  if (command == F_SETFD && seen.setfd_error) {
    errno = seen.setfd_error;
    return -1;
  }
  if (command == F_SETFL && seen.setfl_error) {
    errno = seen.setfl_error;
    return -1;
  }
  return ::fcntl(descriptor, command, argument);
}
inline int Flock(int descriptor, int operation) {
  if (seen.flock_error) {
    errno = seen.flock_error;
    return -1;
  }
  return ::flock(descriptor, operation);
}
inline int Advise(int descriptor, off_t offset, off_t length, int advice) {
  seen.advice.push_back(advice);
  return seen.advice_result ? seen.advice_result : ::posix_fadvise(descriptor, offset, length, advice);
}

struct scope {
  scope() {
    seen = script{};
    Velk::IMPL::sysfile_calls = {&Open, &Close, Velk::IMPL::system_sysfile_calls.dup, &Fcntl, &Flock, &Advise, &OpenAt};
  }
  ~scope() {
    Velk::IMPL::sysfile_calls = Velk::IMPL::system_sysfile_calls;
    Velk::IMPL::open_with_cloexec = true;
    Velk::IMPL::dup_with_cloexec = true;
  }
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};

}  // namespace sysfile_seam

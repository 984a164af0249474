// Pipe ends: pairs, duplicates, reads with a time-out.
#include "process/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "io/sysfile_posix.h"
#include "os/dll_loader.h"
#include "os/process_context.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"
#include "thread/library_lock.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

// Finds pipe2 at run time and caches the answer for the whole process. The acquire load pairs with
// the release store, so after the first call no lock is taken.
IMPL::pipe2_call Pipe2Entry() {
  void* entry = IMPL::pipe2_entry.load(std::memory_order_acquire);
  if (!entry) {
    CFastLockGuard guard(GetLibraryLock(), NoSpins);
    // Looked at again under the lock, because another thread may have stored the answer while this
    // one waited.
    entry = IMPL::pipe2_entry.load(std::memory_order_acquire);
    if (!entry) {
      entry = GetSelfModuleLoader().FindProc("pipe2");
      IMPL::pipe2_entry.store(entry, std::memory_order_release);
    }
  }
  // A failed lookup is cached too, as a non-null marker, so the search is not repeated. The marker
  // must become null here, since callers test the result and would otherwise call through it.
  return entry == CDllLoader::AbsentProc() ? nullptr : reinterpret_cast<IMPL::pipe2_call>(entry);
}

[[noreturn]] void ThrowCreateFailure(int error) {
  CErrorMessage("CPipe::CreatePair", "failed create pipe pair")
      .SysError(error, {{ENFILE, "the maximum allowable number of files is currently open in the system"},
                        {EMFILE, "the maximum file descriptors are currently open in the calling process"}})
      .Throw<pipeExp>(3);
}

// A sysfileExp of a lower step comes out as the pipe's own.
template <class Step>
auto AsPipeFailure(Step step) -> decltype(step()) {
  // The order of the handlers matters: a pipeExp is also a sysfileExp, so it must be caught first
  // to pass through with its own type and code, as when Read calls ReadAll and both are wrapped.
  try {
    return step();
  } catch (const pipeExp&) {
    throw;
  } catch (const sysfileExp& lower) {
    throw pipeExp(lower.code, lower.message);
  }
}

}  // namespace

// Constant initialization sets the null before any dynamic initializer runs, so a pipe made during
// start-up already finds a usable cache.
std::atomic<void*> IMPL::pipe2_entry{nullptr};

void IMPL::ThrowPollFailure(int error) {
  CErrorMessage("CPipe/SystemPoll", "failed polling on specified pipe")
      .Detail("error number", error)
      .Detail("system desc",
              CErrorMessage::DescribeError(
                  error, {{EAGAIN, "the allocation of internal data structures failed"},
                          {EINVAL, "nfds is greater than OPEN_MAX, or at least one fd is not qualified"}}))
      .Throw<pipeExp>(35);
}

void CPipe::CreatePair(CPipe& receiving, CPipe& sending, int, bool inheritable) {
  int ends[2] = {-1, -1};
  if (inheritable) {
    if (pipe(ends) != 0) ThrowCreateFailure(errno);
  } else if (IMPL::pipe2_call pipe2_function = Pipe2Entry()) {
    // The flag is set in the same system call that makes the ends, so a program started meanwhile
    // by another thread cannot inherit them.
    if (pipe2_function(ends, O_CLOEXEC) != 0) ThrowCreateFailure(errno);
  } else {
    if (pipe(ends) != 0) ThrowCreateFailure(errno);
    if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) == -1 || fcntl(ends[1], F_SETFD, FD_CLOEXEC) == -1) {
      // Saved first, because closing the ends may overwrite errno.
      const int error = errno;
      IMPL::CloseQuietly(ends[0]);
      IMPL::CloseQuietly(ends[1]);
      CErrorMessage("CPipe::CreatePair/DisableInheritence", "failed set the fd options")
          .SysError(error, {{EINVAL, "invalid arguments"},
                            {EOVERFLOW, "one of the values is out-of-range"},
                            {EBADF, "invalid file descriptor or wrong access mode"}})
          .Throw<pipeExp>(3);
    }
  }
  // The names are views of literals: nothing between the pipe's making and
  // its holding allocates but Hold, which closes the end it could not take.
  try {
    receiving.Hold(ends[0], stringEx::view("unnamed pipe for receiving"));
  } catch (...) {
    // Hold has already closed the read end it could not take; the write end has no owner yet and
    // would leak.
    IMPL::CloseQuietly(ends[1]);
    throw;
  }
  sending.Hold(ends[1], stringEx::view("unnamed pipe for sending"));
}

CPipe CPipe::Duplicate(bool inheritable) const { return CPipe(CSysFile::Duplicate(inheritable)); }

CPipe CPipe::_ChildDuplicate() const {
  bool with_cloexec = true;
  for (;;) {
    // The 3 is the lowest number allowed: with 3 and 4 in use, an end on 1 is duplicated to 5.
    const int duplicate = fcntl(Descriptor(), with_cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    if (duplicate != -1) {
      CPipe end;
      end.Hold(duplicate, GetPath());  // closes the duplicate when it cannot hold it
      if (!with_cloexec && fcntl(duplicate, F_SETFD, FD_CLOEXEC) == -1)
        CErrorMessage("CSysFile::Dup", "failed set the fd options")
            .SysError(errno, {{EBADF, "invalid file descriptor"}})
            .Throw<pipeExp>(36);
      return end;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // Falls back only once: a second EINVAL finds with_cloexec false and is thrown, so the loop
    // cannot spin.
    if (error == EINVAL && with_cloexec) {  // a kernel without F_DUPFD_CLOEXEC
      with_cloexec = false;
      continue;
    }
    CErrorMessage("CSysFile::Dup", "failed duplicate the file descriptor")
        .SysError(error, {{EBADF, "invalid file descriptor"},
                          {EMFILE, "the number of file descriptors in use by this process would exceed"}})
        .Throw<pipeExp>(36);
  }
}

std::int64_t CPipe::Read(void* buffer, std::size_t size, const CTimeSpan& timeout, bool complete) {
  if (size == 0) return 0;
  return AsPipeFailure([&]() -> std::int64_t {
    pollfd wanted{Descriptor(), POLLIN, 0};
    timespec limit{};
    TimeSpanToTimespec(timeout, limit);
    int ready;
    for (;;) {
      // A pipe whose writers have all closed also counts as ready, through POLLHUP, so its end
      // reaches the read below as 0 and not as a time-out.
      ready = ppoll(&wanted, 1, &limit, nullptr);
      if (ready != -1) break;
      const int error = errno;
      if (error == EINTR) continue;  // again with the full time-out
      IMPL::ThrowPollFailure(error);
    }
    if (ready == 0) return -1;
    const std::int64_t got = CSysFile::Read(buffer, size);
    // The time-out covers only the first read. With size 100 and 30 bytes got, ReadAll waits
    // without limit for the other 70; if the pipe ends after 20 more, the result is 50.
    if (complete && got != 0 && static_cast<std::size_t>(got) < size)
      return got + static_cast<std::int64_t>(ReadAll(static_cast<char*>(buffer) + got, size - got, true));
    return got;
  });
}

std::uint64_t CPipe::ReadAll(void* buffer, std::size_t size, bool until_end) {
  return AsPipeFailure([&]() -> std::uint64_t {
    std::uint64_t total = 0;
    for (;;) {
      const std::int64_t got = CSysFile::Read(static_cast<char*>(buffer) + total, size - total);
      total += static_cast<std::uint64_t>(got);
      // Without until_end one read decides: 0 then means the pipe's end, which is what stops
      // RunCommand's loop. With it, a total below size means the pipe ended early.
      if (!until_end || got == 0 || total >= size) return total;
    }
  });
}

std::int64_t CPipe::Peek(void*, std::size_t) {
  ThrowFixed<pipeExp>(11, "CPipe::Peek - pipe peek is not support on this platform");
}

int CPipe::GetTotalBytesCouldBeReadNow() const {
  int available = 0;
  for (;;) {
    // A count of 0 does not tell an empty pipe from an ended one; only a read does.
    if (ioctl(Descriptor(), FIONREAD, &available) == 0) return available;
    const int error = errno;
    if (error == EINTR) continue;
    CErrorMessage("CPipe::GetTotalBytesCouldBeReadNow", "failed execute ioctl command")
        .Detail("error number", error)
        .Detail("system desc", GetErrnoText(error))
        .Throw<pipeExp>(35);
  }
}

}  // namespace Velk

// CPipe: one end of an anonymous pipe, a CSysFile in data and ownership.
// Ends are made in connected pairs (close-on-exec unless asked otherwise); reads wait with a time-out and report it
// as -1. Failures are pipeExp, which a sysfileExp handler also catches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "io/sysfile.h"
#include "time/time_span.h"

namespace Velk {

// One end of a pipe.
class CPipe : public CSysFile {
 public:
  CPipe() noexcept = default;

  // A new pipe: its read end into `receiving`, its write end into
  // `sending`, each replacing what the object held. `reserved` is not used.
  // Throws pipeExp 3; both objects stay as they were then.
  static void CreatePair(CPipe& receiving, CPipe& sending, int reserved, bool inheritable);
  // A duplicate of this end with its own count and a share of the path.
  CPipe Duplicate(bool inheritable) const;

  // Waits at most `timeout` for input, then reads once: the bytes read, 0
  // at the pipe's end (or for size 0), -1 when the time passed without
  // input. `complete` continues a partial read with ReadAll.
  std::int64_t Read(void* buffer, std::size_t size, const CTimeSpan& timeout, bool complete);
  // Reads until the buffer is full or the pipe ends (`until_end`), or once.
  std::uint64_t ReadAll(void* buffer, std::size_t size, bool until_end);
  // Always pipeExp 11: the platform cannot look without taking.
  std::int64_t Peek(void* buffer, std::size_t size);
  // Bytes that a read can take now without waiting.
  int GetTotalBytesCouldBeReadNow() const;

  // A close-on-exec duplicate numbered 3 or above, for an end of a child's
  // that took one of 0-2 (the caller had closed it): the child's ends then
  // land on 0, 1 and 2 without overwriting one another.
  CPipe _ChildDuplicate() const;

 private:
  explicit CPipe(CSysFile&& file) noexcept : CSysFile(std::move(file)) {}
};

namespace IMPL {
using pipe2_call = int (*)(int*, int);
// pipe2 once looked up: null before, the pointer value -1 when the C library
// lacks it. Tests set -1 for the fallback.
extern std::atomic<void*> pipe2_entry;
// The failure of a wait for input on pipe ends (ppoll's errno): pipeExp 35,
// in the words of CPipe::Read, which the runner's own wait shares.
[[noreturn]] void ThrowPollFailure(int error);
}  // namespace IMPL

}  // namespace Velk

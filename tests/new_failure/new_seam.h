// The new-failure program's own global operator new (replaced_new.cpp): a
// thread that arms it has its Nth call fail (and, asked so, every later
// one), the throwing forms with std::bad_alloc and the nothrow forms with
// null, as when memory runs out. Other threads' calls, and the armed
// thread's while paused (the test's own bookkeeping), go through uncounted.
// This program has no fatal-error new-handler: a failed operator new
// throws to the library's caller, which these walks check.
#pragma once

#include <cstdint>

namespace new_seam {

void Arm(std::uint64_t fail_at, bool persist = false) noexcept;
// Ends the arming; the calls counted.
std::uint64_t Disarm() noexcept;
// The calls failed since the arming.
std::uint64_t Made() noexcept;

class paused {
 public:
  paused() noexcept;
  ~paused();
  paused(const paused&) = delete;
  paused& operator=(const paused&) = delete;
};

// Over-aligned allocations (alignas above the default), for the races of
// objects made on first use: the blocks of them not yet deleted, and a
// meeting that holds each of the next `callers` such allocations until all
// of them have come (or five seconds have passed), so that threads racing
// to make one are all past their look for it. 0 ends the meeting.
std::int64_t AlignedLive() noexcept;
void MeetAligned(unsigned callers) noexcept;
// The allocations that came to the meeting.
unsigned MetAligned() noexcept;

// The seam for heap_walk::Walk.
struct seam {
  static void Arm(std::uint64_t fail_at, bool persist) noexcept { new_seam::Arm(fail_at, persist); }
  static std::uint64_t Disarm() noexcept { return new_seam::Disarm(); }
  static std::uint64_t Made() noexcept { return new_seam::Made(); }
};

}  // namespace new_seam

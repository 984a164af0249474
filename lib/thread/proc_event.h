// CProcEvent: the manual-reset event shared by name between processes. Its
// flag and condition live in a 64-byte shared-memory object of that name
// (the record of CEvent's algorithm, then the record's mark at 56),
// guarded by a companion CProcMutex named after it with ".lock" appended;
// waits, raise and reset are CEvent's, on that record. The process that
// created the event sets the record up and, when its object goes away,
// destroys the condition and removes both names; it should close the event
// last. Other processes use the record only once its creator has set it up.
//
// Waiters block on the record's generation word (a futex), not on its
// condition, and leave nothing of themselves in the record: a process
// killed while it waits stops no raise, no other waiter, no opener and not
// the creator's close. The companion is a robust mutex: a process killed
// while it holds it (inside a raise, a reset, or the steps a wait takes
// before it blocks and after it wakes) stops nobody either. The next
// process to take it finds the flag and the generation as the killed one
// last stored them and wakes every waiter, since a raise may have died
// before its wake-up; the creator's close takes it the same way, so the
// close never waits for a killed process.
//
// Builds that share an event: those whose records carry the mark VELKEV01
// (thread/record_mark.h), with a companion of the mark VELKEL01. A record or
// companion of another mark is refused at open (eventExp 1 or mutexExp 1,
// naming both marks), and so is the unmarked 56-byte record of the builds
// before the marks (their set-up flag, the byte at 49, is 1). Those builds
// wait for that flag, which this build never sets: a process of theirs
// meeting an event of this build gives up after its few seconds' patience
// with eventExp 1 "named event not set up by its creator" (whose advice to
// remove the names is then wrong: they are a live event's), and never
// waits on it.
//
// Names: the companion's ".lock" counts against the system's 255 bytes of
// a shared-memory name, so an event's name takes at most 250 (CProcMutex
// and CShMem take 255).
//
// Both objects are created with mode 0666 less the umask, so that processes
// of other users can share them; under umask 0 any local user can wait on,
// raise, reset or hold the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "os/shmem.h"
#include "thread/event.h"
#include "thread/proc_mutex.h"
#include "time/time_span.h"

namespace Velk {

namespace IMPL {
struct proc_event_access;
}  // namespace IMPL

// An event shared between processes by name.
class CProcEvent {
 public:
  // Creates the named event, raised when `initially_raised`, or opens it
  // when the name exists (its state is then left as it is). Of several
  // processes that race on one name exactly one creates the event. Another
  // user's existing event or companion is refused (shmemExp 1, naming the
  // owner) unless `share` is ShareWith::AnyUser. Throws shmemExp,
  // mutexExp, or eventExp 1; a failed construction leaves no mapping and no
  // name that it created.
  CProcEvent(bool initially_raised, const char* name, ShareWith share = ShareWith::CallerOnly);
  // A wide name, and the companion's with the suffix appended as wide text,
  // are converted to the default multi-byte encoding first.
  CProcEvent(bool initially_raised, const wchar_t* name, ShareWith share = ShareWith::CallerOnly);
  // Opens an existing named event and its companion, of any user (the
  // caller names an event it expects to be there). Throws shmemExp,
  // mutexExp, or eventExp 1 for a record of another mark or when its
  // creator does not finish setting it up within a few seconds: a creator
  // killed half-way leaves its names so, and every later opener and
  // creator refuses them, saying which two files to remove once no process
  // uses them (nothing tells a dead creator from a slow one, so nobody
  // takes the event over).
  explicit CProcEvent(const char* name);
  explicit CProcEvent(const wchar_t* name);
  CProcEvent(const CProcEvent&) = delete;
  CProcEvent& operator=(const CProcEvent&) = delete;
  // In the creator, destroys the condition, which nobody waits on, under
  // the companion, which a killed holder does not keep: this never waits
  // for a killed process, only for a live one's raise, reset or the steps
  // of a wait that hold the companion (eventExp 3, unless another
  // exception is propagating); every object then releases the companion
  // and the mapping, and the creator removes both names.
  ~CProcEvent() noexcept(false);

  // This object created the event and owns its names.
  bool IsCreator() const noexcept { return view_->IsCreator(); }

 private:
  friend struct IMPL::proc_event_access;

  // The event's and the companion's names, in the multi-byte encoding.
  struct names {
    stringEx event;
    stringEx companion;
  };
  static names NamesOf(const char* name);
  static names NamesOf(const wchar_t* name);

  static void CreateNamedEvent(CProcEvent& event, bool initially_raised, const names& names,
                               ShareWith share = ShareWith::CallerOnly);
  static void OpenNamedEvent(CProcEvent& event, const names& names);

  // Engaged once constructed; a construction that waits for the creator
  // maps the object afresh on every round.
  std::optional<CShMem> view_;
  std::optional<CProcMutex> companion_;
};

// As for CEvent, on the shared record; the caller-lock forms release one
// level of a caller's CProcMutex while they block.
void RaiseEvent(CProcEvent& event);
void ResetEvent(CProcEvent& event);
bool WaitEvent(CProcEvent& event);
bool WaitEvent(CProcEvent& event, CProcMutex& lock);
bool TryWaitEvent(CProcEvent& event);
bool TryWaitEvent(CProcEvent& event, CProcMutex& lock);
bool TimedWaitEvent(CProcEvent& event, unsigned milliseconds);
bool TimedWaitEvent(CProcEvent& event, CProcMutex& lock, unsigned milliseconds);
bool TimedWaitEvent(CProcEvent& event, const CTimeSpan& timeout);
bool TimedWaitEvent(CProcEvent& event, CProcMutex& lock, const CTimeSpan& timeout);

namespace IMPL {

// How long a process waits for an event's creator to size the object and
// set the record up before it gives up, in microseconds (3 seconds unless
// a test sets it). Returns the value it replaces.
std::int64_t SetEventSetupPatience(std::int64_t microseconds) noexcept;

// Test hook: the block of a wait on a process-shared event, with the
// companion released: a futex wait on the generation word while it still
// holds `expected`, until the absolute CLOCK_MONOTONIC deadline (null: no
// limit). Returns 0 on a wake-up, else the errno (ETIMEDOUT, EAGAIN, EINTR
// or a failure). Returns the hook it replaces; null restores the futex.
using shared_event_wait_call = int (*)(std::uint32_t* word, std::uint32_t expected, const timespec* deadline);
shared_event_wait_call SetSharedEventWaitHook(shared_event_wait_call hook) noexcept;

// Test hook: runs in the creator of a named event once the object exists,
// before the record is set up. Returns the hook it replaces.
using event_setup_hook = void (*)();
event_setup_hook SetEventCreatorHook(event_setup_hook hook) noexcept;

// The shared record of a named event: the event's own, then the mark.
struct PROC_EVENT_RECORD {
  EVENT_DATA data;
  std::uint64_t mark;
};
static_assert(offsetof(PROC_EVENT_RECORD, mark) == 56 && sizeof(PROC_EVENT_RECORD) == 64);

// Access to an event's shared record and its companion.
struct proc_event_access {
  static PROC_EVENT_RECORD& Record(CProcEvent& event) noexcept {
    return *static_cast<PROC_EVENT_RECORD*>(event.view_->GetView());
  }
  static EVENT_DATA& Data(CProcEvent& event) noexcept { return Record(event).data; }
  static CProcMutex& Companion(CProcEvent& event) noexcept { return *event.companion_; }
};

}  // namespace IMPL

}  // namespace Velk

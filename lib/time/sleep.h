// Services of the calling thread: its id, sleeps, giving up the processor.
#pragma once

#include <pthread.h>

#include <ctime>

#include "time/time_span.h"

namespace Velk {

// The calling thread's pthread_t.
inline pthread_t GetCurrentThreadId() noexcept { return pthread_self(); }

// Sleep the whole time: a signal only interrupts, and the sleep goes on for
// what is left. False when the system refuses the request (a negative span).
bool ThreadSleep(unsigned milliseconds) noexcept;
bool ThreadSleep(const CTimeSpan& span) noexcept;

// Sleeps through the whole milliseconds of half the span, then spins on the
// elapsed-time clock until the span has passed since the call: exact to the
// clock's resolution, at the price of processor time. Always true.
bool ThreadSleepPrecise(const CTimeSpan& span) noexcept;

// sched_yield and its result.
int ThreadYield() noexcept;

// One sleep of 1 ms, cut short by a signal; a back-off step. Always true.
bool ThreadPause() noexcept;

namespace IMPL {
// The call behind every sleep above: nanosleep, unless a test puts in its
// own to see the requests. Returns the one it replaces; null restores
// nanosleep.
using nanosleep_call = int (*)(const timespec* request, timespec* remainder);
nanosleep_call SetNanosleepHook(nanosleep_call hook) noexcept;
}  // namespace IMPL

}  // namespace Velk

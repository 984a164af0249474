// What a thread keeps of the layers above the threads (the regex layer's
// cached patterns, the text converters) and how it lets go of it. Those
// layers install their releases at start-up; a TThread's end,
// ReleaseThreadCaches and the end of any other thread that made a cache
// call them.
#pragma once

namespace Velk {

// Frees the calling thread's cached compiled regexes (narrow, then wide)
// and its text converters. A thread's end does it by itself (see
// ArmThreadEndRelease); a long-lived thread may call it to let go early.
void ReleaseThreadCaches() noexcept;

namespace IMPL {

using thread_release_call = void (*)() noexcept;

// Installed once each, at start-up, by the layer that keeps the state.
// Each returns the release it replaces; null releases nothing.
thread_release_call SetThreadRegexRelease(thread_release_call release) noexcept;
thread_release_call SetThreadConverterRelease(thread_release_call release) noexcept;

// Called by a layer as it makes a cache for the calling thread: when that
// thread ends, whatever started it, ReleaseThreadCaches runs for it, unless
// it ran on the thread since (as a TThread's end runs it before the end is
// announced: after that a waiter may end the process, whose exit frees
// what a release reads). The main thread is left out: its end is the
// process's exit, whose releases take the library down in their own order.
void ArmThreadEndRelease() noexcept;

// For a thread stopped by a kill: its end then runs nothing of the
// library's on its behalf (it may have been cut short holding a lock the
// release would need). What it held stays allocated.
void DisarmThreadEndRelease() noexcept;

}  // namespace IMPL

}  // namespace Velk

// What a thread keeps of the layers above the threads (the regex layer's
// cached patterns, the text converters) and how it lets go of it. Those
// layers install their releases at start-up; a TThread's end and
// ReleaseThreadCaches call them.
#pragma once

namespace Velk {

// Frees the calling thread's cached compiled regexes (narrow, then wide)
// and its text converters; for threads that did not start as a TThread.
void ReleaseThreadCaches() noexcept;

namespace IMPL {

using thread_release_call = void (*)() noexcept;

// Installed once each, at start-up, by the layer that keeps the state.
void SetThreadRegexRelease(thread_release_call release) noexcept;
void SetThreadConverterRelease(thread_release_call release) noexcept;

// The calling thread's converters alone: what a TThread lets go of as it
// ends.
void ReleaseThreadConverterState() noexcept;

}  // namespace IMPL

}  // namespace Velk

// Threads of the library: the stop signal's handler.
#pragma once

namespace Velk::IMPL {

// Handler of the thread-stop signal (SIGRTMIN + 1), installed by the
// fatal-error module's first count: a plain one-argument handler.
void OnThreadStopSignal(int signal) noexcept;

}  // namespace Velk::IMPL

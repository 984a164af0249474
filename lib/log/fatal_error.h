// The fatal-error module. Its module counter is the first thing every
// unit's start-up calls.
#pragma once

namespace Velk {

// Module counter: every call counts. The argument (the calling unit's
// initialiser object) is not used. Runs during start-up, before any thread
// exists, so the count is plain.
void InitErrHndModule(const void* unit = nullptr) noexcept;

namespace IMPL {
// Calls of InitErrHndModule so far: diagnostics.
int ErrHndModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

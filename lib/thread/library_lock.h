// The lock module: its module counter, which every unit that takes locks
// calls last among its module counters.
#pragma once

namespace Velk {

// Module counter: every call counts; returns the new count, which callers
// ignore. The argument (the calling unit's initialiser object) is not used.
// Runs during start-up, before any thread exists, so the count is plain.
int InitLockModule(const void* unit = nullptr) noexcept;

namespace IMPL {
// Calls of InitLockModule so far: diagnostics.
int LockModuleCount() noexcept;
}  // namespace IMPL

}  // namespace Velk

// Exclusive access to a registry key across several calls: the scoped
// holder of CFakeRegistry::BeginExclusiveAccess and EndExclusiveAccess.
#pragma once

#include <cstdint>
#include <exception>

#include "registry/registry.h"
#include "time/time_span.h"

namespace Velk {

// Holds a registry's exclusive access for its lifetime.
class CExclusiveAccessGuard {
 public:
  // Blocks until access is held; a failure means no guard.
  explicit CExclusiveAccessGuard(CFakeRegistry* handle) : handle_(handle), held_(true) {
    handle_->BeginExclusiveAccess();
  }
  // Holds access only when it was had within the limit (IsHeld).
  CExclusiveAccessGuard(CFakeRegistry* handle, std::uint32_t milliseconds)
      : handle_(handle), held_(handle->BeginExclusiveAccess(milliseconds)) {}
  CExclusiveAccessGuard(CFakeRegistry* handle, const CTimeSpan& timeout)
      : handle_(handle), held_(handle->BeginExclusiveAccess(timeout)) {}
  CExclusiveAccessGuard(const CExclusiveAccessGuard&) = delete;
  CExclusiveAccessGuard& operator=(const CExclusiveAccessGuard&) = delete;
  // Ends a held access; a failure to end it propagates unless another
  // exception is unwinding.
  ~CExclusiveAccessGuard() noexcept(false) {
    if (!held_) return;
    held_ = false;
    try {
      handle_->EndExclusiveAccess();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }

  // True while the guard holds the access.
  bool IsHeld() const noexcept { return held_; }
  // Ends the access once; the guard holds nothing afterwards, also when
  // ending it fails.
  void Release() {
    if (!held_) return;
    held_ = false;
    handle_->EndExclusiveAccess();
  }

 private:
  CFakeRegistry* handle_;
  bool held_;
};

}  // namespace Velk

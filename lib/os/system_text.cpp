// Wide names in the system encoding for the layers below text conversion
// (see system_text.h).
#include "os/system_text.h"

#include <atomic>

namespace Velk {

namespace {
constinit std::atomic<IMPL::wide_to_system_call> wide_to_system{nullptr};
}  // namespace

IMPL::wide_to_system_call IMPL::SetWideToSystem(wide_to_system_call call) noexcept {
  return wide_to_system.exchange(call, std::memory_order_acq_rel);
}

stringEx IMPL::WideToSystem(const wstringEx& text) {
  if (const wide_to_system_call call = wide_to_system.load(std::memory_order_acquire)) return call(text);
  return text.to_narrow();
}

}  // namespace Velk

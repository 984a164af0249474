// Thread slots (see tls_slot.h). This is the thread-slot unit: its start-up
// lets locks spin on a machine with more than one processor.
#include "thread/tls_slot.h"

#include <cerrno>
#include <exception>

#include "string/error_message.h"
#include "sys/os_info.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Locks taken before this point never spun; the record exists since the
// first lock count.
const bool unit_started = (IMPL::SetMultiCpuFlag(GetOsInfo().multi_processor ? 1 : 0), true);

// The slot never quotes the C library's text.
constexpr const char* unknown_error = "unknown system error";

}  // namespace

void IMPL::ThrowTlsFailure(tls_failure failure, int error) {
  if (failure == tls_failure::create)
    CErrorMessage("CTlsSlot::CTlsSlot", "error create TLS Slot")
        .SysError(error, {{EAGAIN, "no necessary resources or process limit reached"}, {ENOMEM, "insufficient memory"}},
                  unknown_error)
        .Throw<tlsExp>(1);
  CErrorMessage("CTlsSlot::~CTlsSlot", "error release TLS Slot")
      .SysError(error, {{EINVAL, "the handle (key) value is invalid"}}, unknown_error)
      .Throw<tlsExp>(4);
}

pthread_key_t IMPL::tls_slot_inspector::Key(const CTlsSlot& slot) noexcept { return slot.key_; }
CTlsSlot* IMPL::tls_slot_inspector::Slot(const CGlobalTlsSlot& holder) noexcept { return holder.slot_.load(); }

// --- CTlsSlot ------------------------------------------------------------------------

CTlsSlot::CTlsSlot() {
  if (const int error = pthread_key_create(&key_, nullptr)) IMPL::ThrowTlsFailure(IMPL::tls_failure::create, error);
}

CTlsSlot::~CTlsSlot() noexcept(false) {
  const int error = pthread_key_delete(key_);
  if (error != 0 && std::uncaught_exceptions() == 0) IMPL::ThrowTlsFailure(IMPL::tls_failure::release, error);
}

void CTlsSlot::_ThrowSetFailure() { ThrowFixed<tlsExp>(3, "CTlsSlot::SetValue - error set TLS Slot"); }

// --- CGlobalTlsSlot ----------------------------------------------------------------------

CTlsSlot& CGlobalTlsSlot::_Create() {
  CFastLockGuard guard(GetLibraryLock());
  // Another thread may have made it while this one waited.
  if (CTlsSlot* slot = slot_.load(std::memory_order_acquire)) return *slot;
  CTlsSlot* slot = new CTlsSlot;
  slot_.store(slot, std::memory_order_release);
  return *slot;
}

CGlobalTlsSlot::~CGlobalTlsSlot() noexcept(false) {
  // The memory goes even if the slot's destruction throws.
  delete slot_.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace Velk

// Thread slots (see tls_slot.h). This is the thread-slot unit: it holds the
// per-thread read counts and the indexes of the custom-size reader-writer
// locks, and its start-up lets locks spin on a machine with more than one
// processor.
#include "thread/tls_slot.h"

#include <bit>
#include <cerrno>
#include <exception>

#include "string/error_message.h"
#include "sys/os_info.h"
#include "thread/library_lock.h"
#include "thread/rw_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// --- The custom-size reader-writer locks' indexes ----------------------------------

// Bit i is set while index i belongs to a live lock.
constexpr unsigned index_words = IMPL::rw_index_count / 64;
constinit std::uint64_t index_bitmap[index_words] = {};

// The lock of the bitmap: free from load, so a lock made by a unit that
// starts before this one works too; no destructor runs for it, only the
// Destroy registered at exit.
union index_lock_storage {
  constexpr index_lock_storage() noexcept : lock() {}
  ~index_lock_storage() {}
  CFastLock lock;
};
constinit index_lock_storage index_lock;

void DestroyIndexLock() noexcept {
  try {
    index_lock.lock.Destroy();
  } catch (...) {  // an exit routine has nobody to tell
  }
}

// Locks taken before this point never spun; the record exists since the
// first lock count.
const bool unit_started = (IMPL::SetMultiCpuFlag(GetOsInfo().multi_processor ? 1 : 0),
                           IMPL::RegisterExitRelease<'I', &DestroyIndexLock>(), true);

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

constinit thread_local std::int32_t IMPL::rw_read_count_table[IMPL::rw_index_count] = {};

std::uint32_t IMPL::AllocIndex(const void* address) {
  CFastLockGuard guard(index_lock.lock, LockIndexSpins);
  // Locks near each other in memory start their searches at the same word.
  const unsigned start = static_cast<unsigned>((reinterpret_cast<std::uintptr_t>(address) >> 4) & 8191) >> 6;
  for (unsigned i = 0; i < index_words; ++i) {
    const unsigned word = (start + i) % index_words;  // on to the last word, then from the first
    if (index_bitmap[word] == ~std::uint64_t{0}) continue;
    const unsigned bit = static_cast<unsigned>(std::countr_one(index_bitmap[word]));
    index_bitmap[word] |= std::uint64_t{1} << bit;
    return word * 64 + bit;
  }
  guard.Unlock();
  ThrowFixed<rwlExp>(1, "AllocIndex - max count exceeded for the custom size spin rw-lock");
}

void IMPL::FreeIndex(std::uint32_t index) {
  CFastLockGuard guard(index_lock.lock, LockIndexSpins);
  index_bitmap[index / 64] &= ~(std::uint64_t{1} << (index % 64));
}

std::uint64_t IMPL::RwIndexWord(unsigned word) {
  CFastLockGuard guard(index_lock.lock, LockIndexSpins);
  return index_bitmap[word];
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

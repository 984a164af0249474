// Thread slots (see tls_slot.h). This is the thread-slot unit: it holds the
// per-thread read counts and the indexes of the custom-size reader-writer
// locks, and its start-up lets locks spin on a machine with more than one
// processor.
#include "thread/tls_slot.h"

#include <bit>
#include <cerrno>
#include <exception>

#include "os/os_info.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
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

// --- Each thread's direct copies of its values -----------------------------------------

// The threads that have set a value of a low key, linked through an entry
// in each one's thread-local storage, which the thread unlinks when it ends.
struct direct_entry {
  IMPL::tls_direct_copies* copies;
  direct_entry* prev;
  direct_entry* next;
};

// Free from load and never destroyed: threads may end after the process's
// exit-time releases have run.
union direct_lock_storage {
  constexpr direct_lock_storage() noexcept : lock() {}
  ~direct_lock_storage() {}
  CFastLock lock;
};
constinit direct_lock_storage direct_lock;
direct_entry* direct_threads = nullptr;  // under direct_lock

void Unlink(direct_entry& entry) noexcept {
  if (entry.prev)
    entry.prev->next = entry.next;
  else
    direct_threads = entry.next;
  if (entry.next) entry.next->prev = entry.prev;
  entry.prev = entry.next = nullptr;
}

struct direct_member {
  direct_entry entry{nullptr, nullptr, nullptr};
  ~direct_member() {
    if (!entry.copies) return;
    CFastLockGuard guard(direct_lock.lock);
    Unlink(entry);
  }
};
thread_local direct_member direct_self;
constinit thread_local bool direct_enlisted = false;

// A child of fork has only the thread that forked: the others' entries
// point into storage that is no longer theirs. The lock is held across the
// fork so that the list is whole in the child.
void BeforeFork() noexcept { direct_lock.lock.Lock(); }
void AfterForkInParent() noexcept { direct_lock.lock.Unlock(); }
void AfterForkInChild() noexcept {
  direct_threads = nullptr;
  if (direct_enlisted && direct_self.entry.copies) {
    direct_self.entry.prev = direct_self.entry.next = nullptr;
    direct_threads = &direct_self.entry;
  }
  direct_lock.lock.Unlock();
}

// A new key's entries hold nothing in any thread.
void ClearDirect(pthread_key_t key) {
  CFastLockGuard guard(direct_lock.lock);
  for (direct_entry* entry = direct_threads; entry; entry = entry->next) {
    entry->copies->values[key] = nullptr;
    entry->copies->recorded[key] = false;
  }
}

// Makes the calling thread's copies known to slot construction; once per
// thread, on its first value of a low key. A thread that ends unlinks its
// entry and is not linked again by later sets in its exit routines.
void Enlist() {
  static const bool fork_handlers = (pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild), true);
  (void)fork_handlers;
  if (direct_enlisted) return;
  direct_enlisted = true;
  direct_entry& entry = direct_self.entry;
  CFastLockGuard guard(direct_lock.lock);
  entry.copies = &IMPL::tls_direct;
  entry.next = direct_threads;
  if (direct_threads) direct_threads->prev = &entry;
  direct_threads = &entry;
}

}  // namespace

constinit thread_local IMPL::tls_direct_copies IMPL::tls_direct = {};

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
  if (key_ >= IMPL::tls_direct_keys) [[unlikely]] {  // not the C library's kind of key: no copy to keep it in
    pthread_key_delete(key_);
    IMPL::ThrowTlsFailure(IMPL::tls_failure::create, EAGAIN);
  }
  ClearDirect(key_);
}

CTlsSlot::~CTlsSlot() noexcept(false) {
  const int error = pthread_key_delete(key_);
  if (error != 0 && std::uncaught_exceptions() == 0) IMPL::ThrowTlsFailure(IMPL::tls_failure::release, error);
}

void CTlsSlot::_ThrowSetFailure() { ThrowFixed<tlsExp>(3, "CTlsSlot::SetValue - error set TLS Slot"); }

void CTlsSlot::_Record(void* value) {
  if (pthread_setspecific(key_, value) != 0) _ThrowSetFailure();
  Enlist();
  IMPL::tls_direct.recorded[key_] = true;
}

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

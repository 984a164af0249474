// CTlsSlot: one thread-specific key through which every thread keeps its
// own pointer-sized value; and CGlobalTlsSlot, the holder of a process-wide
// slot, made on first use and deleted at normal exit.
#pragma once

#include <pthread.h>

#include <atomic>

namespace Velk {

class CTlsSlot;
class CGlobalTlsSlot;

namespace IMPL {
// Test access to a slot's key and a holder's slot.
struct tls_slot_inspector {
  static pthread_key_t Key(const CTlsSlot& slot) noexcept;
  static CTlsSlot* Slot(const CGlobalTlsSlot& holder) noexcept;
};

// The failures of the slot module, each with its head line, code and errno
// texts.
enum class tls_failure { create, release };
[[noreturn]] void ThrowTlsFailure(tls_failure failure, int error);
}  // namespace IMPL

// A per-thread value slot.
class CTlsSlot {
 public:
  // A key without a destructor function: nothing runs for a thread's value
  // when the thread ends. Throws tlsExp 1.
  CTlsSlot();
  CTlsSlot(const CTlsSlot&) = delete;
  CTlsSlot& operator=(const CTlsSlot&) = delete;
  // Deletes the key; values still set are not released. Throws tlsExp 4,
  // unless another exception is propagating.
  ~CTlsSlot() noexcept(false);

  // The calling thread's value; null until it sets one.
  void* GetValue() const noexcept { return pthread_getspecific(key_); }
  // Null clears it. Throws tlsExp 3.
  void SetValue(void* value) {
    if (pthread_setspecific(key_, value) != 0) [[unlikely]]
      _ThrowSetFailure();
  }

 private:
  friend struct IMPL::tls_slot_inspector;
  [[noreturn]] static void _ThrowSetFailure();

  pthread_key_t key_;
};

// A process-wide slot for per-thread state: its holder is a static object
// of the user, the slot is made under the library lock on first use and
// deleted with the holder at normal exit. Whoever stores an object as a
// value releases it.
class CGlobalTlsSlot {
 public:
  constexpr CGlobalTlsSlot() noexcept = default;
  CGlobalTlsSlot(const CGlobalTlsSlot&) = delete;
  CGlobalTlsSlot& operator=(const CGlobalTlsSlot&) = delete;
  // Forgets the slot and deletes it; its destructor's failure propagates
  // (the memory is freed all the same) unless another exception is.
  ~CGlobalTlsSlot() noexcept(false);

  CTlsSlot& Slot() {
    CTlsSlot* slot = slot_.load(std::memory_order_acquire);
    return slot ? *slot : _Create();
  }
  void* GetValue() { return Slot().GetValue(); }
  void SetValue(void* value) { Slot().SetValue(value); }

 private:
  friend struct IMPL::tls_slot_inspector;
  CTlsSlot& _Create();

  std::atomic<CTlsSlot*> slot_{nullptr};
};

}  // namespace Velk

// CTlsSlot: one thread-specific key through which every thread keeps its
// own pointer-sized value; and CGlobalTlsSlot, the holder of a process-wide
// slot, made on first use and deleted at normal exit.
#pragma once

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace Velk {

class CTlsSlot;
class CGlobalTlsSlot;

namespace IMPL {
// Each thread's copy of its values, indexed by key, so that a get is one
// load from thread-local storage instead of a call and with no test of the
// key: the C library's keys are indexes below PTHREAD_KEYS_MAX (a slot
// refuses any other as the keys running out). And
// whether the system holds a value of the key for the thread, which it is
// given once, where it can refuse it. A slot made on a key clears both in
// every thread that has ever recorded a value (what an earlier key of the
// same number left there is not its value). Plain fields: another thread
// writes a thread's entry of a key only while making a slot on that key,
// before the slot can reach the thread, and a get that is a plain array
// element costs one load relative to the thread pointer (an atomic's load
// goes through its address, formed first).
inline constexpr std::size_t tls_direct_keys = PTHREAD_KEYS_MAX;
struct tls_direct_copies {
  void* values[tls_direct_keys];
  bool recorded[tls_direct_keys];
};
extern constinit thread_local tls_direct_copies tls_direct;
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
  void* GetValue() const noexcept { return IMPL::tls_direct.values[key_]; }
  // Null clears it. Throws tlsExp 3. A thread's first value of a key goes
  // to the system too, which is where the system can refuse it; later
  // changes stay in the direct copy.
  void SetValue(void* value) {
    if (value && !IMPL::tls_direct.recorded[key_]) _Record(value);
    IMPL::tls_direct.values[key_] = value;
  }

 private:
  friend struct IMPL::tls_slot_inspector;
  [[noreturn]] static void _ThrowSetFailure();
  // A thread's first value of a key: the system's record.
  void _Record(void* value);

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

  // The slot, made on the first call (tlsExp 1 when no key can be had).
  CTlsSlot& Slot() {
    CTlsSlot* slot = slot_.load(std::memory_order_acquire);
    return slot ? *slot : _Create();
  }
  // The calling thread's value in the slot (null until set), and setting it
  // (tlsExp 3 when the system refuses a first value).
  void* GetValue() { return Slot().GetValue(); }
  void SetValue(void* value) { Slot().SetValue(value); }

 private:
  friend struct IMPL::tls_slot_inspector;
  CTlsSlot& _Create();

  std::atomic<CTlsSlot*> slot_{nullptr};
};

}  // namespace Velk

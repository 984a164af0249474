// The locking frame of every registry operation: the handle's lock, the
// body test, a body of its own for a write through a handle on the default
// registry, the body's lock; both released in reverse on the way out, also
// by an exception. Every acquisition reads the registry spin count afresh.
#pragma once

#include <exception>
#include <utility>

#include "registry/reg_body.h"

namespace Velk::IMPL {

// Throws "CFakeRegistry::<operation> - invalid object", code 1.
[[noreturn]] void ThrowInvalidObject(const char* operation);

// Inline at every use: the operations that take the two locks and do
// little else (a copy, a release, a read or write of one value) spend most
// of their time here.
[[gnu::always_inline]] inline void LockRegistryLock(CFastLock& lock) { lock.Lock(RegistrySpins()); }

// Releases a lock held by the caller; a failing wake-up propagates unless
// another exception is unwinding.
inline void UnlockRegistryLock(CFastLock& lock) {
  try {
    lock.Unlock();
  } catch (...) {
    if (std::uncaught_exceptions() == 0) throw;
  }
}

// Takes the two locks of a pair of keys (of one tree or two). No fixed
// order of the two is safe: a walk down the tree holds a key's lock while
// it takes its subkey's, and a pair may be a key and its own subkey, in
// either place. So a turn blocks on one lock only and tries the other;
// when that one is taken, it lets the first go and blocks on the other in
// the next turn.
inline void LockRegistryPair(CFastLock& a, CFastLock& b) {
  CFastLock* first = &a;
  CFastLock* second = &b;
  for (;;) {
    LockRegistryLock(*first);
    if (second->TimedLock(0u)) return;
    UnlockRegistryLock(*first);
    std::swap(first, second);
  }
}

// Releases a body's lock (if any) and then a handle's, dropping failures:
// what a walk that is being abandoned still holds of one level.
inline void ReleaseQuietly(CFastLock* body_lock, CFastLock& handle_lock) noexcept {
  try {
    if (body_lock) body_lock->Unlock();
  } catch (...) {
  }
  try {
    handle_lock.Unlock();
  } catch (...) {
  }
}

class reg_scope {
 public:
  enum class need : unsigned char { read, write };

  // The handle's lock alone; the caller tests the body (HasBody) and takes
  // the body's lock (LockBody).
  explicit reg_scope(const CFakeRegistry& handle) : handle_(&handle) {
    LockRegistryLock(reg_internals::Lock(handle));
  }
  // The whole frame: a handle without a body fails with the operation's
  // "invalid object"; a write prepares a body of its own first.
  reg_scope(const CFakeRegistry& handle, const char* operation, need access = need::read) : reg_scope(handle) {
    if (!HasBody()) Fail(operation);
    if (access == need::write) PrepareWrite();
    LockBody();
  }
  reg_scope(const reg_scope&) = delete;
  reg_scope& operator=(const reg_scope&) = delete;
  ~reg_scope() noexcept(false) {
    if (body_lock_) {
      CFastLock* body_lock = body_lock_;
      body_lock_ = nullptr;
      try {
        body_lock->Unlock();
      } catch (...) {
        UnlockRegistryLock(reg_internals::Lock(*handle_));
        if (std::uncaught_exceptions() == 0) throw;
        return;
      }
    }
    UnlockRegistryLock(reg_internals::Lock(*handle_));
  }

  bool HasBody() const noexcept { return reg_internals::Body(*handle_) != nullptr; }
  // Gives up the handle's lock and throws the operation's failure.
  [[noreturn]] void Fail(const char* operation) { ThrowInvalidObject(operation); }
  // A handle on the default registry gets a body of its own (before the
  // body's lock is taken).
  void PrepareWrite() {
    if (!reg_internals::Count(*handle_)) const_cast<CFakeRegistry*>(handle_)->_PrepareWrite();
  }
  CFakeRegistryBody& LockBody() {
    CFakeRegistryBody& body = *reg_internals::Body(*handle_);
    LockRegistryLock(body.lock);
    body_lock_ = &body.lock;
    return body;
  }
  CFakeRegistryBody& Body() const noexcept { return *reg_internals::Body(*handle_); }

 private:
  const CFakeRegistry* handle_;
  CFastLock* body_lock_ = nullptr;
};

}  // namespace Velk::IMPL

// Exclusive access: both locks of a handle held across calls, with a
// record of the bodies Begin locked, so End releases exactly those even
// when the handle got another body meanwhile.
#include "registry/exclusive_access.h"

#include <vector>

#include "registry/reg_body.h"
#include "registry/registry_lock.h"

namespace Velk {

namespace {

// Unlocks a lock taken by a Begin that then gives up.
void Undo(CFastLock& lock) noexcept {
  try {
    lock.Unlock();
  } catch (...) {  // the caller's own failure is the one to report
  }
}

}  // namespace

void CFakeRegistry::BeginExclusiveAccess() {
  IMPL::LockRegistryLock(lock_);
  if (!body_) {
    Undo(lock_);
    IMPL::ThrowInvalidObject("BeginExclusiveAccess");
  }
  CFakeRegistryBody* const body = body_;
  try {
    IMPL::LockRegistryLock(body->lock);
  } catch (...) {
    Undo(lock_);
    throw;
  }
  if (!access_) access_ = new IMPL::reg_access_stack;
  access_->levels.push_back({body, {}});
}

namespace {

template <class Limit>
bool TryLock(CFastLock& lock, const Limit& limit) noexcept {
  try {
    return lock.TimedLock(limit);
  } catch (...) {
    return false;
  }
}

}  // namespace

template <class Limit>
bool CFakeRegistry::_BeginTimed(const Limit& limit) {
  if (!TryLock(lock_, limit)) return false;
  if (!body_) {
    Undo(lock_);
    IMPL::ThrowInvalidObject("BeginExclusiveAccess");
  }
  CFakeRegistryBody* const body = body_;
  if (!TryLock(body->lock, limit)) {
    Undo(lock_);
    return false;
  }
  if (!access_) access_ = new IMPL::reg_access_stack;
  access_->levels.push_back({body, {}});
  return true;
}

bool CFakeRegistry::BeginExclusiveAccess(std::uint32_t milliseconds) { return _BeginTimed(milliseconds); }

bool CFakeRegistry::BeginExclusiveAccess(const CTimeSpan& timeout) { return _BeginTimed(timeout); }

void CFakeRegistry::EndExclusiveAccess() {
  // Only the thread holding an access can hold the handle's lock now; any
  // other thread finds it taken (or free, with no access) and does nothing.
  if (!lock_.TimedLock(0u)) return;
  if (!access_) {
    lock_.Unlock();
    return;
  }
  IMPL::reg_access_stack::level level = std::move(access_->levels.back());
  access_->levels.pop_back();
  if (access_->levels.empty()) {
    delete access_;
    access_ = nullptr;
  }
  lock_.Unlock();  // the level taken just now

  IMPL::reg_release_list dropped;
  for (const IMPL::reg_share& share : level.dropped) dropped.Add(share, false);
  try {
    level.body->lock.Unlock();
  } catch (...) {
    Undo(lock_);
    throw;
  }
  lock_.Unlock();
  // Given up without the save test, as assignment and _PrepareWrite give
  // up a share; now that the lock Begin took is released.
  dropped.Run();
}

}  // namespace Velk

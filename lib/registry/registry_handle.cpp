// Handles: construction, copying, assignment and release; the release list
// that frees bodies without nested destructors; the body's settings; the
// sharing tests and Unshare.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "io/dir.h"
#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "string/error_message.h"

namespace Velk {

namespace {

constinit std::atomic<std::uint64_t> next_body_serial{1};
constinit std::atomic<IMPL::reg_save_hook> registry_save_hook{nullptr};

// The key's own content and settings, copied as the deep copy and the
// export copy them (values share their buffers).
void CopyKey(CFakeRegistryBody& destination, const CFakeRegistryBody& source) {
  destination.values = source.values;
  destination.working_file = source.working_file;
  destination.changed = source.changed;
  destination.quota = source.quota;
}

}  // namespace

// --- Bodies and the release list --------------------------------------------

std::uint64_t CFakeRegistryBody::NextSerial() noexcept {
  return next_body_serial.fetch_add(1, std::memory_order_relaxed);
}

CFakeRegistryBody::~CFakeRegistryBody() noexcept(false) {
  try {
    lock.Destroy();
  } catch (...) {  // a semaphore that cannot be destroyed is only leaked
  }
  working_file = stringEx();
  if (!subkeys.empty()) {
    IMPL::reg_release_list list;
    list.TakeAll(*this);
    list.Run();
  }
}

IMPL::reg_share IMPL::reg_internals::NewShare() {
  auto* body = new CFakeRegistryBody;
  try {
    return {body, SharedCount::Make()};
  } catch (...) {
    delete body;
    throw;
  }
}

IMPL::reg_release_list::~reg_release_list() {
  try {
    Run();
  } catch (...) {  // only when the owner let an exception pass first
  }
}

void IMPL::reg_release_list::Room(std::size_t more) {
  if (items_.capacity() - items_.size() < more) items_.reserve(std::max(items_.size() + more, 2 * items_.capacity()));
}

void IMPL::reg_release_list::Add(reg_share share, bool save) {
  if (share.body) items_.push_back({share, save, false});
}

void IMPL::reg_release_list::AddLast(reg_share share, bool save) { items_.push_back({share, save, true}); }

void IMPL::reg_release_list::TakeEntry(CFakeRegistryBody& parent, reg_subkey_map::iterator entry) {
  Room(1);
  auto node = parent.subkeys.extract(entry);
  ++parent.erase_generation;
  items_.push_back({reg_internals::Take(node.mapped()), true, false});
}

void IMPL::reg_release_list::TakeAll(CFakeRegistryBody& parent) {
  if (parent.subkeys.empty()) return;
  Room(parent.subkeys.size());
  // Last name first onto the list, so that the first name is released first.
  for (auto entry = parent.subkeys.rbegin(); entry != parent.subkeys.rend(); ++entry)
    items_.push_back({reg_internals::Take(entry->second), true, false});
  parent.subkeys.clear();
  ++parent.erase_generation;
}

void IMPL::reg_release_list::FreeBody(reg_share share) noexcept {
  CFakeRegistryBody* const body = share.body;
  TakeAll(*body);
  delete body;
  delete share.count;
}

void IMPL::reg_release_list::Run() {
  while (!items_.empty()) {
    item next = items_.back();
    items_.pop_back();
    // The default registry's static body is not counted and never freed
    // by a handle.
    if (!next.share.count) continue;
    // The share's own decrement decides: of two last handles released at
    // once, exactly one reaches 0.
    if (!next.counted_out && next.share.count->fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    if (next.save) {
      // The last holder again, for the save's temporary handle.
      next.share.count->store(1, std::memory_order_relaxed);
      CFakeRegistry last = reg_internals::Adopt(next.share);
      try {
        last._SaveIfChanged();
      } catch (...) {
        if (!first_failure_) first_failure_ = std::current_exception();
      }
      next.share = reg_internals::Take(last);
      if (next.share.count->fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    }
    FreeBody(next.share);
  }
  if (!first_failure_) return;
  std::exception_ptr failure = std::move(first_failure_);
  first_failure_ = nullptr;
  if (std::uncaught_exceptions() == 0) std::rethrow_exception(failure);
}

void IMPL::ReleaseLastShare(reg_share share, bool save) {
  reg_release_list list;
  list.AddLast(share, save);
  list.Run();
}

void IMPL::EraseSubkeyEntry(CFakeRegistryBody& parent, reg_subkey_map::iterator entry) {
  reg_release_list list;
  list.TakeEntry(parent, entry);
  list.Run();
}

void IMPL::ThrowInvalidObject(const char* operation) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, "invalid object").Throw<regExp>(1);
}

void IMPL::ThrowCircular(const char* operation, const stringEx& subkey) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, "circular reference detected").Detail("subkey", subkey).Throw<regExp>(22);
}

IMPL::reg_save_hook IMPL::SetRegistrySaveHook(reg_save_hook hook) noexcept {
  return registry_save_hook.exchange(hook, std::memory_order_acq_rel);
}

IMPL::reg_save_hook IMPL::RegistrySaveHook() noexcept { return registry_save_hook.load(std::memory_order_acquire); }

// --- Construction, assignment, release ----------------------------------------

CFakeRegistry::CFakeRegistry() {
  const IMPL::reg_share share = IMPL::reg_internals::NewShare();
  body_ = share.body;
  count_ = share.count;
}

void CFakeRegistry::_DropCopiedShare() noexcept {
  try {
    IMPL::DropShare(IMPL::reg_internals::Take(*this));
  } catch (...) {  // the copy held no last share: nothing that saves
  }
}

CFakeRegistry& CFakeRegistry::operator=(const CFakeRegistry& other) {
  if (&other == this) return *this;
  CFakeRegistry copy(other);
  IMPL::reg_scope scope(*this);
  if (body_ == copy.body_) return *this;
  IMPL::reg_internals::SwapShares(*this, copy);
  _DropOwnShare(IMPL::reg_internals::Take(copy));
  return *this;
}

void CFakeRegistry::_ReleaseDuringAccess() {
  // Destroyed during its own exclusive access: what the access kept goes
  // now (the locks it took stay as they are), as End would let it go. A
  // failed save of a subkey there is reported as End reports it, after
  // the handle's own release, whose failure comes first.
  IMPL::reg_release_list list;
  for (const IMPL::reg_access_stack::level& level : access_->levels)
    for (const IMPL::reg_share& share : level.dropped) list.Add(share, false);
  delete std::exchange(access_, nullptr);
  std::exception_ptr dropped_failure;
  try {
    list.Run();
  } catch (...) {
    dropped_failure = std::current_exception();
  }
  _Release(true);
  if (dropped_failure && std::uncaught_exceptions() == 0) std::rethrow_exception(dropped_failure);
}

void CFakeRegistry::_ReleaseLastLocked(IMPL::reg_share share, bool save) {
  try {
    IMPL::ReleaseLastShare(share, save);
  } catch (...) {
    IMPL::ReleaseQuietly(nullptr, lock_);
    throw;
  }
  IMPL::UnlockRegistryLock(lock_);
}

void CFakeRegistry::_DropOwnShare(IMPL::reg_share share) {
  if (access_) {
    access_->levels.back().dropped.push_back(share);
    return;
  }
  IMPL::DropShare(share);
}

void CFakeRegistry::_PrepareWrite() {
  IMPL::reg_scope scope(*this);
  const IMPL::reg_share fresh = IMPL::reg_internals::NewShare();
  const IMPL::reg_share old{body_, count_};
  body_ = fresh.body;
  count_ = fresh.count;
  _DropOwnShare(old);
}

void CFakeRegistry::_Release(bool save) {
  IMPL::reg_scope scope(*this);
  if (body_) IMPL::ReleaseShare(IMPL::reg_internals::Take(*this), save);
}

void CFakeRegistry::_SaveIfChanged() {
  IMPL::reg_scope scope(*this);
  // A handle on the default registry's static body: it never has a
  // working file (every setting gives the handle a body of its own).
  if (!body_ || !count_) return;
  const CFakeRegistryBody& body = scope.LockBody();
  if (body.working_file.empty() || !HasChanged(true)) return;
  const stringEx path = body.working_file;
  if (const IMPL::reg_save_hook hook = IMPL::RegistrySaveHook())
    hook(*this, path, 0);
  else
    Save(path, 0);
}

void CFakeRegistry::_DeepCopy(CFakeRegistryBody& destination, const CFakeRegistry& source) {
  IMPL::reg_scope scope(source);
  if (!scope.HasBody()) return;
  const CFakeRegistryBody& from = scope.LockBody();
  CopyKey(destination, from);

  // The destination bodies on the path, beside the walk's source path.
  struct copier : IMPL::reg_walk_visitor {
    std::vector<CFakeRegistryBody*> targets;
    CFakeRegistryBody* next = nullptr;

    IMPL::reg_step Enter(const stringEx& name, const CFakeRegistry&, CFakeRegistryBody* body) {
      if (!body) return IMPL::reg_step::skip;
      reg_subkey_map& subkeys = targets.back()->subkeys;
      auto entry = subkeys.find(name);
      if (entry == subkeys.end()) entry = subkeys.try_emplace(IMPL::StoredCopy(name)).first;
      if (!IMPL::reg_internals::Body(entry->second)) entry->second._PrepareWrite();
      next = IMPL::reg_internals::Body(entry->second);
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx&, IMPL::reg_walk_level& level) {
      CopyKey(*next, *level.body);
      targets.push_back(next);
      return IMPL::reg_step::descend;
    }
    void Leave(IMPL::reg_walk_level&) { targets.pop_back(); }
    IMPL::reg_step Cycle(const stringEx& name, const CFakeRegistry&) { IMPL::ThrowCircular("Unshare", name); }
  } visitor;
  visitor.targets.push_back(&destination);
  IMPL::WalkSubkeys(source, const_cast<CFakeRegistryBody&>(from), visitor);
}

// --- Settings -----------------------------------------------------------------

std::int64_t CFakeRegistry::GetQuota() const {
  IMPL::reg_scope scope(*this, "GetQuota");
  return scope.Body().quota;
}

void CFakeRegistry::SetQuota(const std::int64_t& quota) {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) scope.Fail("SetQuota");
  if (quota < 0) return;
  scope.PrepareWrite();
  scope.LockBody().quota = quota;
}

stringEx CFakeRegistry::GetWorkingFile() const {
  IMPL::reg_scope scope(*this, "GetWorkingFile");
  return scope.Body().working_file;
}

void CFakeRegistry::SetWorkingFile(const stringEx& path) {
  IMPL::reg_scope scope(*this, "SetWorkingFile", IMPL::reg_scope::need::write);
  CFakeRegistryBody& body = scope.Body();
  body.working_file = IMPL::StoredCopy(path);
  try {
    CDir::ConvToFullPath(body.working_file);
  } catch (...) {
    // No path the conversion did not accept stays behind (an empty one
    // fails with "nothing to convert").
    body.working_file = stringEx();
    throw;
  }
}

bool CFakeRegistry::HasWorkingFile() const {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) return false;
  return !scope.LockBody().working_file.empty();
}

bool CFakeRegistry::HasChanged(bool recursive) const {
  IMPL::reg_scope scope(*this, "HasChanged");
  CFakeRegistryBody& body = scope.Body();
  if (body.changed || !recursive) return body.changed;

  struct finder : IMPL::reg_walk_visitor {
    bool found = false;
    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry&, CFakeRegistryBody* subkey) {
      if (!subkey) IMPL::ThrowInvalidObject("HasChanged");
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx&, IMPL::reg_walk_level& level) {
      found = level.body->changed;
      return found ? IMPL::reg_step::stop : IMPL::reg_step::descend;
    }
  } visitor;
  IMPL::WalkSubkeys(*this, body, visitor);
  return visitor.found;
}

void CFakeRegistry::ResetChangeFlag(bool value, bool recursive) {
  // Marking is a change: a handle on the default registry gets a body of
  // its own, so the static body (and every other handle on it) stays clean.
  IMPL::reg_scope scope(*this, "ResetChangeFlag", value ? IMPL::reg_scope::need::write : IMPL::reg_scope::need::read);
  CFakeRegistryBody& body = scope.Body();
  body.changed = value;
  if (!recursive) return;

  struct marker : IMPL::reg_walk_visitor {
    bool value;
    explicit marker(bool value) : value(value) {}
    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry&, CFakeRegistryBody* subkey) {
      if (!subkey) IMPL::ThrowInvalidObject("ResetChangeFlag");
      return IMPL::reg_step::descend;
    }
    IMPL::reg_step Arrive(const stringEx&, IMPL::reg_walk_level& level) {
      level.body->changed = value;
      return IMPL::reg_step::descend;
    }
  } visitor(value);
  IMPL::WalkSubkeys(*this, body, visitor);
}

bool CFakeRegistry::IsEmpty() const {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) return false;
  const CFakeRegistryBody& body = scope.LockBody();
  return body.values.empty() && body.subkeys.empty();
}

// --- Sharing --------------------------------------------------------------------

namespace {

bool SharedCountAbove1(const IMPL::shared_count* count) noexcept {
  return count && count->load(std::memory_order_acquire) != 1;
}

// Gives a handle whose lock the caller holds a deep copy of its body, in
// place of its share of the old one.
void ReplaceByCopy(CFakeRegistry& handle) {
  const CFakeRegistry old(handle);
  const IMPL::reg_share fresh = IMPL::reg_internals::NewShare();
  CFakeRegistry own = IMPL::reg_internals::Adopt(fresh);
  IMPL::reg_internals::SwapShares(handle, own);
  IMPL::reg_internals::DropOwnShare(handle, IMPL::reg_internals::Take(own));
  CFakeRegistry::_DeepCopy(*IMPL::reg_internals::Body(handle), old);
}

}  // namespace

bool CFakeRegistry::IsShared(bool recursive) const {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) return false;
  if (SharedCountAbove1(count_)) return true;
  if (!recursive) return false;

  struct finder : IMPL::reg_walk_visitor {
    bool found = false;
    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry& handle, CFakeRegistryBody* body) {
      if (!body) return IMPL::reg_step::skip;
      found = SharedCountAbove1(IMPL::reg_internals::Count(handle));
      return found ? IMPL::reg_step::stop : IMPL::reg_step::descend;
    }
  } visitor;
  IMPL::WalkSubkeys(*this, scope.LockBody(), visitor);
  return visitor.found;
}

void CFakeRegistry::Unshare(bool keep_own_body) {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) scope.Fail("Unshare");
  if (!keep_own_body && SharedCountAbove1(count_)) {
    ReplaceByCopy(*this);
    return;
  }

  // A subkey that another handle holds gets a private copy (which shares
  // nothing below it); the others are walked into.
  struct unsharer : IMPL::reg_walk_visitor {
    IMPL::reg_step Enter(const stringEx&, const CFakeRegistry& handle, CFakeRegistryBody* body) {
      if (!body) IMPL::ThrowInvalidObject("Unshare");
      if (!SharedCountAbove1(IMPL::reg_internals::Count(handle))) return IMPL::reg_step::descend;
      ReplaceByCopy(const_cast<CFakeRegistry&>(handle));
      return IMPL::reg_step::skip;
    }
    IMPL::reg_step Cycle(const stringEx& name, const CFakeRegistry&) { IMPL::ThrowCircular("Unshare", name); }
  } visitor;
  IMPL::WalkSubkeys(*this, scope.LockBody(), visitor);
}

}  // namespace Velk

// The environment-provider slot and expansion in paths.
#include "io/env_path.h"

#include <atomic>

#include "env/env_expand.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The slot record: the installed provider (empty when none) and the lock
// that guards it. Members go in reverse: the lock's semaphore first, then
// the provider's share.
struct provider_slot {
  CEnvProviderHandle provider;
  CFastLock lock;
};

constinit std::atomic<const IMPL::env_provider_ops*> installed_ops{nullptr};
constinit std::atomic<int> slots_made{0};

// The record's pointer. Its first use registers the clean-up, once; a
// record made after the clean-up has run stays until the process ends, so
// callers from late exit-time destructors stay safe.
std::atomic<provider_slot*>& SlotPointer() noexcept {
  static std::atomic<provider_slot*> pointer{nullptr};
  static const bool registered =
      (IMPL::RegisterExitRelease<'P', &IMPL::ReleaseEnvProviderSlot>(), true);
  static_cast<void>(registered);
  return pointer;
}

// The record, made by the first caller that finds none. The pointer is read
// again under the library lock, and published with release so that a
// reader that finds it also finds the record built.
provider_slot& Slot() {
  std::atomic<provider_slot*>& pointer = SlotPointer();
  if (provider_slot* slot = pointer.load(std::memory_order_acquire)) return *slot;
  CFastLockGuard guard(GetLibraryLock());
  provider_slot* slot = pointer.load(std::memory_order_acquire);
  if (!slot) {
    slot = new provider_slot;
    slots_made.fetch_add(1, std::memory_order_relaxed);
    pointer.store(slot, std::memory_order_release);
  }
  return *slot;
}

// A provider exists only once its unit has installed the operations.
const IMPL::env_provider_ops& Ops() noexcept { return *installed_ops.load(std::memory_order_acquire); }

// A share of the installed provider, taken under the slot lock; the caller
// works on it without the lock, and the share keeps the provider alive
// should another thread replace it meanwhile.
CEnvProviderHandle ProviderShare() {
  provider_slot& slot = Slot();
  CFastLockGuard guard(slot.lock, EnvProviderSpins);
  return slot.provider;
}

// The slot held for a whole operation.
class held_slot {
 public:
  held_slot() : slot_(Slot()), guard_(slot_.lock, EnvProviderSpins) {}
  CEnvProviderHandle& provider() noexcept { return slot_.provider; }

 private:
  provider_slot& slot_;
  CFastLockGuard guard_;
};

}  // namespace

void IMPL::env_provider_traits::Release(CEnvProvider* provider) noexcept { Ops().Destroy(provider); }

const IMPL::env_provider_ops* IMPL::SetEnvProviderOps(const env_provider_ops* ops) noexcept {
  return installed_ops.exchange(ops, std::memory_order_acq_rel);
}

bool IMPL::InstallEnvProviderOps(const env_provider_ops* ops) noexcept {
  const env_provider_ops* expected = nullptr;
  return installed_ops.compare_exchange_strong(expected, ops, std::memory_order_acq_rel) || expected == ops;
}

void IMPL::ReleaseEnvProviderSlot() noexcept {
  provider_slot* slot = SlotPointer().exchange(nullptr, std::memory_order_acq_rel);
  if (!slot) return;
  try {
    slot->lock.Destroy();
  } catch (...) {  // nobody left to tell at exit
  }
  delete slot;
}

int IMPL::EnvProviderSlotsMade() noexcept { return slots_made.load(std::memory_order_relaxed); }

CFastLock* IMPL::EnvProviderSlotLock() noexcept {
  provider_slot* slot = SlotPointer().load(std::memory_order_acquire);
  return slot ? &slot->lock : nullptr;
}

CEnvProviderHandle GetEnvProvider() { return ProviderShare(); }

void SetEnvProvider(const CEnvProviderHandle& provider) {
  held_slot held;
  if (provider.get() == held.provider().get()) return;
  held.provider().reset();  // the last share destroys the old provider here
  held.provider() = provider;
}

bool IsEnvProviderChanged() {
  held_slot held;
  return held.provider() && Ops().IsChanged(*held.provider());
}

stringEx GetEnvProviderVar(const stringEx& name) {
  held_slot held;
  if (!held.provider()) return stringEx();
  return Ops().GetVar(*held.provider(), name);
}

void SetEnvProviderVar(const stringEx& name, const stringEx& value) {
  held_slot held;
  if (held.provider()) Ops().SetVar(*held.provider(), name, value);
}

bool AddEnvProviderVar(const stringEx& name, const stringEx& value) {
  held_slot held;
  return held.provider() && Ops().AddVar(*held.provider(), name, value);
}

void RemoveEnvProviderVar(const stringEx& name) {
  held_slot held;
  if (held.provider()) Ops().RemoveVar(*held.provider(), name);
}

bool IsEnvProviderVarExist(const stringEx& name) {
  held_slot held;
  return held.provider() && Ops().IsVarExist(*held.provider(), name);
}

void ExpandEnvInPath(stringEx& text) {
  text.make_owned();
  const CEnvProviderHandle provider = ProviderShare();
  if (provider) {
    Ops().Expand(*provider, text);
    return;
  }
  text = ExpandEnvStr(text);
}

stringEx GetTempDir() {
  const CEnvProviderHandle provider = ProviderShare();
  if (!provider) return stringEx("./tmp/");
  return Ops().GetTempDir(*provider);
}

bool CreateTempFileInTempDir(CSysFile& file, const stringEx& subdir, int access, int flags) {
  const CEnvProviderHandle provider = ProviderShare();
  return provider && Ops().CreateTempFile(*provider, file, subdir, access, flags);
}

stringEx GenTempFileNameInTempDir(const stringEx& subdir) {
  const CEnvProviderHandle provider = ProviderShare();
  if (!provider) return stringEx();
  return Ops().GenTempFileName(*provider, subdir);
}

stringEx GenTempSubDirInTempDir(const stringEx& subdir) {
  const CEnvProviderHandle provider = ProviderShare();
  if (!provider) return stringEx();
  return Ops().GenTempSubDir(*provider, subdir);
}

}  // namespace Velk

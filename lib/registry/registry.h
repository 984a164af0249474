// CFakeRegistry, the registry handle: a shared, reference-counted hold on a
// key's body (registry/reg_body.h) with a lock of its own. Every operation
// takes the handle's lock, then the body's, and releases them in reverse;
// copies share the body, and the last handle of a changed body that has a
// working file saves its tree there before the body goes.
//
// The members are grouped by topic in registry/handle/<topic>.inc, included
// inside the class below; read-only operations are const (the lock is
// mutable).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "registry/reg_value.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_count.h"
#include "string/shared_handle.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"
#include "time/time_span.h"

namespace Velk {

struct CFakeRegistryBody;
class CFakeRegistry;
class CCsvWriter;
class CCsvParser;
class CJsonWriter;
class CJsonParser;
class TDataSink;
class TDataSource;
class CByteIO;
// What the image, diff and file members take besides (registry/registry_image.h).
class CSysFile;
template <class Channel>
class CISXFReader;
template <class Channel>
class CISXFWriter;
struct DIFF_CWD_STATE;

namespace IMPL {
struct reg_internals;
struct registry_test_access;
struct reg_access_stack;

// One handle's hold on a body: the two pointers of a handle.
struct reg_share {
  CFakeRegistryBody* body = nullptr;
  shared_count* count = nullptr;
};

// The cells of the step-by-step walks (registry/reg_body.h), released by
// the registry's own unit.
struct reg_value_cell;
struct reg_subkey_cell;
template <class Cell>
struct reg_cell_traits {
  using value_type = Cell*;
  static constexpr Cell* Null() noexcept { return nullptr; }
  static void Release(Cell* cell) noexcept;
};

// Value arguments that no typed write takes: any arithmetic type but the
// exact one of a form, any pointer but a text, null. Such calls are
// compile errors instead of silent conversions.
template <class U>
concept reg_foreign_scalar = std::is_arithmetic_v<U> || std::is_null_pointer_v<U> ||
                             (std::is_pointer_v<U> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>);

// The spin count of every registry lock: 0 until the registry unit's
// start-up sets it, so locks taken earlier never spin.
extern constinit std::atomic<std::int32_t> registry_spin_count;
inline int RegistrySpins() noexcept { return registry_spin_count.load(std::memory_order_relaxed); }

// What the last release of a changed body calls instead of Save when set
// (tests); null in production.
using reg_save_hook = void (*)(CFakeRegistry& handle, const stringEx& path, int offset);
reg_save_hook SetRegistrySaveHook(reg_save_hook hook) noexcept;
reg_save_hook RegistrySaveHook() noexcept;

// Calls of CFakeRegistry::_InitDefault so far: diagnostics.
int RegistryModuleCount() noexcept;
}  // namespace IMPL

// Positions of the step-by-step walks over a key's values and subkeys: a
// shared cell (empty: no walk under way); copies share the cell and
// advance together.
using REG_VALUE_POS = CSharedHandle<IMPL::reg_cell_traits<IMPL::reg_value_cell>>;
using REG_SUBKEY_POS = CSharedHandle<IMPL::reg_cell_traits<IMPL::reg_subkey_cell>>;

// How the refreshing and the pruning Update tell themselves apart.
enum REG_UPDATE_MODE : int { UPDATE_PRUNE, UPDATE_REFRESH };

// A handle on a registry key: typed named values under named sub-keys, shared by reference count.
class CFakeRegistry {
 public:
#include "registry/handle/enum.inc"
#include "registry/handle/exclusive.inc"
#include "registry/handle/lifecycle.inc"
#include "registry/handle/paths.inc"
#include "registry/handle/persistence.inc"
#include "registry/handle/read.inc"
#include "registry/handle/search.inc"
#include "registry/handle/settings.inc"
#include "registry/handle/sharing.inc"
#include "registry/handle/text_forms.inc"
#include "registry/handle/tree.inc"
#include "registry/handle/values.inc"
#include "registry/handle/write.inc"

 private:
  friend struct IMPL::reg_internals;
  friend struct IMPL::registry_test_access;
  // The default handle is built in place by the module counter.
  template <class>
  friend class IMPL::unit_global;

  CFakeRegistryBody* body_ = nullptr;
  // Null on the default registry's static body and without a body.
  IMPL::shared_count* count_ = nullptr;
  mutable CFastLock lock_;
  // While exclusive access is held: the bodies Begin locked and the shares
  // the handle gave up meanwhile (touched only by the thread holding the
  // handle's lock). Null otherwise.
  IMPL::reg_access_stack* access_ = nullptr;
};

// --- The copy and the release, inline ------------------------------------------

inline CFakeRegistry::CFakeRegistry(const CFakeRegistry& other) {
  other.lock_.Lock(IMPL::RegistrySpins());
  body_ = other.body_;
  count_ = other.count_;
  if (count_) IMPL::SharedCount::AddRef(count_);
  try {
    other.lock_.Unlock();
  } catch (...) {
    _DropCopiedShare();
    throw;
  }
}

inline CFakeRegistry::~CFakeRegistry() noexcept(false) {
  if (access_) {
    _ReleaseDuringAccess();
    return;
  }
  lock_.Lock(IMPL::RegistrySpins());
  const IMPL::reg_share share{body_, count_};
  body_ = nullptr;
  count_ = nullptr;
  // Not the last share: one decrement, under the handle's lock.
  if (share.count && share.count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    _ReleaseLastLocked(share, true);
    return;
  }
  try {
    lock_.Unlock();
  } catch (...) {
    if (std::uncaught_exceptions() == 0) throw;
  }
}

}  // namespace Velk

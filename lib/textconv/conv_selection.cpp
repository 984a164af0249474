// The default and UTF-8 prototypes and the fallback converters (see
// conv_selection.h).
#include "textconv/conv_selection.h"

#include <atomic>

#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/default_encoding.h"
#include "textconv/encoding_settings.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"
#include "textconv/sys_default_conv.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// A prototype: null until chosen, then fixed; released at normal exit by a
// routine registered with the first choice, which clears the holder first.
// A later request (from an exit-time destructor) chooses again, and that
// one stays to the end.
template <char Tag>
class prototype {
 public:
  template <class Choose>
  static TTextConv& Get(Choose&& choose) {
    if (TTextConv* chosen = holder_.load(std::memory_order_acquire)) return *chosen;
    CFastLockGuard guard(GetLibraryLock());
    if (TTextConv* chosen = holder_.load(std::memory_order_acquire)) return *chosen;
    TTextConv* chosen = choose();
    if (!registered_) {
      registered_ = true;
      IMPL::RegisterExitRelease<Tag, &Release>();
    }
    holder_.store(chosen, std::memory_order_release);
    return *chosen;
  }

 private:
  static void Release() noexcept {
    try {
      delete holder_.exchange(nullptr, std::memory_order_acq_rel);
    } catch (...) {  // nobody left to tell at exit
    }
  }

  static inline constinit std::atomic<TTextConv*> holder_{nullptr};
  static inline constinit bool registered_ = false;  // under the library lock
};

using default_prototype = prototype<'p'>;
using utf8_prototype = prototype<'q'>;

// A libiconv converter for the name unless "ICONV" is ignored, else an ICU
// one; null when neither can be made.
TTextConv* BackEndConv(const stringEx& name) {
  if (!IMPL::IsBackendIgnored(IgnoreIconv)) {
    try {
      return new CTextLibIConv(name);
    } catch (...) {  // ICU next
    }
  }
  return TryCreateIcuConv(name);
}

TTextConv* ChooseDefault() {
  if (TTextConv* conv = BackEndConv(GetSysCodeset())) return conv;
  return CreateFallbackConv();
}

// There is no UTF-8 codec of the library's own: without a back end, the
// fallback decodes UTF-8 only when it is the default encoding.
TTextConv* ChooseUtf8() {
  if (TTextConv* conv = BackEndConv(stringEx::view("UTF-8"))) return conv;
  return IsMbcsUtf8() ? CreateFallbackConv() : new TTextConv;
}

// A clone of the prototype in a new handle; `instead` when cloning fails.
template <class Prototype, class Choose, class Instead>
CTextConvHandle Cloned(Choose&& choose, Instead&& instead) {
  TTextConv& chosen = Prototype::Get(choose);
  TTextConv* clone;
  try {
    clone = chosen.Clone();
  } catch (...) {
    clone = instead();
  }
  return CTextConvHandle(clone);
}

}  // namespace

TTextConv* CreateFallbackConv() {
  if (IMPL::IsBackendIgnored(IgnoreIsoc)) return new TTextConv;
  return new IMPL::CIsoSysDefConv;
}

TTextConv* TryCreateIcuConv(const stringEx& name) {
  if (IMPL::IsBackendIgnored(IgnoreIcu)) return nullptr;
  try {
    return new CTextLibIcu(name);
  } catch (...) {
    return nullptr;
  }
}

CTextConvHandle CreateDefaultConv() { return Cloned<default_prototype>(&ChooseDefault, &CreateFallbackConv); }

CTextConvHandle CreateUtf8Conv() {
  return Cloned<utf8_prototype>(&ChooseUtf8, [] { return new TTextConv; });
}

TTextConv& IMPL::SharedPlainConv() noexcept {
  static constinit unit_global<TTextConv> storage;
  static TTextConv& plain = storage.build();
  return plain;
}

TTextConv& IMPL::SharedFallbackConv() noexcept {
  static constinit unit_global<CIsoSysDefConv> storage;
  static TTextConv& fallback = IsBackendIgnored(IgnoreIsoc) ? SharedPlainConv() : storage.build();
  return fallback;
}

}  // namespace Velk

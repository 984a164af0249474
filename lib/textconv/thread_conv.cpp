// The per-thread converters (see thread_conv.h).
#include "textconv/thread_conv.h"

#include <atomic>
#include <memory>

#include "string/fast_path.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "textconv/conv_selection.h"
#include "textconv/default_encoding.h"
#include "thread/thread_caches.h"
#include "thread/tls_slot.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// A thread's converters: two counted handles, sharing one object (count 2)
// when the default encoding is UTF-8.
struct thread_converters {
  CTextConvHandle default_conv;
  CTextConvHandle utf8_conv;
};

// The slot's holder lives in storage without a compiler-registered
// destructor. The exit routine, registered at first use, deletes the slot
// (the holder is cleared first) and leaves an empty holder, so a
// conversion from a later exit-time routine makes a new slot, which stays
// to the end. Records are not released: the thread that exits keeps its
// converters to the end, in a place where a new slot's value cannot
// overwrite them (its key may reuse the deleted one's number).
constinit IMPL::unit_global<CGlobalTlsSlot> slot_holder;
constinit std::atomic<thread_converters*> kept_at_exit{nullptr};
// The holder's slot once made, for the getters' fast path: no guard of the
// holder's first use and no look at the holder on the way to the thread's
// record. Cleared before the slot goes at exit.
constinit std::atomic<CTlsSlot*> made_slot{nullptr};

thread_converters* Record();

void ReleaseSlotHolder() noexcept {
  made_slot.store(nullptr, std::memory_order_release);
  try {
    kept_at_exit.store(Record(), std::memory_order_relaxed);
    slot_holder.get().~CGlobalTlsSlot();
  } catch (...) {  // nobody left to tell at exit
  }
  slot_holder.build();
}

CGlobalTlsSlot& SlotHolder() noexcept {
  static CGlobalTlsSlot& holder = []() noexcept -> CGlobalTlsSlot& {
    CGlobalTlsSlot& built = slot_holder.build();
    IMPL::RegisterExitRelease<'t', &ReleaseSlotHolder>();
    return built;
  }();
  return holder;
}

thread_converters* Record() { return static_cast<thread_converters*>(SlotHolder().GetValue()); }

// The calling thread's record when the slot has been made (null when not,
// or when the thread has none).
thread_converters* KnownRecord() noexcept {
  const CTlsSlot* slot = made_slot.load(std::memory_order_acquire);
  return slot ? static_cast<thread_converters*>(slot->GetValue()) : nullptr;
}

// The calling thread's record, made and stored when it has none; throws
// when it cannot be stored.
thread_converters& OwnRecord() {
  thread_converters* const known = Record();
  made_slot.store(&SlotHolder().Slot(), std::memory_order_release);
  if (known) return *known;
  auto made = std::make_unique<thread_converters>();
  SlotHolder().SetValue(made.get());
  IMPL::ArmThreadEndRelease();
  return *made.release();
}

// The slow path of the getters: `mine` is the handle asked for, `other`
// the thread's other converter, which serves for both when the default
// encoding is UTF-8.
template <CTextConvHandle thread_converters::*Mine, CTextConvHandle thread_converters::*Other, class Create>
TTextConv* Made(Create&& create, TTextConv& instead) noexcept {
  try {
    thread_converters& record = OwnRecord();
    CTextConvHandle& mine = record.*Mine;
    if (!mine) mine = IsMbcsUtf8() && record.*Other ? record.*Other : create();
    return mine.get();
  } catch (...) {
    return &instead;
  }
}

}  // namespace

TTextConv* GetThreadConv() noexcept {
  if (thread_converters* record = KnownRecord(); record && record->default_conv) [[likely]] {
    IMPL::MarkFastPath(IMPL::FAST_PATH::thread_conv_known);
    return record->default_conv.get();
  }
  return Made<&thread_converters::default_conv, &thread_converters::utf8_conv>(&CreateDefaultConv,
                                                                              IMPL::SharedFallbackConv());
}

TTextConv* GetThreadUtf8Conv() noexcept {
  if (thread_converters* record = KnownRecord(); record && record->utf8_conv) [[likely]] {
    IMPL::MarkFastPath(IMPL::FAST_PATH::thread_conv_known);
    return record->utf8_conv.get();
  }
  return Made<&thread_converters::utf8_conv, &thread_converters::default_conv>(&CreateUtf8Conv,
                                                                              IMPL::SharedPlainConv());
}

void ReleaseThreadConverters() noexcept {
  thread_converters* record;
  try {
    record = Record();
  } catch (...) {
    return;
  }
  if (!record) return;
  try {
    SlotHolder().SetValue(nullptr);
  } catch (...) {  // released all the same
  }
  record->default_conv.reset();
  record->utf8_conv.reset();
  delete record;
}

void IMPL::SetThreadConverters(TTextConv* default_conv, TTextConv* utf8_conv) {
  CTextConvHandle made_default(default_conv);
  CTextConvHandle made_utf8 = utf8_conv == default_conv ? made_default : CTextConvHandle(utf8_conv);
  thread_converters& record = OwnRecord();
  record.default_conv = std::move(made_default);
  record.utf8_conv = std::move(made_utf8);
}

CGlobalTlsSlot& IMPL::ThreadConverterSlot() { return SlotHolder(); }

}  // namespace Velk

// The wide instance of the regex engine: its function table and entry
// points over wchar_t.
#include <cstdlib>

#include "regex/rx_driver.h"
#include "regex/rx_engine.h"
#include "regex/rx_execute.h"
#include "string/sanitizer_build.h"

namespace Velk {

namespace IMPL {

namespace {

// Under a sanitizer every block goes back to the allocator at once, so that
// a use of a freed record's innards is still caught.
#ifdef VELK_SANITIZED
constexpr bool keep_innards = false;
#else
constexpr bool keep_innards = true;
#endif

// Plain values, so they stay readable after the thread's destructors ran
// (a record freed by a later destructor then goes back to the heap).
thread_local void* spare_innards = nullptr;
thread_local bool spare_closed = false;

struct RxSpareRelease {
  bool armed = false;
  ~RxSpareRelease() {
    std::free(spare_innards);
    spare_innards = nullptr;
    spare_closed = true;
  }
};
thread_local RxSpareRelease spare_release;

}  // namespace

void* RxTakeSpareInnards() {
  void* g = spare_innards;
  spare_innards = nullptr;
  return g;
}

bool RxKeepSpareInnards(void* g) {
  if (!keep_innards || spare_innards != nullptr || spare_closed) return false;
  spare_release.armed = true;  // its destructor frees what is kept
  spare_innards = g;
  return true;
}

}  // namespace IMPL

namespace {

constexpr RxFunctions wide_functions = {IMPL::RxFreeRecord<wchar_t>};

}  // namespace

int RxCompile(RxRecord* record, const wchar_t* pattern, size_t length, int cflags) {
  return IMPL::RxCompileAs<wchar_t>(record, pattern, length, cflags, &wide_functions);
}

int RxExecute(const RxRecord* record, const wchar_t* text, size_t length, RxDetails* details, size_t nmatch,
              RxMatch* matches, int eflags) {
  return IMPL::RxExecuteAs<wchar_t>(record, text, length, details, nmatch, matches, eflags);
}

}  // namespace Velk

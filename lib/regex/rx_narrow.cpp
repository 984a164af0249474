// The 8-bit instance of the regex engine: its function table and entry
// points over char; and what serves both instances: RxFree, through the
// record's own table, and the setting of the searches' bound on steps.
#include "regex/rx_driver.h"
#include "regex/rx_execute.h"
#include "regex/rx_engine.h"

namespace Velk {

namespace {

constexpr RxFunctions narrow_functions = {IMPL::RxFreeRecord<char>};

}  // namespace

int RxCompile(RxRecord* record, const char* pattern, size_t length, int cflags) {
  return IMPL::RxCompileAs<char>(record, pattern, length, cflags, &narrow_functions);
}

int RxExecute(RxRecord* record, const char* text, size_t length, RxDetails* details, size_t nmatch,
              RxMatch* matches, int eflags) {
  return IMPL::RxExecuteAs<char>(record, text, length, details, nmatch, matches, eflags);
}

namespace IMPL {
constinit std::atomic<uint64_t> rx_search_steps{RX_SEARCH_STEPS_PER_UNIT};
}  // namespace IMPL

uint64_t RxSetSearchSteps(uint64_t per_unit) noexcept {
  return IMPL::rx_search_steps.exchange(per_unit != 0 ? per_unit : RX_SEARCH_STEPS_PER_UNIT, std::memory_order_relaxed);
}

void RxFree(RxRecord* record) {
  if (record == nullptr || record->functions == nullptr) return;
  record->functions->free(record);
}

}  // namespace Velk

// The wide instance of the regex engine: its function table and entry
// points over wchar_t.
#include "regex/rx_driver.h"
#include "regex/rx_engine.h"
#include "regex/rx_execute.h"

namespace Velk {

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

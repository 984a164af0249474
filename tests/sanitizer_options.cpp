// The sanitizer settings every suite needs in whatever environment it runs
// (built into each): the allocation-failure tests ask for more than the
// sanitizer's allocator gives and count on a null result, not on a report
// that ends the run; ThreadSanitizer also reads the suppressions file,
// whose entries each say why. The environment's own options still win.
#include "string/sanitizer_build.h"

#ifdef VELK_ADDRESS_SANITIZER
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }
#endif

#ifdef VELK_THREAD_SANITIZER
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1:second_deadlock_stack=1:suppressions=" VELK_TSAN_SUPPRESSIONS;
}
#endif

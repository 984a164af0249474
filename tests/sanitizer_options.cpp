// The sanitizer setting every suite needs in whatever environment it runs
// (built into each): the allocation-failure tests ask for more than the
// sanitizer's allocator gives and count on a null result, not on a report
// that ends the run. The environment's own options still win over it.
#include "string/sanitizer_build.h"

#ifdef VELK_ADDRESS_SANITIZER
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

#ifdef VELK_THREAD_SANITIZER
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

// The processor form, settled at start-up (see cpu_form.h).
#include "string/cpu_form.h"

namespace Velk {

namespace {

// VELK_TEST_CPU_FORM is read by the first routine that asks or by this
// unit's start-up, whichever comes first: before main, while no other
// thread can be changing the environment (the string layer lies under the
// environment lock). Only a test that makes the form unsettled again has
// it read later.
const bool unit_started = (IMPL::CpuForm(), true);

}  // namespace

}  // namespace Velk

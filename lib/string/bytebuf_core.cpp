// First byte-buffer unit.
#include "log/fatal_error.h"
#include "string/basic_buffer.h"
#include "string/unit_startup.h"

namespace Velk {

namespace {

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;

// The growth allocator's flag is decided here, during start-up, so that no
// later environment write can race with reading LD_PRELOAD.
const bool allocator_flag_decided = (IMPL::TcmallocFlag(), true);

}  // namespace

}  // namespace Velk

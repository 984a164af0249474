// First byte-buffer unit.
#include "string/basic_buffer.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::errhnd_unit_modules modules;

// The growth allocator's flag is decided here, during start-up, so that no
// later environment write can race with reading LD_PRELOAD.
const bool allocator_flag_decided = (IMPL::TcmallocFlag(), true);

}  // namespace

}  // namespace Velk

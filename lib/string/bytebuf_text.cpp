// Second byte-buffer unit: the global empty byteEx.
#include "log/fatal_error.h"
#include "string/basic_buffer.h"
#include "string/unit_startup.h"
#include "subst/limit_constants.h"

namespace Velk {

namespace IMPL {
constinit empty_buffer_storage<unsigned char> global_empty_bytes{};
}  // namespace IMPL

namespace {

const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;

void ReleaseEmptyBytes() noexcept { const_cast<byteEx&>(byteEx::global_empty()).~byteEx(); }

const bool unit_started = (IMPL::RegisterExitRelease<'b', &ReleaseEmptyBytes>(), true);

}  // namespace

}  // namespace Velk

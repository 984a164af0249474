// Second byte-buffer unit: the global empty byteEx.
#include "string/basic_buffer.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

namespace IMPL {
constinit empty_buffer_storage<unsigned char> global_empty_bytes{};
}  // namespace IMPL

namespace {

const IMPL::limits_unit_modules modules;

void ReleaseEmptyBytes() noexcept { const_cast<byteEx&>(byteEx::global_empty()).~byteEx(); }

const bool unit_started = (IMPL::RegisterExitRelease<'b', &ReleaseEmptyBytes>(), true);

}  // namespace

}  // namespace Velk

// Second byte-buffer unit: the global empty byteEx.
#include "string/basic_buffer.h"

namespace Velk::IMPL {

constinit empty_buffer_storage<unsigned char> global_empty_bytes{};

}  // namespace Velk::IMPL

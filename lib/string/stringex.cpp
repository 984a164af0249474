// The stringEx unit: the global empty strings of both text instances.
#include "string/basic_buffer.h"

namespace Velk {

namespace IMPL {
constinit empty_buffer_storage<char> global_empty_string{};
constinit empty_buffer_storage<wchar_t> global_empty_wstring{};
}  // namespace IMPL

}  // namespace Velk

// The stringEx unit: the char instance of basic_buffer and the global empty
// strings of both text instances.
#include "string/basic_buffer.h"

namespace Velk {

template class basic_buffer<char>;

namespace IMPL {
constinit empty_buffer_storage<char> global_empty_string{};
constinit empty_buffer_storage<wchar_t> global_empty_wstring{};
}  // namespace IMPL

}  // namespace Velk

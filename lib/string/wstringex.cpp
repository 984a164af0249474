// The wstringEx unit: the wchar_t instance of basic_buffer.
#include "string/basic_buffer.h"

namespace Velk {

template class basic_buffer<wchar_t>;

}  // namespace Velk

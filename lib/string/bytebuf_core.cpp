// First byte-buffer unit: the byteEx instance of basic_buffer.
#include "string/basic_buffer.h"

namespace Velk {

template class basic_buffer<unsigned char>;

namespace {
// The growth allocator's flag is decided here, during start-up, so that no
// later environment write can race with reading LD_PRELOAD.
const bool allocator_flag_decided = (IMPL::TcmallocFlag(), true);
}  // namespace

}  // namespace Velk

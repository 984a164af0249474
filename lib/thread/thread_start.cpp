// The start of library threads and their stop signal.
#include "thread/thread.h"

namespace Velk {

// No thread of the library can be stopped by the signal yet: it is ignored.
void IMPL::OnThreadStopSignal(int) noexcept {}

}  // namespace Velk

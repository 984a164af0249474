// The generic data objects over a file, built once for the whole library,
// and the complete write of every file writer.
#include "io/file_data.h"

#include <algorithm>

#include "string/error_message.h"

namespace Velk {

void IMPL::WriteComplete(CSysFile& file, const void* src, std::size_t n, const char* operation,
                         std::size_t* written) {
  // A failing call throws from inside the loop, with its own errno.
  const std::size_t taken = WriteLoop(src, n, [&](const void* p, std::size_t k) {
    const auto count = static_cast<std::size_t>(file.Write(p, k));
    if (written) *written += std::min(count, k);
    return count;
  });
  if (taken < n) {
    CErrorMessage(operation, "the file took no more bytes")
        .Detail("file path", file.GetPath())
        .Detail("written", taken)
        .Detail("size", n)
        .Throw<sysfileExp>(9);
  }
}

template class CGenericSeekableSource<CSysFile>;
template class CGenericSeekableSink<CSysFile>;
template class CGenericSeekableSynth<CSysFile>;

}  // namespace Velk

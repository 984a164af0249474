// The generic data objects over a file, built once for the whole library,
// and the complete write of every file writer, and the overwrite that puts
// the old bytes back when it fails.
#include "io/file_data.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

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

void IMPL::OverwriteWhole(CSysFile& file, const void* src, std::size_t n, const char* operation) {
  const std::int64_t position = file.GetCurrentPos();
  const std::int64_t size = file.GetSize();
  // A file opened for writing only cannot give its bytes: it is written
  // as it comes.
  const int access = ::fcntl(static_cast<int>(file.GetHandle()), F_GETFL);
  const bool keeps_old = access != -1 && (access & O_ACCMODE) != O_WRONLY;
  const std::size_t covered =
      keeps_old && position < size
          ? static_cast<std::size_t>(std::min<std::int64_t>(size - position, static_cast<std::int64_t>(n)))
          : 0;
  std::vector<unsigned char> old(covered);
  const std::size_t read = ReadLoop(old.data(), covered, [&](void* p, std::size_t k) {
    const auto at = static_cast<std::int64_t>(static_cast<unsigned char*>(p) - old.data());
    return static_cast<std::size_t>(file.ReadPos(p, k, position + at));
  });
  if (read < covered) {
    CErrorMessage(operation, "the file gave back fewer bytes than it holds")
        .Detail("file path", file.GetPath())
        .Detail("read", read)
        .Detail("size", covered)
        .Throw<sysfileExp>(7);
  }
  try {
    WriteComplete(file, src, n, operation);
    file.Flush();
  } catch (...) {
    if (!keeps_old) throw;
    try {
      WriteLoop(old.data(), covered, [&](const void* p, std::size_t k) {
        const auto at = static_cast<std::int64_t>(static_cast<const unsigned char*>(p) - old.data());
        return static_cast<std::size_t>(file.Write(p, k, position + at));
      });
      if (position + static_cast<std::int64_t>(n) > size) {
        file.SeekBegin(std::max(size, std::int64_t{0}));
        file.ResizeToCurrentPos();
      }
      file.SeekBegin(position);
    } catch (...) {  // the write's own failure is the one to report
    }
    throw;
  }
}

template class CGenericSeekableSource<CSysFile>;
template class CGenericSeekableSink<CSysFile>;
template class CGenericSeekableSynth<CSysFile>;

}  // namespace Velk

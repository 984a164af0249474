// The generic data objects over a file: CGenericSeekableSource, Sink and
// Synth of CSysFile, which share the caller's descriptor, and the complete
// write that every file data object hands its bytes to the file with.
// Kept apart from generic_data.h so that memory users do not pull in
// CSysFile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/data_object.h"
#include "io/generic_data.h"
#include "io/sysfile.h"

namespace Velk::IMPL {

// Hands the n bytes to the file with as many CSysFile::Write calls as it
// takes: the system may take fewer than offered (a file-size limit, a
// full disk, a signal, a transfer above its per-call maximum). A failing
// call throws its sysfileExp (code 9). `written` counts the bytes the file
// took, and is current also when a call throws. Returns the count taken:
// n, or less when a call took none.
inline std::size_t WriteToFile(CSysFile& file, const void* src, std::size_t n, std::size_t& written) {
  return WriteLoop(src, n, [&](const void* p, std::size_t k) {
    const auto taken = static_cast<std::size_t>(file.Write(p, k));
    written += taken;
    return taken;
  });
}

// Over a file: open while the descriptor is not -1; Read is one system
// read and may be short; Write is the complete write above; the rest are
// the CSysFile operations of the same names.
template <>
struct generic_store<CSysFile> {
  static bool IsOpen(const CSysFile& file) noexcept { return file.IsOpen(); }
  static bool IsEof(CSysFile& file) {
    const std::int64_t size = file.GetSize();
    return file.GetCurrentPos() >= size;
  }
  static std::size_t Read(CSysFile& file, void* dst, std::size_t len) {
    return static_cast<std::size_t>(file.Read(dst, len));
  }
  static std::size_t Write(CSysFile& file, const void* src, std::size_t len) {
    std::size_t written = 0;
    return WriteToFile(file, src, len, written);
  }
  static void Flush(CSysFile& file) { file.Flush(); }
  static void SeekBegin(CSysFile& file, std::int64_t offset) { file.SeekBegin(offset); }
  static void SeekCurrent(CSysFile& file, std::int64_t delta) { file.SeekCurrent(delta); }
  static void SeekEnd(CSysFile& file, std::int64_t delta) { file.SeekEnd(delta); }
  static std::int64_t GetCurrentPos(CSysFile& file) { return file.GetCurrentPos(); }
  static std::int64_t GetSize(CSysFile& file) { return file.GetSize(); }
};

}  // namespace Velk::IMPL

namespace Velk {

// Built once, in file_data.cpp.
extern template class CGenericSeekableSource<CSysFile>;
extern template class CGenericSeekableSink<CSysFile>;
extern template class CGenericSeekableSynth<CSysFile>;

}  // namespace Velk

// The generic data objects over a file: the store operations of
// IMPL::generic_store for CSysFile, in a header of their own so that memory
// users do not pull in the file class; and the complete write that every
// file data object hands its bytes to the file with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/data_object.h"
#include "io/generic_data.h"
#include "io/sysfile.h"

namespace Velk::IMPL {

// Hands the n bytes to the file at the descriptor's current offset, with
// as many CSysFile::Write calls as it takes: the system may take fewer than
// offered (a file-size limit, a full disk, a signal, a transfer above its
// per-call maximum). A call that fails throws its sysfileExp (code 9) when
// nothing was written yet; after some bytes it returns their count
// instead, so that the caller knows what went, and the failure comes again
// with its next call. A call that writes nothing ends it with the count so
// far.
inline std::size_t WriteToFile(CSysFile& file, const void* src, std::size_t n) {
  std::size_t written = 0;
  try {
    return WriteLoop(src, n, [&](const void* p, std::size_t k) {
      const auto taken = static_cast<std::size_t>(file.Write(p, k));
      written += taken;
      return taken;
    });
  } catch (const sysfileExp&) {
    if (written == 0) throw;
    return written;
  }
}

// At the descriptor's current offset; the object holds a shared copy of
// the caller's CSysFile. Read is one system read and may be short; Write
// is the complete write above; the rest are the CSysFile operations of the
// same names.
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
  static std::size_t Write(CSysFile& file, const void* src, std::size_t len) { return WriteToFile(file, src, len); }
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

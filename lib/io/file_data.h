// The generic data objects over a file: the store operations of
// IMPL::generic_store for CSysFile, in a header of their own so that memory
// users do not pull in the file class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/generic_data.h"
#include "io/sysfile.h"

namespace Velk::IMPL {

// At the descriptor's current offset; the object holds a shared copy of
// the caller's CSysFile. A write is complete: CSysFile::Write is called
// again for the rest until every byte is written. A call that fails throws
// its sysfileExp (code 9) when nothing was written yet; after some bytes
// it returns their count instead, so that the caller knows what went, and
// the failure comes again with its next call. A call that writes nothing
// ends it with the count so far.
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
    try {
      return WriteLoop(src, len, [&](const void* p, std::size_t k) {
        const auto n = static_cast<std::size_t>(file.Write(p, k));
        written += n;
        return n;
      });
    } catch (const sysfileExp&) {
      if (written == 0) throw;
      return written;
    }
  }
  static void Flush(CSysFile& file) { file.Flush(); }
  static void SeekBegin(CSysFile& file, std::int64_t offset) { file.SeekBegin(offset); }
  static void SeekCurrent(CSysFile& file, std::int64_t delta) { file.SeekCurrent(delta); }
  static void SeekEnd(CSysFile& file, std::int64_t delta) { file.SeekEnd(delta); }
  static std::int64_t GetCurrentPos(CSysFile& file) { return file.GetCurrentPos(); }
  static std::int64_t GetSize(CSysFile& file) { return file.GetSize(); }
};

}  // namespace Velk::IMPL

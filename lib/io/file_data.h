// The generic data objects over a file: the store operations of
// IMPL::generic_store for CSysFile, in a header of their own so that memory
// users do not pull in the file class; and the complete write that every
// file data object, and every whole-file write, hands its bytes to the
// file with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/data_object.h"
#include "io/generic_data.h"
#include "io/sysfile.h"

namespace Velk::IMPL {

// Hands all n bytes to the file at the descriptor's current offset, with
// as many CSysFile::Write calls as it takes: the system may take fewer than
// offered (a file-size limit, a full disk, a signal, a transfer above its
// per-call maximum). The whole transfer completes or throws: a call that
// fails throws its CSysFile::Write failure (code 9, 34 for a broken pipe),
// also after earlier calls took some bytes; a call that takes none throws
// sysfileExp 9 "<operation> - the file took no more bytes". Bytes taken
// stay in the file; their count is added to `written`, when given, also
// on a throw.
void WriteComplete(CSysFile& file, const void* src, std::size_t n, const char* operation,
                   std::size_t* written = nullptr);

// Writes the n bytes at the descriptor's current offset, whole, and syncs
// the file to its device (CSysFile::Flush); or, when either fails, puts
// back the bytes that were there, cuts a file that grew to its old size and
// sets the offset back, so that the file holds what it held, and throws
// that failure (WriteComplete's or the Flush's). The bytes to be covered
// are read first; a file opened for writing only is written without them,
// in place. A failure while putting them back is dropped: the first
// failure is the one reported. The offset ends after the bytes.
void OverwriteWhole(CSysFile& file, const void* src, std::size_t n, const char* operation);

// At the descriptor's current offset; the object holds a shared copy of
// the caller's CSysFile. Read is one system read and may be short; Write
// is the complete write above, so it returns len or throws; the rest are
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
    WriteComplete(file, src, len, "CSysFile::Write");
    return len;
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

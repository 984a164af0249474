// Buffered file data objects: a source and a sink that put a memory buffer
// of a size fixed at construction between their callers and a CSysFile, so
// that many small reads or writes become few system calls of the buffer's
// size. Requests of at least the buffer size go straight to the file; a
// buffer size of 0 passes every request through.
//
// Both share the caller's descriptor, and with it the file position:
// moving that position behind the object's back makes its positions wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/byte_io.h"
#include "io/data_object.h"
#include "io/sysfile.h"

namespace Velk {

template <class T>
class CBufferedSeekableSource;
template <class T>
class CBufferedSeekableSink;

namespace IMPL {

// What the buffered source and sink share: the file copy, the buffer size,
// the buffer, whose storage is allocated once with exactly that size, and
// a cursor over it.
template <class Interface>
class buffered_file : public Interface {
 public:
  buffered_file(const buffered_file&) = delete;
  buffered_file& operator=(const buffered_file&) = delete;

  CSysFile& GetIO() noexcept { return file_; }
  const CSysFile& GetIO() const noexcept { return file_; }

  bool IsOpen() const override { return file_.IsOpen(); }
  int GetKind() const override { return 4; }

 protected:
  buffered_file(const CSysFile& file, std::uint64_t buffer_size) : file_(file), size_(buffer_size) {
    if (size_ != 0) buffer_.reserve_exact(static_cast<std::size_t>(size_));
  }

  CSysFile file_;
  const std::uint64_t size_;
  byteEx buffer_;
  // The source: the next unread byte. The sink: the end of the pending
  // bytes, always the buffer's length.
  CByteIO cursor_{&buffer_};
};

}  // namespace IMPL

// Reads a file through a buffer: small reads are served from one read of
// the whole buffer size. No Read makes more than one system call, so a
// count short of the request comes only at the end of a regular file (or
// where the file itself gives less, as a pipe may).
template <>
class CBufferedSeekableSource<CSysFile> : public IMPL::buffered_file<TSeekableSource> {
 public:
  // Reads the file (a share of its descriptor) through a buffer of
  // buffer_size bytes (0: every Read goes to the file).
  CBufferedSeekableSource(const CSysFile& file, std::uint64_t buffer_size) : buffered_file(file, buffer_size) {}

  const char* GetTypeName() const override { return "Buffered Seekable Data Source"; }
  // False while unread bytes remain, else the file's position against its
  // size (the size asked first).
  bool IsEof() override;
  std::size_t Read(void* dst, std::size_t len) override {
    if (len <= Unread()) {
      if (len) std::memcpy(dst, buffer_.data() + cursor_.position, len);
      cursor_.position += len;
      return len;
    }
    return ReadOnward(dst, len);
  }

  // A seek that fails leaves the unread bytes as they were.
  void SeekBegin(std::int64_t offset) override;
  // A delta of 0 does nothing at all and keeps the unread bytes.
  void SeekCurrent(std::int64_t delta) override;
  void SeekEnd(std::int64_t delta) override;
  // The file's position less the unread bytes.
  std::int64_t GetCurrentPos() override;
  std::int64_t GetSize() override;

 private:
  std::size_t Unread() const noexcept { return buffer_.length() - static_cast<std::size_t>(cursor_.position); }
  void DropUnread() noexcept {
    buffer_.set_length(0);
    cursor_.position = 0;
  }
  // The part of a Read that needs the file.
  std::size_t ReadOnward(void* dst, std::size_t len);
};

// Writes a file through a buffer: small writes are collected until they
// fill the buffer size (the buffer grows past it when one straddles it)
// and then leave as one write. Every write to the file is complete or
// throws (IMPL::WriteComplete): the rest of a write the system shortens is
// offered again, and a call the file refuses throws its code-9 sysfileExp.
// Bytes the file took stay written; a failing write-out keeps the bytes
// not yet written pending, to be written once by a later call, also those
// of the request below the buffer size that filled the buffer and threw.
// Of a request sent straight to the file, what went stays.
//
// The destructor writes out the pending bytes, without Flush, and throws
// that failure when no other exception has begun propagating since the
// sink was made; during unwinding it stays silent and the bytes are lost.
// Without a descriptor the pending bytes are dropped unwritten.
template <>
class CBufferedSeekableSink<CSysFile> : public IMPL::buffered_file<TSeekableSink> {
 public:
  // Writes the file (a share of its descriptor) through a buffer of
  // buffer_size bytes.
  CBufferedSeekableSink(const CSysFile& file, std::uint64_t buffer_size);
  ~CBufferedSeekableSink() noexcept(false) override;

  const char* GetTypeName() const override { return "Buffered Seekable Data Sink"; }
  // Returns len once the bytes are pending or in the file, else throws.
  std::size_t Write(const void* src, std::size_t len) override {
    // Below the buffer size the storage has room, and it is never shared.
    const std::size_t pending = buffer_.length();
    if (pending < size_ && len < size_ - pending) [[likely]] {
      if (len) std::memcpy(buffer_.data() + pending, src, len);
      buffer_.set_length(pending + len);
      cursor_.position = pending + len;
      return len;
    }
    return WriteFilling(src, len);
  }
  // Writes out, then synchronises the file to its device.
  void Flush() override;
  // Writes out only.
  void FlushBuffer() override { WriteOut(); }

  // Each writes out first.
  void SeekBegin(std::int64_t offset) override;
  void SeekCurrent(std::int64_t delta) override;
  void SeekEnd(std::int64_t delta) override;
  // The file's position plus the pending bytes.
  std::int64_t GetCurrentPos() override;
  // Writes out first.
  std::int64_t GetSize() override;

 private:
  // The pending bytes to the file; those the file took leave the buffer,
  // also when a call fails.
  void WriteOut();
  // A request that fills the buffer: appended, then the buffer written
  // out; or, when it alone is at least the buffer size, the pending bytes
  // written out and the request sent straight from the caller.
  std::size_t WriteFilling(const void* src, std::size_t len);

  const int uncaught_;
};

}  // namespace Velk

// The generic data objects: a seekable source, sink and synth over one
// store object T, which they hold a copy of and reach through an accessor.
// What each operation does with a T is IMPL::generic_store<T>, given once
// for each store type; this header gives the one for CByteIO, and
// file_data.h the one for CSysFile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_io.h"
#include "io/data_object.h"

namespace Velk {

namespace IMPL {

// The store operations behind the generic objects, given once for each
// store type: IsOpen, IsEof, Read, Write (every byte taken or a throw),
// Flush, the three seeks, the position and the size.
template <class T>
struct generic_store;

// Over memory: always open; the seeks store any value, unchecked, as the
// position; the size is the buffer's length.
template <>
struct generic_store<CByteIO> {
  static bool IsOpen(const CByteIO&) noexcept { return true; }
  static bool IsEof(const CByteIO& io) noexcept { return io.position >= io.buffer->length(); }
  static std::size_t Read(CByteIO& io, void* dst, std::size_t len) noexcept { return io.Read(dst, len); }
  static std::size_t Write(CByteIO& io, const void* src, std::size_t len) { return io.Write(src, len); }
  static void Flush(CByteIO&) noexcept {}
  static void SeekBegin(CByteIO& io, std::int64_t offset) noexcept { io.position = static_cast<std::uint64_t>(offset); }
  static void SeekCurrent(CByteIO& io, std::int64_t delta) noexcept { io.position += static_cast<std::uint64_t>(delta); }
  static void SeekEnd(CByteIO& io, std::int64_t delta) noexcept {
    io.position = io.buffer->length() + static_cast<std::uint64_t>(delta);
  }
  static std::int64_t GetCurrentPos(const CByteIO& io) noexcept { return static_cast<std::int64_t>(io.position); }
  static std::int64_t GetSize(const CByteIO& io) noexcept { return static_cast<std::int64_t>(io.buffer->length()); }
};

// What the three generic objects share: the store object, its accessor, the
// open test, the kind and the seekable operations. Base is the interface
// that the object implements.
template <class Base, class T>
class generic_seekable : public Base {
 public:
  T& GetIO() noexcept { return io_; }
  const T& GetIO() const noexcept { return io_; }

  bool IsOpen() const override { return store::IsOpen(io_); }
  int GetKind() const override { return 1; }
  void SeekBegin(std::int64_t offset) override { store::SeekBegin(io_, offset); }
  void SeekCurrent(std::int64_t delta) override { store::SeekCurrent(io_, delta); }
  void SeekEnd(std::int64_t delta) override { store::SeekEnd(io_, delta); }
  std::int64_t GetCurrentPos() override { return store::GetCurrentPos(io_); }
  std::int64_t GetSize() override { return store::GetSize(io_); }

 protected:
  using store = generic_store<T>;

  explicit generic_seekable(const T& io) : io_(io) {}

  T io_;
};

}  // namespace IMPL

// Reads from the store at its position. GetIO() reaches the store copy.
template <class T>
class CGenericSeekableSource : public IMPL::generic_seekable<TSeekableSource, T> {
  using base = IMPL::generic_seekable<TSeekableSource, T>;
  using typename base::store;

 public:
  // Holds a copy of the store (for CByteIO: the buffer pointer and the
  // position).
  explicit CGenericSeekableSource(const T& io) : base(io) {}

  // "Generic Seekable Data Source".
  const char* GetTypeName() const override { return "Generic Seekable Data Source"; }
  // The position is at or past the store's end.
  bool IsEof() override { return store::IsEof(this->io_); }
  // Up to len bytes from the position, which moves past them; 0 at the end.
  std::size_t Read(void* dst, std::size_t len) override { return store::Read(this->io_, dst, len); }
};

// Writes to the store at its position; Write returns len once every byte
// is taken, or throws. GetIO() reaches the store copy.
template <class T>
class CGenericSeekableSink : public IMPL::generic_seekable<TSeekableSink, T> {
  using base = IMPL::generic_seekable<TSeekableSink, T>;
  using typename base::store;

 public:
  // Holds a copy of the store.
  explicit CGenericSeekableSink(const T& io) : base(io) {}

  const char* GetTypeName() const override { return "Generic Seekable Data Sink"; }
  std::size_t Write(const void* src, std::size_t len) override { return store::Write(this->io_, src, len); }
  void Flush() override { store::Flush(this->io_); }
};

// Reads and writes the store over its one position. GetIO() reaches the
// store copy.
template <class T>
class CGenericSeekableSynth : public IMPL::generic_seekable<TSeekableSynth, T> {
  using base = IMPL::generic_seekable<TSeekableSynth, T>;
  using typename base::store;

 public:
  // Holds a copy of the store.
  explicit CGenericSeekableSynth(const T& io) : base(io) {}

  const char* GetTypeName() const override { return "Generic Seekable Data Synth"; }
  bool IsEof() override { return store::IsEof(this->io_); }
  std::size_t Read(void* dst, std::size_t len) override { return store::Read(this->io_, dst, len); }
  std::size_t Write(const void* src, std::size_t len) override { return store::Write(this->io_, src, len); }
  void Flush() override { store::Flush(this->io_); }
};

}  // namespace Velk

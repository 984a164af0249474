// The data-object interfaces: readable sources, writable sinks and
// read-write synths, each optionally seekable, over memory or files. Row
// readers and writers, ISXF and the registry stream through these.
//
// The order in which each class declares its virtual operations belongs to
// the interface: a derived class keeps its bases' order and appends its own.
// Destructors may throw (a file object reports a failed close or write-out
// unless another exception is propagating), so every one is noexcept(false).
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/basic_buffer.h"

namespace Velk {

// Root of every data object: its state and what it is.
class IDataObject {
 public:
  // A file object closes its file; its failure propagates unless another
  // exception does.
  virtual ~IDataObject() noexcept(false);
  // True while the object can be read or written.
  virtual bool IsOpen() const = 0;
  // Always the negation of IsOpen, asked virtually.
  virtual bool IsClosed() const { return !IsOpen(); }
  // Places kept in the virtual table; they do nothing.
  virtual void ReservedHook1() {}
  virtual void ReservedHook2() {}
  // 1 generic, 4 buffered, 6 memory source; -1 from the interfaces.
  virtual int GetKind() const { return -1; }
  // A name of the object's class for messages ("Unknown Data Object" and
  // the like from the interfaces).
  virtual const char* GetTypeName() const;
  // A place kept in the virtual table; it does nothing.
  virtual void ReservedHook3() {}
  // Only a memory source answers true, after making `buffer` share its
  // bytes; every other object leaves `buffer` as it was.
  virtual bool GetMemBuffer(byteEx& buffer) const;
};

// Position and size of a seekable object; an interface of its own, which
// the seekable classes implement beside their data interface.
class ISeekableObj {
 public:
  // As IDataObject's.
  virtual ~ISeekableObj() noexcept(false);
  // Moves the position to offset from the start, by delta from the current
  // position, or to delta from the end; what a position before the start
  // or past the end does is the object's (see its class).
  virtual void SeekBegin(std::int64_t offset) = 0;
  virtual void SeekCurrent(std::int64_t delta) = 0;
  virtual void SeekEnd(std::int64_t delta) = 0;
  // The position, in bytes from the start.
  virtual std::int64_t GetCurrentPos() = 0;
  // The size in bytes.
  virtual std::int64_t GetSize() = 0;
};

// Base of the data objects that are read from.
class TDataSource : public IDataObject {
 public:
  const char* GetTypeName() const override;
  // Nothing more can be read at the current position.
  virtual bool IsEof() = 0;
  // Copies up to len bytes to dst and moves on by the count returned; 0 is
  // the end (or len 0). A shorter count is not by itself the end: a file
  // object returns what one system read gave.
  virtual std::size_t Read(void* dst, std::size_t len) = 0;
};

// Base of the data objects that are written to.
class TDataSink : public IDataObject {
 public:
  void ReservedHook1() override {}
  const char* GetTypeName() const override;
  // The count of bytes taken. Use WriteAll where every byte must arrive.
  virtual std::size_t Write(const void* src, std::size_t len) = 0;
  // Everything written so far down to the storage (a file: to its device).
  virtual void Flush() = 0;
  // An object's own buffer down to what lies under it, without Flush.
  virtual void FlushBuffer() {}
};

// The seekable classes declare ISeekableObj's operations again, so that
// they take slots of their own after Read (after FlushBuffer in the sink);
// the ISeekableObj side forwards to those.
class TSeekableSource : public TDataSource, public ISeekableObj {
 public:
  const char* GetTypeName() const override;
  void SeekBegin(std::int64_t offset) override = 0;
  void SeekCurrent(std::int64_t delta) override = 0;
  void SeekEnd(std::int64_t delta) override = 0;
  std::int64_t GetCurrentPos() override = 0;
  std::int64_t GetSize() override = 0;
};

// Base of the sinks that can be positioned.
class TSeekableSink : public TDataSink, public ISeekableObj {
 public:
  const char* GetTypeName() const override;
  void SeekBegin(std::int64_t offset) override = 0;
  void SeekCurrent(std::int64_t delta) override = 0;
  void SeekEnd(std::int64_t delta) override = 0;
  std::int64_t GetCurrentPos() override = 0;
  std::int64_t GetSize() override = 0;
};

// Readable, writable and seekable over one position. It holds two
// IDataObject and two ISeekableObj parts; each operation declared here
// answers for both, so either side gives the same answers and deleting
// through either side destroys the whole object. The sink side's
// FlushBuffer stays the TDataSink no-op.
class TSeekableSynth : public TSeekableSource, public TSeekableSink {
 public:
  bool IsOpen() const override = 0;
  bool IsClosed() const override { return !IsOpen(); }
  void ReservedHook1() override {}
  void ReservedHook2() override {}
  int GetKind() const override { return -1; }
  const char* GetTypeName() const override;
  void ReservedHook3() override {}
  bool GetMemBuffer(byteEx& buffer) const override;
  void SeekBegin(std::int64_t offset) override = 0;
  void SeekCurrent(std::int64_t delta) override = 0;
  void SeekEnd(std::int64_t delta) override = 0;
  std::int64_t GetCurrentPos() override = 0;
  std::int64_t GetSize() override = 0;
  std::size_t Write(const void* src, std::size_t len) override = 0;
  void Flush() override = 0;
};

// Offers the rest of the bytes again until the sink has taken all n or a
// call takes none; returns the count taken. Writers that must not lose
// bytes compare it with n and raise their own failure.
std::size_t WriteAll(TDataSink& sink, const void* src, std::size_t n);

// Asks the source again for the rest until n bytes are in or a call gives
// none (the end); returns the count delivered. Readers that need whole
// records compare it with n and raise their own failure.
std::size_t ReadAll(TDataSource& source, void* dst, std::size_t n);

namespace IMPL {

// The rest of a complete write or read after a first call that moved
// `done` bytes (0 < done < n): next(p, k) moves some of k bytes at p and
// returns how many; called again until all n are moved or a call moves
// none. Returns the count moved. Out of line: the first call alone is the
// common case.
template <class Byte, class Next>
[[gnu::noinline]] std::size_t MoveRest(Byte* bytes, std::size_t n, std::size_t done, Next& next) {
  while (done < n) {
    const auto moved = static_cast<std::size_t>(next(bytes + done, n - done));
    // A call that claims more than it was offered has moved it all.
    if (moved >= n - done) return n;
    if (moved == 0) break;
    done += moved;
  }
  return done;
}

// The loop behind every complete write: write_once(p, k) takes some of k
// bytes and returns how many; the rest is offered again until all n are
// taken or a call takes none. Returns the count taken. The first call is
// given the whole request, as a writer mostly takes it; kept apart from
// the loop, its count stays the caller's where it is inlined.
template <class WriteOnce>
std::size_t WriteLoop(const void* src, std::size_t n, WriteOnce&& write_once) {
  if (n == 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(src);
  const auto taken = static_cast<std::size_t>(write_once(bytes, n));
  if (taken >= n) [[likely]] return n;
  return taken == 0 ? 0 : MoveRest(bytes, n, taken, write_once);
}

// The loop behind every complete read: read_once(p, k) delivers some of k
// bytes to p and returns how many; the rest is asked for again until all n
// are in or a call delivers none. Returns the count delivered. The first
// call is kept apart as in WriteLoop.
template <class ReadOnce>
std::size_t ReadLoop(void* dst, std::size_t n, ReadOnce&& read_once) {
  if (n == 0) return 0;
  auto* bytes = static_cast<unsigned char*>(dst);
  const auto got = static_cast<std::size_t>(read_once(bytes, n));
  if (got >= n) [[likely]] return n;
  return got == 0 ? 0 : MoveRest(bytes, n, got, read_once);
}

}  // namespace IMPL

}  // namespace Velk

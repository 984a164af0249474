// How the bytes of ISXF items leave a writer and reach a reader on each
// channel: the one place where the channels differ.
//  - Memory (CByteIO): stored by CByteIO's store rule, an item's parts in
//    room made once; taken in place from the buffer, never past its length.
//  - A data sink or source interface (TDataSink, TDataSource and the other
//    abstract data objects): one complete write or read per part, through
//    the virtual Write or Read; except where the object is one of the
//    generic memory objects themselves, whose Write and Read are CByteIO's:
//    their store is then written and read as the memory channel does it,
//    with the same bytes and positions as those calls give, and no call.
//  - A concrete data object (the buffered file sink and source): the same,
//    calling that class's own Write or Read, bound at compile time.
// A part that a sink does not take whole, or a source does not deliver
// whole, fails with isxfExp code 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "io/byte_io.h"
#include "io/data_object.h"
#include "io/generic_data.h"
#include "io/mem_source.h"
#include "isxf/isxf_basic.h"
#include "isxf/isxf_format.h"
#include "string/fast_path.h"

namespace Velk::IMPL {

inline void isxf_store_u32(unsigned char* at, std::uint32_t value) noexcept {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t isxf_load_u32(const unsigned char* at) noexcept {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

template <class Object>
struct isxf_channel;

// Memory: the caller's CByteIO, whose position moves as bytes are stored
// or taken.
template <>
struct isxf_channel<CByteIO> {
  static constexpr bool is_memory = true;

  // --- Writing ---------------------------------------------------------------
  // Each item's room is made once, so a failed allocation leaves nothing
  // of the item in the buffer.
  static void PutTag(CByteIO& io, unsigned char tag) { io.Put(tag); }

  static void PutFixed(CByteIO& io, unsigned char tag, const unsigned char* payload, std::size_t width) {
    unsigned char* at = io.Claim(1 + width);
    at[0] = tag;
    std::memcpy(at + 1, payload, width);
  }

  // Appending with room, the value's bytes are stored whether or not it is
  // voided, and only the length tells: the void rule costs no branch there.
  // Inline always, so that the width is a constant where the store is.
  [[gnu::always_inline]] static void PutValue(CByteIO& io, unsigned char tag, const unsigned char* payload,
                                              std::size_t width, bool present) {
    byteEx& buffer = *io.buffer;
    const std::uint64_t pos = io.position;
    if (pos == buffer.length()) {
      if (unsigned char* at = buffer.room_behind(1 + width)) {
        MarkFastPath(FAST_PATH::isxf_value_in_room);
        // Masks, not a branch: in a stream where zeros and values mix at
        // random a branch on `present` mispredicts every other item.
        const std::size_t keep = 0 - static_cast<std::size_t>(present);  // all ones when present
        at[0] = static_cast<unsigned char>(tag & keep);
        std::memcpy(at + 1, payload, width);
        const std::size_t n = 1 + (width & keep);
        buffer.set_length(pos + n);
        io.position = pos + n;
        return;
      }
    }
    PutValueElsewhere(io, tag, payload, width, present);
  }

  // PutValue where it does not append with room.
  [[gnu::noinline]] static void PutValueElsewhere(CByteIO& io, unsigned char tag, const unsigned char* payload,
                                                  std::size_t width, bool present) {
    if (present)
      PutFixed(io, tag, payload, width);
    else
      PutTag(io, ISXF_VOID);
  }

  static void PutCounted(CByteIO& io, unsigned char tag, std::uint32_t length, const void* body) {
    const byteEx& buffer = *io.buffer;
    const auto* from = static_cast<const unsigned char*>(body);
    // A body inside the buffer's own content (a view of it, or the buffer
    // itself) is read at its offset after the block has moved.
    const bool own = buffer.contains_pointer(from);
    const std::size_t offset = own ? static_cast<std::size_t>(from - buffer.data()) : 0;
    unsigned char* at = io.Claim(1 + isxf_length_size + length);
    if (own) [[unlikely]] {
      // The body first: the tag and the length may cover bytes of it.
      std::memmove(at + 1 + isxf_length_size, buffer.data() + offset, length);
    } else {
      std::memcpy(at + 1 + isxf_length_size, from, length);
    }
    at[0] = tag;
    isxf_store_u32(at + 1, length);
  }

  // --- Reading ---------------------------------------------------------------
  // The n bytes at the position, in place, and the position past them; a
  // buffer that holds fewer fails before anything moves.
  static const unsigned char* Take(CByteIO& io, std::size_t n) {
    const byteEx& buffer = *io.buffer;
    const std::uint64_t pos = io.position;
    const std::size_t length = buffer.length();
    if (pos > length || length - pos < n) [[unlikely]]
      isxf_short_read(n, pos < length ? length - pos : 0);
    io.position = pos + n;
    return buffer.data() + pos;
  }

  static void Take(CByteIO& io, void* dst, std::size_t n) {
    const unsigned char* from = Take(io, n);
    if (n) std::memcpy(dst, from, n);
  }

  // Up to n bytes into dst and the position past them, as CByteIO::Read
  // moves them (the bytes there, none at or past the end); the count moved.
  static std::size_t TakeUpTo(CByteIO& io, void* dst, std::size_t n) noexcept {
    const std::uint64_t pos = io.position;
    const std::size_t length = io.buffer->length();
    if (n == 0 || pos > length || length - pos < n) return io.Read(dst, n);
    std::memcpy(dst, io.buffer->data() + pos, n);
    io.position = pos + n;
    return n;
  }

  static unsigned char TakeByte(CByteIO& io) { return *Take(io, 1); }

  static void Skip(CByteIO& io, std::size_t n) { Take(io, n); }

  static bool IsOpen(const CByteIO&) noexcept { return true; }
  static bool IsEof(const CByteIO& io) noexcept { return io.position >= io.buffer->length(); }
};

// Data objects: any sink or source type. Parts go one call each; the
// complete-write and complete-read loops of lib/io offer the rest again.
template <class Object>
struct isxf_channel {
  static constexpr bool is_memory = false;
  using memory = isxf_channel<CByteIO>;

  // The store of a generic memory object given through an interface: the
  // generic sink or source over CByteIO, or the memory source, exactly (not
  // a class derived from one, which may have a Write or Read of its own).
  // Their Write and Read are the store's, so its bytes are moved in place,
  // as those calls would move them. Null for every other object.
  static CByteIO* MemoryOf(Object& object) noexcept {
    CByteIO* store = nullptr;
    if constexpr (std::is_abstract_v<Object>) {
      const std::type_info* type = &typeid(object);
      if constexpr (std::is_base_of_v<Object, CGenericSeekableSink<CByteIO>>) {
        if (type == &typeid(CGenericSeekableSink<CByteIO>))
          store = &static_cast<CGenericSeekableSink<CByteIO>&>(object).GetIO();
      }
      if constexpr (std::is_base_of_v<Object, CMemSource>) {
        if (type == &typeid(CGenericSeekableSource<CByteIO>))
          store = &static_cast<CGenericSeekableSource<CByteIO>&>(object).GetIO();
        if (type == &typeid(CMemSource)) store = &static_cast<CMemSource&>(object).GetIO();
      }
    }
    if (store) MarkFastPath(FAST_PATH::isxf_memory_object);
    return store;
  }

  // --- Writing ---------------------------------------------------------------
  static void Write(Object& sink, const void* p, std::size_t n) {
    if (CByteIO* io = MemoryOf(sink)) {
      io->Write(p, n);
      return;
    }
    std::size_t taken;
    if constexpr (std::is_abstract_v<Object>)
      taken = WriteAll(sink, p, n);
    else
      taken = WriteLoop(p, n, [&sink](const void* q, std::size_t k) { return sink.Object::Write(q, k); });
    if (taken != n) [[unlikely]]
      isxf_short_write(n, taken);
  }

  static void PutTag(Object& sink, unsigned char tag) {
    if (CByteIO* io = MemoryOf(sink)) return memory::PutTag(*io, tag);
    Write(sink, &tag, 1);
  }

  static void PutFixed(Object& sink, unsigned char tag, const unsigned char* payload, std::size_t width) {
    if (CByteIO* io = MemoryOf(sink)) return memory::PutFixed(*io, tag, payload, width);
    Write(sink, &tag, 1);
    Write(sink, payload, width);
  }

  // A value item, or the void item in its place when not `present`.
  static void PutValue(Object& sink, unsigned char tag, const unsigned char* payload, std::size_t width,
                       bool present) {
    if (CByteIO* io = MemoryOf(sink)) return memory::PutValue(*io, tag, payload, width, present);
    if (present)
      PutFixed(sink, tag, payload, width);
    else
      PutTag(sink, ISXF_VOID);
  }

  static void PutCounted(Object& sink, unsigned char tag, std::uint32_t length, const void* body) {
    if (CByteIO* io = MemoryOf(sink)) return memory::PutCounted(*io, tag, length, body);
    unsigned char prefix[isxf_length_size];
    isxf_store_u32(prefix, length);
    Write(sink, &tag, 1);
    Write(sink, prefix, sizeof prefix);
    Write(sink, body, length);
  }

  // --- Reading ---------------------------------------------------------------
  // Exactly n bytes into dst, or a failure; what arrived before the end is
  // consumed and stays in dst.
  static void Take(Object& source, void* dst, std::size_t n) {
    std::size_t got;
    if (CByteIO* io = MemoryOf(source))
      got = memory::TakeUpTo(*io, dst, n);
    else if constexpr (std::is_abstract_v<Object>)
      got = ReadLoop(dst, n, [&source](void* p, std::size_t k) { return source.Read(p, k); });
    else
      got = ReadLoop(dst, n, [&source](void* p, std::size_t k) { return source.Object::Read(p, k); });
    if (got != n) [[unlikely]]
      isxf_short_read(n, got);
  }

  static unsigned char TakeByte(Object& source) {
    unsigned char byte;
    Take(source, &byte, 1);
    return byte;
  }

  // n bytes taken and dropped, in 384-byte chunks through one stack buffer.
  static void Skip(Object& source, std::size_t n) {
    unsigned char scratch[384];
    for (; n >= sizeof scratch; n -= sizeof scratch) Take(source, scratch, sizeof scratch);
    if (n) Take(source, scratch, n);
  }

  static bool IsOpen(const Object& object) {
    if constexpr (std::is_abstract_v<Object>)
      return object.IsOpen();
    else
      return object.Object::IsOpen();
  }
  static bool IsEof(Object& source) {
    if constexpr (std::is_abstract_v<Object>)
      return source.IsEof();
    else
      return source.Object::IsEof();
  }
};

}  // namespace Velk::IMPL

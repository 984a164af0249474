// How the bytes of ISXF items leave a writer and reach a reader on each
// channel: the one place where the channels differ.
//  - Memory (CByteIO): stored by CByteIO's store rule, an item's parts in
//    room made once; taken in place from the buffer, never past its length.
//  - A data sink or source interface (TDataSink, TDataSource and the other
//    abstract data objects): one complete write or read per part, through
//    the virtual Write or Read.
//  - A concrete data object (the buffered file sink and source): the same,
//    calling that class's own Write or Read, bound at compile time.
// A part that a sink does not take whole, or a source does not deliver
// whole, fails with isxfExp code 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "io/byte_io.h"
#include "io/data_object.h"
#include "isxf/isxf_basic.h"
#include "isxf/isxf_format.h"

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

// Data objects: any sink or source type. Parts go one call each; the
// complete-write and complete-read loops of lib/io offer the rest again.
template <class Object>
struct isxf_channel {
  static constexpr bool is_memory = false;

  // --- Writing ---------------------------------------------------------------
  static void Write(Object& sink, const void* p, std::size_t n) {
    std::size_t taken;
    if constexpr (std::is_abstract_v<Object>)
      taken = WriteAll(sink, p, n);
    else
      taken = WriteLoop(p, n, [&sink](const void* q, std::size_t k) { return sink.Object::Write(q, k); });
    if (taken != n) [[unlikely]]
      isxf_short_write(n, taken);
  }

  static void PutTag(Object& sink, unsigned char tag) { Write(sink, &tag, 1); }

  static void PutFixed(Object& sink, unsigned char tag, const unsigned char* payload, std::size_t width) {
    Write(sink, &tag, 1);
    Write(sink, payload, width);
  }

  // A value item, or the void item in its place when not `present`.
  static void PutValue(Object& sink, unsigned char tag, const unsigned char* payload, std::size_t width,
                       bool present) {
    if (present)
      PutFixed(sink, tag, payload, width);
    else
      PutTag(sink, ISXF_VOID);
  }

  static void PutCounted(Object& sink, unsigned char tag, std::uint32_t length, const void* body) {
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
    if constexpr (std::is_abstract_v<Object>)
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
  static void PutValue(CByteIO& io, unsigned char tag, const unsigned char* payload, std::size_t width,
                       bool present) {
    byteEx& buffer = *io.buffer;
    const std::uint64_t pos = io.position;
    if (pos == buffer.length()) {
      if (unsigned char* at = buffer.room_behind(1 + width)) {
        at[0] = present ? tag : static_cast<unsigned char>(ISXF_VOID);
        std::memcpy(at + 1, payload, width);
        const std::size_t n = present ? 1 + width : 1;
        buffer.set_length(pos + n);
        io.position = pos + n;
        return;
      }
    }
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

  static unsigned char TakeByte(CByteIO& io) { return *Take(io, 1); }

  static void Skip(CByteIO& io, std::size_t n) { Take(io, n); }

  static bool IsOpen(const CByteIO&) noexcept { return true; }
  static bool IsEof(const CByteIO& io) noexcept { return io.position >= io.buffer->length(); }
};

}  // namespace Velk::IMPL

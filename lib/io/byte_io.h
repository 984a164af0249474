// CByteIO: a position in a byteEx that bytes are read from and stored at.
// The registry's image and diff writers store through it byte by byte, so
// Put is inline and costs a single room check when the block has room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "string/basic_buffer.h"

namespace Velk {

// Two words, copied freely: the buffer (not owned; it must outlive every
// CByteIO and data object over it) and the position of the next read or
// store, which may lie past the buffer's length. Several CByteIO may point
// at one buffer, each with its own position. Both are read and set
// directly; the size is the buffer's length.
class CByteIO {
 public:
  // On the buffer (not owned) at the position.
  explicit CByteIO(byteEx* buffer, std::uint64_t position = 0) noexcept : buffer(buffer), position(position) {}

  // Copies up to n bytes from the position and moves past them; 0 at or
  // past the length.
  std::size_t Read(void* dst, std::size_t n) noexcept {
    const std::size_t length = buffer->length();
    if (n == 0 || position >= length) return 0;
    const std::size_t k = n < length - position ? n : length - position;
    std::memcpy(dst, buffer->data() + position, k);
    position += k;
    return k;
  }

  // Stores n bytes at the position and moves past them, growing the buffer
  // and zero-filling a gap before the position (byteEx::store_at). A
  // position where n bytes fit in no buffer throws std::bad_alloc and
  // changes nothing.
  std::size_t Write(const void* src, std::size_t n) {
    const std::uint64_t pos = position;
    buffer->store_at(pos, src, n);
    position = pos + n;
    return n;
  }

  // Write of one byte. The position is kept in a local across the store,
  // which the compiler must otherwise assume may have changed it.
  void Put(unsigned char b) {
    const std::uint64_t pos = position;
    buffer->put_at(pos, b);
    position = pos + 1;
  }

  // The 2 or 4 bytes of a value, little-endian, stored at the position as
  // Write stores them: raw words with no framing of their own.
  void WriteWord(const std::uint16_t& value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    Write(bytes, 2);
  }
  void WriteDWord(const std::uint32_t& value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    Write(bytes, 4);
  }

  // Room for n > 0 bytes at the position by Write's rule, without storing:
  // returns where they go and moves past them. The caller fills all n
  // before it reads the buffer again. Fails as Write does, changing nothing.
  unsigned char* Claim(std::size_t n) {
    const std::uint64_t pos = position;
    unsigned char* at = buffer->room_at(pos, n);
    position = pos + n;
    return at;
  }

  byteEx* buffer;          // the buffer, not owned
  std::uint64_t position;  // of the next read or store
};

}  // namespace Velk

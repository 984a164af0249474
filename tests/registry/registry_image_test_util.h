// Test helpers for registry images: a builder of ISXF item bytes and the
// conversions between byte buffers and std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "string/basic_buffer.h"

namespace image_test {

using Velk::byteEx;

// The length is passed on, so zero bytes inside the buffer are kept.
inline std::string Bytes(const byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}
inline byteEx Blob(const std::string& s) {
  return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Appends items in the image's byte layout.
class items {
 public:
  items& Raw(const std::string& bytes) {
    out += bytes;
    return *this;
  }
  // Low byte first, so 0x3352 gives the bytes 52 33, the text R3.
  items& Mark(std::uint16_t mark) {
    out += static_cast<char>(mark & 0xff);
    out += static_cast<char>(mark >> 8);
    return *this;
  }
  items& R3() { return Mark(0x3352); }
  items& Void() { return Tag(0x00); }
  items& Tag(unsigned char tag) {
    out += static_cast<char>(tag);
    return *this;
  }
  items& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    return *this;
  }
  // A count keeps its tag and four bytes even when it is 0, unlike DWord, which turns 0 into a
  // void item.
  items& Size(std::uint32_t n) { return Tag(0x84).U32(n); }
  items& Enum(unsigned char type) { return Tag(0x8a).Tag(type); }
  // The length counts bytes and no terminator follows, so "a" takes 1 + 4 + 1 = 6 bytes.
  items& Str(const std::string& s) { return s.empty() ? Void() : Tag(0x0a).U32(static_cast<std::uint32_t>(s.size())).Raw(s); }
  items& BlobItem(const std::string& s) {
    return s.empty() ? Void() : Tag(0x0c).U32(static_cast<std::uint32_t>(s.size())).Raw(s);
  }
  items& DWord(std::uint32_t v) { return v ? Tag(0x03).U32(v) : Void(); }
  items& QWord(std::uint64_t v) {
    if (!v) return Void();
    Tag(0x05);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
    return *this;
  }
  // Read directly at the end of a chain. The methods return the builder itself, so items land here
  // in the order of the calls.
  std::string out;
};

}  // namespace image_test

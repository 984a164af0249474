// The direct path of single-byte encodings over the C library's iconv:
// each byte's character and each such character's byte, read once from a
// converter's own descriptors, then text made only of those converted by
// table, without a call. Anything else (a byte or character the tables
// lack) is left to the converter's calls, so the library's rules for it
// stay the only ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velk::IMPL {

struct ICONV_API;

class single_byte_table {
 public:
  // The tables of an encoding whose decoder turns each byte, alone and from
  // its initial state, into exactly one character or refuses it (skipping
  // it, nothing written), and reads the bytes it takes the same way in a
  // row; null for any other (multi-byte, stateful, composing). A character
  // enters the encoding table when both encoders (`plain_encode` may be
  // none) turn it alone into one byte and end with no shift sequence. The
  // descriptors are left in their initial state.
  static std::unique_ptr<single_byte_table> Probe(const ICONV_API& api, void* decode, void* encode,
                                                  void* plain_encode);

  // The characters of the bytes, or the bytes of the characters, from the
  // start up to the first the tables lack: written to `to` (which has room
  // for `length`, and may be written all through); returns how many they
  // took (`length` when all).
  std::size_t Decode(wchar_t* to, const unsigned char* in, std::size_t length) const noexcept;
  std::size_t Encode(unsigned char* to, const wchar_t* in, std::size_t length) const noexcept;

  // Characters the tables lack that the converter's encoder was seen to
  // refuse alone, each at the cost of a call: the last few kept, so text
  // that repeats them makes no call for them again. Under the converter's
  // lock.
  bool Refused(wchar_t c) const noexcept { return refused_[RefusedSlot(c)] == c; }
  void NoteRefused(wchar_t c) noexcept { refused_[RefusedSlot(c)] = c; }

 private:
  static constexpr std::size_t refused_slots = 64;
  static std::size_t RefusedSlot(wchar_t c) noexcept {
    return static_cast<std::uint32_t>(c) * 0x9E3779B1u >> 26;  // the top 6 bits
  }

  static constexpr std::uint16_t no_byte = 0x100;
  using page = std::array<std::uint16_t, 256>;

  single_byte_table();
  // The byte of a character below U+10000, or no_byte.
  void SetByte(std::uint32_t c, unsigned char byte);

  std::int32_t chars_[256];  // each byte's character, -1 where none
  // Characters below U+10000 by their high byte: a page of bytes each
  // (page 0 holds none), no_byte where none.
  std::uint8_t page_of_[256] = {};
  std::vector<page> pages_;
  bool ascii_same_ = false;  // bytes 0-127 are U+0000-U+007F both ways
  wchar_t refused_[refused_slots];  // -1 where none: never looked up
};

}  // namespace Velk::IMPL

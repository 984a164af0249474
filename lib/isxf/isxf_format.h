// The ISXF item format: the tags and what follows each. An item is a tag
// byte and its payload, little-endian, with nothing between items. The one
// table here is what the writer, the reader and the skip all go by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Velk {

// The tag of an item. Values not listed (4, 13 to 0x7f, 0x91 up) are
// undefined: never written, rejected by every reader.
enum ISXFType : unsigned char {
  ISXF_VOID = 0x00,  // a zero or empty value of any value kind; no payload
  ISXF_BYTE = 0x01,
  ISXF_WORD = 0x02,
  ISXF_DWORD = 0x03,
  ISXF_QWORD = 0x05,
  ISXF_FLOAT = 0x06,        // binary32
  ISXF_DOUBLE = 0x07,       // binary64
  ISXF_LONG_DOUBLE = 0x08,  // the 10-byte x87 value and 6 bytes of padding
  ISXF_BOOL = 0x09,         // true; false is void
  ISXF_STRING = 0x0a,       // u32 byte length, then the bytes
  ISXF_WSTRING = 0x0b,      // u32 byte length (characters x 4), then the units
  ISXF_BLOB = 0x0c,         // u32 byte length, then the bytes
  // Control kinds: typed integers that users give their own meaning;
  // never voided.
  ISXF_CTRL_CODE = 0x80,
  ISXF_SEG_NUMBER = 0x81,
  ISXF_ENUM = 0x82,
  ISXF_ID = 0x83,
  ISXF_SIZE = 0x84,
  ISXF_BIG_SIZE = 0x85,
  ISXF_COMMAND = 0x86,
  ISXF_BIG_ID = 0x87,
  ISXF_SMALL_ID = 0x88,
  ISXF_TINY_ID = 0x89,
  ISXF_SMALL_ENUM = 0x8a,
  ISXF_SMALL_VERSION = 0x8b,
  ISXF_VERSION = 0x8c,
  ISXF_EOF_SEG_NUMBER = 0x8d,  // no payload
  ISXF_BIG_SEG_NUMBER = 0x8e,
  ISXF_EOF_BIG_SEG_NUMBER = 0x8f,  // no payload
  ISXF_COMPACT_COMMAND = 0x90,
};

// How a tag is treated: the void tag itself; value kinds, which a zero or
// empty value turns into the void item; control kinds, never voided; and
// tags that no item has.
enum class ISXFClass : unsigned char { void_tag, voidable, control, undefined };

// The byte length field of strings, wide strings and blobs, and the most it
// can hold.
inline constexpr std::size_t isxf_length_size = 4;
inline constexpr std::uint64_t isxf_max_length = 0xFFFFFFFFu;

namespace IMPL {

struct isxf_tag_info {
  ISXFClass kind = ISXFClass::undefined;
  bool counted = false;         // a u32 length and that many bytes follow
  unsigned char width = 0;      // payload bytes of the other kinds
};

constexpr std::array<isxf_tag_info, 256> make_isxf_tag_table() {
  std::array<isxf_tag_info, 256> table{};
  auto set = [&table](unsigned tag, ISXFClass kind, unsigned width, bool counted = false) {
    table[tag] = {kind, counted, static_cast<unsigned char>(width)};
  };
  set(ISXF_VOID, ISXFClass::void_tag, 0);
  set(ISXF_BYTE, ISXFClass::voidable, 1);
  set(ISXF_WORD, ISXFClass::voidable, 2);
  set(ISXF_DWORD, ISXFClass::voidable, 4);
  set(ISXF_QWORD, ISXFClass::voidable, 8);
  set(ISXF_FLOAT, ISXFClass::voidable, 4);
  set(ISXF_DOUBLE, ISXFClass::voidable, 8);
  set(ISXF_LONG_DOUBLE, ISXFClass::voidable, 16);
  set(ISXF_BOOL, ISXFClass::voidable, 0);
  set(ISXF_STRING, ISXFClass::voidable, 0, true);
  set(ISXF_WSTRING, ISXFClass::voidable, 0, true);
  set(ISXF_BLOB, ISXFClass::voidable, 0, true);
  set(ISXF_CTRL_CODE, ISXFClass::control, 1);
  set(ISXF_SEG_NUMBER, ISXFClass::control, 2);
  set(ISXF_ENUM, ISXFClass::control, 4);
  set(ISXF_ID, ISXFClass::control, 4);
  set(ISXF_SIZE, ISXFClass::control, 4);
  set(ISXF_BIG_SIZE, ISXFClass::control, 8);
  set(ISXF_COMMAND, ISXFClass::control, 4);
  set(ISXF_BIG_ID, ISXFClass::control, 8);
  set(ISXF_SMALL_ID, ISXFClass::control, 2);
  set(ISXF_TINY_ID, ISXFClass::control, 1);
  set(ISXF_SMALL_ENUM, ISXFClass::control, 1);
  set(ISXF_SMALL_VERSION, ISXFClass::control, 1);
  set(ISXF_VERSION, ISXFClass::control, 2);
  set(ISXF_EOF_SEG_NUMBER, ISXFClass::control, 0);
  set(ISXF_BIG_SEG_NUMBER, ISXFClass::control, 4);
  set(ISXF_EOF_BIG_SEG_NUMBER, ISXFClass::control, 0);
  set(ISXF_COMPACT_COMMAND, ISXFClass::control, 2);
  return table;
}

inline constexpr std::array<isxf_tag_info, 256> isxf_tag_table = make_isxf_tag_table();

}  // namespace IMPL

// What the format says of a tag (its low 8 bits): its class and payload
// width.
constexpr const IMPL::isxf_tag_info& ISXFTagInfo(unsigned tag) { return IMPL::isxf_tag_table[tag & 0xff]; }

// Payload bytes after the tag of a fixed-size kind (0 for void, bool, the
// two ending numbers, and the counted kinds, whose size is in the item).
constexpr unsigned ISXFPayloadWidth(unsigned tag) { return ISXFTagInfo(tag).width; }

}  // namespace Velk

// The registry diff stream: a mark, then records of ISXF items, each a
// control code with its opcode and the record's items. The maker writes
// it, ApplyDiff carries it out, ExplainDiff prints it.
#pragma once

#include <cstdint>

#include "registry/registry_image.h"

namespace Velk {

// The 16-bit little-endian word in front of every diff ("D1").
inline constexpr std::uint16_t reg_diff_mark = 0x3144;

enum DIFF_OPCODE : std::uint8_t {
  DIFF_VAL_UPD = 0,  // a value record: the value's new type and payload
  DIFF_VAL_DEL = 1,  // the value name
  DIFF_VAL_ADD = 2,  // a value record
  DIFF_KEY_CWD = 3,  // the full path of the key the next records apply to
  DIFF_KEY_DEL = 4,  // the name of a subkey of the current key
  DIFF_KEY_ADD = 5,  // the name of a subkey of the current key
  DIFF_REMARKS = 6,  // the remarks text
};

// One comparison level of the maker: its key path (not owned), whether
// the records that follow already apply to its key, and the scratches of
// its UTF-8 conversions.
struct DIFF_CWD_STATE {
  const stringEx& path;
  bool written;
  stringEx utf8;
  wstringEx wide;
};

}  // namespace Velk

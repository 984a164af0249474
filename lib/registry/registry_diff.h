// The registry diff stream: a mark, then records of ISXF items, each a
// control code with its opcode and the record's items. The maker writes
// it, ApplyDiff carries it out, ExplainDiff prints it.
#pragma once

#include <cstdint>

#include "registry/registry_image.h"
#include "string/error_message.h"

namespace Velk {

// The 16-bit little-endian word in front of every diff ("D1").
inline constexpr std::uint16_t reg_diff_mark = 0x3144;

// The record kinds of a diff stream: each opcode is followed by what its
// comment says.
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
  const stringEx& path;  // the level's key path
  bool written;          // its DIFF_KEY_CWD record is written
  stringEx utf8;         // scratch of the conversions
  wstringEx wide;        // the same
};

namespace IMPL {

// What ApplyDiff and ExplainDiff share; `operation` names the caller in
// messages. First the header's size and mark are checked.
inline void CheckDiffHeader(const byteEx& diff, const char* operation) {
  if (diff.length() < 2) CErrorMessage(operation, "invalid diff data header size").Throw<regExp>(3);
  if ((diff[0] | diff[1] << 8) != reg_diff_mark) CErrorMessage(operation, "invalid diff data header mark").Throw<regExp>(3);
}

// Then the record walk: items other than control codes are passed over,
// and record(opcode, reader) is called for each control code; it reads
// the record's items and returns false to end the walk. A failing read
// fails as an invalid diff format.
template <class Record>
void WalkDiffRecords(const byteEx& diff, const char* operation, Record&& record) {
  const std::size_t size = diff.length();
  byteEx view = byteEx::view(diff.data(), size);
  CByteIO io(&view, 2);
  CISXFReader<CByteIO> reader(&io, static_cast<std::int64_t>(size - 2));
  try {
    while (reader.bound > 0 && io.position < size) {
      if (reader.PeekType() != ISXF_CTRL_CODE) {
        reader.IgnoreNext();
        continue;
      }
      if (!record(reader.GetCtrlCode(), reader)) return;
    }
  } catch (const ioExp& failure) {
    CErrorMessage(operation, "invalid diff format").Cause(failure).Throw<regExp>(3);
  }
}

}  // namespace IMPL

}  // namespace Velk

// The failures of the ISXF reader and writer, built here, out of the
// inline paths, because they are rare.
#include <cstdint>

#include "isxf/isxf_basic.h"
#include "isxf/isxf_format.h"
#include "string/error_message.h"

namespace Velk::IMPL {

// The budget comes in by reference because the caller's own field is changed here, before the
// throw. With 10 bytes left and a charge of 16, the message shows a check bound of -6, so its
// distance below zero is the shortfall.
void isxf_bound_overflow(std::int64_t& bound, std::uint64_t n) {
  // bound - n, saturated at the smallest int64.
  const __int128 wide = static_cast<__int128>(bound) - static_cast<__int128>(n);
  // The subtraction needs 128 bits because n may exceed any int64: in 64 bits, 10 less a charge of
  // 2^64 - 1 would wrap to 11 and look like room left.
  const std::int64_t check = wide < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(wide);
  // Cleared only after the difference is taken from it. From here on every charge of one byte or
  // more fails too, and the reader's IsEof answers true.
  bound = 0;
  CErrorMessage("CISXFBasic::_CheckBound", "buffer overflow")
      .Detail("expected size", n)
      .Detail("check bound", check)
      .Throw<isxfExp>(2);
}

void isxf_item_too_long(const char* operation, std::uint64_t byte_length) {
  CErrorMessage(operation, "item too long").Detail("byte length", byte_length).Throw<isxfExp>(2);
}

// Both counts are of one part, not of the item: the tag and length of a string may already be in
// the sink when its body falls short.
void isxf_short_write(std::uint64_t n, std::uint64_t k) {
  CErrorMessage("CISXFWriter::_Write", "short write to the data sink")
      .Detail("expected size", n)
      .Detail("written", k)
      .Throw<isxfExp>(2);
}

// On a source the k bytes are already consumed, while the memory channel's Take fails with its
// position unmoved.
void isxf_short_read(std::uint64_t n, std::uint64_t k) {
  CErrorMessage("CISXFReader::_Read", "unexpected end of data")
      .Detail("expected size", n)
      .Detail("delivered", k)
      .Throw<isxfExp>(2);
}

// The tag is consumed by now but its payload is not: GetWord on a dword item reports expected 2,
// real 3, and leaves four payload bytes next in the channel.
void isxf_wrong_type(int expected, int real) {
  CErrorMessage("CISXFReader::_GetAndVerifyType", "wrong data type")
      .Detail("expected", expected)
      .Detail("real", real)
      .Throw<isxfExp>(1);
}

// The tag is the kind the getter wanted, since the one met is always void. No case has a break, as
// each ends in a throw.
void isxf_void_control(int tag) {
  switch (tag) {
    case ISXF_CTRL_CODE: ThrowFixed<isxfExp>(1, "CISXFReader::GetCtrlCode - control code can't be void");
    case ISXF_SEG_NUMBER: ThrowFixed<isxfExp>(1, "CISXFReader::GetSegNumber - segment number can't be void");
    case ISXF_ENUM: ThrowFixed<isxfExp>(1, "CISXFReader::GetEnum - enumeration can't be void");
    case ISXF_ID: ThrowFixed<isxfExp>(1, "CISXFReader::GetID - identification can't be void");
    case ISXF_SIZE: ThrowFixed<isxfExp>(1, "CISXFReader::GetSize - size can't be void");
    case ISXF_BIG_SIZE: ThrowFixed<isxfExp>(1, "CISXFReader::GetBigSize - big size can't be void");
    case ISXF_COMMAND: ThrowFixed<isxfExp>(1, "CISXFReader::GetCommand - command code can't be void");
    case ISXF_BIG_ID: ThrowFixed<isxfExp>(1, "CISXFReader::GetBigID - identification can't be void");
    case ISXF_SMALL_ID: ThrowFixed<isxfExp>(1, "CISXFReader::GetSmallID - small identification can't be void");
    case ISXF_TINY_ID: ThrowFixed<isxfExp>(1, "CISXFReader::GetTinyID - tiny identification can't be void");
    case ISXF_SMALL_ENUM: ThrowFixed<isxfExp>(1, "CISXFReader::GetSmallEnum - small enumeration can't be void");
    case ISXF_SMALL_VERSION: ThrowFixed<isxfExp>(1, "CISXFReader::GetSmallVersion - small version can't be void");
    case ISXF_VERSION: ThrowFixed<isxfExp>(1, "CISXFReader::GetVersion - version can't be void");
    case ISXF_EOF_SEG_NUMBER:
      ThrowFixed<isxfExp>(1, "CISXFReader::GetEofSegNumber - segment ending number can't be void");
    case ISXF_BIG_SEG_NUMBER:
      ThrowFixed<isxfExp>(1, "CISXFReader::GetBigSegNumber - big segment number can't be void");
    case ISXF_EOF_BIG_SEG_NUMBER:
      ThrowFixed<isxfExp>(1, "CISXFReader::GetEofBigSegNumber - big segment ending number can't be void");
    // Sharing the default keeps every path throwing, as [[noreturn]] demands; a new control kind
    // without its own case would be reported as a compact command.
    case ISXF_COMPACT_COMMAND:
    default:
      ThrowFixed<isxfExp>(1, "CISXFReader::GetCompactCommand - compact command code can't be void");
  }
}

void isxf_buffer_too_small(const char* operation, std::uint64_t requested, std::uint64_t supplied) {
  CErrorMessage(operation, "overflow: buffer too small")
      .Detail("requested size", requested)
      .Detail("user supplied", supplied)
      .Throw<isxfExp>(2);
}

// An undefined tag gives no payload size, so there is no telling where the next item starts.
void isxf_unknown_type(int tag) {
  CErrorMessage("CISXFReader::IgnoreNext", "unknown data type").Detail("type", tag).Throw<isxfExp>(3);
}

}  // namespace Velk::IMPL

// CISXFWriter: writes ISXF items to a channel (isxf_channel.h) under the
// byte budget of CISXFBasic. Each Put applies the void rule (a zero or
// empty value is the one-byte void item; control kinds never are), charges
// the whole item and only then writes it, so an item that does not fit
// writes nothing. Everything is inline; the writer keeps no buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "isxf/isxf_basic.h"
#include "isxf/isxf_channel.h"
#include "isxf/isxf_format.h"
#include "string/basic_buffer.h"

namespace Velk {

// Writes the tagged ISXF format to a channel.
template <class Channel>
class CISXFWriter : public CISXFBasic<Channel> {
  using channel = IMPL::isxf_channel<Channel>;
  static_assert(std::endian::native == std::endian::little, "payloads are stored as the values lie in memory");

 public:
  // The budget is kept as given; isxf_unbounded stays unbounded.
  CISXFWriter(Channel* io, std::int64_t bound) noexcept : CISXFBasic<Channel>(io, bound) {}

  // The channel written to (not owned).
  Channel* GetIO() const noexcept { return this->io; }
  // Always true on memory; otherwise the channel's own answer.
  bool IsOpen() const { return channel::IsOpen(*this->io); }

  // --- Value kinds: void when zero or empty ----------------------------------
  // Writes one item: the kind's tag and the value's bytes as they lie in
  // memory (little-endian), or the one-byte void item for 0. An item above
  // the budget throws isxfExp code 2 and writes nothing; a failing channel
  // throws what it throws (isxfExp code 2 for a sink that stops taking
  // bytes).
  void PutVoid() { _PutBare(ISXF_VOID); }
  void PutByte(std::uint8_t value) { _PutValue<ISXF_BYTE>(value); }
  void PutWord(std::uint16_t value) { _PutValue<ISXF_WORD>(value); }
  void PutDWord(std::uint32_t value) { _PutValue<ISXF_DWORD>(value); }
  void PutQWord(const std::uint64_t& value) { _PutValue<ISXF_QWORD>(value); }
  // +0.0 and -0.0 are void; a NaN is written with its bits.
  void PutFloat(float value) { _PutValue<ISXF_FLOAT>(value); }
  void PutDouble(const double& value) { _PutValue<ISXF_DOUBLE>(value); }
  // The 10 bytes of the x87 value, then 6 zero bytes: nothing else of the
  // object reaches the stream.
  void PutLongDouble(const long double& value) {
    static_assert(sizeof(long double) == 16 && __LDBL_MANT_DIG__ == 64, "x87 extended long double");
    if (value == 0.0L) return PutVoid();
    unsigned char payload[16] = {};
    std::memcpy(payload, &value, 10);
    this->_CheckBound(1 + sizeof payload);
    channel::PutFixed(*this->io, ISXF_LONG_DOUBLE, payload, sizeof payload);
  }
  void PutBool(bool value) { value ? _PutBare(ISXF_BOOL) : PutVoid(); }

  // Strings, wide strings and blobs: a u32 byte length, then the bytes.
  // One of more bytes than the length field holds is refused (isxfExp
  // code 2) before anything is charged, written or read. The pointer forms
  // read nothing when the length or count is 0.
  void PutString(const stringEx& text) {
    if (text.empty()) return PutVoid();
    _PutCounted(ISXF_STRING, "CISXFWriter::PutString", text.length(), text.data());
  }
  void PutString(const char* text, std::uint32_t length) {
    if (length == 0) return PutVoid();
    _PutCounted(ISXF_STRING, "CISXFWriter::PutString", length, text);
  }
  // The units as stored, 4 bytes each; the length field counts bytes.
  void PutWString(const wstringEx& text) {
    if (text.empty()) return PutVoid();
    wstringEx units(text);
    units.pass_through();
    _PutCounted(ISXF_WSTRING, "CISXFWriter::PutWString", std::uint64_t{units.length()} * sizeof(wchar_t),
                units.data());
  }
  void PutWString(const wchar_t* text, std::uint32_t count) {
    if (count == 0) return PutVoid();
    _PutCounted(ISXF_WSTRING, "CISXFWriter::PutWString", std::uint64_t{count} * sizeof(wchar_t), text);
  }
  void PutBlob(const byteEx& bytes) {
    if (bytes.empty()) return PutVoid();
    _PutCounted(ISXF_BLOB, "CISXFWriter::PutBlob", bytes.length(), bytes.data());
  }
  void PutBlob(const void* bytes, std::uint32_t length) {
    if (length == 0) return PutVoid();
    _PutCounted(ISXF_BLOB, "CISXFWriter::PutBlob", length, bytes);
  }

  // --- Control kinds: tag and payload, zero included ------------------------
  // Writes one item of the kind: its tag and the value's bytes, 0 too (the
  // two end markers are their tag alone). The budget and the channel fail
  // as for the value kinds.
  void PutCtrlCode(std::uint8_t value) { _PutFixed<ISXF_CTRL_CODE>(value); }
  void PutSegNumber(std::uint16_t value) { _PutFixed<ISXF_SEG_NUMBER>(value); }
  void PutEnum(std::uint32_t value) { _PutFixed<ISXF_ENUM>(value); }
  void PutID(std::uint32_t value) { _PutFixed<ISXF_ID>(value); }
  void PutSize(std::uint32_t value) { _PutFixed<ISXF_SIZE>(value); }
  void PutBigSize(const std::uint64_t& value) { _PutFixed<ISXF_BIG_SIZE>(value); }
  void PutCommand(std::uint32_t value) { _PutFixed<ISXF_COMMAND>(value); }
  void PutBigID(const std::uint64_t& value) { _PutFixed<ISXF_BIG_ID>(value); }
  void PutSmallID(std::uint16_t value) { _PutFixed<ISXF_SMALL_ID>(value); }
  void PutTinyID(std::uint8_t value) { _PutFixed<ISXF_TINY_ID>(value); }
  void PutSmallEnum(std::uint8_t value) { _PutFixed<ISXF_SMALL_ENUM>(value); }
  void PutSmallVersion(std::uint8_t value) { _PutFixed<ISXF_SMALL_VERSION>(value); }
  void PutVersion(std::uint16_t value) { _PutFixed<ISXF_VERSION>(value); }
  void PutEofSegNumber() { _PutBare(ISXF_EOF_SEG_NUMBER); }
  void PutBigSegNumber(std::uint32_t value) { _PutFixed<ISXF_BIG_SEG_NUMBER>(value); }
  void PutEofBigSegNumber() { _PutBare(ISXF_EOF_BIG_SEG_NUMBER); }
  void PutCompactCommand(std::uint16_t value) { _PutFixed<ISXF_COMPACT_COMMAND>(value); }

 private:
  // An item that is its tag alone.
  void _PutBare(ISXFType tag) {
    this->_CheckBound(1);
    channel::PutTag(*this->io, tag);
  }

  template <ISXFType Tag, class T>
  void _PutFixed(const T& value) {
    static_assert(sizeof(T) == ISXFPayloadWidth(Tag), "the argument is as wide as the payload");
    unsigned char payload[sizeof(T)];
    std::memcpy(payload, &value, sizeof(T));
    this->_CheckBound(1 + sizeof(T));
    channel::PutFixed(*this->io, Tag, payload, sizeof(T));
  }

  // Integers are compared in their own width, floats with 0.0 (a NaN is
  // present). The charge is the void item's or the whole item's.
  template <ISXFType Tag, class T>
  void _PutValue(const T& value) {
    static_assert(sizeof(T) == ISXFPayloadWidth(Tag), "the argument is as wide as the payload");
    const bool present = value != 0;
    unsigned char payload[sizeof(T)];
    std::memcpy(payload, &value, sizeof(T));
    this->_CheckBound(present ? 1 + sizeof(T) : 1);
    channel::PutValue(*this->io, Tag, payload, sizeof(T), present);
  }

  void _PutCounted(ISXFType tag, const char* operation, std::uint64_t byte_length, const void* body) {
    if (byte_length > isxf_max_length) [[unlikely]]
      IMPL::isxf_item_too_long(operation, byte_length);
    this->_CheckBound(1 + isxf_length_size + byte_length);
    channel::PutCounted(*this->io, tag, static_cast<std::uint32_t>(byte_length), body);
  }
};

}  // namespace Velk

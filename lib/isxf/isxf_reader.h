// CISXFReader: reads ISXF items from a channel (isxf_channel.h) under the
// byte budget of CISXFBasic. The caller calls the getter of the kind it
// expects next, or looks at the next tag first (PeekType and the tests);
// every tag is charged once, peeked or read, and each payload before it is
// taken. Strings, wide strings, blobs and IgnoreNext are the topic of
// reader/strings.inc and reader/strings.tpp.
//
// After a failure the reader stands where the failure left it: it never
// looks for the next item by itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "isxf/isxf_basic.h"
#include "isxf/isxf_channel.h"
#include "isxf/isxf_format.h"
#include "string/basic_buffer.h"

namespace Velk {

// Reads the tagged ISXF format from a channel, with type checks and a byte budget.
template <class Channel>
class CISXFReader : public CISXFBasic<Channel> {
  using channel = IMPL::isxf_channel<Channel>;
  static constexpr bool on_memory = channel::is_memory;
  static_assert(std::endian::native == std::endian::little, "payloads are taken as values lie in memory");

 public:
  // On memory the budget is at most the bytes left behind the position
  // (those bytes when it is isxf_unbounded; negative when the position lies
  // past the end, so the first read fails). On sources it is kept as given.
  CISXFReader(Channel* io, std::int64_t bound) noexcept
      : CISXFBasic<Channel>(io, _StartBudget(io, bound)), peeked_type(-1) {}

  // The channel read from (not owned).
  Channel* GetIO() const noexcept { return this->io; }
  // Always true on memory; otherwise the source's own answer.
  bool IsOpen() const { return channel::IsOpen(*this->io); }
  // True at a budget of exactly 0 without asking the channel; otherwise
  // whether the channel is at its end (a peeked tag is not looked at).
  bool IsEof() { return this->bound == 0 || channel::IsEof(*this->io); }

  // --- Looking ahead ---------------------------------------------------------
  // The next tag (0 to 255), read and charged once and kept until a getter
  // takes it.
  int PeekType() {
    if (peeked_type < 0) {
      this->_CheckBound(1);
      peeked_type = channel::TakeByte(*this->io);
    }
    return peeked_type;
  }
  // Whether the next item is void (PeekType's charge and failures).
  bool IsVoid() { return PeekType() == ISXF_VOID; }
  // Whether the next item is of the kind, by PeekType. The value kinds'
  // tests accept the void tag too.
  bool IsByte() { return _IsTypeOrVoid(ISXF_BYTE); }
  bool IsWord() { return _IsTypeOrVoid(ISXF_WORD); }
  bool IsDWord() { return _IsTypeOrVoid(ISXF_DWORD); }
  bool IsQWord() { return _IsTypeOrVoid(ISXF_QWORD); }
  bool IsFloat() { return _IsTypeOrVoid(ISXF_FLOAT); }
  bool IsDouble() { return _IsTypeOrVoid(ISXF_DOUBLE); }
  bool IsLongDouble() { return _IsTypeOrVoid(ISXF_LONG_DOUBLE); }
  bool IsBool() { return _IsTypeOrVoid(ISXF_BOOL); }
  bool IsString() { return _IsTypeOrVoid(ISXF_STRING); }
  bool IsWString() { return _IsTypeOrVoid(ISXF_WSTRING); }
  bool IsBlob() { return _IsTypeOrVoid(ISXF_BLOB); }
  // Whether the next item is of the kind, by PeekType. The control kinds'
  // tests accept their own tag alone.
  bool IsCtrlCode() { return PeekType() == ISXF_CTRL_CODE; }
  bool IsSegNumber() { return PeekType() == ISXF_SEG_NUMBER; }
  bool IsEnum() { return PeekType() == ISXF_ENUM; }
  bool IsID() { return PeekType() == ISXF_ID; }
  bool IsSize() { return PeekType() == ISXF_SIZE; }
  bool IsBigSize() { return PeekType() == ISXF_BIG_SIZE; }
  bool IsCommand() { return PeekType() == ISXF_COMMAND; }
  bool IsBigID() { return PeekType() == ISXF_BIG_ID; }
  bool IsSmallID() { return PeekType() == ISXF_SMALL_ID; }
  bool IsTinyID() { return PeekType() == ISXF_TINY_ID; }
  bool IsSmallEnum() { return PeekType() == ISXF_SMALL_ENUM; }
  bool IsSmallVersion() { return PeekType() == ISXF_SMALL_VERSION; }
  bool IsVersion() { return PeekType() == ISXF_VERSION; }
  bool IsEofSegNumber() { return PeekType() == ISXF_EOF_SEG_NUMBER; }
  bool IsBigSegNumber() { return PeekType() == ISXF_BIG_SEG_NUMBER; }
  bool IsEofBigSegNumber() { return PeekType() == ISXF_EOF_BIG_SEG_NUMBER; }
  bool IsCompactCommand() { return PeekType() == ISXF_COMPACT_COMMAND; }

  // --- Value kinds: the void item reads as 0, +0.0 or false -----------------
  // Reads the next item, which must be of the kind or void (else isxfExp
  // code 1; the tag is consumed all the same). Reading past the budget
  // throws isxfExp code 2, a channel that ends inside the item code 2.
  std::uint8_t GetByte() { return _GetValue<ISXF_BYTE, std::uint8_t>(); }
  std::uint16_t GetWord() { return _GetValue<ISXF_WORD, std::uint16_t>(); }
  std::uint32_t GetDWord() { return _GetValue<ISXF_DWORD, std::uint32_t>(); }
  std::uint64_t GetQWord() { return _GetValue<ISXF_QWORD, std::uint64_t>(); }
  float GetFloat() { return _GetValue<ISXF_FLOAT, float>(); }
  double GetDouble() { return _GetValue<ISXF_DOUBLE, double>(); }
  // 16 bytes taken; the value is the x87 extended value in the first 10.
  long double GetLongDouble() {
    static_assert(sizeof(long double) == 16 && __LDBL_MANT_DIG__ == 64, "x87 extended long double");
    if (!_GetAndVerifyType(ISXF_LONG_DOUBLE)) return 0.0L;
    unsigned char payload[16];
    this->_CheckBound(sizeof payload);
    channel::Take(*this->io, payload, sizeof payload);
    long double value = 0.0L;
    std::memcpy(&value, payload, 10);
    return value;
  }
  // The bool item is true, the void item false.
  bool GetBool() { return _GetAndVerifyType(ISXF_BOOL); }

  // --- Control kinds: the void item is a failure (isxfExp code 1) ----------
  // Reads the next item, which must be of the kind (else isxfExp code 1),
  // and returns its value; the end markers have none. The budget and the
  // channel fail as for the value kinds.
  std::uint8_t GetCtrlCode() { return _GetControl<ISXF_CTRL_CODE, std::uint8_t>(); }
  std::uint16_t GetSegNumber() { return _GetControl<ISXF_SEG_NUMBER, std::uint16_t>(); }
  std::uint32_t GetEnum() { return _GetControl<ISXF_ENUM, std::uint32_t>(); }
  std::uint32_t GetID() { return _GetControl<ISXF_ID, std::uint32_t>(); }
  std::uint32_t GetSize() { return _GetControl<ISXF_SIZE, std::uint32_t>(); }
  std::uint64_t GetBigSize() { return _GetControl<ISXF_BIG_SIZE, std::uint64_t>(); }
  std::uint32_t GetCommand() { return _GetControl<ISXF_COMMAND, std::uint32_t>(); }
  std::uint64_t GetBigID() { return _GetControl<ISXF_BIG_ID, std::uint64_t>(); }
  std::uint16_t GetSmallID() { return _GetControl<ISXF_SMALL_ID, std::uint16_t>(); }
  std::uint8_t GetTinyID() { return _GetControl<ISXF_TINY_ID, std::uint8_t>(); }
  std::uint8_t GetSmallEnum() { return _GetControl<ISXF_SMALL_ENUM, std::uint8_t>(); }
  std::uint8_t GetSmallVersion() { return _GetControl<ISXF_SMALL_VERSION, std::uint8_t>(); }
  std::uint16_t GetVersion() { return _GetControl<ISXF_VERSION, std::uint16_t>(); }
  void GetEofSegNumber() { _GetBareControl(ISXF_EOF_SEG_NUMBER); }
  std::uint32_t GetBigSegNumber() { return _GetControl<ISXF_BIG_SEG_NUMBER, std::uint32_t>(); }
  void GetEofBigSegNumber() { _GetBareControl(ISXF_EOF_BIG_SEG_NUMBER); }
  std::uint16_t GetCompactCommand() { return _GetControl<ISXF_COMPACT_COMMAND, std::uint16_t>(); }

#include "isxf/reader/strings.inc"

  // --- The steps the getters share ---------------------------------------------
  // Takes the next tag (the peeked one without charge, else 1 byte charged
  // and read): true when it is `type`, false when it is void; any other tag
  // is a failure (isxfExp code 1). The tag is consumed in every outcome.
  bool _GetAndVerifyType(int type) {
    int tag = peeked_type;
    if (tag >= 0) {
      peeked_type = -1;
    } else {
      this->_CheckBound(1);
      tag = channel::TakeByte(*this->io);
    }
    if (tag == type) return true;
    if (tag != ISXF_VOID) [[unlikely]]
      IMPL::isxf_wrong_type(type, tag);
    return false;
  }

  // Whether the next tag is `type` or void; the tag stays peeked.
  bool _IsTypeOrVoid(int type) {
    const int tag = PeekType();
    return tag == type || tag == ISXF_VOID;
  }

  // Takes n bytes and drops them; the caller has charged them.
  void _Skip(std::uint32_t n) { channel::Skip(*this->io, n); }

  // The tag that PeekType or a test read ahead, or -1.
  std::int32_t peeked_type;

 private:
  static std::int64_t _StartBudget(Channel* io, std::int64_t bound) noexcept {
    if constexpr (on_memory) {
      const std::uint64_t length = io->buffer->length(), position = io->position;
      const std::int64_t left = position <= length
                                    ? static_cast<std::int64_t>(length - position)
                                    : -static_cast<std::int64_t>(std::min<std::uint64_t>(position - length, INT64_MAX));
      return bound == isxf_unbounded || bound > left ? left : bound;
    } else {
      return bound;
    }
  }

  // The store of the memory channel, or of a source that is a generic
  // memory object (isxf_channel::MemoryOf); else null.
  CByteIO* _Memory() noexcept {
    if constexpr (on_memory)
      return this->io;
    else
      return channel::MemoryOf(*this->io);
  }

  // The next n bytes where they lie in memory when nothing is peeked and
  // the budget and the store `io` hold them all; else null. Nothing is
  // charged or taken: _TakeInPlace does that.
  const unsigned char* _InPlace(std::uint64_t n, CByteIO*& io) noexcept {
    if (peeked_type >= 0) return nullptr;
    if (this->bound != isxf_unbounded && (this->bound < 0 || static_cast<std::uint64_t>(this->bound) < n))
      return nullptr;
    io = _Memory();
    if (!io) return nullptr;
    const std::uint64_t pos = io->position;
    const std::size_t length = io->buffer->length();
    if (pos > length || length - pos < n) return nullptr;
    return io->buffer->data() + pos;
  }

  // Charges n bytes found by _InPlace in `io` and moves past them.
  void _TakeInPlace(CByteIO& io, std::uint64_t n) noexcept {
    if (this->bound != isxf_unbounded) this->bound -= static_cast<std::int64_t>(n);
    io.position += n;
  }

  template <class T>
  T _TakeFixed() {
    T value;
    this->_CheckBound(sizeof(T));
    channel::Take(*this->io, &value, sizeof(T));
    return value;
  }

  template <ISXFType Tag, class T>
  T _GetValue() {
    static_assert(sizeof(T) == ISXFPayloadWidth(Tag), "the result is as wide as the payload");
    // Nothing peeked, and the budget and the bytes in memory hold the whole
    // item: the value is loaded whether or not the item is void, and only
    // the tag decides what counts, so the void rule costs no branch. The
    // charges are those of the steps below.
    constexpr std::size_t item = 1 + sizeof(T);
    CByteIO* io;
    if (const unsigned char* at = _InPlace(item, io)) {
      const unsigned char tag = at[0];
      if (tag == Tag || tag == ISXF_VOID) [[likely]] {
        const bool present = tag == Tag;
        T value;
        std::memcpy(&value, at + 1, sizeof(T));
        _TakeInPlace(*io, present ? item : 1);
        return present ? value : T{};
      }
    }
    if (!_GetAndVerifyType(Tag)) return T{};
    return _TakeFixed<T>();
  }

  template <ISXFType Tag, class T>
  T _GetControl() {
    static_assert(sizeof(T) == ISXFPayloadWidth(Tag), "the result is as wide as the payload");
    if (!_GetAndVerifyType(Tag)) [[unlikely]]
      IMPL::isxf_void_control(Tag);
    return _TakeFixed<T>();
  }

  void _GetBareControl(ISXFType tag) {
    if (!_GetAndVerifyType(tag)) [[unlikely]]
      IMPL::isxf_void_control(tag);
  }
};

}  // namespace Velk

#include "isxf/reader/strings.tpp"

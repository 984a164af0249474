// ISXF test helpers: items as data (so that one table or random sequence
// runs on every channel), a recording data sink, a scripted data source,
// and hex text of bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/data_object.h"
#include "isxf/isxf_format.h"
#include "isxf/isxf_writer.h"
#include "string/basic_buffer.h"

namespace isxf_test {

using namespace Velk;

// --- Bytes as text -------------------------------------------------------------

// "0A 03 00" -> the bytes; blanks are ignored.
inline std::string Unhex(const std::string& hex) {
  std::string bytes;
  // The first digit of a pair waits here until the second comes; -1 means none is waiting. For
  // "0A" it holds 0, and then 0 << 4 | 10 gives the byte 0x0A.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // In ASCII the digits sort before the letters, and | 0x20 folds upper case to lower: 'A' is
    // 0x41, becomes 0x61, and gives 10. Nothing else is checked, so the text must hold only hex
    // digits and blanks.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

// Upper-case pairs with one blank between them and none at the end, a form that Unhex turns back
// into the same bytes. With n = 0 the pointer is not read.
inline std::string Hex(const void* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 and not to a negative one.
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text.push_back(' ');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const byteEx& bytes) { return Hex(bytes.data(), bytes.length()); }

inline std::string Text(const byteEx& bytes) {
  return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
}
// Goes by the size and not by a terminator, so zero bytes inside the text are kept.
inline byteEx Bytes(const std::string& text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// --- Items as data ---------------------------------------------------------------

// One per Put member, in the order of the tags.
enum class Kind {
  // The value of a kind is an index into kind_tags and into the table of tests in ReadItem, so a
  // kind added or moved here must be added or moved in both. CtrlCode must stay the first control
  // kind for IsControl, and CompactCommand the last kind for kind_count.
  Void, Byte, Word, DWord, QWord, Float, Double, LongDouble, Bool, String, WString, Blob,
  CtrlCode, SegNumber, Enum, ID, Size, BigSize, Command, BigID, SmallID, TinyID, SmallEnum,
  SmallVersion, Version, EofSegNumber, BigSegNumber, EofBigSegNumber, CompactCommand,
};
inline constexpr int kind_count = static_cast<int>(Kind::CompactCommand) + 1;

// The tag each kind is written with when it is not void.
inline constexpr unsigned char kind_tags[kind_count] = {
    0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x80, 0x81, 0x82,
    0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90,
};
// A kind's number is not its tag: QWord is number 4 with tag 0x05, and CtrlCode is number 12 with
// tag 0x80.
inline unsigned char TagOf(Kind kind) { return kind_tags[static_cast<int>(kind)]; }
// ReadItem expects these to keep their own tag even when the number is 0, where the other kinds
// turn void.
inline bool IsControl(Kind kind) { return kind >= Kind::CtrlCode; }
inline bool IsCounted(Kind kind) { return kind == Kind::String || kind == Kind::WString || kind == Kind::Blob; }

// One plain struct for all kinds. PutItem and ReadItem look only at the field that belongs to the
// kind, so what the other fields hold does not matter.
struct Item {
  Kind kind = Kind::Void;
  // Kept in 64 bits and cut to the kind's width both when written and when compared: 0x1234 as a
  // Byte goes out as 0x34 and is expected back as 0x34.
  std::uint64_t number = 0;  // integers and control kinds, bool
  float f = 0;
  double d = 0;
  long double ld = 0;
  std::string bytes;   // string and blob payloads
  std::wstring wide;   // wide string
  bool pointer_form = false;  // strings and blobs through (pointer, length)
};

inline Item Number(Kind kind, std::uint64_t value) {
  Item item;
  item.kind = kind;
  item.number = value;
  return item;
}
inline Item Float(float value) {
  Item item;
  item.kind = Kind::Float;
  item.f = value;
  return item;
}
inline Item Double(double value) {
  Item item;
  item.kind = Kind::Double;
  item.d = value;
  return item;
}
inline Item LongDouble(long double value) {
  Item item;
  item.kind = Kind::LongDouble;
  item.ld = value;
  return item;
}
// For String and Blob only: the payload of a WString is taken from the wide field, which Wide
// fills.
inline Item Counted(Kind kind, std::string bytes, bool pointer_form = false) {
  Item item;
  item.kind = kind;
  item.bytes = std::move(bytes);
  item.pointer_form = pointer_form;
  return item;
}
inline Item Wide(std::wstring text, bool pointer_form = false) {
  Item item;
  item.kind = Kind::WString;
  item.wide = std::move(text);
  item.pointer_form = pointer_form;
  return item;
}

// The pointer forms get a null pointer for an empty payload.
inline const char* Pointer(const std::string& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

// Writes one item with the Put member of its kind.
template <class Writer>
void PutItem(Writer& w, const Item& item) {
  const auto n = item.number;
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added without its Put call.
  switch (item.kind) {
    case Kind::Void: return w.PutVoid();
    case Kind::Byte: return w.PutByte(static_cast<std::uint8_t>(n));
    case Kind::Word: return w.PutWord(static_cast<std::uint16_t>(n));
    case Kind::DWord: return w.PutDWord(static_cast<std::uint32_t>(n));
    case Kind::QWord: return w.PutQWord(n);
    case Kind::Float: return w.PutFloat(item.f);
    case Kind::Double: return w.PutDouble(item.d);
    case Kind::LongDouble: return w.PutLongDouble(item.ld);
    case Kind::Bool: return w.PutBool(n != 0);
    case Kind::String:
      if (item.pointer_form) return w.PutString(Pointer(item.bytes), static_cast<std::uint32_t>(item.bytes.size()));
      // The length is given along with the data, so a zero byte in the payload does not end the
      // string.
      return w.PutString(stringEx(item.bytes.data(), item.bytes.size()));
    case Kind::WString:
      // The length counts wide characters, not bytes. The null pointer for an empty text is chosen
      // in place, as Pointer takes narrow strings only.
      if (item.pointer_form)
        return w.PutWString(item.wide.empty() ? nullptr : item.wide.data(), static_cast<std::uint32_t>(item.wide.size()));
      return w.PutWString(wstringEx(item.wide.data(), item.wide.size()));
    case Kind::Blob:
      if (item.pointer_form) return w.PutBlob(Pointer(item.bytes), static_cast<std::uint32_t>(item.bytes.size()));
      return w.PutBlob(Bytes(item.bytes));
    case Kind::CtrlCode: return w.PutCtrlCode(static_cast<std::uint8_t>(n));
    case Kind::SegNumber: return w.PutSegNumber(static_cast<std::uint16_t>(n));
    case Kind::Enum: return w.PutEnum(static_cast<std::uint32_t>(n));
    case Kind::ID: return w.PutID(static_cast<std::uint32_t>(n));
    case Kind::Size: return w.PutSize(static_cast<std::uint32_t>(n));
    case Kind::BigSize: return w.PutBigSize(n);
    case Kind::Command: return w.PutCommand(static_cast<std::uint32_t>(n));
    case Kind::BigID: return w.PutBigID(n);
    case Kind::SmallID: return w.PutSmallID(static_cast<std::uint16_t>(n));
    case Kind::TinyID: return w.PutTinyID(static_cast<std::uint8_t>(n));
    case Kind::SmallEnum: return w.PutSmallEnum(static_cast<std::uint8_t>(n));
    case Kind::SmallVersion: return w.PutSmallVersion(static_cast<std::uint8_t>(n));
    case Kind::Version: return w.PutVersion(static_cast<std::uint16_t>(n));
    // The two Eof kinds carry no value; the item's number is ignored here and when it is read
    // back.
    case Kind::EofSegNumber: return w.PutEofSegNumber();
    case Kind::BigSegNumber: return w.PutBigSegNumber(static_cast<std::uint32_t>(n));
    case Kind::EofBigSegNumber: return w.PutEofBigSegNumber();
    case Kind::CompactCommand: return w.PutCompactCommand(static_cast<std::uint16_t>(n));
  }
}

// --- Test data objects -----------------------------------------------------------

struct SinkFailure {};

// A sink that records the size of every Write and keeps what it took. It
// takes at most `most` bytes a call (0: none), and throws SinkFailure from
// the call numbered `throw_at` (counting from 0).
class RecordingSink : public TDataSink {
 public:
  // Both defaults are SIZE_MAX: no limit on a call, and a call number that is not reached.
  explicit RecordingSink(std::size_t most = SIZE_MAX, std::size_t throw_at = SIZE_MAX)
      : most_(most), throw_at_(throw_at) {}

  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    // The failing call is recorded too, which moves the count past throw_at_, so only one call
    // fails. With throw_at 2 the third Write throws and keeps no bytes, and the fourth is taken as
    // usual.
    if (calls.size() == throw_at_) {
      calls.push_back(len);
      throw SinkFailure{};
    }
    calls.push_back(len);
    // A short write is told by the result alone: with a limit of 3, a Write of 10 bytes keeps 3
    // and returns 3, while calls records 10. With a limit of 0 it returns 0 and does not throw.
    const std::size_t k = std::min(len, most_);
    bytes.append(static_cast<const char*>(src), k);
    return k;
  }
  void Flush() override {}

  std::vector<std::size_t> calls;
  std::string bytes;

 private:
  std::size_t most_, throw_at_;
};

// A type of its own, unrelated to the library's exceptions, so a test can tell that its own
// failure came through.
struct SourceFailure {};

// A source over given bytes that records the size of every Read. Each Read
// delivers at most the next of `chunks` (taken in turn; none: no limit),
// and the Read numbered `throw_at` (from 0) throws SourceFailure. An early
// end is a source given fewer bytes.
class ScriptedSource : public TSeekableSource {
 public:
  explicit ScriptedSource(std::string bytes, std::vector<std::size_t> chunks = {}, std::size_t throw_at = SIZE_MAX)
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)), throw_at_(throw_at) {}

  bool IsOpen() const override { return open; }
  // True as soon as the last byte is delivered, without waiting for a Read that returns 0; a
  // source over no bytes is at its end from the start.
  bool IsEof() override { return position_ >= bytes_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    requests.push_back(len);
    // The request is already recorded, so size() - 1 is the number of this call. The position has
    // not moved: the next Read starts at the same byte, under the next number.
    if (requests.size() - 1 == throw_at_) throw SourceFailure{};
    // The position must not lie past the end here, since the subtraction is unsigned. At the end
    // it gives 0, and Read returns 0.
    std::size_t k = std::min(len, bytes_.size() - position_);
    // The request number picks the limit. With chunks {1, 4} over 8 bytes, Reads of 10 deliver 1,
    // 4, 1 and 2 bytes. A chunk of 0 makes a Read return nothing before the end.
    if (!chunks_.empty()) k = std::min(k, chunks_[(requests.size() - 1) % chunks_.size()]);
    // memcpy may not be given a null pointer even for 0 bytes, so an empty Read leaves dst alone.
    if (k) std::memcpy(dst, bytes_.data() + position_, k);
    position_ += k;
    return k;
  }
  void SeekBegin(std::int64_t offset) override { position_ = static_cast<std::size_t>(offset); }
  // A negative delta becomes a huge unsigned number, and the addition wraps round to the right
  // place: from 5, a delta of -2 gives 3. SeekEnd relies on the same.
  void SeekCurrent(std::int64_t delta) override { position_ += static_cast<std::size_t>(delta); }
  void SeekEnd(std::int64_t delta) override { position_ = bytes_.size() + static_cast<std::size_t>(delta); }
  std::int64_t GetCurrentPos() override { return static_cast<std::int64_t>(position_); }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(bytes_.size()); }

  std::vector<std::size_t> requests;
  // A test can clear this to have the source report itself closed; only IsOpen looks at it, and
  // Read goes on delivering.
  bool open = true;

 private:
  std::string bytes_;
  std::vector<std::size_t> chunks_;
  std::size_t throw_at_;
  std::size_t position_ = 0;
};

// --- Reading items back -----------------------------------------------------------

// What an item reads back as: zero floats as +0.0, NaNs bit for bit.
template <class F>
bool SameFloat(F read, F written) {
  // The sign is tested apart because -0.0 == 0 holds, and a zero read back with its sign would
  // pass unseen.
  if (written == 0) return read == 0 && !std::signbit(read);
  // A long double wider than 8 bytes can hold padding, as on x86-64, where 10 of its 16 bytes
  // carry the value. Comparing memory would then compare stray bytes, so values are compared and
  // any NaN matches any other.
  if constexpr (sizeof(F) > 8)
    return read == written || (std::isnan(read) && std::isnan(written));
  else
    return std::memcmp(&read, &written, sizeof(F)) == 0;
}

template <class T>
std::basic_string<T> Std(const basic_buffer<T>& b) {
  return b.empty() ? std::basic_string<T>() : std::basic_string<T>(b.data(), b.length());
}

// Reads one item back with the reader's member for its kind, in one of
// several ways chosen by `form`, and checks the value: (0) the getter;
// (1) its test, then the getter; (2) PeekType, then the getter; (3)
// IgnoreNext; and for strings, wide strings and blobs (4) a caller's
// buffer of the exact size, (5) a target that shares its old storage with
// another string, (6) a borrowed view where the channel has them.
template <class Reader>
void ReadItem(Reader& r, const Item& item, int form) {
  // Asked of the reader type at compile time, so that readers without views still compile. Only
  // GetStringView is looked for; a reader that has it must have GetBlobView as well.
  constexpr bool has_views = requires(Reader& reader) { reader.GetStringView(); };
  const Kind kind = item.kind;
  // Whether the item is expected to be stored as a void: a zero or empty value of any kind but the
  // control ones. Forms 1 and 2 check the reader against this.
  const bool voided = !IsControl(kind) && [&] {
    switch (kind) {
      case Kind::Void: return true;
      case Kind::Float: return item.f == 0;
      case Kind::Double: return item.d == 0;
      case Kind::LongDouble: return item.ld == 0;
      case Kind::String:
      case Kind::Blob: return item.bytes.empty();
      case Kind::WString: return item.wide.empty();
      // Integers are voided in the width they are written in.
      case Kind::Byte: return static_cast<std::uint8_t>(item.number) == 0;
      // A Word item with the number 0x10000 is written as 0 and so counts as void, though the
      // number itself is not 0.
      case Kind::Word: return static_cast<std::uint16_t>(item.number) == 0;
      case Kind::DWord: return static_cast<std::uint32_t>(item.number) == 0;
      default: return item.number == 0;
    }
  }();
  // A caller can pass a running counter: 13 becomes form 6 for a string or blob and form 1 for any
  // other kind.
  form %= IsCounted(kind) ? 7 : 4;
  // No value is checked here; a skip of the wrong length shows up in the items read after this
  // one.
  if (form == 3) {
    r.IgnoreNext();
    return;
  }
  if (form == 1) {
    // The rows follow the order of Kind. A surplus row does not compile, but a missing one leaves
    // a null member pointer at the end of the table, and calling through it is undefined.
    static const auto tests = std::array<bool (Reader::*)(), kind_count>{
        &Reader::IsVoid, &Reader::IsByte, &Reader::IsWord, &Reader::IsDWord, &Reader::IsQWord,
        &Reader::IsFloat, &Reader::IsDouble, &Reader::IsLongDouble, &Reader::IsBool, &Reader::IsString,
        &Reader::IsWString, &Reader::IsBlob, &Reader::IsCtrlCode, &Reader::IsSegNumber, &Reader::IsEnum,
        &Reader::IsID, &Reader::IsSize, &Reader::IsBigSize, &Reader::IsCommand, &Reader::IsBigID,
        &Reader::IsSmallID, &Reader::IsTinyID, &Reader::IsSmallEnum, &Reader::IsSmallVersion,
        &Reader::IsVersion, &Reader::IsEofSegNumber, &Reader::IsBigSegNumber, &Reader::IsEofBigSegNumber,
        &Reader::IsCompactCommand};
    // A voided item must pass the test of its own kind and IsVoid as well. Neither may consume the
    // item, as the getter below still has to read it.
    EXPECT_TRUE((r.*tests[static_cast<int>(kind)])());
    EXPECT_EQ(r.IsVoid(), voided);
  } else if (form == 2) {
    // Bool false, for example, must show 0 here and not its tag 0x09.
    EXPECT_EQ(r.PeekType(), voided ? 0 : TagOf(kind));
  }
  const auto n = item.number;
  switch (kind) {
    // A void is read through a number's getter, which must accept it and give 0.
    case Kind::Void: EXPECT_EQ(r.GetDWord(), 0u); return;
    case Kind::Byte: EXPECT_EQ(r.GetByte(), static_cast<std::uint8_t>(n)); return;
    case Kind::Word: EXPECT_EQ(r.GetWord(), static_cast<std::uint16_t>(n)); return;
    case Kind::DWord: EXPECT_EQ(r.GetDWord(), static_cast<std::uint32_t>(n)); return;
    case Kind::QWord: EXPECT_EQ(r.GetQWord(), n); return;
    case Kind::Float: EXPECT_TRUE(SameFloat(r.GetFloat(), item.f)); return;
    case Kind::Double: EXPECT_TRUE(SameFloat(r.GetDouble(), item.d)); return;
    case Kind::LongDouble: EXPECT_TRUE(SameFloat(r.GetLongDouble(), item.ld)); return;
    case Kind::Bool: EXPECT_EQ(r.GetBool(), n != 0); return;
    case Kind::CtrlCode: EXPECT_EQ(r.GetCtrlCode(), static_cast<std::uint8_t>(n)); return;
    case Kind::SegNumber: EXPECT_EQ(r.GetSegNumber(), static_cast<std::uint16_t>(n)); return;
    case Kind::Enum: EXPECT_EQ(r.GetEnum(), static_cast<std::uint32_t>(n)); return;
    case Kind::ID: EXPECT_EQ(r.GetID(), static_cast<std::uint32_t>(n)); return;
    case Kind::Size: EXPECT_EQ(r.GetSize(), static_cast<std::uint32_t>(n)); return;
    case Kind::BigSize: EXPECT_EQ(r.GetBigSize(), n); return;
    case Kind::Command: EXPECT_EQ(r.GetCommand(), static_cast<std::uint32_t>(n)); return;
    case Kind::BigID: EXPECT_EQ(r.GetBigID(), n); return;
    case Kind::SmallID: EXPECT_EQ(r.GetSmallID(), static_cast<std::uint16_t>(n)); return;
    case Kind::TinyID: EXPECT_EQ(r.GetTinyID(), static_cast<std::uint8_t>(n)); return;
    case Kind::SmallEnum: EXPECT_EQ(r.GetSmallEnum(), static_cast<std::uint8_t>(n)); return;
    case Kind::SmallVersion: EXPECT_EQ(r.GetSmallVersion(), static_cast<std::uint8_t>(n)); return;
    case Kind::Version: EXPECT_EQ(r.GetVersion(), static_cast<std::uint16_t>(n)); return;
    // No value to compare: the call itself is the check, and it moves the reader past the item.
    case Kind::EofSegNumber: r.GetEofSegNumber(); return;
    case Kind::BigSegNumber: EXPECT_EQ(r.GetBigSegNumber(), static_cast<std::uint32_t>(n)); return;
    case Kind::EofBigSegNumber: r.GetEofBigSegNumber(); return;
    case Kind::CompactCommand: EXPECT_EQ(r.GetCompactCommand(), static_cast<std::uint16_t>(n)); return;
    // Only strings, wide strings and blobs get past this switch; their forms are handled below.
    default: break;
  }
  if (form == 6 && !has_views) form = 0;
  if (kind == Kind::String) {
    if (form == 4) {
      // One byte more than the payload, for the terminating zero. The filler 0xEE makes a byte
      // left unwritten visible: for "abc" the buffer must become "abc" and a zero, while the
      // result is 3, without the terminator.
      std::string buffer(item.bytes.size() + 1, '\xEE');
      EXPECT_EQ(r.GetString(buffer.data(), static_cast<std::uint32_t>(buffer.size())), item.bytes.size());
      EXPECT_EQ(buffer, item.bytes + '\0');
    } else if (form == 5) {
      // If the reader wrote into the shared storage instead of detaching the target from it, the
      // text of other would change too.
      stringEx target("old text"), other = target;
      r.GetString(target);
      EXPECT_EQ(Std(target), item.bytes);
      EXPECT_TRUE(target.is_c_string());
      EXPECT_EQ(Std(other), "old text");
    } else if constexpr (has_views) {
      if (form == 6) {
        const stringEx view = r.GetStringView();
        // An empty result need not be a view, as it has no bytes to borrow.
        EXPECT_TRUE(view.empty() || view.is_view());
        EXPECT_EQ(Std(view), item.bytes);
        return;
      }
      EXPECT_EQ(Std(r.GetString()), item.bytes);
    } else {
      const stringEx text = r.GetString();
      EXPECT_EQ(Std(text), item.bytes);
      EXPECT_TRUE(text.is_c_string());
    }
  } else if (kind == Kind::WString) {
    if (form == 4) {
      // Sizes are in wide characters here, the terminator again included in the buffer and left
      // out of the result.
      std::wstring buffer(item.wide.size() + 1, L'?');
      EXPECT_EQ(r.GetWString(buffer.data(), static_cast<std::uint32_t>(buffer.size())), item.wide.size());
      EXPECT_EQ(buffer, item.wide + L'\0');
    } else if (form == 5) {
      wstringEx target(L"old"), other = target;
      r.GetWString(target);
      EXPECT_EQ(Std(target), item.wide);
      EXPECT_TRUE(target.is_c_string());
      EXPECT_EQ(Std(other), L"old");
    } else {
      // Form 6 ends up here as well, since no view of a wide string is tried.
      const wstringEx text = r.GetWString();
      EXPECT_EQ(Std(text), item.wide);
      EXPECT_TRUE(text.is_c_string());
    }
  } else {
    if (form == 4) {
      // A blob has no terminator, so the buffer is exactly the payload, and is empty for an empty
      // blob.
      std::string buffer(item.bytes.size(), '\xEE');
      EXPECT_EQ(r.GetBlob(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<std::uint32_t>(buffer.size())),
                item.bytes.size());
      EXPECT_EQ(buffer, item.bytes);
    } else if (form == 5) {
      byteEx target = Bytes("old"), other = target;
      r.GetBlob(target);
      EXPECT_EQ(Text(target), item.bytes);
      EXPECT_EQ(Text(other), "old");
    } else if constexpr (has_views) {
      if (form == 6) {
        const byteEx view = r.GetBlobView();
        EXPECT_TRUE(view.empty() || view.is_view());
        EXPECT_EQ(Text(view), item.bytes);
        return;
      }
      EXPECT_EQ(Text(r.GetBlob()), item.bytes);
    } else {
      EXPECT_EQ(Text(r.GetBlob()), item.bytes);
    }
  }
}

// A seeded random item sequence: every kind, zeros and empties included,
// strings and blobs up to a few KiB, both forms of the Put members.
inline std::vector<Item> RandomItems(std::uint32_t seed, std::size_t count, bool long_double = true) {
  // The standard fixes the output of this generator, and pick uses a plain remainder, so a seed
  // gives the same draws everywhere. Any draw added, removed or moved below changes the items that
  // follow for every seed.
  std::mt19937_64 rng(seed);
  auto pick = [&rng](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<Item> items;
  while (items.size() < count) {
    const auto kind = static_cast<Kind>(pick(kind_count));
    // A skipped kind does not count: the loop goes on until count items are made.
    if (kind == Kind::LongDouble && !long_double) continue;
    const bool zero = pick(4) == 0;
    Item item;
    item.kind = kind;
    item.pointer_form = pick(2);
    const std::uint64_t bits = rng();
    // About a quarter are 0, a quarter 1 and half are random 64-bit numbers, which the narrower
    // kinds cut to their width.
    item.number = zero ? 0 : pick(3) == 0 ? 1 : bits;
    if (kind == Kind::Bool) item.number = !zero;
    // Raw bits also reach NaNs, infinities and subnormals, which SameFloat then wants back bit for
    // bit.
    if (kind == Kind::Float) std::memcpy(&item.f, &bits, 4);
    if (kind == Kind::Double) std::memcpy(&item.d, &bits, 8);
    // Computed, not copied from raw bits, because not every pattern of the x86 extended format is
    // a valid number. The division by 3 fills the low bits of the fraction.
    if (kind == Kind::LongDouble) item.ld = static_cast<long double>(static_cast<std::int64_t>(bits)) / 3;
    // Half of the zero doubles are -0.0, which must be read back as +0.0.
    if (zero) item.f = 0, item.d = pick(2) ? 0.0 : -0.0, item.ld = 0;
    // About a quarter of the items are empty, a quarter have up to 4095 units and half up to 39.
    const std::size_t size = zero ? 0 : pick(3) == 0 ? pick(4096) : pick(40);
    // Drawn for every kind and dropped below where it is not used; the draws still count in the
    // sequence.
    for (std::size_t i = 0; i < size; ++i) item.bytes.push_back(static_cast<char>(rng()));
    // The range 0 to 0x10FFFF takes in zeros and surrogates, so a wide string must come back unit
    // by unit, whether or not it is valid text.
    for (std::size_t i = 0; kind == Kind::WString && i < size; ++i)
      item.wide.push_back(static_cast<wchar_t>(rng() % 0x110000));
    if (kind != Kind::String && kind != Kind::Blob) item.bytes.clear();
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace isxf_test

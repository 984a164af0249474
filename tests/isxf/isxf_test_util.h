// ISXF test helpers: items as data (so that one table or random sequence
// runs on every channel), a recording data sink, a scripted data source,
// and hex text of bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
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

inline std::string Hex(const void* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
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
inline byteEx Bytes(const std::string& text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// --- Items as data ---------------------------------------------------------------

// One per Put member, in the order of the tags.
enum class Kind {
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
inline unsigned char TagOf(Kind kind) { return kind_tags[static_cast<int>(kind)]; }
inline bool IsControl(Kind kind) { return kind >= Kind::CtrlCode; }
inline bool IsCounted(Kind kind) { return kind == Kind::String || kind == Kind::WString || kind == Kind::Blob; }

struct Item {
  Kind kind = Kind::Void;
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
      return w.PutString(stringEx(item.bytes.data(), item.bytes.size()));
    case Kind::WString:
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
  explicit RecordingSink(std::size_t most = SIZE_MAX, std::size_t throw_at = SIZE_MAX)
      : most_(most), throw_at_(throw_at) {}

  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    if (calls.size() == throw_at_) {
      calls.push_back(len);
      throw SinkFailure{};
    }
    calls.push_back(len);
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

}  // namespace isxf_test

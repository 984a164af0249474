// Type names and keywords, and the packed form of string sets.
#include <cstring>
#include <limits>

#include "registry/registry.h"
#include "string/error_message.h"

namespace Velk {

const IMPL::reg_type_row IMPL::reg_type_rows[reg_last_type + 1] = {
    {"none", nullptr},        {"string", "STRING"}, {"expandable string", "STRING_EXP"},
    {"blob", "BLOB"},         {"dword", "DWORD"},   {"qword", "QWORD"},
    {"string set", "STRING_SET"}, {"float8", "FLOAT"}, {"bool", "BOOL"},
};

const char* CFakeRegistry::GetTypeName(std::uint32_t code) noexcept {
  return code <= reg_last_type ? IMPL::reg_type_rows[code].name : "unknown";
}

namespace {

constexpr std::size_t field_size = 4;
constexpr std::uint64_t field_max = std::numeric_limits<std::uint32_t>::max();

void PutField(unsigned char* at, std::uint32_t value) noexcept { std::memcpy(at, &value, field_size); }

std::uint32_t GetField(const unsigned char* at) noexcept {
  std::uint32_t value;
  std::memcpy(&value, at, field_size);
  return value;
}

[[noreturn]] void RefusePack(const char* what, std::uint64_t value) {
  CErrorMessage("CFakeRegistry::_PackStringSet", "invalid argument").Detail(what, value).Throw<regExp>(2);
}

}  // namespace

std::size_t IMPL::StringSetPackedSize(const stringEx* strings, std::size_t count) {
  if (count > field_max) RefusePack("string count", count);
  // Views may claim any length: the sum saturates, and the reservation
  // then fails before a byte is read.
  std::size_t total = field_size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = strings[i].length();
    if (length > field_max) RefusePack("string length", length);
    const std::size_t item = field_size + length;
    total = total > std::numeric_limits<std::size_t>::max() - item ? std::numeric_limits<std::size_t>::max()
                                                                     : total + item;
  }
  return total;
}

void CFakeRegistry::_PackStringSet(const reg_string_list& list, byteEx& payload) {
  // Sizes first, so the payload is reserved once and a refusal changes
  // nothing.
  const std::size_t total = IMPL::StringSetPackedSize(list.data(), list.size());
  if (list.empty()) {
    // Nothing of a shared or borrowed buffer is kept.
    if (payload.is_view())
      payload = byteEx();
    else
      payload.clear();
    return;
  }
  // A fresh block: the list's strings may share or view the payload's.
  byteEx packed;
  packed.reserve_exact(total);
  unsigned char* out = packed.data();
  PutField(out, static_cast<std::uint32_t>(list.size()));
  out += field_size;
  for (const stringEx& text : list) {
    PutField(out, static_cast<std::uint32_t>(text.length()));
    out += field_size;
    if (text.length() != 0) std::memcpy(out, text.data(), text.length());
    out += text.length();
  }
  packed.set_length(total);
  payload = std::move(packed);
}

void CFakeRegistry::_UnpackStringSet(const byteEx& payload, reg_string_list& list) {
  list.clear();
  const std::size_t size = payload.length();
  if (size < field_size) return;
  // Every entry takes at least its length field: a damaged count cannot
  // make the reservation larger than the payload could hold.
  list.reserve(std::min<std::size_t>(GetField(payload.data()), (size - field_size) / field_size));
  IMPL::ForEachPackedString(payload, [&](const char* text, std::size_t length) { list.emplace_back(text, length); });
}

bool IMPL::SameRegValue(const REG_VALUE& a, const REG_VALUE& b) noexcept {
  if (a.type != b.type) return false;
  switch (a.type) {
    case T_STRING:
    case T_EXP_STR:
    case T_BLOB:
    case T_STRING_SET: {
      const byteEx& x = a.Bytes();
      const byteEx& y = b.Bytes();
      return x.length() == y.length() && (x.empty() || std::memcmp(x.data(), y.data(), x.length()) == 0);
    }
    case T_DWORD:
      return a.payload.dword == b.payload.dword;
    case T_QWORD:
      return a.payload.qword == b.payload.qword;
    case T_FLOAT8:
      return a.payload.float8 == b.payload.float8;
    case T_BOOL:
      return a.payload.raw[0] == b.payload.raw[0];
    default:
      return true;
  }
}

}  // namespace Velk

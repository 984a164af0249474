// Typed reads, the value tests, the key summary and AssignValue.
#include <algorithm>
#include <limits>
#include <string>

#include "env/env_expand.h"
#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// Reads values out of a registry key and reports on them: typed reads with or without a default,
// existence tests, type and raw look-ups, a key summary, and the copying of one value between
// keys. Each typed overload picks a row struct, which says what type codes it accepts and how the
// payload is taken, and hands it to one of three frame templates. A frame enters the handle's
// scope, looks the name up, checks the type and then sets the out argument, so a payload member is
// read after its type code has been confirmed. Failures leave as regExp with a numeric code.
const REG_VALUE* Find(const CFakeRegistryBody& body, const stringEx& name) {
  const auto entry = body.values.find(name);
  return entry == body.values.end() ? nullptr : &entry->second;
}

// "<code> (<display name>)", the type texts of the mismatch messages.
std::string TypeText(std::int32_t code) {
  // The number is printed signed while the name look-up takes it unsigned: a code of -1 shows as
  // "-1" but is looked up as 4294967295.
  return std::to_string(code) + " (" + CFakeRegistry::GetTypeName(static_cast<std::uint32_t>(code)) + ")";
}

// The code is passed in because callers differ: GetValueType reports a missing value as 20, the
// other reads as 12. The operation becomes part of the message head, so it should be the public
// method's name.
[[noreturn]] void ThrowMissing(const char* operation, const stringEx& name, int code) {
  std::string head = "CFakeRegistry::";
  head += operation;
  CErrorMessage(head, "failed found specified value").Detail("value name", name).Throw<regExp>(code);
}

// What each typed read accepts, and how its out argument is set.
struct text_row {
  static constexpr const char* expected = "T_STRING or T_EXP_STR";
  static bool Accepts(std::int32_t code) noexcept { return REG_VALUE::IsText(code); }
  static void Set(stringEx& out, const REG_VALUE& value) { out = value.Text(); }
};
struct blob_row {
  static constexpr const char* expected = "T_BLOB";
  static bool Accepts(std::int32_t code) noexcept { return code == T_BLOB; }
  static void Set(byteEx& out, const REG_VALUE& value) { out = value.Bytes(); }
};
// The match is exact, with no widening or narrowing: a T_QWORD value read through the 32-bit
// overload is a mismatch even if its number would fit, and so is the reverse.
struct dword_row {
  static constexpr const char* expected = "T_DWORD";
  static bool Accepts(std::int32_t code) noexcept { return code == T_DWORD; }
  static void Set(std::uint32_t& out, const REG_VALUE& value) { out = value.payload.dword; }
};
struct qword_row {
  static constexpr const char* expected = "T_QWORD";
  static bool Accepts(std::int32_t code) noexcept { return code == T_QWORD; }
  static void Set(std::uint64_t& out, const REG_VALUE& value) { out = value.payload.qword; }
};
struct set_row {
  static constexpr const char* expected = "T_STRING_SET";
  static bool Accepts(std::int32_t code) noexcept { return code == T_STRING_SET; }
  // A set is stored as one packed byte block, so unlike the other rows this one has to decode the
  // value into the caller's list.
  static void Set(reg_string_list& out, const REG_VALUE& value) {
    CFakeRegistry::_UnpackStringSet(value.Bytes(), out);
  }
};
struct float8_row {
  static constexpr const char* expected = "T_FLOAT8";
  static bool Accepts(std::int32_t code) noexcept { return code == T_FLOAT8; }
  static void Set(double& out, const REG_VALUE& value) { out = value.payload.float8; }
};
struct bool_row {
  static constexpr const char* expected = "T_BOOL";
  static bool Accepts(std::int32_t code) noexcept { return code == T_BOOL; }
  static void Set(bool& out, const REG_VALUE& value) { out = value.payload.boolean; }
};

// Row comes first and is named by the caller, since no argument lets the compiler deduce it. It
// must run before Row::Set, which reads a payload member without looking at the type again.
template <class Row>
void CheckType(const char* operation, const stringEx& name, const REG_VALUE& value) {
  if (Row::Accepts(value.type)) return;
  std::string head = "CFakeRegistry::";
  head += operation;
  const char* const expected = Row::expected;
  CErrorMessage(head, "value type mismatch")
      .Detail("value name", name)
      .Detail("expect type", expected)
      .Detail("value's type", TypeText(value.type))
      .Throw<regExp>(12);
}

// Before the look-up (once the body test passed), a string-set read
// empties its list: a failing read leaves it empty.
template <class Out>
void Prepare(Out&) {}
// Being a plain function, this overload wins over the template for a list, so the frames can call
// Prepare for any type. The same pairing selects Expand for strings below.
void Prepare(reg_string_list& out) { out.clear(); }

// The default as the type copies: a share of a text or blob, a copy of a
// list (which may be `out` itself), a number.
template <class Out>
void SetDefault(Out& out, const Out& fallback) {
  if (&out != &fallback) out = fallback;
}

// A used default is expanded only when both flags ask for it; a found
// value only when it is an expandable string and `expand` is set.
struct expansion {
  // Both start as false, so the `{}` passed by the reads of other types than text means no
  // expansion.
  bool default_expandable = false;
  bool expand = false;
};
template <class Out>
void Expand(Out&, bool) {}
void Expand(stringEx& out, bool wanted) {
  if (wanted) out = ExpandEnvStr(out);
}

}  // namespace

// Takes no scope and dereferences the body without a test, so the caller must already hold a scope
// on a handle that has a body. The result refers into the body's own map and is good just as long
// as that entry stays there.
const REG_VALUE& CFakeRegistry::__ReadInternalValue(const stringEx& name) const {
  const REG_VALUE* value = Find(*body_, name);
  if (!value) ThrowMissing("__ReadInternalValue", name, 12);
  return *value;
}

namespace {

// The frame of the reads without a default.
template <class Row, class Out>
void ReadNoDefault(const CFakeRegistry& handle, const char* operation, const stringEx& name, Out& out,
                   bool expand) {
  // The scope has to outlive the whole read, because `value` below is a reference into the body
  // and not a copy.
  IMPL::reg_scope scope(handle, operation);
  Prepare(out);
  const REG_VALUE& value = IMPL::reg_internals::ReadInternal(handle, name);
  CheckType<Row>(operation, name, value);
  Row::Set(out, value);
  // A plain T_STRING is returned as stored even when `expand` is set; the stored value itself is
  // not changed by the expansion, which replaces `out`.
  Expand(out, expand && value.type == T_EXP_STR);
}

// The frame of the reads with a default; the default also stands in for a
// missing body.
template <class Row, class Out>
void ReadWithDefault(const CFakeRegistry& handle, const char* operation, const stringEx& name, Out& out,
                     const Out& fallback, expansion flags) {
  // A list defaulting to itself survives the emptying below.
  Out kept;
  const Out* used = &fallback;
  // For a list, `used` moves to a copy, since Prepare would otherwise empty the default along with
  // `out`. The other types skip this, as their Prepare does nothing.
  if constexpr (std::is_same_v<Out, reg_string_list>)
    if (&out == &fallback) used = &(kept = fallback);
  // No operation name is given here, unlike in ReadNoDefault: a missing body is tested with
  // HasBody and answered with the default. The body is locked after that test and before the
  // look-up.
  IMPL::reg_scope scope(handle);
  if (scope.HasBody()) {
    scope.LockBody();
    Prepare(out);
    if (const REG_VALUE* value = Find(scope.Body(), name)) {
      // The default replaces an absent value, not one of the wrong type: a T_BLOB found by a text
      // read throws with code 12 although a default was supplied.
      CheckType<Row>(operation, name, *value);
      Row::Set(out, *value);
      Expand(out, flags.expand && value->type == T_EXP_STR);
      return;
    }
  }
  SetDefault(out, *used);
  // With default_expandable false and expand true, a found T_EXP_STR is expanded but the default
  // is handed back as written.
  Expand(out, flags.default_expandable && flags.expand);
}

// The path forms: the key at the path read through a temporary handle,
// the default when a key on the way (or this handle's body) is missing.
template <class Row, class Out>
void ReadAtPath(const CFakeRegistry& handle, const char* operation, const stringEx& path, const stringEx& name,
                Out& out, const Out& fallback, expansion flags) {
  // An empty path means this key itself, so no temporary handle is needed.
  if (path.length() == 0) return ReadWithDefault<Row>(handle, operation, name, out, fallback, flags);
  CFakeRegistry key = CFakeRegistry::FromDefault();
  if (handle._LookupSubkey(key, path)) return ReadWithDefault<Row>(key, operation, name, out, fallback, flags);
  // Here `out` has not been emptied, so a list that is its own default needs no spare copy as it
  // does in ReadWithDefault.
  SetDefault(out, fallback);
  Expand(out, flags.default_expandable && flags.expand);
}

}  // namespace

// --- Tests, untyped reads, the summary -------------------------------------------

bool CFakeRegistry::IsValueExist(const stringEx& name) const {
  IMPL::reg_scope scope(*this);
  if (!scope.HasBody()) return false;
  return Find(scope.LockBody(), name) != nullptr;
}

// A vkExp raised on the way to the subkey or in its look-up also gives false, so false does not
// prove that the value is absent.
bool CFakeRegistry::IsValueExist(const stringEx& path, const stringEx& name) const {
  if (path.length() == 0) return IsValueExist(name);
  try {
    return IsSubkeyExist(path) && ObtainSubkey(path).IsValueExist(name);
  } catch (const vkExp&) {
    return false;
  }
}

std::int32_t CFakeRegistry::GetValueType(const stringEx& name) const {
  IMPL::reg_scope scope(*this, "GetValueType");
  const REG_VALUE* value = Find(scope.Body(), name);
  if (!value) ThrowMissing("GetValueType", name, 20);
  return value->type;
}

// Copies type and payload together, with no type check and no expansion. When the name is missing
// it throws before `out` is touched.
void CFakeRegistry::ReadRawValue(const stringEx& name, REG_VALUE& out) const {
  IMPL::reg_scope scope(*this, "ReadRawValue");
  const REG_VALUE* value = Find(scope.Body(), name);
  if (!value) ThrowMissing("ReadRawValue", name, 12);
  out = *value;
}

// Gives 32 for types that own no buffer, whatever length is passed, and 32 plus the payload for
// the rest: 10 bytes give 42. Unsaturated, a payload of 4294967290 would wrap round to 26.
std::uint32_t IMPL::KeyInfoValueSize(std::int32_t type, std::size_t payload_length) noexcept {
  constexpr std::uint64_t record = 32, largest = std::numeric_limits<std::uint32_t>::max();
  if (!REG_VALUE::OwnsBuffer(type)) return static_cast<std::uint32_t>(record);
  // Saturated: a payload of 4 GiB - 32 or more must not wrap to a small size.
  return payload_length >= largest - record ? static_cast<std::uint32_t>(largest)
                                            : static_cast<std::uint32_t>(record + payload_length);
}

void CFakeRegistry::GetKeyInfo(REG_KEY_INFO& info) const {
  IMPL::reg_scope scope(*this, "GetKeyInfo");
  const CFakeRegistryBody& body = scope.Body();
  // Filled locally and assigned at the end, so the caller's structure is not left half updated if
  // something throws midway.
  REG_KEY_INFO summary;
  summary.subkey_count = static_cast<std::uint32_t>(body.subkeys.size());
  summary.value_count = static_cast<std::uint32_t>(body.values.size());
  // Caps a length at the 32-bit maximum rather than cutting off its high bits.
  const auto length32 = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  };
  for (const auto& entry : body.subkeys) summary.max_subkey_name = std::max(summary.max_subkey_name, length32(entry.first.length()));
  // The two maxima are independent and may come from different values: a 1-character name with a
  // 100-byte buffer and an 8-character name with a T_DWORD give a longest name of 8 and a largest
  // size of 132, provided T_DWORD owns no buffer.
  for (const auto& entry : body.values) {
    summary.max_value_name = std::max(summary.max_value_name, length32(entry.first.length()));
    summary.max_value_size =
        std::max(summary.max_value_size, IMPL::KeyInfoValueSize(entry.second.type, entry.second.PayloadLength()));
  }
  info = summary;
}

// --- Typed reads ---------------------------------------------------------------------

void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, bool expand) const {
  ReadNoDefault<text_row>(*this, "ReadValue", name, out, expand);
}
void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, const stringEx& default_text,
                              bool default_expandable, bool expand) const {
  ReadWithDefault<text_row>(*this, "ReadValue", name, out, default_text, {default_expandable, expand});
}
void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, stringEx& out,
                              const stringEx& default_text, bool default_expandable, bool expand) const {
  ReadAtPath<text_row>(*this, "ReadValue", path, name, out, default_text, {default_expandable, expand});
}

void CFakeRegistry::ReadValue(const stringEx& name, byteEx& out) const {
  ReadNoDefault<blob_row>(*this, "ReadValue", name, out, false);
}
void CFakeRegistry::ReadValue(const stringEx& name, byteEx& out, const byteEx& default_blob) const {
  ReadWithDefault<blob_row>(*this, "ReadValue", name, out, default_blob, {});
}
void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, byteEx& out,
                              const byteEx& default_blob) const {
  ReadAtPath<blob_row>(*this, "ReadValue", path, name, out, default_blob, {});
}

// The out argument is a non-const reference, so its exact type selects the overload and with it
// the row; a variable of another integer type does not convert.
void CFakeRegistry::ReadValue(const stringEx& name, std::uint32_t& out) const {
  ReadNoDefault<dword_row>(*this, "ReadValue", name, out, false);
}
void CFakeRegistry::ReadValue(const stringEx& name, std::uint32_t& out, const std::uint32_t& default_value) const {
  ReadWithDefault<dword_row>(*this, "ReadValue", name, out, default_value, {});
}
void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, std::uint32_t& out,
                              const std::uint32_t& default_value) const {
  ReadAtPath<dword_row>(*this, "ReadValue", path, name, out, default_value, {});
}

void CFakeRegistry::ReadValue(const stringEx& name, std::uint64_t& out) const {
  ReadNoDefault<qword_row>(*this, "ReadValue", name, out, false);
}
void CFakeRegistry::ReadValue(const stringEx& name, std::uint64_t& out, const std::uint64_t& default_value) const {
  ReadWithDefault<qword_row>(*this, "ReadValue", name, out, default_value, {});
}
void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, std::uint64_t& out,
                              const std::uint64_t& default_value) const {
  ReadAtPath<qword_row>(*this, "ReadValue", path, name, out, default_value, {});
}

// On a missing value or a type mismatch the list comes back empty, whereas the other types keep
// their former content.
void CFakeRegistry::ReadValue(const stringEx& name, reg_string_list& out) const {
  ReadNoDefault<set_row>(*this, "ReadValue", name, out, false);
}
void CFakeRegistry::ReadValue(const stringEx& name, reg_string_list& out, const reg_string_list& default_list) const {
  ReadWithDefault<set_row>(*this, "ReadValue", name, out, default_list, {});
}
void CFakeRegistry::ReadValue(const stringEx& path, const stringEx& name, reg_string_list& out,
                              const reg_string_list& default_list) const {
  ReadAtPath<set_row>(*this, "ReadValue", path, name, out, default_list, {});
}

// The double and bool reads go by ReadValueEx, and that name is passed on so that error messages
// show the method called.
void CFakeRegistry::ReadValueEx(const stringEx& name, double& out) const {
  ReadNoDefault<float8_row>(*this, "ReadValueEx", name, out, false);
}
void CFakeRegistry::ReadValueEx(const stringEx& name, double& out, const double& default_value) const {
  ReadWithDefault<float8_row>(*this, "ReadValueEx", name, out, default_value, {});
}
void CFakeRegistry::ReadValueEx(const stringEx& path, const stringEx& name, double& out,
                                const double& default_value) const {
  ReadAtPath<float8_row>(*this, "ReadValueEx", path, name, out, default_value, {});
}

void CFakeRegistry::ReadValueEx(const stringEx& name, bool& out) const {
  ReadNoDefault<bool_row>(*this, "ReadValueEx", name, out, false);
}
void CFakeRegistry::ReadValueEx(const stringEx& name, bool& out, const bool& default_value) const {
  ReadWithDefault<bool_row>(*this, "ReadValueEx", name, out, default_value, {});
}
void CFakeRegistry::ReadValueEx(const stringEx& path, const stringEx& name, bool& out,
                                const bool& default_value) const {
  ReadAtPath<bool_row>(*this, "ReadValueEx", path, name, out, default_value, {});
}

// --- AssignValue ---------------------------------------------------------------------

bool CFakeRegistry::AssignValue(const CFakeRegistry& source, const stringEx& name, std::int32_t expected_type) {
  if (!source.IsValueExist(name)) return false;
  REG_VALUE value;
  // The value is copied out and the source's scope ends before this key is written, so the two are
  // not held together by this method.
  source.ReadRawValue(name, value);
  // Asking for T_STRING takes any text type, while any other expected type must match exactly,
  // T_EXP_STR included. The value is written with its own type, so an expandable string accepted
  // as T_STRING stays expandable.
  const bool fits = expected_type == T_STRING ? REG_VALUE::IsText(value.type) : value.type == expected_type;
  if (!fits)
    CErrorMessage("CFakeRegistry::AssignValue", "value type mismatch")
        .Detail("value name", name)
        .Detail("expect type", TypeText(expected_type))
        .Detail("value's type", TypeText(value.type))
        .Throw<regExp>(12);
  WriteRawValue(name, value);
  return true;
}

}  // namespace Velk

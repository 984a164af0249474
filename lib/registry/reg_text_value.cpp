// The value text shared by the registry's text forms: keywords, writers
// and readers of value texts, UTF-8 conversions, the import's target key.
#include "registry/reg_text_value.h"

#include <string>

#include "string/error_message.h"
#include "string/int_text.h"
#include "textconv/default_encoding.h"
#include "textconv/text_conversion.h"

namespace Velk::IMPL {

// Gives -1 for a text that matches no keyword. The INI import turns the key row's code into -1 as
// well, so such a line stores no value.
std::int32_t FindRegKeyword(const stringEx& text) noexcept {
  // Parallel to the keywords table: the code at index i belongs to keywords[i], and RegKeywordOf
  // uses the same positions. A keyword added to the table needs its code here at the same index,
  // or the loop would read past this array.
  static constexpr std::int32_t codes[] = {reg_key_keyword, T_STRING, T_EXP_STR, T_BLOB,      T_DWORD,
                                           T_QWORD,         T_FLOAT8, T_BOOL,    T_STRING_SET};
  const auto& keywords = RegistryTables().keywords;
  for (std::size_t i = 0; i < keywords.size(); ++i)
    if (keywords[i] == text) return codes[i];
  return -1;
}

// The result points into the shared table and is null for a type without a keyword. Position 0 has
// no case because it marks key rows, not values.
const stringEx* RegKeywordOf(std::int32_t type) noexcept {
  const auto& keywords = RegistryTables().keywords;
  switch (type) {
    case T_STRING: return &keywords[1];
    case T_EXP_STR: return &keywords[2];
    case T_BLOB: return &keywords[3];
    case T_DWORD: return &keywords[4];
    case T_QWORD: return &keywords[5];
    case T_FLOAT8: return &keywords[6];
    case T_BOOL: return &keywords[7];
    case T_STRING_SET: return &keywords[8];
    default: return nullptr;
  }
}

// --- UTF-8 -------------------------------------------------------------------------

reg_utf8::reg_utf8(wstringEx& scratch) : utf8_(IsMbcsUtf8Published()), scratch_(scratch) {}

void reg_utf8::ToUtf8(stringEx& out, const stringEx& in) {
  if (utf8_)
    out = in;
  else
    MbcsToUtf8(out, in, scratch_);
}

// Adds to what out already holds, which lets the INI export build a whole line in one buffer.
void reg_utf8::AppendUtf8(stringEx& out, const stringEx& in) {
  if (utf8_)
    out.append(in);
  else
    AppendMbcsToUtf8(out, in, scratch_);
}

void reg_utf8::FromUtf8(stringEx& out, const stringEx& in) {
  if (utf8_)
    out = in;
  else
    Utf8ToMbcs(out, in, scratch_);
}

// --- Writing -----------------------------------------------------------------------

void SetRegValueText(const REG_VALUE& value, stringEx& out, reg_utf8& utf8) {
  // Strings leave through this first switch because ToUtf8 sets out as a whole; the cases after
  // the clear append to it.
  switch (value.type) {
    case T_STRING:
    case T_EXP_STR:
      utf8.ToUtf8(out, value.Text());
      return;
    default:
      break;
  }
  // A type without a case below, T_STRING_SET among them, leaves the text empty. Sets are written
  // member by member elsewhere.
  out.clear();
  switch (value.type) {
    case T_BLOB:
      value.Bytes().hex_append_to(out, stringEx(), true);
      break;
    case T_DWORD:
      AppendUIntToStr(value.payload.dword, out, 10);
      break;
    case T_QWORD:
      AppendUIntToStr(value.payload.qword, out, 10);
      break;
    case T_FLOAT8:
      // At most 16 significant digits: 0.1 is written as 0.1, where 17 digits would give
      // 0.10000000000000001.
      out.append_format(24, "%.16g", value.payload.float8);
      break;
    case T_BOOL:
      out.append(value.payload.boolean ? "yes" : "no");
      break;
    default:
      break;
  }
}

reg_string_list RegStringSetUtf8(const REG_VALUE& value, reg_utf8& utf8) {
  reg_string_list list;
  CFakeRegistry::_UnpackStringSet(value.Bytes(), list);
  if (!utf8.IsUtf8())
    for (stringEx& member : list) utf8.ToUtf8(member, stringEx(member));
  return list;
}

// --- Reading -----------------------------------------------------------------------

std::uint64_t ParseRegNumber(const stringEx& text) noexcept {
  // Zero is what the caller gets if StrToUInt leaves the number alone; its result is not looked
  // at, so a bad text raises nothing here.
  std::uint64_t number = 0;
  StrToUInt(number, text, -1, nullptr);
  return number;
}

double ParseRegFloat(const stringEx& text) noexcept { return text.length() == 0 ? 0.0 : text.to_double(); }

byteEx ParseRegBlob(const stringEx& text) {
  const stringEx right = text.trim_right_view();
  const stringEx trimmed = right.trim_left_view();
  byteEx bytes;
  if (trimmed.length() == 0) return bytes;
  // The third character decides the form: "0A 1B" has a space there and is read with separators,
  // "0A1B" is read without. The length test keeps a lone "0A" from being indexed past its end.
  const bool separated = trimmed.length() > 2 && trimmed[2] == ' ';
  bytes.append_hex(trimmed, separated ? stringEx::view(" ", 1) : stringEx());
  return bytes;
}

// Only one character counts: "yes" is decided by its 'y' alone. With skip_space "  yes" is decided
// at index 2; without it, by the leading space. Empty text is false.
bool ParseRegBool(const stringEx& text, bool skip_space) noexcept {
  std::size_t at = 0;
  if (skip_space)
    while (at < text.length() && IsRegTextSpace(text[at])) ++at;
  if (at >= text.length()) return false;
  const stringEx& letters = RegistryTables().true_letters;
  for (std::size_t i = 0; i < letters.length(); ++i)
    if (letters[i] == text[at]) return true;
  return false;
}

void StoreRegValueText(CFakeRegistry& key, const stringEx& name, std::int32_t type, const stringEx& text,
                       bool bool_skips_space, reg_utf8& utf8) {
  switch (type) {
    case T_STRING:
    case T_EXP_STR: {
      stringEx stored;
      utf8.FromUtf8(stored, text);
      key.WriteValue(name, stored, type == T_EXP_STR);
      return;
    }
    case T_BLOB:
      key.WriteValue(name, ParseRegBlob(text));
      return;
    case T_DWORD: {
      // Parsed in 64 bits and cut to the low 32, so a parsed 4294967297 is stored as 1.
      const std::uint32_t low = static_cast<std::uint32_t>(ParseRegNumber(text));
      key.WriteValue(name, low);
      return;
    }
    case T_QWORD: {
      const std::uint64_t number = ParseRegNumber(text);
      key.WriteValue(name, number);
      return;
    }
    case T_FLOAT8: {
      const double number = ParseRegFloat(text);
      key.WriteValueEx(name, number);
      return;
    }
    case T_BOOL: {
      const bool flag = ParseRegBool(text, bool_skips_space);
      key.WriteValueEx(name, flag);
      return;
    }
    // Nothing is written for other types. String sets end up here too, so the INI import stores
    // them itself before it would call this.
    default:
      return;
  }
}

// --- Failures and targets ------------------------------------------------------------

void ThrowTextFormFailure(const char* operation, const char* what, int code, const vkExp& failure) {
  std::string name = "CFakeRegistry::";
  name += operation;
  CErrorMessage(name, what).Cause(failure).Throw<regExp>(code);
}

void CheckImportPathDepth(const char* operation, const stringEx& path) {
  // A path of exactly reg_max_depth passes. Callers check before GainSubkey, so a path that is too
  // deep never reaches the registry.
  if (_PathDepth(path) <= reg_max_depth) return;
  std::string name = "CFakeRegistry::";
  name += operation;
  // Raised as a plain library failure so that the import wraps it.
  CErrorMessage(name, "too deep key path").Throw<utilExp>(2);
}

// Rows that repeat the last path reuse the key already held. The returned reference is to the one
// held key, so a call with another path changes what it refers to.
CFakeRegistry& reg_import_target::Key(const stringEx& path) {
  if (path.length() == 0) return root_;
  if (held_ && path == path_) return key_;
  CheckImportPathDepth(operation_, path);
  // Cleared first so that, if GainSubkey throws, the old path no longer vouches for the key; set
  // again only once key and path agree.
  held_ = false;
  key_ = root_.GainSubkey(path);
  path_ = path;
  held_ = true;
  return key_;
}

const ROW_FIELD* reg_text_row::Key(const stringEx& path) {
  // The path is kept in a member because the row's field refers to it after this call returns.
  utf8_.ToUtf8(path_, path);
  fields_[0] = Field(path_);
  fields_[1] = {"", 0};
  fields_[2] = Field(RegistryTables().keywords[0]);
  fields_[3] = {"", 0};
  return fields_;
}

void reg_text_row::SetMembers(const REG_VALUE& value) {
  members_.clear();
  // In UTF-8 the members point straight into the value's packed bytes, so the value must outlive
  // their use.
  if (utf8_.IsUtf8()) {
    ForEachPackedString(value.Bytes(), [&](const char* bytes, std::size_t length) {
      members_.push_back({bytes, length});
    });
    return;
  }
  // Converted texts are held in a member, since the fields made from them are used after this
  // returns. The list must be complete before the fields are taken.
  member_texts_ = RegStringSetUtf8(value, utf8_);
  for (const stringEx& member : member_texts_) members_.push_back(Field(member));
}

}  // namespace Velk::IMPL

// What the registry's four text forms share: the keyword of each value
// type, the text written for a value and how a text is read back into one,
// the UTF-8 form of names, paths and strings, and the export walk that
// hands each key and value to a form. Internal to the forms; nothing here
// takes a lock but the walk's own descent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "registry/registry_walk.h"
#include "rows/row_output.h"

namespace Velk::IMPL {

// The type code of a keyword, tested in the table's order: reg_key_keyword
// for "KEY", -1 for a text that is none of them (compared byte for byte).
inline constexpr std::int32_t reg_key_keyword = 0x100;
std::int32_t FindRegKeyword(const stringEx& text) noexcept;
// The keyword of a value type; null for T_NONE and codes outside 1..8.
const stringEx* RegKeywordOf(std::int32_t type) noexcept;

// White space of the value texts: NUL, TAB, LF, VT, CR and blank.
inline bool IsRegTextSpace(char c) noexcept {
  return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

// Conversions between the process encoding and UTF-8 through one scratch,
// decided once per call of a form: when the process encoding is UTF-8 the
// text is shared as it is.
class reg_utf8 {
 public:
  explicit reg_utf8(wstringEx& scratch);
  // out = the UTF-8 form of in.
  void ToUtf8(stringEx& out, const stringEx& in);
  void AppendUtf8(stringEx& out, const stringEx& in);
  // out = the process encoding's form of UTF-8 in.
  void FromUtf8(stringEx& out, const stringEx& in);
  bool IsUtf8() const noexcept { return utf8_; }

 private:
  bool utf8_;
  wstringEx& scratch_;
};

// `out` becomes the value text of every type but T_STRING_SET: strings
// as stored (converted to UTF-8; shared when no conversion is needed),
// blobs as upper-case hex pairs, numbers in decimal, doubles by "%.16g",
// booleans "yes" / "no".
void SetRegValueText(const REG_VALUE& value, stringEx& out, reg_utf8& utf8);

// The readers of a value text; none ever fails.
std::uint64_t ParseRegNumber(const stringEx& text) noexcept;
double ParseRegFloat(const stringEx& text) noexcept;
byteEx ParseRegBlob(const stringEx& text);
// True when the first character (after white space with `skip_space`) is
// one of the true letters.
bool ParseRegBool(const stringEx& text, bool skip_space) noexcept;

// Stores the value of the text under the name for every keyword but
// "KEY" and "STRING_SET" (strings converted back from UTF-8).
void StoreRegValueText(CFakeRegistry& key, const stringEx& name, std::int32_t type, const stringEx& text,
                       bool bool_skips_space, reg_utf8& utf8);

// The members of a string set, each converted to UTF-8.
reg_string_list RegStringSetUtf8(const REG_VALUE& value, reg_utf8& utf8);

// The longest token (name, keyword, value text, section path) that an INI
// import keeps, the quota of a new key; a longer one fails the import with
// "too long token". Tests lower it to reach that failure without a
// gigabyte of text; returns the limit it replaces.
std::size_t SetIniTokenLimit(std::size_t limit) noexcept;

// Throws "CFakeRegistry::<operation> - too deep key path" (code 19 after
// the import's wrapping) when the path has more components than a stored
// tree may hold.
void CheckImportPathDepth(const char* operation, const stringEx& path);

// A failure that an export or import turns into its own: any library
// failure but a registry one becomes "CFakeRegistry::<operation> - <what>"
// with "@ " and the failure's message, with the code given; registry
// failures and the rest pass unchanged.
[[noreturn]] void ThrowTextFormFailure(const char* operation, const char* what, int code, const vkExp& failure);
template <class Body>
void RunTextForm(const char* operation, const char* what, int code, Body&& body) {
  try {
    body();
  } catch (const regExp&) {
    throw;
  } catch (const vkExp& failure) {
    ThrowTextFormFailure(operation, what, code, failure);
  }
}

// The handle a run of rows writes to: the import's own key for the empty
// path, else the key at the path (made when missing), kept while the
// following rows name the same path.
class reg_import_target {
 public:
  reg_import_target(CFakeRegistry& root, const char* operation) : root_(root), operation_(operation) {}
  CFakeRegistry& Key(const stringEx& path);

 private:
  CFakeRegistry& root_;
  const char* operation_;
  stringEx path_;
  CFakeRegistry key_;
  bool held_ = false;
};

// The four-field rows of the CSV and JSON forms: path, name, type
// keyword, value text (UTF-8), as ranges of bytes: no field takes a share
// of a stored name or text (a count apart from the map's node, changed
// for every field of every row), and the texts made for numbers, blobs
// and set members reuse their memory from row to row. A form writes a
// string set's members (as ranges) in a text of its own, through
// set_text(members, count), which gives that text's range.
class reg_text_row {
 public:
  explicit reg_text_row(reg_utf8& utf8) : utf8_(utf8) {}
  reg_text_row(const reg_text_row&) = delete;
  reg_text_row& operator=(const reg_text_row&) = delete;

  // A key's row: its path, which the value rows after it carry, no name,
  // the key keyword, no value.
  const ROW_FIELD* Key(const stringEx& path);
  template <class SetText>
  const ROW_FIELD* Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value,
                         SetText&& set_text) {
    fields_[0] = Field(path_);
    if (utf8_.IsUtf8()) {
      fields_[1] = Field(name);
    } else {
      utf8_.ToUtf8(name_, name);
      fields_[1] = Field(name_);
    }
    fields_[2] = Field(keyword);
    if (REG_VALUE::IsText(value.type) && utf8_.IsUtf8()) {
      fields_[3] = Field(value.Text());
    } else if (value.type == T_STRING_SET) {
      SetMembers(value);
      fields_[3] = set_text(members_.data(), members_.size());
    } else {
      SetRegValueText(value, text_, utf8_);
      fields_[3] = Field(text_);
    }
    return fields_;
  }
  // The path of the rows, in UTF-8.
  const stringEx& Path() const noexcept { return path_; }

  static ROW_FIELD Field(const stringEx& text) noexcept { return {text.data(), text.length()}; }

 private:
  // The members of a set as ranges: of the packed bytes themselves with a
  // UTF-8 process encoding, else of their converted texts.
  void SetMembers(const REG_VALUE& value);

  reg_utf8& utf8_;
  ROW_FIELD fields_[4]{};
  stringEx path_;
  stringEx name_;  // a name converted, without a UTF-8 process encoding
  stringEx text_;  // the text of a value other than a string
  std::vector<ROW_FIELD> members_;
  reg_string_list member_texts_;
};

// The texts of string sets, each a row of a writer of its own (a CSV or
// JSON writer in memory) kept for the export: a set's text is the bytes
// its row added behind the separator (of `separator` bytes) that follows
// the rows before. open(writer) starts the writer's memory again once it
// holds some rows' worth.
template <class Writer, class Open>
class reg_set_rows {
 public:
  reg_set_rows(std::size_t separator, Open open) : separator_(separator), open_(std::move(open)) {}

  ROW_FIELD Row(const ROW_FIELD* members, std::size_t count) {
    if (!opened_ || writer_.GetBuffer().length() > restart_bytes) {
      open_(writer_);
      opened_ = true;
    }
    const std::size_t from = writer_.GetBuffer().length() + (writer_.GetRowCount() != 0 ? separator_ : 0);
    writer_.WriteRow(members, count);
    const byteEx& bytes = writer_.GetBuffer();
    return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.length() - from};
  }

 private:
  static constexpr std::size_t restart_bytes = 65536;
  Writer writer_;
  std::size_t separator_;
  Open open_;
  bool opened_ = false;
};

// The import of such rows: NextRow(row) gives the next one (false at the
// end), ReadSet(text, members) a string set's members from its field.
// Rows of fewer than four fields or an unknown keyword are passed over;
// without `recursive`, so is every row of a subkey; without `overwrite`,
// every value the key has already.
template <class NextRow, class ReadSet>
void ImportRegRows(CFakeRegistry& root, const char* operation, bool recursive, bool overwrite, reg_utf8& utf8,
                   NextRow&& next_row, ReadSet&& read_set) {
  reg_import_target target(root, operation);
  std::vector<stringEx> row;
  std::vector<stringEx> members;
  stringEx converted_path, converted_name;
  while (next_row(row)) {
    if (row.size() < 4) continue;
    // With a UTF-8 process encoding the fields are used as they are: a
    // share taken of one would make the reader's next row take new memory
    // for it.
    const bool as_is = utf8.IsUtf8();
    if (!as_is) utf8.FromUtf8(converted_path, row[0]);
    const stringEx& path = as_is ? row[0] : converted_path;
    if (!recursive && path.length() != 0) continue;
    const std::int32_t type = FindRegKeyword(row[2]);
    if (type < 0) continue;
    if (type == reg_key_keyword) {
      target.Key(path);
      continue;
    }
    if (!as_is) utf8.FromUtf8(converted_name, row[1]);
    const stringEx& name = as_is ? row[1] : converted_name;
    CFakeRegistry& key = target.Key(path);
    if (!overwrite && key.IsValueExist(name)) continue;
    if (type != T_STRING_SET) {
      StoreRegValueText(key, name, type, row[3], true, utf8);
      continue;
    }
    members.clear();
    read_set(row[3], members);
    for (stringEx& member : members) utf8.FromUtf8(member, stringEx(member));
    key.WriteValue(name, members);
  }
}

// The export walk: for the exported key (path `root_path`, empty for the
// key an export is called on) and, with `recursive`, every key below it in
// name order, depth first: form.Key(path) for each key with a non-empty
// path (in the process encoding, names joined by '\', one trailing
// separator cut), then form.Value(name, keyword, value) for each value of
// a type 1..8 in name order. A form may give path components a text of
// their own (AppendPathName). The caller holds the exported key's handle
// and body locks; subkeys are taken by their stored handles, so a name
// holding the separator is no path; a circle fails with code 22. Subkeys
// with an empty name are passed over, as the key walks do.
template <class Form>
void WalkRegExport(const CFakeRegistry& root, CFakeRegistryBody& body, bool recursive, const char* operation,
                   const stringEx& root_path, Form& form) {
  stringEx root_cut(root_path);
  if (root_cut.length() != 0 && root_cut[root_cut.length() - 1] == reg_path_separator)
    root_cut.erase(root_cut.length() - 1, 1);
  if (root_cut.length() != 0) form.Key(root_cut);
  const auto values = [&form](CFakeRegistryBody& key) {
    for (const auto& [name, value] : key.values) {
      const stringEx* keyword = RegKeywordOf(value.type);
      if (keyword) form.Value(name, *keyword, value);
    }
  };
  values(body);
  if (!recursive) return;

  struct visitor : reg_walk_visitor {
    const char* operation;
    Form& form;
    const decltype(values)& each_value;
    // The paths of the keys on the way down.
    std::vector<stringEx> paths;

    visitor(const char* operation, Form& form, const decltype(values)& each_value)
        : operation(operation), form(form), each_value(each_value) {}
    reg_step Enter(const stringEx& name, const CFakeRegistry&, CFakeRegistryBody*) {
      return name.length() == 0 ? reg_step::skip : reg_step::descend;
    }
    reg_step Cycle(const stringEx& name, const CFakeRegistry&) { ThrowCircular(operation, name); }
    reg_step Arrive(const stringEx& name, reg_walk_level& level) {
      const stringEx& parent = paths.back();
      stringEx path;
      path.reserve_text(parent.length() + 1 + name.length());
      if (parent.length() != 0) {
        path.append(parent);
        path.push_back(reg_path_separator);
      }
      if constexpr (requires { form.AppendPathName(path, name); })
        form.AppendPathName(path, name);
      else
        path.append(name);
      if (path.length() != 0 && path[path.length() - 1] == reg_path_separator) path.erase(path.length() - 1, 1);
      form.Key(path);
      each_value(*level.body);
      paths.push_back(std::move(path));
      return reg_step::descend;
    }
    void Leave(reg_walk_level&) { paths.pop_back(); }
  } walker(operation, form, values);
  walker.paths.push_back(root_cut);
  WalkSubkeys(root, body, walker);
}

}  // namespace Velk::IMPL

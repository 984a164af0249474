// The JSON form of a registry tree: rows of four strings, a string set as
// a JSON array of its own inside column 4.
#include <algorithm>

#include "registry/reg_text_value.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"

namespace Velk {

namespace {

using IMPL::reg_utf8;

constexpr std::uint64_t set_row_quota = 65535;

// A set's members as an array of their own, the rows (arrays) apart by
// "," alone.
void OpenSetWriter(CJsonWriter& writer) {
  byteEx fresh;
  writer.Open(fresh, false, stringEx());
}

struct json_rows {
  json_rows(CJsonWriter& writer, reg_utf8& utf8) : writer(writer), row(utf8) {}

  CJsonWriter& writer;
  IMPL::reg_text_row row;
  IMPL::reg_set_rows<CJsonWriter, void (*)(CJsonWriter&)> sets{1, &OpenSetWriter};

  void Key(const stringEx& path) { writer.WriteRow(row.Key(path), 4); }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    writer.WriteRow(row.Value(name, keyword, value,
                              [this](const ROW_FIELD* members, std::size_t count) { return sets.Row(members, count); }),
                    4);
  }
};

// An array with nothing but white space between its brackets: the empty
// set (a reader would give one empty string for it).
bool IsEmptyArray(const stringEx& text) noexcept {
  std::size_t at = 0;
  const std::size_t n = text.length();
  const auto skip = [&] {
    while (at < n && IMPL::IsRegTextSpace(text[at])) ++at;
  };
  skip();
  if (at == n || text[at] != '[') return false;
  ++at;
  skip();
  if (at == n || text[at] != ']') return false;
  ++at;
  skip();
  return at == n;
}

}  // namespace

void CFakeRegistry::ExportJson(CJsonWriter& writer, bool recursive) const {
  IMPL::reg_scope scope(*this, "ExportJson");
  IMPL::RunTextForm("ExportJson", "failed export to json array", 18, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    json_rows rows(writer, utf8);
    IMPL::WalkRegExport(*this, scope.Body(), recursive, "ExportJson", stringEx(), rows);
  });
}

void CFakeRegistry::ImportJson(CJsonParser& reader, bool recursive, bool overwrite) {
  IMPL::reg_scope scope(*this, "ImportJson", IMPL::reg_scope::need::write);
  IMPL::RunTextForm("ImportJson", "failed import from json array", 19, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    const auto next_row = [&](std::vector<stringEx>& row) { return reader.GetNextRow(row); };
    const auto read_set = [](const stringEx& text, std::vector<stringEx>& members) {
      if (IsEmptyArray(text)) return;
      // Read where the field's bytes are, the whole set whatever its length.
      const byteEx bytes(text);
      CJsonParser inner;
      inner.row_quota = std::max<std::uint64_t>(set_row_quota, bytes.length());
      inner.Open(bytes);
      inner.GetNextRow(members);
    };
    IMPL::ImportRegRows(*this, "ImportJson", recursive, overwrite, utf8, next_row, read_set);
  });
}

}  // namespace Velk

// The CSV form of a registry tree: four fields per row, a string set as a
// row of its own (';' between members, '`' as quote) inside field 4.
#include <algorithm>

#include "io/mem_source.h"
#include "registry/reg_text_value.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"

namespace Velk {

namespace {

using IMPL::reg_utf8;

constexpr char set_delimiter = ';';
constexpr char set_quote = '`';
// Read buffer of the string-set reader.
constexpr int set_read_buffer = 512;
constexpr std::uint64_t set_row_quota = 65535;

stringEx SetLineEnd() { return stringEx::view("\n", 1); }

// The rows of one export, one four-field row reused throughout.
struct csv_rows {
  CCsvWriter& writer;
  reg_utf8& utf8;
  std::vector<stringEx> row = std::vector<stringEx>(4);

  void Key(const stringEx& path) {
    utf8.ToUtf8(row[0], path);
    row[1].clear();
    row[2] = RegistryTables().keywords[0];
    row[3].clear();
    Write();
  }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    utf8.ToUtf8(row[1], name);
    row[2] = keyword;
    if (value.type == T_STRING_SET)
      SetText(value, row[3]);
    else
      IMPL::SetRegValueText(value, row[3], utf8);
    Write();
  }
  // The import takes a byte-order mark off the front of the text's first
  // row: a first path that starts with those bytes gets one more in front,
  // so that it reads back as itself (and older readers agree).
  void Write() {
    if (writer.GetRowCount() != 0 || !row[0].starts_with(stringEx::utf8_bom())) {
      writer.WriteRow(row);
      return;
    }
    std::vector<stringEx> first = row;
    first[0] = stringEx::utf8_bom();
    first[0].append(row[0]);
    writer.WriteRow(first);
  }
  void SetText(const REG_VALUE& value, stringEx& out) {
    const reg_string_list members = IMPL::RegStringSetUtf8(value, utf8);
    byteEx buffer;
    CCsvWriter inner;
    inner.quoting_mode = 0;
    inner.Open(buffer, set_delimiter, set_quote, SetLineEnd());
    inner.WriteRow(members);
    out = stringEx(inner.GetBuffer());
    inner.Close();
  }
};

}  // namespace

void CFakeRegistry::_ExportCsvKey(const CFakeRegistry& handle, CCsvWriter& writer, bool recursive,
                                  wstringEx& scratch, const stringEx& path) {
  IMPL::reg_scope scope(handle, "ExportCsv");
  reg_utf8 utf8(scratch);
  csv_rows rows{writer, utf8};
  // Rows of the exported key carry the empty path until a key row sets it.
  IMPL::WalkRegExport(handle, scope.Body(), recursive, "ExportCsv", path, rows);
}

void CFakeRegistry::ExportCsv(CCsvWriter& writer, bool recursive) const {
  IMPL::reg_scope scope(*this, "ExportCsv");
  IMPL::RunTextForm("ExportCsv", "failed export to csv", 18, [&] {
    wstringEx scratch;
    _ExportCsvKey(*this, writer, recursive, scratch, stringEx());
  });
}

void CFakeRegistry::ImportCsv(CCsvParser& reader, bool recursive, bool overwrite) {
  IMPL::reg_scope scope(*this, "ImportCsv", IMPL::reg_scope::need::write);
  IMPL::RunTextForm("ImportCsv", "failed import from csv", 19, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    IMPL::reg_import_target target(*this, "ImportCsv");
    std::vector<stringEx> row;
    std::vector<stringEx> members;
    stringEx path, name;
    bool first = true;
    while (reader.GetNextRow(row)) {
      const bool was_first = first;
      first = false;
      if (row.size() < 4) continue;
      if (was_first && row[0].starts_with(stringEx::utf8_bom())) row[0].erase(0, 3);
      utf8.FromUtf8(path, row[0]);
      if (!recursive && path.length() != 0) continue;
      const std::int32_t type = IMPL::FindRegKeyword(row[2]);
      if (type < 0) continue;
      if (type == IMPL::reg_key_keyword) {
        target.Key(path);
        continue;
      }
      utf8.FromUtf8(name, row[1]);
      CFakeRegistry& key = target.Key(path);
      if (!overwrite && key.IsValueExist(name)) continue;
      if (type != T_STRING_SET) {
        IMPL::StoreRegValueText(key, name, type, row[3], true, utf8);
        continue;
      }
      // The field's bytes are in memory already: a set longer than the
      // usual row quota is read whole.
      const byteEx bytes(row[3]);
      CCsvParser inner;
      inner.row_quota = std::max<std::uint64_t>(set_row_quota, bytes.length());
      inner.Open(DataSourceHandle(new CMemSource(bytes)), set_delimiter, set_quote, SetLineEnd(), set_read_buffer);
      if (!inner.GetNextRow(members)) members.clear();
      for (stringEx& member : members) utf8.FromUtf8(member, stringEx(member));
      key.WriteValue(name, members);
    }
  });
}

}  // namespace Velk

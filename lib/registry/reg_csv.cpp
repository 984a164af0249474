// The CSV form of a registry tree: four fields per row, a string set as a
// row of its own (';' between members, '`' as quote) inside field 4.
#include <algorithm>
#include <vector>

#include "io/mem_source.h"
#include "registry/reg_text_value.h"
#include "registry/registry_tables.h"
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

CSV_FIELD Field(const stringEx& text) noexcept { return {text.data(), text.length()}; }

// The text of string sets, each a row of a CSV writer of its own kept for
// the export: a set's text is the bytes its row added. The writer's memory
// starts again (a new Open) once it has collected some rows' worth.
class set_rows {
 public:
  CSV_FIELD Row(const CSV_FIELD* members, std::size_t count) {
    if (!open_ || writer_.GetBuffer().length() > restart_bytes) {
      byteEx fresh;
      writer_.Open(fresh, set_delimiter, set_quote, SetLineEnd());
      open_ = true;
    }
    // A row after the first starts with the line end.
    const std::size_t from = writer_.GetBuffer().length() + (writer_.GetRowCount() != 0 ? 1 : 0);
    writer_.WriteRow(members, count, 0, 0);
    const byteEx& bytes = writer_.GetBuffer();
    return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.length() - from};
  }

 private:
  static constexpr std::size_t restart_bytes = 65536;
  CCsvWriter writer_;
  bool open_ = false;
};

// The rows of one export, written as ranges of the stored bytes: no field
// takes a share of a name or a text (a count apart from the map's node,
// changed for every row), and the texts made for numbers, blobs and sets
// reuse their memory from row to row.
struct csv_rows {
  csv_rows(CCsvWriter& writer, reg_utf8& utf8) : writer(writer), utf8(utf8) {}

  CCsvWriter& writer;
  reg_utf8& utf8;
  stringEx path;        // the current key's, in UTF-8
  stringEx name_utf8;   // a name converted, without a UTF-8 process encoding
  stringEx value_text;  // the text of a value other than a string
  std::vector<CSV_FIELD> members;
  reg_string_list member_texts;  // members converted, as name_utf8
  set_rows sets;

  void Key(const stringEx& key_path) {
    utf8.ToUtf8(path, key_path);
    Write({"", 0}, Field(RegistryTables().keywords[0]), {"", 0});
  }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    CSV_FIELD name_field = Field(name);
    if (!utf8.IsUtf8()) {
      utf8.ToUtf8(name_utf8, name);
      name_field = Field(name_utf8);
    }
    CSV_FIELD text;
    if (REG_VALUE::IsText(value.type) && utf8.IsUtf8()) {
      text = Field(value.Text());
    } else if (value.type == T_STRING_SET) {
      text = SetText(value);
    } else {
      IMPL::SetRegValueText(value, value_text, utf8);
      text = Field(value_text);
    }
    Write(name_field, Field(keyword), text);
  }
  // A row of the current path. The import takes a byte-order mark off the
  // front of the text's first row: a first path that starts with those
  // bytes gets one more in front, so that it reads back as itself (and
  // older readers agree).
  void Write(CSV_FIELD name, CSV_FIELD keyword, CSV_FIELD text) {
    CSV_FIELD fields[] = {Field(path), name, keyword, text};
    stringEx marked;
    if (writer.GetRowCount() == 0 && path.starts_with(stringEx::utf8_bom())) {
      marked = stringEx::utf8_bom();
      marked.append(path);
      fields[0] = Field(marked);
    }
    writer.WriteRow(fields, 4, 0, 0);
  }
  CSV_FIELD SetText(const REG_VALUE& value) {
    members.clear();
    if (utf8.IsUtf8()) {
      IMPL::ForEachPackedString(value.Bytes(), [&](const char* bytes, std::size_t length) {
        members.push_back({bytes, length});
      });
    } else {
      member_texts = IMPL::RegStringSetUtf8(value, utf8);
      for (const stringEx& member : member_texts) members.push_back(Field(member));
    }
    return sets.Row(members.data(), members.size());
  }
};

}  // namespace

void CFakeRegistry::_ExportCsvKey(const CFakeRegistry& handle, CCsvWriter& writer, bool recursive,
                                  wstringEx& scratch, const stringEx& path) {
  IMPL::reg_scope scope(handle, "ExportCsv");
  reg_utf8 utf8(scratch);
  csv_rows rows(writer, utf8);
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
    bool first = true;
    const auto next_row = [&](std::vector<stringEx>& row) {
      if (!reader.GetNextRow(row)) return false;
      if (first && row.size() >= 4 && row[0].starts_with(stringEx::utf8_bom())) row[0].erase(0, 3);
      first = false;
      return true;
    };
    const auto read_set = [](const stringEx& text, std::vector<stringEx>& members) {
      // The field's bytes are in memory already: a set longer than the
      // usual row quota is read whole.
      const byteEx bytes(text);
      CCsvParser inner;
      inner.row_quota = std::max<std::uint64_t>(set_row_quota, bytes.length());
      inner.Open(DataSourceHandle(new CMemSource(bytes)), set_delimiter, set_quote, SetLineEnd(), set_read_buffer);
      if (!inner.GetNextRow(members)) members.clear();
    };
    IMPL::ImportRegRows(*this, "ImportCsv", recursive, overwrite, utf8, next_row, read_set);
  });
}

}  // namespace Velk

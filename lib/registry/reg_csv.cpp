// The CSV form of a registry tree: four fields per row, a string set as a
// row of its own (';' between members, '`' as quote) inside field 4.
#include <algorithm>

#include "registry/reg_text_value.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"

namespace Velk {

namespace {

using IMPL::reg_utf8;

constexpr char set_delimiter = ';';
constexpr char set_quote = '`';
constexpr std::uint64_t set_row_quota = 65535;

stringEx SetLineEnd() { return stringEx::view("\n", 1); }

// A set's members as a row of their own: ';' between them, '`' as quote.
void OpenSetWriter(CCsvWriter& writer) {
  byteEx fresh;
  writer.Open(fresh, set_delimiter, set_quote, SetLineEnd());
}

// The rows of one export.
struct csv_rows {
  csv_rows(CCsvWriter& writer, reg_utf8& utf8) : writer(writer), row(utf8) {}

  CCsvWriter& writer;
  IMPL::reg_text_row row;
  IMPL::reg_set_rows<CCsvWriter, void (*)(CCsvWriter&)> sets{1, &OpenSetWriter};

  void Key(const stringEx& path) { Write(row.Key(path)); }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    Write(row.Value(name, keyword, value,
                    [this](const ROW_FIELD* members, std::size_t count) { return sets.Row(members, count); }));
  }
  // The import takes a byte-order mark off the front of the text's first
  // row: a first path that starts with those bytes gets one more in front,
  // so that it reads back as itself (and older readers agree).
  void Write(const ROW_FIELD* fields) {
    if (writer.GetRowCount() != 0 || !row.Path().starts_with(stringEx::utf8_bom())) {
      writer.WriteRow(fields, 4, 0, 0);
      return;
    }
    stringEx marked = stringEx::utf8_bom();
    marked.append(row.Path());
    const CSV_FIELD first[] = {IMPL::reg_text_row::Field(marked), fields[1], fields[2], fields[3]};
    writer.WriteRow(first, 4, 0, 0);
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
      // The field's bytes are in memory already: read there (no source
      // and no buffer of the reader's own), and a set longer than the
      // usual row quota is read whole.
      const byteEx bytes(text);
      CCsvParser inner;
      inner.row_quota = std::max<std::uint64_t>(set_row_quota, bytes.length());
      inner.Open(bytes, set_delimiter, set_quote, SetLineEnd());
      if (!inner.GetNextRow(members)) members.clear();
    };
    IMPL::ImportRegRows(*this, "ImportCsv", recursive, overwrite, utf8, next_row, read_set);
  });
}

}  // namespace Velk

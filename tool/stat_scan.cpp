// The statistics blocks of one log file, and the row each one becomes.
// The file is held once in memory: lines, block lines and columns are
// views into it, so a line costs no allocation.
#include <cstring>

#include "io/dir.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "subst/int_text.h"

namespace Velk {

namespace {

constexpr std::size_t RowColumns = 8;

// The text after the first value separator of a block line.
stringEx ValueOf(const stringEx& line) noexcept { return line.after_view(ValueSeparator(), 1); }

// The first blank-separated word of that value.
stringEx FirstWordOf(const stringEx& line) noexcept { return ValueOf(line).field_view(stringEx::view(" "), 0); }

}  // namespace

void FlushStatBlock(STAT_BLOCK& block) {
  if (block.count < STAT_BLOCK::RowLines) {
    block.count = 0;
    return;
  }
  std::vector<stringEx>& row = CurrentRow();
  row.resize(RowColumns);

  // The header's timestamp: "YYYY-MM-DD HH:MM:SS.uuuuuu UTC+zzzz".
  const stringEx blank = stringEx::view(" ");
  const stringEx colon = stringEx::view(":");
  const stringEx stamp = block.Line(0).between_view(stringEx::view("["), stringEx::view("]"), 0);
  const stringEx time = stamp.field_view(blank, 1);
  row[0] = stamp.field_view(blank, 0);
  row[1].clear();
  row[1].append(time.field_view(colon, 0));
  row[1].push_back(':');
  row[1].append(time.field_view(colon, 1));

  row[2] = ValueOf(block.Line(1));
  row[3] = ValueOf(block.Line(3));
  row[4] = ValueOf(block.Line(5));
  row[5] = FirstWordOf(block.Line(7));
  row[6] = FirstWordOf(block.Line(9));
  row[7] = FirstWordOf(block.Line(11));

  if (p2p_unit_code != 0) {
    std::uint64_t bytes = 0;
    p2p_total += StrToUInt(bytes, row[5], 10, nullptr);
  }
  CsvWriterHandle()->WriteRow(row);
  block.count = 0;
}

void ScanLogFile(const stringEx& path, stringEx& content) {
  CDir::ReadFile(path, content);
  const RxHandle& header = HeaderPattern();
  const stringEx& marker = BlockMarker();
  STAT_BLOCK block(content);

  // Lines run between line feeds: an empty file is one empty line, and a
  // final line feed leaves an empty line after it.
  const char* start = content.c_str();
  const char* const end = start + content.length();
  for (;;) {
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    const stringEx line = stringEx::view(start, feed ? feed : end).trim_right_view().trim_left_view();
    // Only a line starting with '[' can be a header; while no block is
    // open, only a header ending with the marker changes anything, so the
    // regex is spared every other line.
    const bool open = block.count != 0;
    bool marked = false;
    bool is_header = false;
    if (!line.empty() && line[0] == '[') {
      marked = line.ends_with(marker);
      is_header = (open || marked) && line.regex_match(header, 0, false);
    }
    if (is_header) {
      FlushStatBlock(block);
      if (marked) block.Append(line);
    } else if (open) {
      block.Append(line);
    }
    if (!feed) break;
    start = feed + 1;
  }
  FlushStatBlock(block);
}

}  // namespace Velk

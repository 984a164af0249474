// CCsvParser: delimiter-separated rows read back into vectors of text
// fields, the counterpart of CCsvWriter. It reads a data source in
// portions of a buffer size, or a memory buffer; finds the line end when
// none is given; honours one quote character with doubled quotes inside
// quoted fields; and limits the length of a row.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/row_input.h"
#include "string/basic_buffer.h"

namespace Velk {

// Reads CSV rows from a data source.
class CCsvParser {
 public:
  CCsvParser() noexcept = default;
  CCsvParser(const CCsvParser&) = delete;
  CCsvParser& operator=(const CCsvParser&) = delete;
  // Lets go of the source; a failure to destroy it leaves only when no
  // other exception is propagating.
  ~CCsvParser() noexcept(false);

  // The row count starts again at 0. An empty line end is found from the
  // start of the input: up to row_quota bytes (8192 when the quota is 0)
  // are looked at, and they are then parsed first.
  //
  // From the file at the path, which must exist; it is opened with a
  // shared lock taken without waiting, so a file that another holder has
  // locked exclusively fails to open (sysfileExp); the open never waits for
  // a writer either (a FIFO fails at once: it has no size).
  void Open(const stringEx& path, char delimiter, char quote, const stringEx& line_end, int buffer_size);
  // From the source, in portions of buffer_size bytes.
  void Open(const DataSourceHandle& source, char delimiter, char quote, const stringEx& line_end, int buffer_size);
  // From memory: the reader shares the caller's bytes.
  void Open(const byteEx& buffer, char delimiter, char quote, const stringEx& line_end);

  // Empties `row` and reads the next row into it; false at the end of the
  // input. A row ends at the line end's first character outside quotes,
  // and the rest of the line end is skipped unread. Failures (csvExp):
  // code 1 for a quoted field not closed properly, code 5 for a row longer
  // than row_quota + 1 bytes; `row` then holds the fields completed before.
  // Any other failure (memory running out, a failed read) leaves the
  // reader at the row's start: the next call reads the row again.
  bool GetNextRow(std::vector<stringEx>& row);
  // True when the input has no byte left.
  bool IsEof() { return input_.IsEof(); }
  // Lets go of the source and the buffer; the line end becomes empty and
  // the row count 0. The quota stays.
  void Close();

  // The rows read since Open, and the format and input that Open set.
  std::int32_t GetRowCount() const noexcept { return row_count_; }
  char GetQuote() const noexcept { return quote_; }
  char GetDelimiter() const noexcept { return delimiter_; }
  const stringEx& GetLineEnd() const noexcept { return line_end_; }
  const DataSourceHandle& GetSource() const noexcept { return input_.source; }
  std::int32_t GetBufferSize() const noexcept { return input_.buffer_size; }

  // A row may take row_quota + 1 counted bytes: its fields, quotes and
  // delimiters and the first character of its line end. No operation
  // changes it.
  std::uint64_t row_quota = 65535;

 private:
  void SetFormat(char delimiter, char quote, const stringEx& line_end);
  void DetectLineEnd();
  void SkipLineEndRest(IMPL::row_scan& scan);

  char quote_ = 0;
  char delimiter_ = 0;
  stringEx line_end_;
  std::int32_t row_count_ = 0;
  IMPL::row_input input_;
};

}  // namespace Velk

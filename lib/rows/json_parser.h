// CJsonParser: rows written by CJsonWriter read back, one array of strings
// per call. It reads a data source in portions of a buffer size, or a
// memory buffer, and limits the bytes one call may take. It is no general
// JSON reader: blanks, "," and the brackets of an outer array between rows
// are skipped, a quoted string keeps every escaped byte but \r, \t and \n
// as itself, bytes after a closing quote are ignored up to "," or "]", and
// a bare run of bytes up to "," or "]" is a field of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/row_input.h"
#include "string/basic_buffer.h"

namespace Velk {

// Reads JSON rows from a data source.
class CJsonParser {
 public:
  CJsonParser() noexcept = default;
  CJsonParser(const CJsonParser&) = delete;
  CJsonParser& operator=(const CJsonParser&) = delete;
  // Lets go of the source; a failure to destroy it leaves only when no
  // other exception is propagating.
  ~CJsonParser() noexcept(false);

  // The row count starts again at 0.
  // From the file at the path, which must exist; it is opened with a
  // shared lock taken without waiting, so a file that another holder has
  // locked exclusively fails to open (sysfileExp); the open never waits for
  // a writer either (a FIFO fails at once: it has no size).
  void Open(const stringEx& path, int buffer_size);
  // From the source, in portions of buffer_size bytes.
  void Open(const DataSourceHandle& source, int buffer_size);
  // From memory: the reader shares the caller's bytes.
  void Open(const byteEx& buffer);

  // Empties `row` and reads the next row into it; false at the end of the
  // input or at a "]" outside a row. Failures (csvExp): code 1 when the
  // input ends inside a string, code 5 when a call would take more than
  // row_quota + 1 bytes; `row` then holds the fields completed before.
  // Any other failure (memory running out, a failed read) leaves the
  // reader at the row's start: the next call reads the row again.
  bool GetNextRow(std::vector<stringEx>& row);
  // True when the input has no byte left.
  bool IsEof() { return input_.IsEof(); }
  // Lets go of the source and the buffer; the row count becomes 0.
  void Close();

  // The rows read since Open, and the input that Open set.
  std::int32_t GetRowCount() const noexcept { return row_count_; }
  const DataSourceHandle& GetSource() const noexcept { return input_.source; }
  std::int32_t GetBufferSize() const noexcept { return input_.buffer_size; }

  // A call may take row_quota + 1 counted bytes; the bytes skipped after a
  // closing quote do not count. No operation changes it.
  std::uint64_t row_quota = 65535;

 private:
  std::int32_t row_count_ = 0;
  IMPL::row_input input_;
};

}  // namespace Velk

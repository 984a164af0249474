// CJsonWriter: rows of text fields as JSON arrays of strings, one array
// per row, optionally inside one outer array, written through an output
// buffer to a data sink in portions of the buffer size or collected in
// memory. Exactly four bytes are escaped: CR as \r, LF as \n, the double
// quote as \" and the backslash as \\; every other byte is written as it
// is. Pending bytes go out by the rule of rows/row_output.h; a sink that
// stops taking them gives csvExp code 9, and what it did not take stays
// pending.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/row_output.h"
#include "string/basic_buffer.h"

namespace Velk {

// Writes JSON rows to a data sink.
class CJsonWriter {
 public:
  CJsonWriter() noexcept;
  CJsonWriter(const CJsonWriter&) = delete;
  CJsonWriter& operator=(const CJsonWriter&) = delete;
  // Close(); a failure leaves only when no other exception is propagating.
  ~CJsonWriter() noexcept(false);

  // Each Open first runs Close(). The row count starts again at 0; an
  // empty line end stays empty. With `outer`, "[" and the line end are
  // written at once.
  //
  // Into the sink, in portions of about buffer_size bytes.
  void Open(const DataSinkHandle& sink, bool outer, int buffer_size, const stringEx& line_end);
  // Into the file at the path, created or truncated, opened with an
  // exclusive lock taken without waiting: a file that another holder has
  // locked fails to open (sysfileExp) and keeps its content.
  void Open(const stringEx& path, bool outer, int buffer_size, const stringEx& line_end);
  // Into memory: the writer takes over the storage of `buffer` (which is
  // left empty) and collects the whole output there.
  void Open(byteEx& buffer, bool outer, const stringEx& line_end);

  // One row: "," and the line end first unless it is the first row, then
  // "[", each field in double quotes with "," between them, and "]".
  void WriteRow(const std::vector<stringEx>& fields);
  // The same for `count` ranges of bytes.
  void WriteRow(const ROW_FIELD* fields, std::size_t count);

  // Writes out the pending bytes and runs the sink's Flush; nothing
  // without a sink.
  void Flush();
  // With the outer array, the line end and "]" (in memory mode only when
  // the buffer holds something); the pending bytes go to the sink, which
  // is let go of (the last handle destroys it, closing a file). The
  // output, the row count and the line end are reset.
  void Close();
  // With the outer array, the line end and "]"; then the output moves to
  // `out` and the buffer is empty. Sink, row count and line end stay, so
  // a later Close() in memory mode adds nothing.
  void Close(byteEx& out);

  // The rows written since Open, and the format and output that Open set.
  std::int32_t GetRowCount() const noexcept { return row_count_; }
  bool HasOuterArray() const noexcept { return outer_; }
  const stringEx& GetLineEnd() const noexcept { return line_end_; }
  const DataSinkHandle& GetSink() const noexcept { return output_.Sink(); }
  std::int32_t GetBufferSize() const noexcept { return output_.BufferSize(); }
  // The pending bytes, or in memory mode the whole output so far.
  const byteEx& GetBuffer() const noexcept { return output_.Buffer(); }

 private:
  void SetFormat(bool outer, const stringEx& line_end);
  void OpenOuterArray();
  // The row's bytes into an output: the row_output's appends, or room made
  // for the whole row beforehand.
  template <class Out, class Field>
  void EncodeRow(Out& out, const Field* fields, std::size_t count);
  template <class Field>
  void PutRow(const Field* fields, std::size_t count);
  template <class Out>
  static void EncodeEscaped(Out& out, const unsigned char* p, std::size_t n);

  std::int32_t row_count_ = 0;
  bool outer_ = false;
  stringEx line_end_;
  IMPL::row_output output_;
};

}  // namespace Velk

// CCsvWriter: rows of text fields as delimiter-separated text with one
// quote character and a chosen line end, written through an output buffer
// to a data sink in portions of the buffer size, or collected in memory.
// No line end precedes the first row or follows the last, unless each row
// is to end with its own (EndEachRow). Pending bytes go out by the rule of
// rows/row_output.h; a sink that stops taking them gives csvExp code 9,
// and what it did not take stays pending.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/byte_set.h"
#include "rows/row_output.h"
#include "string/basic_buffer.h"

namespace Velk {

// A field given as a range of bytes that the writer only reads.
using CSV_FIELD = ROW_FIELD;

// Writes CSV rows to a data sink, quoting fields only where needed.
class CCsvWriter {
 public:
  CCsvWriter() noexcept;
  CCsvWriter(const CCsvWriter&) = delete;
  CCsvWriter& operator=(const CCsvWriter&) = delete;
  // Writes out the pending bytes (without the sink's Flush), then lets go
  // of the sink. A failure leaves only when no other exception is
  // propagating.
  ~CCsvWriter() noexcept(false);

  // Each Open first writes the pending bytes to a sink held before (its
  // Write, not its Flush). An empty line end stands for GetLineBreak()'s.
  // The quoting set becomes the quote, the delimiter and each character of
  // the line end. The row count starts again at 0.
  //
  // Into the file at the path, which is created or truncated; with `keep`
  // an existing file is not truncated and its bytes are written over from
  // offset 0 (a longer old content keeps its tail). It is opened with an
  // exclusive lock taken without waiting: a file that another holder has
  // locked fails to open (sysfileExp) and keeps its content.
  void Open(const stringEx& path, char delimiter, char quote, bool keep, const stringEx& line_end, int buffer_size);
  // Into the sink, in portions of about buffer_size bytes.
  void Open(const DataSinkHandle& sink, char delimiter, char quote, const stringEx& line_end, int buffer_size);
  // Into memory: the writer takes over the storage of `buffer` (which is
  // left empty) and collects the whole output there, for the caller to read
  // through GetBuffer() before Close.
  void Open(byteEx& buffer, char delimiter, char quote, const stringEx& line_end);

  // One row: the line end first unless it is the first row (after it, with
  // EndEachRow); a field is quoted as quoting_mode says, quotes inside it
  // doubled; the delimiter between fields. A row of no fields writes only
  // the line end.
  void WriteRow(const std::vector<stringEx>& fields) { WriteRow(fields, 0); }
  // The same, for a caller that knows which fields hold no byte of the
  // quoting set: bit i of `plain` set (i < 64) says so of field i, whose
  // test is then spared. The quoting mode still applies.
  void WriteRow(const std::vector<stringEx>& fields, std::uint64_t plain);
  // The same for `count` ranges of bytes, for a caller that may also know
  // which fields do hold such a byte: bit i of `special` says so of field
  // i (i < 64), which is then quoted without a test. A field in neither
  // mask is tested.
  void WriteRow(const CSV_FIELD* fields, std::size_t count, std::uint64_t plain = 0, std::uint64_t special = 0);
  // The same for fields each of whose FieldReadAhead bytes from its start
  // may be read, past its end too (a parser's buffer with room after the
  // bytes it cut the fields from): only a field's own bytes are written,
  // but a short one is copied, and searched for quotes, without a test of
  // its length.
  void WritePaddedRow(const CSV_FIELD* fields, std::size_t count, std::uint64_t plain = 0, std::uint64_t special = 0);
  // The bytes WritePaddedRow may read from a field's start.
  static constexpr std::size_t FieldReadAhead = IMPL::row_field_read_ahead;
  // The rows that `collected`, another writer of the same delimiter, quote
  // and line end in memory mode, has gathered: written here as if each had
  // been written here, in this writer's way of ending rows whichever way
  // `collected` had (its last row gets its line end, or has it left to the
  // next row). With EndEachRow they go to the sink as whole rows, a
  // write-out before or after them, never inside one. `collected` is then
  // empty and counts no row, as if just opened, keeps its buffer's storage
  // and its way of ending rows. Lets several writers encode the rows of one
  // output side by side.
  void TakeRows(CCsvWriter& collected);

  // Each row ended: with `on`, every row is followed by the line end, the
  // last one too, instead of preceded by it, and a row of no fields is the
  // line end alone (an empty line). With a sink, pending bytes then go out
  // only where a row ends, so that each Write call carries whole rows: the
  // rows pending go out before a row that would take them to the buffer
  // size or past it, and a row longer than the buffer waits alone for the
  // next write-out (before the next row, or by a call that writes out). (A
  // sink that takes part of a call is offered the rest at once.) Should
  // the write-out before a row fail, the row is not written and not
  // counted. For readers of a stream, a pipe or a file others append to,
  // whose last line then never lacks its end.
  //
  // Off in a new writer; no Open or Close changes it. Turned on after rows
  // written without it, the line end that the last of them lacks joins the
  // pending bytes at once (without a write-out); turned off after rows
  // written with it, the next row gets no line end before it. Either way
  // the rows stay one line end apart.
  void EndEachRow(bool on);
  bool EndsEachRow() const noexcept { return end_each_row_; }

  // The pending bytes to the sink; nothing without one.
  void FlushBuffer();
  // FlushBuffer, then the sink's Flush; nothing without a sink.
  void Flush();
  // Writes out the pending bytes, lets go of the sink (the last handle
  // destroys it, closing a file) and forgets the output; the line end
  // becomes empty and the row count 0.
  void Close();

  // The rows written since Open, and the format and output that Open set.
  std::int32_t GetRowCount() const noexcept { return row_count_; }
  char GetQuote() const noexcept { return quote_; }
  char GetDelimiter() const noexcept { return delimiter_; }
  const stringEx& GetLineEnd() const noexcept { return line_end_; }
  const stringEx& GetQuotingSet() const noexcept { return quoting_set_; }
  const DataSinkHandle& GetSink() const noexcept { return output_.Sink(); }
  std::int32_t GetBufferSize() const noexcept { return output_.BufferSize(); }
  // The pending bytes, or in memory mode the whole output so far.
  const byteEx& GetBuffer() const noexcept { return output_.Buffer(); }

  // Which fields are quoted: 0 (and any value but 1 and 2) those that hold
  // a character of the quoting set, 1 those and empty fields, 2 every
  // field. No Open changes it.
  std::int32_t quoting_mode = 0;

 private:
  void SetFormat(char delimiter, char quote, const stringEx& line_end);
  // The row's bytes into an output: the row_output's appends, or room made
  // for the whole row beforehand. Field is stringEx or CSV_FIELD; bits of
  // `plain` and `special` say what the caller knows of field i's bytes;
  // `Padded`, that the fields are padded (WritePaddedRow).
  // `Ends`, that the row ends with the line end (EndEachRow).
  template <bool Padded, bool Ends, class Out, class Field>
  void EncodeRow(Out& out, const Field* fields, std::size_t count, std::uint64_t plain, std::uint64_t special);
  template <bool Padded, class Field>
  void PutRow(const Field* fields, std::size_t count, std::uint64_t plain, std::uint64_t special);
  // (Inline: the output's position then stays in a register.)
  template <bool Padded, class Out>
  [[gnu::always_inline]] inline void EncodeQuoted(Out& out, const unsigned char* p, std::size_t n);

  std::int32_t row_count_ = 0;
  char quote_ = 0;
  char delimiter_ = 0;
  bool end_each_row_ = false;  // EndEachRow
  bool unended_ = false;       // the last row waits for its line end
  stringEx line_end_;
  IMPL::row_output output_;
  stringEx quoting_set_;
  IMPL::byte_set quoting_;  // the same, for the test
};

}  // namespace Velk

// The input side that the CSV and JSON row readers share: the bytes read
// and not yet taken, the source they come from, and refilling.
//
// With a source, a used-up buffer is refilled with one Read of the buffer
// size unless the source reports its end; a Read that gives nothing ends
// the input too. The bytes of the row being read stay in the buffer before
// the new ones, so that a row a failure cuts off (memory running out) is
// read again whole by the next call. In memory mode the buffer shares the
// caller's bytes and its end is the end of the input.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "io/data_object.h"
#include "string/basic_buffer.h"
#include "string/shared_handle.h"

namespace Velk {

// A data source shared by handles; the last handle destroys it.
using DataSourceHandle = CSharedObject<TDataSource>;

namespace IMPL {

// A source reading the file at the path from its start: it must exist, and
// is opened read-only with a shared lock taken without waiting (a file
// another holder has locked exclusively fails to open) and the
// sequential-access advice.
DataSourceHandle OpenFileSource(const stringEx& path);

struct row_input {
  row_input() noexcept = default;
  row_input(const row_input&) = delete;
  row_input& operator=(const row_input&) = delete;

  // The buffer is used up: keeps its bytes from `keep_from` on (the row
  // being read, whose start the position holds) at its start, the
  // position on their first, and reads the next portion behind them.
  // False at the end of the input, when no byte came.
  bool Refill(std::size_t keep_from);
  // In memory mode whether the position has reached the end; otherwise
  // false while unread bytes remain, else the source's IsEof.
  bool IsEof();

  // Takes the source and the buffer size and empties the buffer; the old
  // source is let go of last, so a failure to destroy it leaves the new
  // one in place.
  void OpenSource(const DataSourceHandle& next, std::int32_t size);
  // Memory mode: the buffer shares the caller's bytes.
  void OpenMemory(const byteEx& bytes);
  // Reads up to n bytes (one Read) into the emptied buffer, for a reader
  // that looks at the start of the input before parsing it.
  void ReadAhead(std::size_t n);
  // Empties the buffer, then lets go of the source.
  void Close();

  // A reader's end: lets go of the source; the failure to destroy it
  // leaves only when no other exception is propagating.
  void EndOfLife() {
    try {
      Close();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) throw;
    }
  }

  DataSourceHandle source;
  std::int32_t buffer_size = 0;
  byteEx buffer;
  std::uint64_t position = 0;

 private:
  void ReplaceSource(const DataSourceHandle& next);
};

// A reader's result: true when the row holds fields, counting it (the
// count stops at its top); false otherwise.
inline bool RowRead(std::int32_t& row_count, std::size_t fields) noexcept {
  if (fields == 0) return false;
  if (row_count < INT32_MAX) ++row_count;
  return true;
}

// One call's walk over a reader's input: the bytes at hand, the position
// among them and the count of bytes taken against the row quota. The
// reader's own position follows at Sync(); until then it stays at the
// row's start, also across refills.
class row_scan {
 public:
  row_scan(row_input& in, std::uint64_t quota) noexcept
      : in_(in),
        data_(in.buffer.data()),
        length_(in.buffer.length()),
        pos_(in.position),
        start_(in.position),
        quota_(quota) {}
  row_scan(const row_scan&) = delete;
  row_scan& operator=(const row_scan&) = delete;

  // Whether a byte is at hand, after refilling a used-up buffer; false at
  // the end of the input.
  bool Fill() {
    if (pos_ < length_) return true;
    const std::size_t row = pos_ - start_;
    const bool more = in_.Refill(start_);
    data_ = in_.buffer.data();
    length_ = in_.buffer.length();
    start_ = in_.position;
    pos_ = start_ + row;
    if (!more) in_.position = pos_;
    return more;
  }
  // Asked before a byte is taken: a row takes quota + 1 bytes at most.
  bool OverQuota() const noexcept { return taken_ > quota_; }
  // Of the bytes at hand (at least one), how many the row may still take.
  std::size_t Room() const noexcept {
    const std::uint64_t left = quota_ - taken_;
    const std::size_t rest = length_ - pos_ - 1;
    return (left < rest ? static_cast<std::size_t>(left) : rest) + 1;
  }
  std::size_t Available() const noexcept { return length_ - pos_; }
  const unsigned char* At() const noexcept { return data_ + pos_; }
  unsigned char Peek() const noexcept { return data_[pos_]; }
  // Takes n bytes for the row; Pass moves over bytes without counting them.
  void Take(std::size_t n) noexcept {
    pos_ += n;
    taken_ += n;
  }
  void Pass(std::size_t n = 1) noexcept { pos_ += n; }
  std::uint64_t Taken() const noexcept { return taken_; }
  void Sync() noexcept { in_.position = start_ = pos_; }

 private:
  row_input& in_;
  const unsigned char* data_;
  std::size_t length_;
  std::size_t pos_;
  std::size_t start_;  // the row's first byte in the buffer
  std::uint64_t taken_ = 0;
  const std::uint64_t quota_;
};

// The fields of the row a reader fills, written over the strings that the
// caller's vector holds from the row before, so that their storage is used
// again. When it goes (also when a failure passes), the vector is cut to
// the fields completed.
class row_fields {
 public:
  explicit row_fields(std::vector<stringEx>& row) noexcept : row_(row) {}
  row_fields(const row_fields&) = delete;
  row_fields& operator=(const row_fields&) = delete;
  ~row_fields() { row_.resize(done_); }

  // The next field, empty, to be filled and then completed by Done().
  stringEx& Next() {
    if (done_ == row_.size()) return row_.emplace_back();
    stringEx& field = row_[done_];
    field.clear();
    return field;
  }
  void Done() noexcept { ++done_; }
  // An empty field, completed.
  void AddEmpty() {
    Next();
    Done();
  }
  std::size_t Count() const noexcept { return done_; }
  const stringEx& Last() const noexcept { return row_[done_ - 1]; }

 private:
  std::vector<stringEx>& row_;
  std::size_t done_ = 0;
};

}  // namespace IMPL

}  // namespace Velk

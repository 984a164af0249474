// The input side that the CSV and JSON row readers share: the bytes read
// and not yet taken, the source they come from, and refilling.
//
// With a source, a used-up buffer is refilled with one Read of the buffer
// size unless the source reports its end; a Read that gives nothing ends
// the input too. In memory mode the buffer shares the caller's bytes and
// its end is the end of the input.
#pragma once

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

  // True when a byte is at the position, after refilling if need be; false
  // at the end of the input.
  bool Available() { return position < buffer.length() || Refill(); }
  // The buffer is used up: empties it and reads the next portion. False
  // at the end of the input.
  bool Refill();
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

  // Of `available` bytes (at least 1), how many a row may still take when
  // `taken` (at most the quota) are taken: a row takes quota + 1 at most.
  static std::size_t Takeable(std::size_t available, std::uint64_t quota, std::uint64_t taken) noexcept {
    const std::uint64_t left = quota - taken;
    return (left < available - 1 ? static_cast<std::size_t>(left) : available - 1) + 1;
  }

  DataSourceHandle source;
  std::int32_t buffer_size = 0;
  byteEx buffer;
  std::uint64_t position = 0;

 private:
  void ReplaceSource(const DataSourceHandle& next);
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

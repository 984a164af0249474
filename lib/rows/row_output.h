// The output side that the CSV and JSON row writers share: the pending
// bytes, the sink they go to and the one rule for when they go.
//
// A run of several bytes (a line end, an unquoted field, a two-byte escape)
// is appended whole, after writing out the pending bytes when run and
// pending bytes together reach the buffer size. Single bytes (quotes,
// delimiters, the bytes of a quoted field) are appended one at a time, and
// the pending bytes are written out as soon as they reach the buffer size.
// So a run longer than the buffer stays pending until the next write-out.
// A writer that ends each row appends whole rows instead (WholeRow), and
// its write-outs fall only between rows. Without a sink (memory mode)
// nothing is ever written out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "io/data_object.h"
#include "string/basic_buffer.h"
#include "string/fast_path.h"
#include "string/few_bytes.h"
#include "string/shared_handle.h"

namespace Velk {

// A data sink shared by handles; the last handle destroys it.
using DataSinkHandle = CSharedObject<TDataSink>;

// A field given as a range of bytes that a row writer only reads.
struct ROW_FIELD {
  const char* data;    // the first byte
  std::size_t length;  // the bytes
};

namespace IMPL {

// The bytes a padded field (see CCsvWriter::WritePaddedRow) may be read
// from its start, whatever its length.
inline constexpr std::size_t row_field_read_ahead = 32;

// The bytes of either kind of field a row writer takes.
inline const unsigned char* FieldBytes(const stringEx& field) noexcept {
  return reinterpret_cast<const unsigned char*>(field.data());
}
inline std::size_t FieldLength(const stringEx& field) noexcept { return field.length(); }
inline const unsigned char* FieldBytes(const ROW_FIELD& field) noexcept {
  return reinterpret_cast<const unsigned char*>(field.data);
}
inline std::size_t FieldLength(const ROW_FIELD& field) noexcept { return field.length; }

// A sink writing the file at the path from its start, opened write-only
// with `creation` (O_CREAT, with O_TRUNC or not), an exclusive lock taken
// without waiting (a file another holder has locked fails to open, and is
// truncated only once the lock is held), permission bits 0666 and the
// sequential-access advice.
DataSinkHandle OpenFileSink(const stringEx& path, int creation);

class row_output {
 public:
  // `short_write` is the whole message of the failure raised when the sink
  // stops taking bytes: a literal's view, kept as it is.
  explicit row_output(const stringEx& short_write) noexcept : short_write_(short_write) {}
  row_output(const row_output&) = delete;
  row_output& operator=(const row_output&) = delete;

  bool HasSink() const noexcept { return static_cast<bool>(sink_); }
  const DataSinkHandle& Sink() const noexcept { return sink_; }
  std::int32_t BufferSize() const noexcept { return buffer_size_; }
  const byteEx& Buffer() const noexcept { return buffer_; }

  // --- Appending (the rule above) ------------------------------------------
  void Run(const void* p, std::size_t n) {
    if (n == 0) return;
    if (n + buffer_.length() >= limit_) WriteOut();
    buffer_.append(static_cast<const unsigned char*>(p), n);
  }
  void Run(const stringEx& text) { Run(text.data(), text.length()); }
  // A padded field's bytes: here as any run.
  void RunPadded(const void* p, std::size_t n) { Run(p, n); }
  void Byte(unsigned char b) {
    buffer_.push_back(b);
    if (buffer_.length() >= limit_) WriteOut();
  }
  // A run that the caller keeps until the call returns: as Run, but one that
  // would be written out behind the pending bytes goes to the sink from
  // where it lies, after them, without a copy; what the sink does not take
  // of it stays pending, as with WriteOut.
  void Pass(const void* p, std::size_t n);
  // n single bytes, copied in as few chunks as the write-out points allow.
  void Bytes(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    while (n) {
      // Up to the byte that reaches the limit; one byte when already there.
      const std::size_t pending = buffer_.length();
      const std::size_t chunk = pending < limit_ ? std::min(n, limit_ - pending) : 1;
      buffer_.append(bytes, chunk);
      bytes += chunk;
      n -= chunk;
      if (buffer_.length() >= limit_) WriteOut();
    }
  }

  // --- A whole row -----------------------------------------------------------
  // encode(out) appends a row of at most `bound` bytes through out's Run,
  // Byte and Bytes. When the row cannot reach a write-out point (pending
  // bytes and bound stay below the limit, always so in memory mode), out is
  // a direct_output writing straight into room made for the row; else it
  // is this object, with the rule above.
  template <class Encode>
  void Row(std::size_t bound, Encode&& encode);
  // A row that goes out whole, for a writer that ends each row with its
  // line end: encode(out) appends it, of at most `bound` bytes, through a
  // direct_output into room made for it. Before it, the pending bytes
  // (whole rows) are written out when the row takes them to the limit or
  // past it; a row alone stays pending whatever its length. So a write-out
  // ends where a row ends. When that write-out fails, the row is taken out
  // again, unwritten, and what the sink did not take stays pending.
  template <class Encode>
  void WholeRow(std::size_t bound, Encode&& encode);
  // Bytes that end the last pending row (its line end): appended with no
  // write-out before or after them.
  void Append(const stringEx& text) {
    buffer_.append(reinterpret_cast<const unsigned char*>(text.data()), text.length());
  }

  // --- Writing out -----------------------------------------------------------
  // Offers the pending bytes to the sink until it has taken them all; the
  // bytes taken leave the buffer and the rest stays pending. A sink that
  // takes nothing more gives csvExp code 9 with the short-write message; the
  // sink's own failures pass through. A sink may throw after taking part of
  // a call (a file sink whose file refuses the rest): where it has a
  // position, the bytes it moved on by leave the buffer all the same, so
  // that none is offered twice. Nothing without a sink.
  void WriteOut();
  // The sink's Flush after writing out; nothing without a sink.
  void Flush();

  // --- Changing mode -----------------------------------------------------------
  // Sink mode: stores the buffer size, empties the buffer and reserves the
  // size, then takes the sink. Memory mode: takes over the caller's buffer
  // storage (leaving the caller's object empty) and empties it. Either lets
  // go of the old sink last, so a failure to destroy it (a file that cannot
  // be closed) leaves this object in its new mode.
  void OpenSink(const DataSinkHandle& sink, std::int32_t buffer_size);
  void OpenMemory(byteEx& buffer);
  // Empties the buffer, then lets go of the sink (reporting a failure to
  // destroy it); the buffer size stays.
  void Reset();
  // The buffer's content moves to `out`; the buffer is empty after.
  void TakeBuffer(byteEx& out);

  // A writer's last step: runs `step` (writing out, closing), then lets go
  // of the sink. The first failure leaves only when no other exception is
  // propagating.
  template <class Step>
  void EndOfLife(Step&& step) {
    std::exception_ptr failure;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      ReleaseSink();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure && std::uncaught_exceptions() == 0) std::rethrow_exception(failure);
  }

 private:
  void ReleaseSink();
  // Offers n bytes to the sink until it has taken them all or takes none;
  // returns the count taken. When the sink throws, `settle` gets the count
  // it moved by (from its position, where it has one) before the failure
  // passes on.
  template <class Settle>
  std::size_t Offer(const unsigned char* p, std::size_t n, Settle&& settle);
  void Consume(std::size_t taken);
  // WholeRow's write-out of the `pending` bytes before the row behind them.
  void WriteOutBefore(std::size_t pending);
  unsigned char* GrowRoom(std::size_t bound);
  void SetLimit() noexcept;
  // Takes the new sink's seekable side and position, when it has them.
  void FindPosition() noexcept;

  DataSinkHandle sink_;
  // The sink's seekable side and its position after the bytes written out
  // so far; null when it has none or cannot tell it.
  TSeekableSink* seekable_ = nullptr;
  std::int64_t written_to_ = 0;
  std::int32_t buffer_size_ = 0;
  byteEx buffer_;
  // The pending count at which bytes go out: the buffer size (0 for a
  // negative one) with a sink, else never.
  std::size_t limit_ = SIZE_MAX;
  stringEx short_write_;
};

// The appends of row_output into room made beforehand by DirectRoom: the
// same calls, without checks.
struct direct_output {
  unsigned char* at;

  void Run(const void* p, std::size_t n) noexcept {
    // Fields are short: no call for most.
    CopyFewBytes(at, p, n);
    at += n;
  }
  void Run(const stringEx& text) noexcept { Run(text.data(), text.length()); }
  // A padded field's bytes, into room with row_field_read_ahead bytes to
  // spare past the row: a short one by one copy of that many, whatever its
  // length (the bytes past it are written over next).
  void RunPadded(const void* p, std::size_t n) noexcept {
    if (n <= row_field_read_ahead) {
      MarkFastPath(FAST_PATH::row_padded_copy);
      std::memcpy(at, p, row_field_read_ahead);
    } else {
      std::memcpy(at, p, n);
    }
    at += n;
  }
  void Byte(unsigned char b) noexcept { *at++ = b; }
  void Bytes(const void* p, std::size_t n) noexcept { Run(p, n); }
};

// An encoder's hold on its output: a direct_output is copied into the
// encoder's frame and back when the hold ends, so that its position stays
// in a register (reached through the caller's reference, it lies in memory,
// and any byte stored could be it: it was read again after each); a
// row_output is used where it is.
template <class Out>
class output_hold {
 public:
  explicit output_hold(Out& out) noexcept : out_(out) {}
  Out& Get() noexcept { return out_; }

 private:
  Out& out_;
};

template <>
class output_hold<direct_output> {
 public:
  explicit output_hold(direct_output& out) noexcept : origin_(out), copy_(out) {}
  output_hold(const output_hold&) = delete;
  output_hold& operator=(const output_hold&) = delete;
  ~output_hold() { origin_ = copy_; }
  direct_output& Get() noexcept { return copy_; }

 private:
  direct_output& origin_;
  direct_output copy_;
};

template <class Encode>
void row_output::Row(std::size_t bound, Encode&& encode) {
  const std::size_t pending = buffer_.length();
  unsigned char* room = nullptr;
  if (pending < limit_ && bound < limit_ - pending) {
    room = buffer_.room_behind(bound);
    if (!room) room = GrowRoom(bound);
  }
  if (!room) {
    encode(*this);
    return;
  }
  MarkFastPath(FAST_PATH::row_direct);
  direct_output direct{room};
  encode(direct);
  buffer_.set_length(static_cast<std::size_t>(direct.at - buffer_.data()));
}

template <class Encode>
void row_output::WholeRow(std::size_t bound, Encode&& encode) {
  const std::size_t pending = buffer_.length();
  unsigned char* room = buffer_.room_behind(bound);
  if (!room) room = GrowRoom(bound);
  direct_output direct{room};
  encode(direct);
  const auto end = static_cast<std::size_t>(direct.at - buffer_.data());
  buffer_.set_length(end);
  if (pending != 0 && end >= limit_) WriteOutBefore(pending);
}

}  // namespace IMPL

}  // namespace Velk

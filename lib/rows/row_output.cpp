// The row writers' output: writing out, and changing between sink and
// memory mode.
#include "rows/row_output.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "io/file_data.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"

namespace Velk::IMPL {

namespace {
const registry_unit_modules modules;

// csvExp code of a sink that stopped taking bytes.
constexpr int short_write_code = 9;
}  // namespace

DataSinkHandle OpenFileSink(const stringEx& path, int creation) {
  CSysFile file;
  file.Open(path, O_WRONLY, creation, 2, 0666, 8);
  return DataSinkHandle(new CGenericSeekableSink<CSysFile>(file));
}

// Settle runs only on the exception path; after a normal return the caller settles the count
// itself, so the bytes taken are accounted for once either way.
template <class Settle>
std::size_t row_output::Offer(const unsigned char* p, std::size_t n, Settle&& settle) {
  TDataSink& sink = *sink_;
  std::size_t taken = 0;
  try {
    WriteLoop(p, n, [&](const void* q, std::size_t k) {
      const std::size_t count = sink.Write(q, k);
      taken += std::min(count, k);
      return count;
    });
  } catch (...) {
    if (seekable_) {
      try {
        // The call that threw returned no count, so the sink's position tells how far it got: with
        // written_to_ at 100, 20 bytes counted and the position now 130, taken becomes 30. This
        // needs written_to_ to be the position before this offer, which is why it moves on only
        // when the bytes are settled.
        const std::int64_t moved = seekable_->GetCurrentPos() - written_to_;
        if (moved > 0) taken = std::max(taken, std::min(n, static_cast<std::size_t>(moved)));
      } catch (...) {  // the write's failure is the one to report
      }
    }
    settle(taken);
    throw;
  }
  return taken;
}

void row_output::WriteOut() {
  const std::size_t n = buffer_.length();
  if (n == 0 || !sink_) return;
  const std::size_t taken = Offer(buffer_.data(), n, [this](std::size_t moved) { Consume(moved); });
  Consume(taken);
  if (taken < n) throw csvExp(short_write_code, short_write_);
}

void row_output::WriteOutBefore(std::size_t pending) {
  // The row behind them leaves again; what the sink did not take stays.
  const auto settle = [this, pending](std::size_t taken) {
    // The cut comes first because Consume compares with the buffer's whole length. With 80 pending
    // bytes, a row of 40 and a sink that took 50, the buffer is cut from 120 to 80 and keeps 30.
    buffer_.set_length(pending);
    Consume(taken);
  };
  const std::size_t taken = Offer(buffer_.data(), pending, settle);
  if (taken < pending) {
    settle(taken);
    throw csvExp(short_write_code, short_write_);
  }
  Consume(taken);
}

void row_output::Pass(const void* p, std::size_t n) {
  if (!sink_ || n + buffer_.length() < limit_) {
    Run(p, n);
    return;
  }
  // Earlier bytes must reach the sink first. If this throws, nothing of the new run has been
  // appended.
  WriteOut();
  const auto* bytes = static_cast<const unsigned char*>(p);
  const auto settle = [this, bytes, n](std::size_t taken) {
    written_to_ += static_cast<std::int64_t>(taken);
    // The buffer is empty here, so the rest becomes the only pending bytes: of a 200-byte run with
    // 150 taken, the last 50 are kept.
    buffer_.append(bytes + taken, n - taken);
  };
  const std::size_t taken = Offer(bytes, n, settle);
  settle(taken);
  if (taken < n) throw csvExp(short_write_code, short_write_);
}

unsigned char* row_output::GrowRoom(std::size_t bound) {
  buffer_.reserve(buffer_.length() + bound);
  return buffer_.room_behind(bound);
}

void row_output::Flush() {
  if (!sink_) return;
  WriteOut();
  sink_->Flush();
}

void row_output::OpenSink(const DataSinkHandle& sink, std::int32_t buffer_size) {
  buffer_size_ = buffer_size;
  buffer_.clear();
  if (buffer_size > 0) buffer_.reserve(static_cast<std::size_t>(buffer_size));
  DataSinkHandle old = std::exchange(sink_, sink);
  // Needs both the new sink and the new buffer size in place.
  SetLimit();
  FindPosition();
  old.reset_reporting();
}

void row_output::OpenMemory(byteEx& buffer) {
  buffer_size_ = 0;
  buffer_ = std::move(buffer);
  buffer_.clear();
  ReleaseSink();
}

void row_output::Reset() {
  buffer_.clear();
  ReleaseSink();
}

void row_output::TakeBuffer(byteEx& out) {
  out = std::move(buffer_);
  buffer_.clear();
}

void row_output::ReleaseSink() {
  DataSinkHandle old = std::move(sink_);
  SetLimit();
  // This raw pointer refers to the sink's object, so it is cleared before the handle that may
  // destroy it is let go.
  seekable_ = nullptr;
  old.reset_reporting();
}

void row_output::Consume(std::size_t taken) {
  written_to_ += static_cast<std::int64_t>(taken);
  if (taken >= buffer_.length())
    buffer_.clear();
  else if (taken)
    buffer_.erase(0, taken);
}

void row_output::FindPosition() noexcept {
  seekable_ = nullptr;
  if (auto* seekable = dynamic_cast<TSeekableSink*>(sink_.get())) {
    try {
      written_to_ = seekable->GetCurrentPos();
      // Set only once the position is known, so a non-null seekable_ means that written_to_ can be
      // relied on.
      seekable_ = seekable;
    } catch (...) {  // a pipe or a FIFO: no position to go by
    }
  }
}

void row_output::SetLimit() noexcept {
  // With a limit of 0 a single byte goes out at once, while a run waits for the next append or
  // write-out.
  limit_ = !sink_ ? SIZE_MAX : buffer_size_ > 0 ? static_cast<std::size_t>(buffer_size_) : 0;
}

}  // namespace Velk::IMPL

// The buffered file source and sink: the paths that reach the file.
#include "io/buffered_data.h"

#include <algorithm>
#include <exception>

#include "io/file_data.h"

namespace Velk {

// --- Source ----------------------------------------------------------------------

std::size_t CBufferedSeekableSource<CSysFile>::ReadOnward(void* dst, std::size_t len) {
  auto* to = static_cast<unsigned char*>(dst);
  // The unread bytes first; they count as taken only once the file call
  // below has succeeded, so a failing call leaves the source as it was (a
  // failing read transfers nothing, so the storage still holds them).
  const std::size_t unread = Unread();
  if (unread) std::memcpy(to, buffer_.data() + cursor_.position, unread);
  const std::size_t rest = len - unread;
  if (rest >= size_) {
    const auto got = static_cast<std::size_t>(file_.Read(to + unread, rest));
    DropUnread();
    return unread + got;
  }
  const auto got = static_cast<std::size_t>(file_.Read(buffer_.data(), static_cast<std::size_t>(size_)));
  buffer_.set_length(got);
  const std::size_t copied = std::min(got, rest);
  if (copied) std::memcpy(to + unread, buffer_.data(), copied);
  cursor_.position = copied;
  return unread + copied;
}

bool CBufferedSeekableSource<CSysFile>::IsEof() {
  if (Unread() != 0) return false;
  const std::int64_t size = file_.GetSize();
  return file_.GetCurrentPos() >= size;
}

void CBufferedSeekableSource<CSysFile>::SeekBegin(std::int64_t offset) {
  file_.SeekBegin(offset);
  DropUnread();
}

void CBufferedSeekableSource<CSysFile>::SeekCurrent(std::int64_t delta) {
  if (delta == 0) return;
  // The file stands at the end of the unread bytes.
  file_.SeekCurrent(delta - static_cast<std::int64_t>(Unread()));
  DropUnread();
}

void CBufferedSeekableSource<CSysFile>::SeekEnd(std::int64_t delta) {
  file_.SeekEnd(delta);
  DropUnread();
}

std::int64_t CBufferedSeekableSource<CSysFile>::GetCurrentPos() {
  return file_.GetCurrentPos() - static_cast<std::int64_t>(Unread());
}

std::int64_t CBufferedSeekableSource<CSysFile>::GetSize() { return file_.GetSize(); }

// --- Sink ------------------------------------------------------------------------

CBufferedSeekableSink<CSysFile>::CBufferedSeekableSink(const CSysFile& file, std::uint64_t buffer_size)
    : buffered_file(file, buffer_size), uncaught_(std::uncaught_exceptions()) {}

CBufferedSeekableSink<CSysFile>::~CBufferedSeekableSink() noexcept(false) {
  if (buffer_.empty() || !file_.IsOpen()) return;
  if (std::uncaught_exceptions() == uncaught_) {
    // Thrown from here, the failure still lets the buffer and the file
    // copy go first: members are destroyed on the way out.
    WriteOut();
    return;
  }
  try {
    WriteOut();
  } catch (...) {
    // Another failure is unwinding: it is the one the caller hears of.
  }
}

void CBufferedSeekableSink<CSysFile>::WriteOut() {
  const std::size_t pending = buffer_.length();
  if (pending == 0) return;
  // What the file took before a failure leaves the buffer; the rest stays
  // pending, to be written once by a later call.
  std::size_t written = 0;
  try {
    IMPL::WriteComplete(file_, buffer_.data(), pending, "CSysFile::Write", &written);
  } catch (...) {
    const std::size_t rest = pending - std::min(written, pending);
    if (rest != pending) std::memmove(buffer_.data(), buffer_.data() + (pending - rest), rest);
    buffer_.set_length(rest);
    cursor_.position = rest;
    throw;
  }
  buffer_.set_length(0);
  cursor_.position = 0;
}

std::size_t CBufferedSeekableSink<CSysFile>::WriteFilling(const void* src, std::size_t len) {
  if (len < size_) {
    // The buffer grows past its size when it already holds bytes.
    cursor_.Write(src, len);
    if (buffer_.length() >= size_) WriteOut();
    return len;
  }
  WriteOut();
  IMPL::WriteComplete(file_, src, len, "CSysFile::Write");
  return len;
}

void CBufferedSeekableSink<CSysFile>::Flush() {
  WriteOut();
  file_.Flush();
}

void CBufferedSeekableSink<CSysFile>::SeekBegin(std::int64_t offset) {
  WriteOut();
  file_.SeekBegin(offset);
}

void CBufferedSeekableSink<CSysFile>::SeekCurrent(std::int64_t delta) {
  WriteOut();
  file_.SeekCurrent(delta);
}

void CBufferedSeekableSink<CSysFile>::SeekEnd(std::int64_t delta) {
  WriteOut();
  file_.SeekEnd(delta);
}

std::int64_t CBufferedSeekableSink<CSysFile>::GetCurrentPos() {
  return file_.GetCurrentPos() + static_cast<std::int64_t>(buffer_.length());
}

std::int64_t CBufferedSeekableSink<CSysFile>::GetSize() {
  WriteOut();
  return file_.GetSize();
}

}  // namespace Velk

// The row readers' input: refilling from the source, and changing between
// source and memory mode.
#include "rows/row_input.h"

#include <fcntl.h>

#include <cstring>
#include <utility>

#include "io/file_data.h"
#include "string/unit_modules.h"

namespace Velk::IMPL {

namespace {
const registry_unit_modules modules;
}  // namespace

DataSourceHandle OpenFileSource(const stringEx& path) {
  CSysFile file;
  // Never waits for a FIFO's writer (a FIFO then fails: it has no size).
  file.Open(path, O_RDONLY, 0, 1, 0666, 8 | 16);
  return DataSourceHandle(new CGenericSeekableSource<CSysFile>(file));
}

bool row_input::Refill(std::size_t keep_from) {
  if (!source || buffer_size <= 0 || source->IsEof()) return false;
  const auto n = static_cast<std::size_t>(buffer_size);
  const std::size_t kept = buffer.length() - keep_from;
  // Room first: should it fail, the buffer and the position are as they were.
  buffer.reserve(kept + n);
  if (keep_from != 0) {
    std::memmove(buffer.data(), buffer.data() + keep_from, kept);
    buffer.set_length(kept);
    position = 0;
  }
  const std::size_t got = source->Read(buffer.room_behind(n), n);
  buffer.set_length(kept + (got < n ? got : n));
  return got != 0;
}

void row_input::ReadAhead(std::size_t n) {
  buffer.clear();
  position = 0;
  if (n == 0 || !source) return;
  buffer.reserve(n);
  unsigned char* room = buffer.room_behind(n);
  const std::size_t got = source->Read(room, n);
  buffer.set_length(got < n ? got : n);
}

bool row_input::IsEof() {
  if (position < buffer.length() || !source) return position >= buffer.length();
  return source->IsEof();
}

void row_input::ReplaceSource(const DataSourceHandle& next) {
  DataSourceHandle old = std::exchange(source, next);
  old.reset_reporting();
}

void row_input::OpenSource(const DataSourceHandle& next, std::int32_t size) {
  buffer_size = size;
  buffer.clear();
  position = 0;
  if (size > 0) buffer.reserve(static_cast<std::size_t>(size));
  ReplaceSource(next);
}

void row_input::OpenMemory(const byteEx& bytes) {
  buffer_size = 0;
  buffer = bytes;
  position = 0;
  ReplaceSource(DataSourceHandle());
}

void row_input::Close() {
  buffer.clear();
  position = 0;
  ReplaceSource(DataSourceHandle());
}

}  // namespace Velk::IMPL

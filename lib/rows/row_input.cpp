// The row readers' input: refilling from the source, and changing between
// source and memory mode.
#include "rows/row_input.h"

#include <fcntl.h>

#include <utility>

#include "io/file_data.h"
#include "string/unit_modules.h"

namespace Velk::IMPL {

namespace {
const registry_unit_modules modules;
}  // namespace

DataSourceHandle OpenFileSource(const stringEx& path) {
  CSysFile file;
  file.Open(path, O_RDONLY, 0, 1, 0666, 8);
  return DataSourceHandle(new CGenericSeekableSource<CSysFile>(file));
}

bool row_input::Refill() {
  if (!source || source->IsEof()) return false;
  buffer.clear();
  position = 0;
  if (buffer_size <= 0) return false;
  ReadAhead(static_cast<std::size_t>(buffer_size));
  return !buffer.empty();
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

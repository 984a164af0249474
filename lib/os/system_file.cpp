// A small system file read whole (see system_file.h).
#include "os/system_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Velk {

namespace {

// /proc files report a size of 0: read in growing steps until the end.
constexpr std::size_t step = 4096;

bool ReadAll(stringEx& content, int descriptor, std::size_t limit, IMPL::past_limit longer) {
  // One byte past the limit tells a longer file apart.
  const std::size_t wanted = longer == IMPL::past_limit::refuse ? limit + 1 : limit;
  std::size_t length = 0;
  while (length < wanted) {
    const std::size_t count = std::min(std::max(step, length / 2), wanted - length);
    content.reserve(length + count + 1);
    const ssize_t got = read(descriptor, content.data() + length, count);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    length += static_cast<std::size_t>(got);
    content.set_length_terminated(length);
  }
  return length <= limit;
}

}  // namespace

bool IMPL::ReadSystemFile(stringEx& content, const char* path, std::size_t limit, past_limit longer) {
  content = stringEx();
  int descriptor;
  do descriptor = open(path, O_RDONLY | O_CLOEXEC);
  while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return false;
  bool read_whole = false;
  try {
    read_whole = ReadAll(content, descriptor, limit, longer);
  } catch (...) {
    close(descriptor);
    throw;
  }
  close(descriptor);  // never again after EINTR: the descriptor is gone either way
  if (!read_whole) content = stringEx();
  return read_whole;
}

}  // namespace Velk

// Fuzz target: the mount table parser on any bytes. The first byte chooses
// the command's output form; the rest is the table text. Every entry's
// mount point is empty or ends with "/", neither field holds a line feed,
// and the count is the number of entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/dir.h"
#include "io/dir_mount_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velk;
  if (size == 0) return 0;
  const bool command_output = data[0] & 1;
  stringEx text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<MOUNT_ENTRY> table;
  const int count = IMPL::ParseMountTable(text, command_output, table);
  if (count < 0 || static_cast<std::size_t>(count) != table.size()) std::abort();
  for (const MOUNT_ENTRY& entry : table) {
    if (!entry.mount_point.empty() && entry.mount_point.back() != '/') std::abort();
    if (entry.device.empty()) std::abort();
    if (command_output && (entry.mount_point.find_char('\n') != npos || entry.device.find_char('\n') != npos))
      std::abort();
  }
  return 0;
}

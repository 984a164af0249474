// Fuzz target: the maps-list reader on any bytes. Both forms must give one
// record per line at most, the path form only paths starting with "/" that
// are pieces of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "io/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velk;
  const stringEx text(reinterpret_cast<const char*>(data), size);
  const std::string_view whole(text.data() ? text.data() : "", text.length());
  std::size_t lines = 1;
  for (const char c : whole) lines += c == '\n';

  std::vector<MAPPED_REGION> files;
  IMPL::ParseProcMaps(text, files);
  if (files.size() > lines) std::abort();
  for (const MAPPED_REGION& region : files) {
    const std::string_view path(region.path.data(), region.path.length());
    if (path.empty() || path.front() != '/' || whole.find(path) == std::string_view::npos) std::abort();
  }

  std::vector<MEMORY_REGION> regions;
  IMPL::ParseProcMaps(text, regions);
  if (regions.size() > lines || files.size() > regions.size()) std::abort();
  for (const MEMORY_REGION& region : regions)
    if (region.protection < 0 || region.protection > 7) std::abort();
  return 0;
}

// Fuzz target: string-set payloads as files and diffs bring them, any
// bytes. Unpacking never reads past the payload and reserves no more
// entries than it could hold; packing what was unpacked and unpacking it
// again gives the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velk;
  // A view of exactly the input: the sanitizer sees any read beyond it.
  const byteEx payload = byteEx::view(data, size);
  reg_string_list first;
  CFakeRegistry::_UnpackStringSet(payload, first);
  if (size >= 4 && first.capacity() > (size - 4) / 4 + 1) std::abort();
  // Every entry came from its length field and the bytes present.
  std::size_t bytes = 0;
  for (const stringEx& text : first) bytes += 4 + text.length();
  if (bytes != 0 && bytes > size - 4) std::abort();

  byteEx packed;
  CFakeRegistry::_PackStringSet(first, packed);
  reg_string_list second;
  CFakeRegistry::_UnpackStringSet(packed, second);
  if (second != first) std::abort();
  return 0;
}

// Fuzz target: opening a registry image of any revision from any bytes.
// A parse either succeeds or fails with regExp code 3 (invalid data) or 5
// (input failure); what it read must save and read back to the same image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "registry/registry.h"
#include "registry/registry_image.h"

namespace {

using namespace Velk;

bool SameBytes(const byteEx& a, const byteEx& b) {
  return a.length() == b.length() && (a.empty() || std::memcmp(a.data(), b.data(), a.length()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CFakeRegistry key;
  try {
    key.Open(static_cast<const void*>(data), size);
  } catch (const regExp& e) {
    if (e.code != 3 && e.code != 5) std::abort();
    return 0;
  }
  byteEx first, second;
  key.Save(first);
  CFakeRegistry back;
  back.Open(first);
  back.Save(second);
  if (!SameBytes(first, second)) std::abort();
  return 0;
}

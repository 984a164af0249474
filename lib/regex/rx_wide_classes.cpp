// The wide instance's class lookup (see rx_wide_classes.h).
#include "regex/rx_wide_classes.h"

#include <cstring>

namespace Velk::IMPL {

// Scans the class table linearly, comparing the whole span from name to end, which needs no
// terminator, with each narrow name.
const RxWideClass* RxFindWideClass(const wchar_t* name, const wchar_t* end) {
  const size_t len = static_cast<size_t>(end - name);
  if (len == 0) return nullptr;
  for (const RxWideClass& wc : rx_wide_classes) {
    // Equal lengths keep the loop below inside both strings and rule out prefixes: "al" has length
    // 2, "alpha" 5.
    if (static_cast<wchar_t>(wc.name[0]) != name[0] || std::strlen(wc.name) != len) continue;
    size_t i = 0;
    while (i < len && name[i] == static_cast<wchar_t>(wc.name[i])) i++;
    if (i == len) return &wc;
  }
  return nullptr;
}

}  // namespace Velk::IMPL

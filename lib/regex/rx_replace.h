// Regex replace and the searches with a compiled pattern. The members are
// basic_buffer's (regex_search_compiled, regex_search_nth_compiled and the
// four regex_replace forms); this header holds the template processing
// that replace applies to every match.
#pragma once

#include <cstddef>

#include "regex/rx_string_layer.h"

namespace Velk::IMPL {

// Appends the template for a match found at pos in text: "\k" puts in
// reported pair k (0 the match, 1..9 its groups) when k < pairs and the
// pair took part, and nothing otherwise; a backslash before any other
// element gives that element; a trailing backslash is dropped. Inserted
// text is never read as template.
template <class T>
void RxAppendTemplate(basic_buffer<T>& out, const basic_buffer<T>& tpl, const T* text, std::size_t length,
                      std::size_t pos, const RxMatch* matches, std::size_t pairs) {
  const T* const p = tpl.data();
  const std::size_t n = tpl.length();
  std::size_t i = 0;
  while (i < n) {
    const T* hit = basic_buffer<T>::traits_find(p + i, n - i, T('\\'));
    if (!hit) {
      out.append(p + i, n - i);
      return;
    }
    const auto b = static_cast<std::size_t>(hit - p);
    out.append(p + i, b - i);
    if (b + 1 == n) return;
    const T c = p[b + 1];
    if (c >= T('0') && c <= T('9')) {
      const auto k = static_cast<std::size_t>(c - T('0'));
      if (k < pairs && matches[k].start >= 0) {
        const std::size_t from = pos + static_cast<std::size_t>(matches[k].start);
        const std::size_t to = std::min(pos + static_cast<std::size_t>(matches[k].end), length);
        if (from < to) out.append(text + from, to - from);
      }
    } else {
      out.push_back(c);
    }
    i = b + 2;
  }
}

}  // namespace Velk::IMPL

// Helpers of the regex heap walks: a record's kept automata dropped, so
// that its next execution builds, and allocates, every one it needs.
#pragma once

#include <cstddef>

#include "regex/rx_execute.h"
#include "regex/rx_string_layer.h"

namespace rx_heap_walk_util {

template <class Ch>
void ForgetAutomata(Velk::RxRecord& rec) {
  auto* g = static_cast<Velk::IMPL::RxInnards<Ch>*>(rec.innards);
  for (std::size_t i = 0; i < g->ncached; i++) Velk::IMPL::FreeDfa(g->cached[i].exchange(nullptr));
  Velk::IMPL::RxReleaseEndsMemo(g);
}

inline void ForgetAutomata(const Velk::RxHandle& handle) {
  Velk::RxRecord& rec = handle.get()->record;
  if (rec.char_size == 1)
    ForgetAutomata<char>(rec);
  else
    ForgetAutomata<wchar_t>(rec);
}

}  // namespace rx_heap_walk_util

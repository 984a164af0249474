// The one retry rule of the file layer's system calls: a call that a
// signal interrupts (EINTR) is made again.
#pragma once

#include <cerrno>

namespace Velk::IMPL {

// `call` made again while it fails with EINTR: its result, with errno as
// the last call left it. Every call the file layer makes goes through it
// but close(2), whose descriptor Linux has released by then.
template <class Call>
auto Uninterrupted(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace Velk::IMPL

// The calling thread's call stack as text.
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "os/process_context.h"

namespace Velk {

namespace {
constexpr int max_frames = 32;
constexpr std::size_t initial_room = 159;

struct free_block {
  void operator()(char** block) const noexcept { std::free(block); }
};
}  // namespace

// Kept out of line so that its own frame is the first one.
[[gnu::noinline]] stringEx GetBacktraceText() noexcept {
  void* frames[max_frames];
  const int count = backtrace(frames, max_frames);
  const std::unique_ptr<char*, free_block> texts(count > 0 ? backtrace_symbols(frames, count) : nullptr);
  if (!texts) return stringEx::global_empty();
  try {
    stringEx text;
    text.reserve(initial_room);
    for (int i = 0; i < count; ++i) {
      text.append("  ", 2);
      text.append(texts.get()[i]);
      text.push_back('\n');
    }
    return text;
  } catch (...) {
    return stringEx::global_empty();
  }
}

}  // namespace Velk

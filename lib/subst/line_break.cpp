// Line breaks: the platform's, and the one a text or a source uses.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "io/data_object.h"
#include "subst/process_context.h"

namespace Velk {

namespace {

constexpr std::size_t default_probe = 8192;

struct free_block {
  void operator()(char* p) const noexcept { std::free(p); }
};

stringEx LineFeed() noexcept { return stringEx::view("\n", 1); }

stringEx Detect(const char* p, std::size_t n) noexcept {
  std::size_t cr = 0, lf = 0, pairs = 0;
  char previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\r') {
      ++cr;
    } else if (c == '\n') {
      ++lf;
      if (previous == '\r') ++pairs;
    }
    previous = c;
  }
  if (cr == 0 && lf == 0) return LineFeed();
  if (pairs >= lf && pairs >= cr) return stringEx::view("\r\n", 2);
  if (cr > pairs && cr > lf) return stringEx::view("\r", 1);
  return LineFeed();
}

}  // namespace

stringEx GetLineBreak() noexcept { return LineFeed(); }

stringEx DetectLineBreak(const stringEx& text) noexcept { return Detect(text.data(), text.length()); }

stringEx DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept {
  if (probe == 0) probe = default_probe;
  bool moved = false;
  std::int64_t start = 0;
  try {
    start = source.GetCurrentPos();
    // malloc: a probe too large to hold gives the default, not the
    // allocator's fatal end.
    const std::unique_ptr<char, free_block> bytes(static_cast<char*>(std::malloc(probe)));
    if (!bytes) return LineFeed();
    moved = true;
    const std::size_t got = source.Read(bytes.get(), probe);
    if (got == 0) return LineFeed();
    // A caller that was not at the start reads on from where it was.
    source.SeekBegin(start);
    moved = false;
    return Detect(bytes.get(), got < probe ? got : probe);
  } catch (...) {
    if (moved) {
      try {
        source.SeekBegin(start);
      } catch (...) {
      }
    }
    return LineFeed();
  }
}

}  // namespace Velk

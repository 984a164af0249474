// Line breaks: the platform's, and the one a text or a source uses.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "io/data_object.h"
#include "io/line_break.h"
#include "string/heap_calls.h"

namespace Velk {

namespace {

// The probe in bytes when the caller gives 0: 8192 units of char, 4096 of
// wchar_t.
template <class T>
constexpr std::size_t default_probe = 8192 * (sizeof(T) == 1 ? 1 : 2);

struct free_block {
  void operator()(char* p) const noexcept { std::free(p); }
};

template <class T>
struct Literals;
template <>
struct Literals<char> {
  static constexpr const char* lf = "\n";
  static constexpr const char* crlf = "\r\n";
};
template <>
struct Literals<wchar_t> {
  static constexpr const wchar_t* lf = L"\n";
  static constexpr const wchar_t* crlf = L"\r\n";
};

template <class T>
basic_buffer<T> LineFeed() noexcept {
  return basic_buffer<T>::view(Literals<T>::lf, 1);
}

template <class T>
basic_buffer<T> Detect(const T* p, std::size_t n) noexcept {
  std::size_t cr = 0, lf = 0, pairs = 0;
  T previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T c = p[i];
    if (c == T('\r')) {
      ++cr;
    } else if (c == T('\n')) {
      ++lf;
      if (previous == T('\r')) ++pairs;
    }
    previous = c;
  }
  if (cr == 0 && lf == 0) return LineFeed<T>();
  if (pairs >= lf && pairs >= cr) return basic_buffer<T>::view(Literals<T>::crlf, 2);
  if (cr > pairs && cr > lf) return basic_buffer<T>::view(Literals<T>::crlf, 1);
  return LineFeed<T>();
}

template <class T>
basic_buffer<T> DetectInSource(TSeekableSource& source, std::size_t probe) noexcept {
  if (probe == 0) probe = default_probe<T>;
  bool moved = false;
  std::int64_t start = 0;
  try {
    start = source.GetCurrentPos();
    // A C heap block: a probe too large to hold gives the default, not the
    // allocator's fatal end. Its alignment suits every unit type.
    const std::unique_ptr<char, free_block> bytes(static_cast<char*>(IMPL::HeapMalloc(probe)));
    if (!bytes) return LineFeed<T>();
    moved = true;
    const std::size_t got = source.Read(bytes.get(), probe);
    if (got == 0) return LineFeed<T>();
    // A caller that was not at the start reads on from where it was.
    source.SeekBegin(start);
    moved = false;
    return Detect(reinterpret_cast<const T*>(bytes.get()), (got < probe ? got : probe) / sizeof(T));
  } catch (...) {
    if (moved) {
      try {
        source.SeekBegin(start);
      } catch (...) {
      }
    }
    return LineFeed<T>();
  }
}

}  // namespace

template <>
stringEx GetLineBreak<char>() noexcept {
  return LineFeed<char>();
}
template <>
wstringEx GetLineBreak<wchar_t>() noexcept {
  return LineFeed<wchar_t>();
}

stringEx DetectLineBreak(const stringEx& text) noexcept { return Detect(text.data(), text.length()); }
wstringEx DetectLineBreak(const wstringEx& text) noexcept { return Detect(text.data(), text.length()); }

stringEx DetectLineBreak(TSeekableSource& source, std::size_t probe) noexcept {
  return DetectInSource<char>(source, probe);
}

template <>
stringEx DetectLineBreak<char>(TSeekableSource& source, std::size_t probe) noexcept {
  return DetectInSource<char>(source, probe);
}
template <>
wstringEx DetectLineBreak<wchar_t>(TSeekableSource& source, std::size_t probe) noexcept {
  return DetectInSource<wchar_t>(source, probe);
}

}  // namespace Velk

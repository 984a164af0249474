// The process's own command line, read from /proc.
#include <cstring>

#include "subst/process_context.h"
#include "sys/process.h"
#include "sys/procfs.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

constexpr std::size_t cmdline_first_read = 1024;

bool NeedsQuotes(const char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case ' ':
      case '\t':
      case '\v':
      case '\r':
      case '\n':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

namespace IMPL {

// With ls, NUL, a b, NUL as input, trimming leaves n = 6; the pieces end at 2 and 6, start then
// becomes 7 and the loop stops, giving ls "a b".
stringEx FormatCmdLine(const stringEx& raw) {
  const char* const p = raw.data();
  std::size_t n = raw.length();
  while (n && p[n - 1] == '\0') --n;
  if (n == 0) return stringEx();
  // One string: the program's single argument, or a title the process
  // wrote over its arguments. Either way it is shown as it is.
  if (!std::memchr(p, '\0', n)) return stringEx(p, n);

  stringEx line;
  // Pieces and their blanks need at most n + 1 bytes, which leaves room for the quotes of seven
  // pieces before the string has to grow.
  line.reserve(n + 16);
  std::size_t start = 0;
  // The last piece has no NUL after the trimming, so its end is n and the next start, n + 1, ends
  // the loop; the bound also keeps n - start from wrapping.
  while (start <= n) {
    const void* nul = std::memchr(p + start, '\0', n - start);
    const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : n;
    const std::size_t length = end - start;
    if (length) {
      if (NeedsQuotes(p + start, length)) {
        line.push_back('"');
        line.append(p + start, length);
        line.push_back('"');
      } else {
        line.append(p + start, length);
      }
      line.push_back(' ');
    }
    start = end + 1;
  }
  // Every piece kept was followed by a blank, so exactly one is surplus at the end.
  if (line.length()) line.pop_back();
  return line;
}

}  // namespace IMPL

template <>
stringEx GetCmdLine<char>() noexcept {
  try {
    stringEx raw;
    ReadProcFile(raw, stringEx::view("/proc/self/cmdline"), cmdline_first_read);
    return IMPL::FormatCmdLine(raw);
  } catch (...) {
    return stringEx();
  }
}

template <>
wstringEx GetCmdLine<wchar_t>() noexcept {
  try {
    // The narrow form turns its own failures into an empty string, so the catch here is for the
    // conversion.
    return ToWide(GetCmdLine<char>());
  } catch (...) {
    return wstringEx();
  }
}

stringEx CProcess::GetCmdLine() noexcept { return ::Velk::GetCmdLine<char>(); }

}  // namespace Velk

// The process's own command line, read from /proc, and the path of its
// program file.
#include <atomic>
#include <cstring>

#include "io/dir.h"
#include "io/procfs.h"
#include "process/process.h"
#include "process/program_context.h"
#include "rows/cmdline.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

constexpr std::size_t cmdline_first_read = 1024;

std::atomic<stringEx (*)()> program_path_hook{nullptr};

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

stringEx FormatCmdLine(const stringEx& raw) {
  const char* const p = raw.data();
  std::size_t n = raw.length();
  while (n && p[n - 1] == '\0') --n;
  if (n == 0) return stringEx();
  // One string: the program's single argument, or a title the process
  // wrote over its arguments. Either way it is shown as it is.
  if (!std::memchr(p, '\0', n)) return stringEx(p, n);

  stringEx line;
  line.reserve(n + 16);
  std::size_t start = 0;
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
    return ToWide(GetCmdLine<char>());
  } catch (...) {
    return wstringEx();
  }
}

namespace IMPL {
void SetProgramPathCmdLineHook(stringEx (*cmdline)()) { program_path_hook.store(cmdline); }
}  // namespace IMPL

namespace {

// The file the process runs from, then the module mapped at `address`,
// then the module holding this code; each failure counts as nothing found.
stringEx ExecutablePath(const void* address) noexcept {
  stringEx path;
  try {
    path = CProcess::GetCurrentProcess().GetBinFilePath();
  } catch (...) {
    path = stringEx();
  }
  if (path.empty() && address) {
    try {
      path = CProcess::GetCurrentProcess().GetModuleFilePathByAny(address);
    } catch (...) {
      path = stringEx();
    }
  }
  if (path.empty()) {
    try {
      path = CProcess::GetCurrentModulePath();
    } catch (...) {
      path = stringEx();
    }
  }
  return path;
}

// The name the process was started under, made full; searched in PATH
// when no file is there.
stringEx PathFromName(const stringEx& fallback_name, stringEx (*cmdline_source)()) {
  const stringEx cmdline = cmdline_source ? cmdline_source() : GetCmdLine<char>();
  stringEx name;
  if (cmdline.empty()) {
    name = fallback_name;
  } else {
    CCmdLineParser parser(stringEx::view("-"), stringEx::view(":="), 1);
    if (parser.ParseCmdLine(cmdline, false) && parser.GetArgCount() > 0) name = parser.GetArgs().front().raw;
  }
  if (name.empty()) return stringEx();
  stringEx full = name;
  CDir::ConvToFullPath(full);
  if (CDir::IsFileExist(full)) return full;
  try {
    stringEx found = CDir::FindInPath(name);
    CDir::ConvToFullPath(found);
    return found;
  } catch (...) {
    // Kept on purpose: the caller gets a full path even when it does not exist.
    return full;
  }
}

}  // namespace

stringEx GetProgramPath(const stringEx& fallback_name, const void* address) noexcept {
  stringEx (*const hook)() = program_path_hook.load();
  if (!hook) {
    stringEx path = ExecutablePath(address);
    if (!path.empty()) return path;
  }
  try {
    return PathFromName(fallback_name, hook);
  } catch (...) {
    return stringEx();
  }
}

stringEx GetProgramPath(const char* fallback_name, const void* address) noexcept {
  stringEx name;
  try {
    if (fallback_name) name = stringEx(fallback_name);
  } catch (...) {
    name = stringEx();
  }
  return GetProgramPath(name, address);
}

stringEx CProcess::GetCmdLine() noexcept { return ::Velk::GetCmdLine<char>(); }

}  // namespace Velk

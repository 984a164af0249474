// Processor counts (see cpu_count.h).
#include "thread/cpu_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "regex/rx_string_layer.h"

namespace Velk {

namespace {

long SystemSysconf(int name) { return ::sysconf(name); }

std::atomic<IMPL::sysconf_call> sysconf_hook{&SystemSysconf};
std::atomic<const char*> cpuinfo_path{"/proc/cpuinfo"};

constexpr std::size_t proc_file_limit = std::size_t{128} << 20;

// Reads a file whose size cannot be asked in advance: a first read of
// `initial` bytes, then chunks of half that (at least 128) until the end;
// false when it cannot be read or grows past 128 MiB. A stand-in for the
// process module's reader of /proc files.
bool ReadWholeFile(stringEx& content, const char* path, std::size_t initial) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }  // once: the descriptor is gone even on EINTR
  } const close_at_end{fd};
  content.clear();
  std::size_t length = 0, chunk = initial;
  for (bool first = true;; first = false) {
    content.reserve_text(length + chunk);
    ssize_t got;
    do got = ::read(fd, content.data() + length, chunk);
    while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    length += static_cast<std::size_t>(got);
    content.set_length_terminated(length);
    if (first) chunk = std::max<std::size_t>(length / 2, 128);
    else if (got == 0) return true;
    if (length > proc_file_limit) return false;
  }
}

// The processor entries of the kernel's list: lines that begin with
// "processor", blanks and a colon; at least 1, and 1 on any failure.
long CountListedCpus() noexcept {
  try {
    stringEx list;
    if (!ReadWholeFile(list, cpuinfo_path.load(std::memory_order_relaxed), 4096)) return 1;
    long count = 0;
    range_vector match;
    for (std::size_t start = 0;; ++count) {
      // A fresh view each time: the expanded text stays out of the cache's
      // comparison, so the pattern is compiled once.
      stringEx pattern = stringEx::view("^processor\\s+:");
      if (!list.regex_search(match, pattern, 0, start, false, true, RX_EXTENDED, 0, false, true, true)) break;
      start = match[0].first + match[0].second;
    }
    return count == 0 ? 1 : count;
  } catch (...) {
    return 1;
  }
}

long Sysconf(int name) noexcept {
  try {
    return sysconf_hook.load(std::memory_order_relaxed)(name);
  } catch (...) {
    return -1;
  }
}

}  // namespace

long GetCpuCount() noexcept {
  const long configured = Sysconf(_SC_NPROCESSORS_CONF);
  return configured >= 1 ? configured : CountListedCpus();
}

long GetOnlineCpuCount() noexcept {
  const long online = Sysconf(_SC_NPROCESSORS_ONLN);
  return online >= 1 ? online : GetCpuCount();
}

IMPL::sysconf_call IMPL::SetCpuSysconfHook(sysconf_call hook) noexcept {
  return sysconf_hook.exchange(hook ? hook : &SystemSysconf, std::memory_order_relaxed);
}

const char* IMPL::SetCpuInfoPath(const char* path) noexcept {
  return cpuinfo_path.exchange(path ? path : "/proc/cpuinfo", std::memory_order_relaxed);
}

}  // namespace Velk

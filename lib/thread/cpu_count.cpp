// Processor counts (see cpu_count.h).
#include "thread/cpu_count.h"

#include <unistd.h>

#include <atomic>

#include "regex/rx_string_layer.h"
#include "sys/procfs.h"

namespace Velk {

namespace {

long SystemSysconf(int name) { return ::sysconf(name); }

std::atomic<IMPL::sysconf_call> sysconf_hook{&SystemSysconf};
std::atomic<const char*> cpuinfo_path{"/proc/cpuinfo"};

// The processor entries of the kernel's list: lines that begin with
// "processor", blanks and a colon; at least 1, and 1 on any failure.
long CountListedCpus() noexcept {
  try {
    stringEx list;
    ReadProcFile(list, stringEx::view(cpuinfo_path.load(std::memory_order_relaxed)), 4096);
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

// Processor counts (see cpu_count.h).
#include "os/cpu_count.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "os/system_file.h"

namespace Velk {

namespace {

// Content larger than this is no processor list.
constexpr std::size_t list_size_limit = std::size_t{128} << 20;

long SystemSysconf(int name) { return ::sysconf(name); }

// Lines that begin with "processor", at least one whitespace character and
// a colon; the next line looked at is the first one that begins after the
// colon, as a search from there would find it.
long ScanProcessorLines(const stringEx& list) {
  static constexpr char word[] = "processor";
  constexpr std::size_t word_length = sizeof word - 1;
  const char* const text = list.data();
  const std::size_t length = list.length();
  long count = 0;
  for (std::size_t line = 0; line < length;) {
    std::size_t at = line;
    if (length - at > word_length && std::memcmp(text + at, word, word_length) == 0) {
      at += word_length;
      const std::size_t blanks = at;
      while (at < length && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      if (at > blanks && at < length && text[at] == ':') {
        ++count;
        ++at;
      } else {
        at = line;
      }
    }
    const void* const feed = at < length ? std::memchr(text + at, '\n', length - at) : nullptr;
    if (!feed) break;
    line = static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1;
  }
  return count;
}

std::atomic<IMPL::sysconf_call> sysconf_hook{&SystemSysconf};
std::atomic<const char*> cpuinfo_path{"/proc/cpuinfo"};
std::atomic<IMPL::cpu_list_counter> list_counter{&ScanProcessorLines};

// The processor entries of the kernel's list; at least 1, and 1 on any
// failure.
long CountListedCpus() noexcept {
  try {
    stringEx list;
    if (!IMPL::ReadSystemFile(list, cpuinfo_path.load(std::memory_order_relaxed), list_size_limit, IMPL::past_limit::refuse))
      return 1;
    const long count = list_counter.load(std::memory_order_acquire)(list);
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

IMPL::cpu_list_counter IMPL::SetCpuListCounter(cpu_list_counter counter) noexcept {
  return list_counter.exchange(counter ? counter : &ScanProcessorLines, std::memory_order_acq_rel);
}

}  // namespace Velk

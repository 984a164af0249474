// How a run's scan is shared out: the threads the process may use, and
// the logs cut into portions for them.
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log2csv.h"
#include "env/environment.h"
#include "io/procfs.h"
#include "os/cpu_count.h"

namespace Velk {

namespace {

// The whole of a small kernel file, or nothing when it cannot be read.
std::string ReadKernelFile(const std::string& path) {
  stringEx text;
  try {
    ReadProcFile(text, stringEx(path.data(), path.size()), 256);
  } catch (...) {  // no such control, or not readable: no limit from it
    return {};
  }
  return std::string(text.data(), text.length());
}

// The leading decimal of a text (a sign allowed); 0 without digits.
std::int64_t Decimal(std::string_view text) noexcept {
  return stringEx::view(text.data(), text.size()).to_int(0, npos, 10);
}

// The processors a quota of `quota` microseconds in each `period` gives,
// rounded up; 0 for no quota.
unsigned QuotaProcessors(std::int64_t quota, std::int64_t period) noexcept {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<std::int64_t>((quota + period - 1) / period, 1 << 20));
}

// The lower of two limits, 0 standing for none.
unsigned Lower(unsigned a, unsigned b) noexcept { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The lowest quota from a control group up to the root of its hierarchy,
// mounted at `root`: `read(folder)` gives what one level allows (0: none).
template <class Read>
unsigned LowestOnTheWayUp(const std::string& root, std::string_view group, Read read) {
  unsigned lowest = 0;
  for (;;) {
    while (!group.empty() && group.back() == '/') group.remove_suffix(1);
    lowest = Lower(lowest, read(root + std::string(group)));
    const std::size_t slash = group.rfind('/');
    if (slash == std::string_view::npos) break;
    group = group.substr(0, slash);
  }
  return lowest;
}

// The CPU quota of the process's control groups in processors; 0 for none.
// Version 2: "cpu.max" holds "<quota> <period>" or "max <period>" at each
// level. Version 1: "cpu.cfs_quota_us" (-1 for none) and
// "cpu.cfs_period_us" in the cpu controller's hierarchy.
unsigned CgroupProcessors() {
  const std::string groups = ReadKernelFile("/proc/self/cgroup");
  unsigned lowest = 0;
  std::string_view rest = groups;
  while (!rest.empty()) {
    // "<id>:<controllers>:<path>"
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (group.empty() || group[0] != '/') continue;
    if (controllers.empty()) {
      lowest = Lower(lowest, LowestOnTheWayUp("/sys/fs/cgroup", group, [](const std::string& folder) {
                       const std::string text = ReadKernelFile(folder + "/cpu.max");
                       const std::size_t blank = text.find(' ');
                       if (blank == std::string::npos || text.starts_with("max")) return 0u;
                       return QuotaProcessors(Decimal(text), Decimal(std::string_view(text).substr(blank + 1)));
                     }));
      continue;
    }
    bool cpu = false;
    for (std::string_view names = controllers; !cpu && !names.empty();) {
      const std::size_t comma = names.find(',');
      cpu = names.substr(0, comma) == "cpu";
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    if (!cpu) continue;
    // Mounted under the controllers' names, or under "cpu" alone.
    for (const std::string& root : {"/sys/fs/cgroup/" + std::string(controllers), std::string("/sys/fs/cgroup/cpu")}) {
      if (ReadKernelFile(root + "/cpu.cfs_period_us").empty()) continue;
      lowest = Lower(lowest, LowestOnTheWayUp(root, group, [](const std::string& folder) {
                       return QuotaProcessors(Decimal(ReadKernelFile(folder + "/cpu.cfs_quota_us")),
                                              Decimal(ReadKernelFile(folder + "/cpu.cfs_period_us")));
                     }));
      break;
    }
  }
  return lowest;
}

// The size of a regular file; false when it cannot be told.
bool RegularFileSize(const stringEx& path, std::uint64_t& size) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

// "<threads>:<portion bytes>" from the tests' variable; false when unset or
// malformed.
bool TestPlan(unsigned& threads, std::uint64_t& portion_size) {
  const stringEx text = GetEnv(stringEx::view(ScanTestVariable));
  if (text.empty()) return false;
  const stringEx colon = stringEx::view(":");
  const std::int64_t t = text.field_view(colon, 0).to_int(0, npos, 10);
  const std::int64_t p = text.field_view(colon, 1).to_int(0, npos, 10);
  if (t < 1 || t > 1024 || p < 0) return false;
  threads = static_cast<unsigned>(t);
  portion_size = static_cast<std::uint64_t>(p);
  return true;
}

}  // namespace

unsigned UsableProcessors() {
  unsigned processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<unsigned>(CPU_COUNT(&set));
  if (processors == 0) processors = static_cast<unsigned>(std::max(1L, GetOnlineCpuCount()));
  const unsigned quota = CgroupProcessors();
  if (quota != 0) processors = std::min(processors, quota);
  return std::max(1u, processors);
}

SCAN_PLAN PlanScan(const std::vector<stringEx>& logs, unsigned threads, std::uint64_t portion_size) {
  SCAN_PLAN plan;
  plan.portions.reserve(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    LOG_PORTION whole;
    whole.log = i;
    std::uint64_t size = 0;
    if (portion_size == 0 || !RegularFileSize(logs[i], size) || size <= portion_size) {
      plan.portions.push_back(whole);
      continue;
    }
    for (std::uint64_t begin = 0; begin < size; begin += portion_size) {
      LOG_PORTION portion = whole;
      portion.begin = begin;
      portion.end = size - begin > portion_size ? begin + portion_size : size;
      portion.size = size;
      plan.portions.push_back(portion);
    }
  }
  plan.threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, plan.portions.size())));
  return plan;
}

SCAN_PLAN PlanScan(const std::vector<stringEx>& logs) {
  unsigned threads = 1;
  std::uint64_t portion_size = 0;
  if (TestPlan(threads, portion_size)) return PlanScan(logs, threads, portion_size);
  std::uint64_t total = 0;
  for (const stringEx& log : logs) {
    std::uint64_t size = 0;
    if (RegularFileSize(log, size)) total += size;
  }
  threads = static_cast<unsigned>(
      std::min<std::uint64_t>(UsableProcessors(), std::max<std::uint64_t>(1, total / BytesPerScanThread)));
  return PlanScan(logs, threads, threads > 1 ? ScanPortionSize : 0);
}

}  // namespace Velk

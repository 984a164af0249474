// The thread layer's seams reset to their defaults, the calls it makes
// itself until the layers above install theirs: a thread's caches, which
// nothing releases then; the process's processor sets behind a restricted
// affinity, which the layer reads itself, against the system's own word
// and against the process layer's read.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ends_in_time.h"
#include "regex/rx_string_layer.h"
#include "regex/rx_thread_cache.h"
#include "textconv/thread_conv.h"
#include "thread/thread.h"
#include "thread/thread_caches.h"

namespace {

using namespace Velk;

std::atomic<int> converters_released{0};
class counted_conv final : public TTextConv {
 public:
  ~counted_conv() override { ++converters_released; }
};

// One search through the calling thread's cached pattern.
void CachedSearch() {
  range_vector out;
  stringEx pattern("[0-9]+");
  stringEx("a 12").regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false);
}

// With nothing installed a release lets go of nothing: the thread's cached
// pattern and its converter stay; with the layers' own put back, the same
// call frees both.
TEST(ThreadSeams, WithNothingInstalledAReleaseFreesNothing) {
  std::string outcome;
  std::thread([&] {
    CachedSearch();
    IMPL::SetThreadConverters(new counted_conv, nullptr);
    converters_released = 0;
    const IMPL::thread_release_call regex = IMPL::SetThreadRegexRelease(nullptr);
    const IMPL::thread_release_call converters = IMPL::SetThreadConverterRelease(nullptr);
    ReleaseThreadCaches();
    outcome += IMPL::RxCachedEntry<char>() != nullptr ? "pattern kept;" : "pattern freed;";
    outcome += "converters freed " + std::to_string(converters_released.load()) + ";";
    const bool were_installed = regex != nullptr && converters != nullptr;
    IMPL::SetThreadRegexRelease(regex);
    IMPL::SetThreadConverterRelease(converters);
    ReleaseThreadCaches();
    outcome += IMPL::RxCachedEntry<char>() != nullptr ? "pattern kept;" : "pattern freed;";
    outcome += "converters freed " + std::to_string(converters_released.load()) + ";";
    outcome += were_installed ? "" : "nothing was installed;";
  }).join();
  EXPECT_EQ(outcome, "pattern kept;converters freed 0;pattern freed;converters freed 1;");
}

std::string CpuList(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) text += std::to_string(cpu) + ",";
  return text;
}

// The process's sets by the system's word: its mask, lowest processors
// first and at most as many as are configured; the system's processors
// are that mask when it holds that many, else the configured ones.
void ExpectedSets(cpu_set_t& process_set, cpu_set_t& system_set) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof mask, &mask);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  CPU_ZERO(&process_set);
  CPU_ZERO(&system_set);
  long taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < configured; ++cpu)
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &process_set);
      ++taken;
    }
  if (taken == configured) {
    system_set = process_set;
    return;
  }
  for (int cpu = 0; cpu < configured; ++cpu) CPU_SET(cpu, &system_set);
}

// The layer's own read against the system's word and the process layer's
// read: as the process runs, and narrowed to its first processor (in a
// child).
TEST(ThreadSeams, TheLayersOwnReadOfTheProcessorSets) {
  const IMPL::process_affinity_call installed = IMPL::SetProcessAffinityCall(nullptr);
  const IMPL::process_affinity_call own = IMPL::SetProcessAffinityCall(installed);
  ASSERT_NE(installed, own);
  const auto compare = [installed, own]() -> std::string {
    cpu_set_t process_set, system_set, expected_process, expected_system, their_process, their_system;
    own(process_set, system_set);
    ExpectedSets(expected_process, expected_system);
    installed(their_process, their_system);
    std::string differences;
    if (CpuList(process_set) != CpuList(expected_process) || CpuList(system_set) != CpuList(expected_system))
      differences += "own " + CpuList(process_set) + "/" + CpuList(system_set) + " expected " +
                     CpuList(expected_process) + "/" + CpuList(expected_system) + "; ";
    if (CpuList(process_set) != CpuList(their_process) || CpuList(system_set) != CpuList(their_system))
      differences += "process layer's " + CpuList(their_process) + "/" + CpuList(their_system) + "; ";
    return differences;
  };
  EXPECT_EQ(compare(), "");
  EXPECT_TRUE(ends_in_time::EndsInChild([&] {
    cpu_set_t mask, first;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &first);
        break;
      }
    if (sched_setaffinity(0, sizeof first, &first) != 0) return std::string("cannot narrow the mask");
    return compare();
  }));
}

}  // namespace

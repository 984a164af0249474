// The registry core against standard-library peers: handle copies against
// std::shared_ptr, DWORD writes into keys of 10 to 100,000 values against a
// std::map of variants under a std::mutex, and the handle-and-body lock
// pair against two std::recursive_mutex. A thread is started first (the
// locks drop their locked instructions in a process that never had one),
// unless --single_threaded asks to measure that state.
// After the table, each benchmark's time per operation is shown as a ratio
// to its peer's (below 1 is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ratio_reporter.h"
#include "registry/reg_body.h"
#include "registry/registry_lock.h"

namespace {

using namespace Velk;

// --- Handle copies ---------------------------------------------------------------

void BM_Copy_CFakeRegistry(benchmark::State& state) {
  const CFakeRegistry source;
  for (auto _ : state) {
    CFakeRegistry copy(source);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_Copy_CFakeRegistry);

void BM_Copy_SharedPtr(benchmark::State& state) {
  const auto source = std::make_shared<std::map<std::string, int>>();
  for (auto _ : state) {
    std::shared_ptr<std::map<std::string, int>> copy(source);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_Copy_SharedPtr);

// --- DWORD writes into a key of n values --------------------------------------------

std::vector<std::string> Names(std::int64_t n) {
  std::vector<std::string> names(n);
  char text[32];
  for (std::int64_t i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "value%07lld", static_cast<long long>(i * 7919 % n));
    names[i] = text;
  }
  return names;
}

void BM_WriteDword_CFakeRegistry(benchmark::State& state) {
  const std::vector<std::string> texts = Names(state.range(0));
  std::vector<stringEx> names;
  for (const std::string& text : texts) names.emplace_back(text.c_str());
  CFakeRegistry key;
  for (const stringEx& name : names) key.WriteValue(name, std::uint32_t{0});
  std::size_t i = 0;
  for (auto _ : state) {
    key.WriteValue(names[i], static_cast<std::uint32_t>(i));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_WriteDword_CFakeRegistry)->Arg(10)->Arg(1000)->Arg(100000);

using peer_value = std::variant<std::string, std::vector<unsigned char>, std::uint32_t, std::uint64_t,
                                std::vector<std::string>, double, bool>;

void BM_WriteDword_MapUnderMutex(benchmark::State& state) {
  const std::vector<std::string> names = Names(state.range(0));
  std::map<std::string, peer_value> key;
  std::mutex lock;
  for (const std::string& name : names) key[name] = std::uint32_t{0};
  std::size_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(lock);
      key[names[i]] = static_cast<std::uint32_t>(i);
    }
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_WriteDword_MapUnderMutex)->Arg(10)->Arg(1000)->Arg(100000);

// --- The lock pair of every operation -------------------------------------------------

void BM_LockPair_CFakeRegistry(benchmark::State& state) {
  const CFakeRegistry key;
  for (auto _ : state) {
    IMPL::reg_scope scope(key, "LockPair");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockPair_CFakeRegistry);

void BM_LockPair_RecursiveMutexes(benchmark::State& state) {
  std::recursive_mutex handle_lock, body_lock;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> handle(handle_lock);
    std::lock_guard<std::recursive_mutex> body(body_lock);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockPair_RecursiveMutexes);

const std::pair<const char*, const char*> ratio_pairs[] = {
    {"BM_Copy_CFakeRegistry", "BM_Copy_SharedPtr"},
    {"BM_WriteDword_CFakeRegistry/10", "BM_WriteDword_MapUnderMutex/10"},
    {"BM_WriteDword_CFakeRegistry/1000", "BM_WriteDword_MapUnderMutex/1000"},
    {"BM_WriteDword_CFakeRegistry/100000", "BM_WriteDword_MapUnderMutex/100000"},
    {"BM_LockPair_CFakeRegistry", "BM_LockPair_RecursiveMutexes"},
};

}  // namespace

int main(int argc, char** argv) {
  bool single_threaded = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--single_threaded") == 0) {
      single_threaded = true;
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!single_threaded) std::thread([] {}).join();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation, measured / peer:\n");
  for (const auto& [measured, peer] : ratio_pairs) reporter.PrintRatio(measured, peer);
  benchmark::Shutdown();
  return 0;
}

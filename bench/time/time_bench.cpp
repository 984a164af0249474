// CTime's split against gmtime_r and its build against timegm, on random
// times of the years 1 to 9999. Each pair runs in turns in the same
// iterations (bench::TimePair), a run of the 4096 times per side and turn,
// so that the machine's load falls on both alike: the counter ratio is
// CTime's time over the C library's (below 1: CTime is faster), velk_ns
// and peer_ns the time per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "ratio_reporter.h"
#include "time/time.h"

namespace {

constexpr std::size_t kCount = 4096;

const std::vector<std::int64_t>& Times() {
  static const std::vector<std::int64_t> times = [] {
    // 0001-01-01 to 9999-12-31, in microseconds.
    std::uniform_int_distribution<std::int64_t> any(-62135596800000000, 253402300799999999);
    std::mt19937_64 random(7);
    std::vector<std::int64_t> t(kCount);
    for (auto& time : t) time = any(random);
    return t;
  }();
  return times;
}

std::vector<tm> Fields() {
  std::vector<tm> fields(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const time_t seconds = Times()[i] / 1000000;
    gmtime_r(&seconds, &fields[i]);
  }
  return fields;
}

// The pair in turns, and the time per call of each side.
template <class Velk, class Peer>
void PairPerCall(benchmark::State& state, Velk&& velk, Peer&& peer) {
  bench::TimePair(state, velk, peer);
  state.counters["velk_ns"] = state.counters["velk_ms"].value * 1e6 / kCount;
  state.counters["peer_ns"] = state.counters["peer_ms"].value * 1e6 / kCount;
}

void BM_Split_GetTimeRecord_vs_gmtime_r(benchmark::State& state) {
  const auto& times = Times();
  PairPerCall(
      state,
      [&] {
        for (const std::int64_t time : times) {
          Velk::TIME_RECORD record;
          Velk::CTime(time).GetTimeRecord(record, 0);
          benchmark::DoNotOptimize(record);
        }
      },
      [&] {
        for (const std::int64_t time : times) {
          const time_t seconds = time / 1000000;
          tm fields;
          benchmark::DoNotOptimize(gmtime_r(&seconds, &fields));
          benchmark::DoNotOptimize(fields);
        }
      });
}
BENCHMARK(BM_Split_GetTimeRecord_vs_gmtime_r)->UseManualTime();

void BM_Build_Set_vs_timegm(benchmark::State& state) {
  const std::vector<tm> fields = Fields();
  PairPerCall(
      state,
      [&] {
        for (const tm& f : fields) {
          Velk::CTime time;
          time.Set(f.tm_year + 1900, f.tm_mon + 1, static_cast<std::uint16_t>(f.tm_mday),
                   static_cast<std::uint16_t>(f.tm_hour), static_cast<std::uint16_t>(f.tm_min),
                   static_cast<std::uint16_t>(f.tm_sec), 0, 0);
          benchmark::DoNotOptimize(time);
        }
      },
      [&] {
        for (tm f : fields) benchmark::DoNotOptimize(timegm(&f));
      });
}
BENCHMARK(BM_Build_Set_vs_timegm)->UseManualTime();

}  // namespace

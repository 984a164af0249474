// CTime's split against gmtime_r and its build against timegm, on random
// times of the years 1 to 9999. Prints the ratios at the end (below 1:
// CTime is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "time/time.h"

namespace {

constexpr std::size_t kCount = 4096;  // a power of two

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

void BM_Split_GetTimeRecord(benchmark::State& state) {
  const auto& times = Times();
  std::size_t i = 0;
  for (auto _ : state) {
    Velk::TIME_RECORD record;
    Velk::CTime(times[i++ & (kCount - 1)]).GetTimeRecord(record, 0);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_Split_GetTimeRecord);

void BM_Split_gmtime_r(benchmark::State& state) {
  const auto& times = Times();
  std::size_t i = 0;
  for (auto _ : state) {
    const time_t seconds = times[i++ & (kCount - 1)] / 1000000;
    tm fields;
    benchmark::DoNotOptimize(gmtime_r(&seconds, &fields));
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_Split_gmtime_r);

void BM_Build_Set(benchmark::State& state) {
  const std::vector<tm> fields = Fields();
  std::size_t i = 0;
  for (auto _ : state) {
    const tm& f = fields[i++ & (kCount - 1)];
    Velk::CTime time;
    time.Set(f.tm_year + 1900, f.tm_mon + 1, static_cast<std::uint16_t>(f.tm_mday),
             static_cast<std::uint16_t>(f.tm_hour), static_cast<std::uint16_t>(f.tm_min),
             static_cast<std::uint16_t>(f.tm_sec), 0, 0);
    benchmark::DoNotOptimize(time);
  }
}
BENCHMARK(BM_Build_Set);

void BM_Build_timegm(benchmark::State& state) {
  const std::vector<tm> fields = Fields();
  std::size_t i = 0;
  for (auto _ : state) {
    tm f = fields[i++ & (kCount - 1)];
    benchmark::DoNotOptimize(timegm(&f));
  }
}
BENCHMARK(BM_Build_timegm);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_Split_GetTimeRecord", "BM_Split_gmtime_r"}, {"BM_Build_Set", "BM_Build_timegm"}});
}

// The log line's head "[%Y-%M-%d %H:%T:%S.%us UTC%Z][" formatted by
// CTime::Format against the same text from gmtime_r, strftime and snprintf
// (and from fmt's chrono formatting when fmt is there), on random times
// and one zone. Prints the ratios at the end (below 1: CTime is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#ifdef VELK_BENCH_FMT
#include <fmt/chrono.h>
#include <fmt/format.h>
#endif

#include "ratio_reporter.h"
#include "string/basic_buffer.h"
#include "thread/time.h"

namespace {

constexpr std::size_t kCount = 4096;  // a power of two
constexpr int kZone = 60;

const std::vector<std::int64_t>& Times() {
  static const std::vector<std::int64_t> times = [] {
    // 2000-01-01 to 2037-12-31, in microseconds.
    std::uniform_int_distribution<std::int64_t> any(946684800000000, 2145830400000000);
    std::mt19937_64 random(11);
    std::vector<std::int64_t> t(kCount);
    for (auto& time : t) time = any(random);
    return t;
  }();
  return times;
}

void BM_LogHead_CTimeFormat(benchmark::State& state) {
  const auto& times = Times();
  const Velk::stringEx format("[%Y-%M-%d %H:%T:%S.%us UTC%Z][");
  Velk::stringEx line;
  std::size_t i = 0;
  for (auto _ : state) {
    line.clear();
    Velk::CTime(times[i++ & (kCount - 1)]).Format(line, format, kZone);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogHead_CTimeFormat);

// The C library's way to the same text: the zone added by hand.
void BM_LogHead_strftime(benchmark::State& state) {
  const auto& times = Times();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t local = times[i++ & (kCount - 1)] + kZone * 60000000LL;
    const time_t seconds = local / 1000000;
    tm fields;
    gmtime_r(&seconds, &fields);
    char line[64];
    const std::size_t n = strftime(line, sizeof line, "[%Y-%m-%d %H:%M:%S", &fields);
    std::snprintf(line + n, sizeof line - n, ".%06ld UTC%c%02d%02d][", static_cast<long>(local % 1000000),
                  kZone < 0 ? '-' : '+', (kZone < 0 ? -kZone : kZone) / 60, (kZone < 0 ? -kZone : kZone) % 60);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LogHead_strftime);

#ifdef VELK_BENCH_FMT
void BM_LogHead_fmt(benchmark::State& state) {
  const auto& times = Times();
  fmt::memory_buffer line;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t local = times[i++ & (kCount - 1)] + kZone * 60000000LL;
    const time_t seconds = local / 1000000;
    line.clear();
    fmt::format_to(std::back_inserter(line), "[{:%Y-%m-%d %H:%M:%S}.{:06} UTC{}{:02}{:02}][", fmt::gmtime(seconds),
                   local % 1000000, kZone < 0 ? '-' : '+', (kZone < 0 ? -kZone : kZone) / 60,
                   (kZone < 0 ? -kZone : kZone) % 60);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogHead_fmt);
#endif

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_LogHead_CTimeFormat", "BM_LogHead_strftime"}, {"BM_LogHead_CTimeFormat", "BM_LogHead_fmt"}});
}

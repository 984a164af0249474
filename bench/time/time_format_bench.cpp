// The log line's head "[%Y-%M-%d %H:%T:%S.%us UTC%Z][" formatted by
// CTime::Format against the same text from gmtime_r, strftime and snprintf
// (and from fmt's chrono formatting when fmt is there), on random times
// and one zone; and a busy log's headers through the loggers' cache of the
// header against the C library. Prints the ratios at the end (below 1: the
// library is faster).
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

#include "log/log_time_header.h"
#include "ratio_reporter.h"
#include "string/basic_buffer.h"
#include "time/time.h"
#include "time/time_base.h"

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
void StrftimeHead(std::int64_t time, char (&line)[64]) {
  const std::int64_t local = time + kZone * 60000000LL;
  const time_t seconds = local / 1000000;
  tm fields;
  gmtime_r(&seconds, &fields);
  const std::size_t n = strftime(line, sizeof line, "[%Y-%m-%d %H:%M:%S", &fields);
  std::snprintf(line + n, sizeof line - n, ".%06ld UTC%c%02d%02d][", static_cast<long>(local % 1000000),
                kZone < 0 ? '-' : '+', (kZone < 0 ? -kZone : kZone) / 60, (kZone < 0 ? -kZone : kZone) % 60);
}

void BM_LogHead_strftime(benchmark::State& state) {
  const auto& times = Times();
  std::size_t i = 0;
  for (auto _ : state) {
    char line[64];
    StrftimeHead(times[i++ & (kCount - 1)], line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LogHead_strftime);

// A busy log: records 250 us apart. The loggers keep the header of a second
// and write only the microseconds of each record into it.
constexpr std::int64_t kBusyStart = 1733400000000000;  // 2024-12-05
constexpr std::int64_t kBusyStep = 250;

void BM_BusyLogHead_LoggerCache(benchmark::State& state) {
  Velk::SetLocalZoneMinutes(kZone);
  Velk::IMPL::log_time_header header;
  Velk::stringEx line;
  std::int64_t time = kBusyStart;
  for (auto _ : state) {
    line.clear();
    header.Append(line, Velk::CTime(time += kBusyStep));
    benchmark::DoNotOptimize(line.data());
  }
  Velk::RefreshLocalZoneMinutes();
}
BENCHMARK(BM_BusyLogHead_LoggerCache);

void BM_BusyLogHead_strftime(benchmark::State& state) {
  std::int64_t time = kBusyStart;
  for (auto _ : state) {
    char line[64];
    StrftimeHead(time += kBusyStep, line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_BusyLogHead_strftime);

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
                              {{"BM_LogHead_CTimeFormat", "BM_LogHead_strftime"},
                               {"BM_LogHead_CTimeFormat", "BM_LogHead_fmt"},
                               {"BM_BusyLogHead_LoggerCache", "BM_BusyLogHead_strftime"}});
}

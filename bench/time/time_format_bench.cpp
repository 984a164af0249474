// The log line's head "[%Y-%M-%d %H:%T:%S.%us UTC%Z][" formatted by
// CTime::Format against the same text from gmtime_r, strftime and snprintf
// (and from fmt's chrono formatting when fmt is there), on random times
// and one zone; and a busy log's headers through the loggers' cache of the
// header against the C library. The sides of each case run in turns in the
// same iterations (bench::TimeInTurns), 4096 heads per side and turn, so
// that the machine's load falls on all alike: the counters vs_strftime and
// vs_fmt are the library's time over the peer's (below 1: the library is
// faster), *_ns the time per head.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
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

constexpr std::size_t kCount = 4096;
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

// Each side's time per head, and the library's (the first side) over each
// peer's.
template <std::size_t n>
void PerHead(benchmark::State& state, const std::array<double, n>& seconds, const char* const (&names)[n]) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = seconds[0] * 1e3 / iterations;
  for (std::size_t k = 0; k < n; ++k) {
    state.counters[std::string(names[k]) + "_ns"] = seconds[k] * 1e9 / (iterations * kCount);
    if (k) state.counters[std::string("vs_") + names[k]] = seconds[0] / seconds[k];
  }
}

void BM_LogHead_InTurns(benchmark::State& state) {
  const auto& times = Times();
  const Velk::stringEx format("[%Y-%M-%d %H:%T:%S.%us UTC%Z][");
  Velk::stringEx line;
  const auto velk = [&] {
    for (const std::int64_t time : times) {
      line.clear();
      Velk::CTime(time).Format(line, format, kZone);
      benchmark::DoNotOptimize(line.data());
    }
  };
  const auto strftime_side = [&] {
    for (const std::int64_t time : times) {
      char text[64];
      StrftimeHead(time, text);
      benchmark::DoNotOptimize(text);
    }
  };
#ifdef VELK_BENCH_FMT
  fmt::memory_buffer text;
  const auto fmt_side = [&] {
    for (const std::int64_t time : times) {
      const std::int64_t local = time + kZone * 60000000LL;
      const time_t seconds = local / 1000000;
      text.clear();
      fmt::format_to(std::back_inserter(text), "[{:%Y-%m-%d %H:%M:%S}.{:06} UTC{}{:02}{:02}][", fmt::gmtime(seconds),
                     local % 1000000, kZone < 0 ? '-' : '+', (kZone < 0 ? -kZone : kZone) / 60,
                     (kZone < 0 ? -kZone : kZone) % 60);
      benchmark::DoNotOptimize(text.data());
    }
  };
  PerHead(state, bench::TimeInTurns(state, velk, strftime_side, fmt_side), {"velk", "strftime", "fmt"});
#else
  PerHead(state, bench::TimeInTurns(state, velk, strftime_side), {"velk", "strftime"});
#endif
}
BENCHMARK(BM_LogHead_InTurns)->UseManualTime();

// A busy log: records 250 us apart. The loggers keep the header of a second
// and write only the microseconds of each record into it.
constexpr std::int64_t kBusyStart = 1733400000000000;  // 2024-12-05
constexpr std::int64_t kBusyStep = 250;

void BM_BusyLogHead_InTurns(benchmark::State& state) {
  Velk::SetLocalZoneMinutes(kZone);
  Velk::IMPL::log_time_header header;
  Velk::stringEx line;
  std::int64_t velk_time = kBusyStart, peer_time = kBusyStart;
  PerHead(state,
          bench::TimeInTurns(
              state,
              [&] {
                for (std::size_t i = 0; i < kCount; ++i) {
                  line.clear();
                  header.Append(line, Velk::CTime(velk_time += kBusyStep));
                  benchmark::DoNotOptimize(line.data());
                }
              },
              [&] {
                for (std::size_t i = 0; i < kCount; ++i) {
                  char text[64];
                  StrftimeHead(peer_time += kBusyStep, text);
                  benchmark::DoNotOptimize(text);
                }
              }),
          {"velk", "strftime"});
  Velk::RefreshLocalZoneMinutes();
}
BENCHMARK(BM_BusyLogHead_InTurns)->UseManualTime();

}  // namespace

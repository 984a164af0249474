// format with a small maximum against snprintf into a stack buffer (fields,
// the tool's total, the registry's floating values, an address), the
// logger's vformat with a large maximum, and the wide formatter against
// swprintf. Each pair runs both sides in turns in the same iterations
// (bench::TimePair; the counter `ratio` is Velk / peer), and the ratios
// are printed again at the end.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cwchar>
#include <string>

#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

// Each side formats this many texts a turn, so that the clock's reads weigh
// little beside one format.
constexpr int format_run = 16;

// The library and its peer in turns in the same iterations
// (bench::TimePair); `ratio` is Velk / peer.
template <class Velk, class Peer>
void FormatPair(benchmark::State& state, Velk velk, Peer peer) {
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < format_run; ++i) velk();
      },
      [&] {
        for (int i = 0; i < format_run; ++i) peer();
      });
  state.SetItemsProcessed(state.iterations() * format_run);
}

void BM_FieldFormat(benchmark::State& state) {
  int i = 0, k = 0;
  FormatPair(
      state,
      [&] {
        Velk::stringEx text;
        text.format(64, "%s=%d (%.2f)", "peers", i++, 3.25);
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char text[65];
        std::snprintf(text, sizeof text, "%s=%d (%.2f)", "peers", k++, 3.25);
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_FieldFormat)->UseManualTime();

void BM_FieldFormat_reused(benchmark::State& state) {
  Velk::stringEx text;
  int i = 0, k = 0;
  FormatPair(
      state,
      [&] {
        text.format(64, "%s=%d (%.2f)", "peers", i++, 3.25);
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char peer_text[65];
        std::snprintf(peer_text, sizeof peer_text, "%s=%d (%.2f)", "peers", k++, 3.25);
        benchmark::DoNotOptimize(peer_text);
      });
}
BENCHMARK(BM_FieldFormat_reused)->UseManualTime();

// The tool's total: "%.*Lf" with a maximum of 64.
void BM_Total(benchmark::State& state) {
  long double total = 123456789012.0L, peer_total = total;
  FormatPair(
      state,
      [&] {
        Velk::stringEx text;
        text.format(64, "%.*Lf", 3, total / 1e9L);
        total += 1;
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char text[65];
        std::snprintf(text, sizeof text, "%.*Lf", 3, peer_total / 1e9L);
        peer_total += 1;
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_Total)->UseManualTime();

// The registry's floating values: "%.16g".
void BM_Registry(benchmark::State& state) {
  double value = 0.1, peer_value = value;
  FormatPair(
      state,
      [&] {
        Velk::stringEx text;
        text.format(64, "%.16g", value);
        value += 1.25;
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char text[65];
        std::snprintf(text, sizeof text, "%.16g", peer_value);
        peer_value += 1.25;
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_Registry)->UseManualTime();

// An address, as the file-mapping and process code write them.
void BM_Address(benchmark::State& state) {
  char block[16];
  int i = 0, k = 0;
  FormatPair(
      state,
      [&] {
        Velk::stringEx text;
        text.format(64, "%s %d at %p", "block", i++, static_cast<void*>(block));
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char text[65];
        std::snprintf(text, sizeof text, "%s %d at %p", "block", k++, static_cast<void*>(block));
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_Address)->UseManualTime();

void Record(Velk::stringEx& text, std::size_t max, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  text.vformat(max, fmt, args);
  va_end(args);
}

// A log record of about 120 characters under a maximum of 16 KiB.
void BM_LogRecord(benchmark::State& state) {
  int i = 0, k = 0;
  FormatPair(
      state,
      [&] {
        Velk::stringEx text;
        Record(text, 16384,
               "CSysFile::Open - failed open specified file\n  path       = %s\n  error code = %d",
               "/var/log/qorma/service.log", i++);
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "CSysFile::Open - failed open specified file\n  path       = %s\n  error code = %d",
                      "/var/log/qorma/service.log", k++);
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_LogRecord)->UseManualTime();

void BM_WideFormat(benchmark::State& state) {
  int i = 0, k = 0;
  FormatPair(
      state,
      [&] {
        Velk::wstringEx text;
        text.format(64, L"%s: %d of %.1f", L"done", i++, 99.5);
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        wchar_t text[65];
        std::swprintf(text, 65, L"%ls: %d of %.1f", L"done", k++, 99.5);
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_WideFormat)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nVelk / peer, in turns:\n");
  for (const char* pair : {"BM_FieldFormat", "BM_FieldFormat_reused", "BM_Total", "BM_Registry", "BM_Address",
                           "BM_LogRecord", "BM_WideFormat"})
    if (const double ratio = reporter.Counter(std::string(pair) + "/manual_time", "ratio"); !std::isnan(ratio))
      std::printf("%-24s %.3f\n", pair, ratio);
  benchmark::Shutdown();
  return 0;
}

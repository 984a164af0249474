// format with a small maximum against snprintf into a stack buffer (fields,
// the tool's total, the registry's floating values, an address), the
// logger's vformat with a large maximum, and the wide formatter against
// swprintf. Prints each pair's ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

void BM_FieldFormat_stringEx(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Velk::stringEx text;
    text.format(64, "%s=%d (%.2f)", "peers", i++, 3.25);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FieldFormat_stringEx);

void BM_FieldFormat_stringEx_reused(benchmark::State& state) {
  Velk::stringEx text;
  int i = 0;
  for (auto _ : state) {
    text.format(64, "%s=%d (%.2f)", "peers", i++, 3.25);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FieldFormat_stringEx_reused);

void BM_FieldFormat_snprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    char text[65];
    std::snprintf(text, sizeof text, "%s=%d (%.2f)", "peers", i++, 3.25);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FieldFormat_snprintf);

// The tool's total: "%.*Lf" with a maximum of 64.
void BM_Total_stringEx(benchmark::State& state) {
  long double total = 123456789012.0L;
  for (auto _ : state) {
    Velk::stringEx text;
    text.format(64, "%.*Lf", 3, total / 1e9L);
    total += 1;
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Total_stringEx);

void BM_Total_snprintf(benchmark::State& state) {
  long double total = 123456789012.0L;
  for (auto _ : state) {
    char text[65];
    std::snprintf(text, sizeof text, "%.*Lf", 3, total / 1e9L);
    total += 1;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Total_snprintf);

// The registry's floating values: "%.16g".
void BM_Registry_stringEx(benchmark::State& state) {
  double value = 0.1;
  for (auto _ : state) {
    Velk::stringEx text;
    text.format(64, "%.16g", value);
    value += 1.25;
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Registry_stringEx);

void BM_Registry_snprintf(benchmark::State& state) {
  double value = 0.1;
  for (auto _ : state) {
    char text[65];
    std::snprintf(text, sizeof text, "%.16g", value);
    value += 1.25;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Registry_snprintf);

// An address, as the file-mapping and process code write them.
void BM_Address_stringEx(benchmark::State& state) {
  char block[16];
  int i = 0;
  for (auto _ : state) {
    Velk::stringEx text;
    text.format(64, "%s %d at %p", "block", i++, static_cast<void*>(block));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Address_stringEx);

void BM_Address_snprintf(benchmark::State& state) {
  char block[16];
  int i = 0;
  for (auto _ : state) {
    char text[65];
    std::snprintf(text, sizeof text, "%s %d at %p", "block", i++, static_cast<void*>(block));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Address_snprintf);

void Record(Velk::stringEx& text, std::size_t max, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  text.vformat(max, fmt, args);
  va_end(args);
}

// A log record of about 120 characters under a maximum of 16 KiB.
void BM_LogRecord_stringEx(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Velk::stringEx text;
    Record(text, 16384, "CSysFile::Open - failed open specified file\n  path       = %s\n  error code = %d", "/var/log/qorma/service.log", i++);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LogRecord_stringEx);

void BM_LogRecord_snprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    char text[1024];
    std::snprintf(text, sizeof text, "CSysFile::Open - failed open specified file\n  path       = %s\n  error code = %d", "/var/log/qorma/service.log", i++);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LogRecord_snprintf);

void BM_WideFormat_wstringEx(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Velk::wstringEx text;
    text.format(64, L"%s: %d of %.1f", L"done", i++, 99.5);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WideFormat_wstringEx);

void BM_WideFormat_swprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    wchar_t text[65];
    std::swprintf(text, 65, L"%ls: %d of %.1f", L"done", i++, 99.5);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WideFormat_swprintf);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_FieldFormat_stringEx", "BM_FieldFormat_snprintf"},
                               {"BM_FieldFormat_stringEx_reused", "BM_FieldFormat_snprintf"},
                               {"BM_Total_stringEx", "BM_Total_snprintf"},
                               {"BM_Registry_stringEx", "BM_Registry_snprintf"},
                               {"BM_Address_stringEx", "BM_Address_snprintf"},
                               {"BM_LogRecord_stringEx", "BM_LogRecord_snprintf"},
                               {"BM_WideFormat_wstringEx", "BM_WideFormat_swprintf"}});
}

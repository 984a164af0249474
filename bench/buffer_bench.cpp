// Copy, release and one-element growth of stringEx against std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "string/basic_buffer.h"

namespace {

const char kText[] = "a line of log text that is longer than any small-string buffer";

void BM_CopyRelease_stringEx(benchmark::State& state) {
  const Velk::stringEx source(kText);
  for (auto _ : state) {
    Velk::stringEx copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRelease_stringEx);

void BM_CopyRelease_stdstring(benchmark::State& state) {
  const std::string source(kText);
  for (auto _ : state) {
    std::string copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRelease_stdstring);

void BM_ConstructRelease_stringEx(benchmark::State& state) {
  for (auto _ : state) {
    Velk::stringEx s(kText);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_ConstructRelease_stringEx);

void BM_ConstructRelease_stdstring(benchmark::State& state) {
  for (auto _ : state) {
    std::string s(kText);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_ConstructRelease_stdstring);

void BM_PushBack_stringEx(benchmark::State& state) {
  for (auto _ : state) {
    Velk::stringEx s;
    for (int i = 0; i < state.range(0); ++i) s.push_back('x');
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushBack_stringEx)->Arg(16)->Arg(4096);

void BM_PushBack_stdstring(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < state.range(0); ++i) s.push_back('x');
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushBack_stdstring)->Arg(16)->Arg(4096);

}  // namespace

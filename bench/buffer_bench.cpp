// Copy, release and one-element growth of stringEx against std::string;
// prints the ratios to std::string at the end (below 1: Velk is faster).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

// At 62 characters this outgrows the inline buffer of std::string, so both sides pay for heap
// storage; a short text would set an allocation against none.
const char kText[] = "a line of log text that is longer than any small-string buffer";

// The source is built before the loop and outlives each copy, so an iteration times one copy and
// its destruction, not the construction from kText.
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

// What the storage rule alone costs a constructed and released string: a
// malloc block for the elements and a separately allocated count, so two
// allocations where std::string makes one.
void BM_ConstructRelease_rule(benchmark::State& state) {
  for (auto _ : state) {
    // Taken inside the loop because a constructor given a bare char pointer has to find the length
    // too; here n is 62, so 63 bytes are allocated and copied, terminator included.
    const std::size_t n = std::strlen(kText);
    char* block = static_cast<char*>(std::malloc(n + 1));
    // The count is created at 1 and deleted without a decrement, so the figure covers the two
    // allocations and the byte copy but no atomic update.
    auto* count = new std::atomic<std::int64_t>(1);
    std::memcpy(block, kText, n + 1);
    // Both pointers are made to escape, since the compiler may otherwise drop an allocation whose
    // result is unused.
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(count);
    delete count;
    std::free(block);
  }
}
BENCHMARK(BM_ConstructRelease_rule);

void BM_PushBack_stringEx(benchmark::State& state) {
  for (auto _ : state) {
    Velk::stringEx s;
    // Nothing is reserved, so the time includes each regrowth on the way from empty to the Arg
    // length.
    for (int i = 0; i < state.range(0); ++i) s.push_back('x');
    benchmark::DoNotOptimize(s.data());
  }
  // Counts pushes, which makes the rates for 16 and 4096 characters comparable.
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

int main(int argc, char** argv) {
  // Each pair is measured name, then std::string peer; the names must match the registered ones,
  // including the "/16" or "/4096" that Arg appends.
  return bench::RunWithRatios(argc, argv,
                              {{"BM_CopyRelease_stringEx", "BM_CopyRelease_stdstring"},
                               {"BM_ConstructRelease_stringEx", "BM_ConstructRelease_stdstring"},
                               {"BM_ConstructRelease_rule", "BM_ConstructRelease_stdstring"},
                               {"BM_PushBack_stringEx/16", "BM_PushBack_stdstring/16"},
                               {"BM_PushBack_stringEx/4096", "BM_PushBack_stdstring/4096"}});
}

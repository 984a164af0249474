// Copy, release and one-element growth of stringEx against std::string;
// prints the ratios to std::string at the end (below 1: Velk is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cow_rule_buffer.h"
#include "ratio_reporter.h"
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

// The counters of a case timing stringEx, std::string and a rule alone in
// turns (seconds in that order), `items` at a time: each side's time per
// item and their ratios.
void ReportTrio(benchmark::State& state, const std::array<double, 3>& seconds, std::int64_t items) {
  const auto [velk, standard, rule] = seconds;
  const double per_item = 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(items));
  state.counters["velk_ns"] = velk * per_item;
  state.counters["std_ns"] = standard * per_item;
  state.counters["rule_ns"] = rule * per_item;
  state.counters["vs_std"] = velk / standard;
  state.counters["vs_rule"] = velk / rule;
  state.counters["rule_vs_std"] = rule / standard;
}

// The sharing rule alone for a copy and its release: the four words of
// the object copied, one atomic increment of the count that lies apart
// from the text, and one atomic decrement at the release.
struct RuleCopy {
  const char* data_;
  std::atomic<std::int64_t>* count;
  std::size_t length, capacity;

  RuleCopy(const RuleCopy& other) noexcept
      : data_(other.data_), count(other.count), length(other.length), capacity(other.capacity) {
    count->fetch_add(1, std::memory_order_seq_cst);
  }
  ~RuleCopy() {
    // The last release would free the block; the case keeps a hold of its own.
    if (count->fetch_sub(1, std::memory_order_seq_cst) == 1) std::abort();
  }
  RuleCopy(const char* text, std::atomic<std::int64_t>* held) noexcept
      : data_(text), count(held), length(std::strlen(text)), capacity(length) {}
  const char* data() const noexcept { return data_; }
};

// stringEx, std::string and the rule alone in turns, a run of copies and
// releases each.
constexpr int copy_run = 64;
void BM_CopyRelease_InTurns(benchmark::State& state) {
  const Velk::stringEx velk_source(kText);
  const std::string std_source(kText);
  std::atomic<std::int64_t> held{2};  // the source's and the case's
  const RuleCopy rule_source(kText, &held);
  const auto run = [](const auto& source) {
    return [&source] {
      for (int i = 0; i < copy_run; ++i) {
        auto copy = source;
        benchmark::DoNotOptimize(copy.data());
      }
    };
  };
  ReportTrio(state, bench::TimeInTurns(state, run(velk_source), run(std_source), run(rule_source)), copy_run);
}
BENCHMARK(BM_CopyRelease_InTurns)->UseManualTime();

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
    const std::size_t n = std::strlen(kText);
    char* block = static_cast<char*>(std::malloc(n + 1));
    auto* count = new std::atomic<std::int64_t>(1);
    std::memcpy(block, kText, n + 1);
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

// The storage rule alone for push_back (bench::RuleBuffer): before each
// element the block's separate count is read to see that nobody shares it,
// and a terminator follows the element; growth by half as much again.
using bench::RuleBuffer;

// stringEx, std::string and the rule alone in turns in the same iterations:
// single runs of each take one of two times, as the heap happens to lie.
void BM_PushBack_InTurns(benchmark::State& state) {
  const auto run = [&state]<class Text>(Text*) {
    return [&state] {
      Text s;
      for (int i = 0; i < state.range(0); ++i) s.push_back('x');
      benchmark::DoNotOptimize(s.data());
    };
  };
  ReportTrio(state,
             bench::TimeInTurns(state, run(static_cast<Velk::stringEx*>(nullptr)),
                                run(static_cast<std::string*>(nullptr)), run(static_cast<RuleBuffer*>(nullptr))),
             state.range(0));
}
BENCHMARK(BM_PushBack_InTurns)->Arg(16)->Arg(4096)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_CopyRelease_stringEx", "BM_CopyRelease_stdstring"},
                               {"BM_ConstructRelease_stringEx", "BM_ConstructRelease_stdstring"},
                               {"BM_ConstructRelease_rule", "BM_ConstructRelease_stdstring"},
                               {"BM_PushBack_stringEx/16", "BM_PushBack_stdstring/16"},
                               {"BM_PushBack_stringEx/4096", "BM_PushBack_stdstring/4096"}});
}

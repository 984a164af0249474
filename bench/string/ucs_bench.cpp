// Unicode properties against the C library's wide ctype, and the cost of
// trimming: views must allocate nothing.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <random>
#include <vector>

#include "malloc_counter.h"
#include "string/basic_buffer.h"
#include "string/ucs.h"

namespace {

using namespace Velk;

// Mixed text: ASCII, Latin-1, Greek, Cyrillic and CJK, with some spaces.
std::vector<wchar_t> MixedText() {
  static const wchar_t pool[] = L"Hello World caf\u00E9 \u00C9t\u00E9 \u0391\u03B2\u03B3 \u0414\u043E\u043C "
                                L"\u4E2D\u6587 \u00DF\u00FF 0123 ,.;";
  // The fixed seed draws the same characters in every run, so timings from separate runs compare
  // like with like.
  std::mt19937 random(7);
  std::vector<wchar_t> text(4096);
  // The array's size counts the literal's closing null; subtracting one keeps that null from ever
  // being drawn.
  for (auto& c : text) c = pool[random() % (std::size(pool) - 1)];
  return text;
}

// Built on the first call and kept until the program ends, so the library and C library loops read
// the same 4096 characters.
const std::vector<wchar_t>& Text() {
  static const std::vector<wchar_t> text = MixedText();
  return text;
}

// The setting holds for the whole process and outlasts the benchmark that made it. Without it a
// program starts in the "C" locale, where glibc's wide ctype handles only ASCII letters.
void UseUtf8Locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

void BM_UcsToLower(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    std::uint32_t sum = 0;
    // Summing makes each result count towards a value that is used; unsigned arithmetic lets the
    // sum wrap harmlessly.
    for (wchar_t c : text) sum += static_cast<std::uint32_t>(UcsToLower(c));
    benchmark::DoNotOptimize(sum);
  }
  // Counts characters, not passes: 1000 iterations over 4096 characters report 4,096,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_UcsToLower);

void BM_glibc_towlower(benchmark::State& state) {
  UseUtf8Locale();
  const auto& text = Text();
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (wchar_t c : text) sum += static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_glibc_towlower);

void BM_UcsCategory_IsAlpha(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    std::uint32_t count = 0;
    for (wchar_t c : text) count += wstringEx::is_alpha(c);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_UcsCategory_IsAlpha);

void BM_glibc_iswalpha(benchmark::State& state) {
  UseUtf8Locale();
  const auto& text = Text();
  for (auto _ : state) {
    std::uint32_t count = 0;
    // iswalpha may return any nonzero value for a letter, so the comparison turns it into exactly
    // 0 or 1 before adding.
    for (wchar_t c : text) count += std::iswalpha(static_cast<wint_t>(c)) != 0;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_glibc_iswalpha);

void BM_WideToLower_String(benchmark::State& state) {
  const auto& text = Text();
  // Made once, outside the timing. The first pass lowers the text, so later passes run over text
  // that is already lower case.
  wstringEx s(text.data(), text.size());
  for (auto _ : state) {
    s.to_lower();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WideToLower_String);

// Allocations per iteration of the timed loop, as a counter.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(malloc_calls) {}
  // Reports when the scope closes, so the object must be created just before the timed loop and
  // end just after it. The counter is divided by the iterations: 2000 calls over 1000 iterations
  // show as 2.
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(malloc_calls - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

template <class T>
basic_buffer<T> PaddedLine() {
  if constexpr (std::is_same_v<T, char>)
    return basic_buffer<T>("  \t[2024-06-11 10:00:00.000000 UTC+0][Info]    (cfgmgr.stat) statistics refreshed \r");
  else
    return basic_buffer<T>(L"  \t[2024-06-11 10:00:00.000000 UTC+0][Info]    (cfgmgr.stat) statistics refreshed \r");
}

template <class T>
void BM_TrimViews(benchmark::State& state) {
  // Created before the counter starts, so its own allocation is not counted.
  const basic_buffer<T> line = PaddedLine<T>();
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      basic_buffer<T> trimmed = line.trim_right_view().trim_left_view();
      benchmark::DoNotOptimize(trimmed.data());
    }
  }
}
BENCHMARK(BM_TrimViews<char>);
BENCHMARK(BM_TrimViews<wchar_t>);

// For comparison: trimming in place a copy that shares its block has to
// take a private block first.
template <class T>
void BM_TrimSharedInPlace(benchmark::State& state) {
  const basic_buffer<T> line = PaddedLine<T>();
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      // A fresh copy each time gives the trim its padding back, and `line` staying alive keeps the
      // block shared.
      basic_buffer<T> copy = line;
      copy.trim_right().trim_left();
      benchmark::DoNotOptimize(copy.data());
    }
  }
}
BENCHMARK(BM_TrimSharedInPlace<char>);
BENCHMARK(BM_TrimSharedInPlace<wchar_t>);

}  // namespace

// Integer writing against std::to_chars and integer parsing against
// std::from_chars, on values of every length.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace {

// Runs one pool of 4096 integers through Velk::stringEx and through the standard functions, so
// both sides of a pair see equal input. The pool is made before main from a constant seed, and a
// second pool holds the same numbers as decimal text for the parsing pair. Single-number loops
// walk a pool with a masked counter, while the row loops reuse the first eight values.
std::vector<std::int64_t> Values() {
  std::mt19937_64 random(42);
  std::vector<std::int64_t> values(4096);
  for (auto& value : values) {
    // Shifting by 0 to 63 bits varies the length: a shift of 60 leaves at most 15, while a shift
    // of 0 keeps all 64 bits and goes negative if the top one is set.
    value = static_cast<std::int64_t>(random() >> (random() % 64));
    if (random() % 4 == 0) value = -value;
  }
  return values;
}

const std::vector<std::int64_t> kValues = Values();

void BM_WriteDecimal_stringEx(benchmark::State& state) {
  Velk::stringEx text;
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    // The mask needs a pool size that is a power of two: 4096 & 4095 is 0, so the index wraps.
    text.append_int(kValues[i++ & 4095], 10);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteDecimal_stringEx);

void BM_WriteDecimal_to_chars(benchmark::State& state) {
  char text[24];
  std::size_t i = 0;
  for (auto _ : state) {
    // The longest decimal, a sign and 19 digits, fills 20 of the 24 bytes, leaving room for the
    // terminator, which to_chars does not write.
    char* end = std::to_chars(text, text + sizeof text, kValues[i++ & 4095], 10).ptr;
    *end = 0;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteDecimal_to_chars);

void BM_WriteHex_stringEx(benchmark::State& state) {
  Velk::stringEx text;
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    // The cast gives a negative value its two's complement, so -1 takes sixteen digits.
    text.append_uint(static_cast<std::uint64_t>(kValues[i++ & 4095]), 16);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteHex_stringEx);

void BM_WriteHex_to_chars(benchmark::State& state) {
  char text[24];
  std::size_t i = 0;
  for (auto _ : state) {
    char* end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(kValues[i++ & 4095]), 16).ptr;
    *end = 0;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteHex_to_chars);

// A row of numbers appended to one growing text, as messages and CSV rows
// are built.
void BM_AppendRow_stringEx(benchmark::State& state) {
  for (auto _ : state) {
    // A new row in each iteration keeps the cost of growing it in the time.
    Velk::stringEx row;
    for (int i = 0; i < 8; ++i) {
      row.append_int(kValues[i], 10);
      row.push_back(',');
    }
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_AppendRow_stringEx);

void BM_AppendRow_to_chars_string(benchmark::State& state) {
  for (auto _ : state) {
    std::string row;
    for (int i = 0; i < 8; ++i) {
      char text[24];
      row.append(text, std::to_chars(text, text + sizeof text, kValues[i], 10).ptr);
      row.push_back(',');
    }
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_AppendRow_to_chars_string);

std::vector<Velk::stringEx> Texts() {
  std::vector<Velk::stringEx> texts;
  for (std::int64_t value : kValues) {
    Velk::stringEx text;
    text.append_int(value, 10);
    texts.push_back(text);
  }
  return texts;
}

// Must stay below kValues, which Texts reads: globals in one unit are initialised in order.
const std::vector<Velk::stringEx> kTexts = Texts();

void BM_ParseDecimal_stringEx(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kTexts[i++ & 4095].to_int(0, Velk::npos, 10, nullptr));
}
BENCHMARK(BM_ParseDecimal_stringEx);

void BM_ParseDecimal_from_chars(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Velk::stringEx& text = kTexts[i++ & 4095];
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.length(), value, 10);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseDecimal_from_chars);

}  // namespace

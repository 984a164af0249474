// Integer writing against std::to_chars and integer parsing against
// std::from_chars, on values of every length; the _pair cases time both
// sides in turns and report the ratio.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

// The seed is fixed, so each run measures the same 4096 values. The random shift of 0 to 63
// spreads the bit lengths evenly, where plain 64-bit draws would nearly all have 18 to 20 digits.
std::vector<std::int64_t> Values() {
  std::mt19937_64 random(42);
  std::vector<std::int64_t> values(4096);
  for (auto& value : values) {
    // A shift of 63 leaves 0 or 1, a shift of 60 leaves 0 to 15, and a shift of 0 keeps all 64
    // bits, so the cast can already give a negative number before the sign flip below.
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
    // The mask wraps the index without a division and works only because the table holds 4096
    // values, a power of two: index 4096 & 4095 is 0 again. A change to the table's size must
    // change the mask here and in the other loops.
    text.append_int(kValues[i++ & 4095], 10);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteDecimal_stringEx);

void BM_WriteDecimal_to_chars(benchmark::State& state) {
  // The longest decimal, -9223372036854775808, takes 20 characters, so 24 also leaves room for the
  // terminator, which to_chars does not write itself.
  char text[24];
  std::size_t i = 0;
  for (auto _ : state) {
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
    // The cast makes a negative value its two's complement pattern, so -1 is written as sixteen f
    // digits. The peer casts the same way; given a signed value, to_chars would write "-1".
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

// All the values in turns with std::to_chars in the same iterations
// (bench::TimePair), appended one after another to a line that starts
// again every 64 numbers, as message lines and rows are built: the ratio
// counter is the library's time over the peer's.
template <class Write>
void WriteLines(Velk::stringEx& line, Write write) {
  // The inner loop has no bounds check of its own: it stays inside the table because 4096 is a
  // multiple of 64, which gives 64 full lines.
  for (std::size_t i = 0; i < kValues.size(); i += 64) {
    line.clear();
    for (std::size_t k = i; k < i + 64; ++k) write(line, kValues[k]);
    benchmark::DoNotOptimize(line.data());
  }
}

template <class Write>
void ToCharsLines(Write write) {
  // At most 20 characters a number and no separators make 1280 of these 1536 bytes, so the
  // terminator after the last number fits too.
  char line[64 * 24];
  for (std::size_t i = 0; i < kValues.size(); i += 64) {
    char* end = line;
    // Each write starts where the previous one ended, so the numbers stand back to back.
    for (std::size_t k = i; k < i + 64; ++k) end = write(end, line + sizeof line, kValues[k]);
    *end = 0;
    benchmark::DoNotOptimize(line);
  }
}

void BM_WriteDecimal_pair(benchmark::State& state) {
  Velk::stringEx line;
  bench::TimePair(
      state, [&] { WriteLines(line, [](Velk::stringEx& t, std::int64_t v) { t.append_int(v, 10); }); },
      [] { ToCharsLines([](char* p, char* e, std::int64_t v) { return std::to_chars(p, e, v, 10).ptr; }); });
}
BENCHMARK(BM_WriteDecimal_pair)->UseManualTime();

void BM_WriteHex_pair(benchmark::State& state) {
  Velk::stringEx line;
  bench::TimePair(
      state,
      [&] {
        WriteLines(line, [](Velk::stringEx& t, std::int64_t v) { t.append_uint(static_cast<std::uint64_t>(v), 16); });
      },
      [] {
        ToCharsLines([](char* p, char* e, std::int64_t v) {
          return std::to_chars(p, e, static_cast<std::uint64_t>(v), 16).ptr;
        });
      });
}
BENCHMARK(BM_WriteHex_pair)->UseManualTime();

// A row of numbers appended to one growing text, as messages and CSV rows
// are built.
void BM_AppendRow_stringEx(benchmark::State& state) {
  for (auto _ : state) {
    // The row is made anew in each iteration, so its growth from the empty state is part of the
    // time, as on the std::string side.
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
      // to_chars cannot write into a std::string directly, so the digits go through a stack buffer
      // and are copied as a range, with no terminator needed.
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

// This must stay below kValues: globals of one source file are initialised in the order of their
// definitions, and Texts() reads that table.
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
    // from_chars takes the end of the range explicitly and reads the same bytes as the library's
    // side, so both parse identical input.
    std::from_chars(text.data(), text.data() + text.length(), value, 10);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseDecimal_from_chars);

// Every text parsed once per turn on each side, in the same iterations.
void BM_ParseDecimal_pair(benchmark::State& state) {
  bench::TimePair(
      state,
      [] {
        for (const Velk::stringEx& text : kTexts) benchmark::DoNotOptimize(text.to_int(0, Velk::npos, 10, nullptr));
      },
      [] {
        for (const Velk::stringEx& text : kTexts) {
          std::int64_t value = 0;
          std::from_chars(text.data(), text.data() + text.length(), value, 10);
          benchmark::DoNotOptimize(value);
        }
      });
  // An iteration parses the whole table once on each side, and the table is counted once, not
  // twice.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTexts.size()));
}
BENCHMARK(BM_ParseDecimal_pair)->UseManualTime();

}  // namespace

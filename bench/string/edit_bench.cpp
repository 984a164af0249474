// Appending small pieces: stringEx (C string and buffer forms) against
// std::string, building a text of 1,000 pieces from the empty state.
#include <benchmark/benchmark.h>

#include <string>

#include "string/basic_buffer.h"

namespace {

constexpr int kPieces = 1000;
const char* const kOne = "x";
const char* const kSixteen = "0123456789abcdef";

const char* PieceOf(const benchmark::State& state) { return state.range(0) == 1 ? kOne : kSixteen; }

void AppendCString(benchmark::State& state) {
  const char* piece = PieceOf(state);
  for (auto _ : state) {
    Velk::stringEx s;
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

void AppendBuffer(benchmark::State& state) {
  const Velk::stringEx piece(PieceOf(state));
  for (auto _ : state) {
    Velk::stringEx s;
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

void StdAppendCString(benchmark::State& state) {
  const char* piece = PieceOf(state);
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

void StdAppendString(benchmark::State& state) {
  const std::string piece(PieceOf(state));
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

// Appending to a text that already has the room: the pure fast path.
void AppendCStringReserved(benchmark::State& state) {
  const char* piece = PieceOf(state);
  Velk::stringEx s;
  s.reserve_text(16 * kPieces);
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

void StdAppendCStringReserved(benchmark::State& state) {
  const char* piece = PieceOf(state);
  std::string s;
  s.reserve(16 * kPieces);
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

BENCHMARK(AppendCString)->Arg(1)->Arg(16);
BENCHMARK(StdAppendCString)->Arg(1)->Arg(16);
BENCHMARK(AppendBuffer)->Arg(1)->Arg(16);
BENCHMARK(StdAppendString)->Arg(1)->Arg(16);
BENCHMARK(AppendCStringReserved)->Arg(1)->Arg(16);
BENCHMARK(StdAppendCStringReserved)->Arg(1)->Arg(16);

}  // namespace

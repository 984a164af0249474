// Appending small pieces: stringEx (C string and buffer forms) against
// std::string, building a text of 1,000 pieces from the empty state, and
// into a text that has the room already. Each case runs stringEx,
// std::string and the copy-on-write rule alone (bench::RuleBuffer: the
// block's separate count read before each write) in turns in the same
// iterations, and counts the ratios: vs_std (stringEx / std::string),
// vs_rule and rule_vs_std.
#include <benchmark/benchmark.h>

#include <string>

#include "cow_rule_buffer.h"
#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

constexpr int kPieces = 1000;
const char* const kOne = "x";
const char* const kSixteen = "0123456789abcdef";

const char* PieceOf(const benchmark::State& state) { return state.range(0) == 1 ? kOne : kSixteen; }

template <class Velk, class Std, class Rule>
void InTurns(benchmark::State& state, Velk&& velk, Std&& standard, Rule&& rule) {
  const auto [velk_s, std_s, rule_s] = bench::TimeInTurns(state, velk, standard, rule);
  const double per_piece = 1e9 / (static_cast<double>(state.iterations()) * kPieces);
  state.counters["velk_ms"] = velk_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = velk_s * per_piece;
  state.counters["std_ns"] = std_s * per_piece;
  state.counters["rule_ns"] = rule_s * per_piece;
  state.counters["vs_std"] = velk_s / std_s;
  state.counters["vs_rule"] = velk_s / rule_s;
  state.counters["rule_vs_std"] = rule_s / std_s;
}

// A fresh text, then kPieces appends of the piece.
template <class Text, class Piece>
void Build(const Piece& piece) {
  Text s;
  for (int i = 0; i < kPieces; ++i) s.append(piece);
  benchmark::DoNotOptimize(s.data());
}

void BM_AppendCString(benchmark::State& state) {
  const char* piece = PieceOf(state);
  InTurns(
      state, [&] { Build<Velk::stringEx>(piece); }, [&] { Build<std::string>(piece); },
      [&] { Build<bench::RuleBuffer>(piece); });
}
BENCHMARK(BM_AppendCString)->Arg(1)->Arg(16)->UseManualTime();

// The piece is a string of the same class (the rule: its pointer and length).
void BM_AppendBuffer(benchmark::State& state) {
  const Velk::stringEx velk_piece(PieceOf(state));
  const std::string std_piece(PieceOf(state));
  InTurns(
      state, [&] { Build<Velk::stringEx>(velk_piece); }, [&] { Build<std::string>(std_piece); },
      [&] {
        bench::RuleBuffer s;
        for (int i = 0; i < kPieces; ++i) s.append(std_piece.data(), std_piece.size());
        benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_AppendBuffer)->Arg(1)->Arg(16)->UseManualTime();

// Appending to a text that already has the room: the pure fast path.
template <class Text>
struct Refill {
  Text s;
  Refill() { s.reserve(16 * kPieces); }
  void operator()(const char* piece) {
    s.clear();
    for (int i = 0; i < kPieces; ++i) s.append(piece);
    benchmark::DoNotOptimize(s.data());
  }
};

void BM_AppendCStringReserved(benchmark::State& state) {
  const char* piece = PieceOf(state);
  Refill<Velk::stringEx> velk;
  Refill<std::string> standard;
  Refill<bench::RuleBuffer> rule;
  InTurns(state, [&] { velk(piece); }, [&] { standard(piece); }, [&] { rule(piece); });
}
BENCHMARK(BM_AppendCStringReserved)->Arg(1)->Arg(16)->UseManualTime();

}  // namespace

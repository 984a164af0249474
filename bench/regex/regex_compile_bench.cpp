// Compile time of the regex engine on patterns that once cost it too much,
// at growing sizes: zero-width items in loops, word-end constraints in long
// repeated groups (compiled, or refused by the work budget), many brackets
// over the same classes, deeply nested groups, and hostile patterns the
// limits refuse. Each case runs beside its peer, the same
// shape without the costly part (a constraint, a class), and prints the
// ratio; the counter `code` is the compile result (0 compiled, 12 refused by
// the work budget).
// Growth with the size column should be about linear. Two everyday
// patterns, the statistics tool's header pattern and an alternation of
// 1000 words, are timed beside the C library's regcomp of the same pattern,
// with the engine's optimising phase clocked alone.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <chrono>
#include <random>
#include <string>

#include "ratio_reporter.h"
#include "regex/rx_engine.h"
#include "regex/rx_optimise.h"

namespace {

int Compile(const std::string& pattern, int cflags) {
  Velk::RxRecord record{};
  const int rc = Velk::RxCompile(&record, pattern.data(), pattern.size(), cflags);
  if (rc == Velk::RX_OK) Velk::RxFree(&record);
  return rc;
}

std::string Repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += unit;
  return s;
}

void Pair(benchmark::State& state, const std::string& ours, const std::string& peer, int cflags) {
  int code = 0;
  bench::TimePair(state, [&] { code = Compile(ours, cflags); }, [&] { Compile(peer, cflags); });
  state.counters["code"] = code;
  state.counters["bytes"] = static_cast<double>(ours.size());
}

void WordEndRepeat(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  Pair(state, "([[:>:]]z||a){" + n + "}b", "(z||a){" + n + "}b", Velk::RX_EXTENDED);
}

void AdvancedWordEndRepeat(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  Pair(state, "(\\Mz||a){" + n + "}b", "(z||a){" + n + "}b", Velk::RX_ADVANCED);
}

// The peer has the same optional shape: an empty branch in place of the
// boundary (both grow with the square of the count, the skips from every
// copy to every later one).
void BoundaryRepeat(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  Pair(state, "(a|\\y){" + n + "}", "(a|){" + n + "}", Velk::RX_ADVANCED);
}

void BoundaryLoops(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pair(state, Repeat("(\\y|a)*b", n), Repeat("(c|a)*b", n), Velk::RX_ADVANCED);
}

void AnchorLoops(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pair(state, Repeat("(^$)*b", n), Repeat("(cd)*b", n), Velk::RX_ADVANCED);
}

void ClassBrackets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pair(state, Repeat("\\d\\w\\s", n), Repeat("abc", n), Velk::RX_ADVANCED);
}

// Each group is a tree node with its own automaton; the peer nests
// non-capturing groups, which make none.
void NestedGroups(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pair(state, Repeat("(", n) + "a" + Repeat(")", n), Repeat("(?:", n) + "a" + Repeat(")", n), Velk::RX_ADVANCED);
}

// Patterns past the limits (states, work): the refusal must come quickly.
// The peer is one copy of the repeated part.
void Refused(benchmark::State& state) {
  static const char* const patterns[][2] = {
      {"((a{255}){255}){255}", "a{255}"},
      {"(.{255}){255}", ".{255}"},
      {"[a-z]{255}[a-z]{255}[a-z]{255}(x{255}){255}", "x{255}"},
  };
  const auto& p = patterns[state.range(0)];
  Pair(state, p[0], p[1], Velk::RX_EXTENDED);
}

// The engine's compilation optimises and compacts its automata before it
// returns (the search automaton too), where regcomp leaves its automaton's
// states to the first match: that phase, clocked inside each compilation.
thread_local std::chrono::steady_clock::time_point phase_start;
thread_local double phase_seconds = 0;

void PhaseClock(bool starts) {
  const auto now = std::chrono::steady_clock::now();
  if (starts)
    phase_start = now;
  else
    phase_seconds += std::chrono::duration<double>(now - phase_start).count();
}

// Everyday patterns beside regcomp of the same pattern (regcomp's own
// flags: extended, newline-sensitive like the engine's). Beside the ratio:
// rule_vs_peer, the optimising phase alone against regcomp, and vs_rule,
// the engine against regcomp plus that phase.
void AgainstRegcomp(benchmark::State& state, const std::string& pattern, int cflags) {
  int code = 0;
  phase_seconds = 0;
  Velk::IMPL::rx_build_phase_clock = PhaseClock;
  bench::TimePair(
      state, [&] { code = Compile(pattern, cflags); },
      [&] {
        regex_t re;
        if (regcomp(&re, pattern.c_str(), REG_EXTENDED | ((cflags & Velk::RX_NEWLINE) ? REG_NEWLINE : 0)) == 0)
          regfree(&re);
      });
  Velk::IMPL::rx_build_phase_clock = nullptr;
  const double n = static_cast<double>(state.iterations());
  const double velk_ms = state.counters["velk_ms"];
  const double peer_ms = state.counters["peer_ms"];
  const double phase_ms = phase_seconds * 1e3 / n;
  state.counters["rule_ms"] = phase_ms;
  state.counters["rule_vs_peer"] = phase_ms / peer_ms;
  state.counters["vs_rule"] = velk_ms / (peer_ms + phase_ms);
  state.counters["code"] = code;
  state.counters["bytes"] = static_cast<double>(pattern.size());
}

void HeaderPattern(benchmark::State& state) {
  AgainstRegcomp(state,
                 "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]"
                 "\\[[A-Za-z]{4,7}\\] +\\(.*\\)",
                 Velk::RX_EXTENDED | Velk::RX_NEWLINE);
}

// 1000 words of 4 to 10 random lower-case letters (a fixed seed).
void WordAlternation(benchmark::State& state) {
  std::mt19937 rng(1);
  std::string pattern;
  for (int i = 0; i < 1000; i++) {
    if (i > 0) pattern += '|';
    const int len = 4 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; k++) pattern += static_cast<char>('a' + rng() % 26);
  }
  AgainstRegcomp(state, pattern, Velk::RX_EXTENDED);
}

BENCHMARK(HeaderPattern)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WordAlternation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WordEndRepeat)->Arg(25)->Arg(50)->Arg(100)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AdvancedWordEndRepeat)->Arg(50)->Arg(100)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BoundaryRepeat)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BoundaryLoops)->Arg(10)->Arg(40)->Arg(160)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AnchorLoops)->Arg(10)->Arg(40)->Arg(160)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ClassBrackets)->Arg(2000)->Arg(4000)->Arg(8000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NestedGroups)->Arg(100)->Arg(250)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Refused)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"WordEndRepeat/255/manual_time", "WordEndRepeat/25/manual_time"},
                               {"ClassBrackets/8000/manual_time", "ClassBrackets/2000/manual_time"},
                               {"BoundaryLoops/160/manual_time", "BoundaryLoops/10/manual_time"},
                               {"BoundaryRepeat/64/manual_time", "BoundaryRepeat/16/manual_time"},
                               {"NestedGroups/500/manual_time", "NestedGroups/100/manual_time"}});
}

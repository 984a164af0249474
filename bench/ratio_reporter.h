// The console report of a benchmark program that also keeps each
// benchmark's time per iteration, so that main can print the ratios of the
// library's benchmarks to their peers' at the end of the run; and a timed
// pair (or more sides) that runs the library and its peers in the same
// iterations, in turns first, so that load on a shared machine falls on all
// alike. An iteration lasts as long as all sides together, so that a slow
// peer cannot stretch the run: the report shows the library's side.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown(runs);
    for (Run& run : shown) ShowVelkSide(run);
    // With --benchmark_repetitions, the median of a benchmark's runs stands
    // for it.
    for (const Run& run : shown)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        for (const auto& [counter, value] : run.counters) counters_[run.run_name.str() + "#" + counter] = value.value;
      }
    ConsoleReporter::ReportRuns(shown);
  }

  // ours / theirs (below 1: ours is faster); NaN when either did not run.
  double Ratio(const std::string& ours, const std::string& theirs) const {
    const auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nan("");
    return a->second / b->second;
  }

  // A counter of a benchmark (a timed pair's `ratio`, say); NaN when it did
  // not run.
  double Counter(const std::string& run, const std::string& counter) const {
    const auto found = counters_.find(run + "#" + counter);
    return found == counters_.end() ? std::nan("") : found->second;
  }

  // ours / theirs on a line of its own; nothing when either did not run.
  void PrintRatio(const char* ours, const char* theirs) const {
    if (const double ratio = Ratio(ours, theirs); !std::isnan(ratio))
      std::printf("%-24s / %-20s = %.3f\n", ours, theirs, ratio);
  }

 private:
  // A timed pair's iteration time is both sides' (see TimePair); its time
  // shown and kept is the library's, from its counter.
  static void ShowVelkSide(Run& run) {
    const auto velk = run.counters.find("velk_ms");
    if (velk == run.counters.end() || run.aggregate_unit != benchmark::kTime) return;
    const double seconds = velk->second.value / 1e3;
    const double pair_time = run.real_accumulated_time;
    run.real_accumulated_time = seconds * static_cast<double>(run.iterations);
    run.cpu_accumulated_time = run.real_accumulated_time;
    // Rates (bytes and items per second) were taken over the pair's time.
    if (run.real_accumulated_time > 0)
      for (auto& [name, counter] : run.counters)
        if (counter.flags & benchmark::Counter::kIsRate) counter.value *= pair_time / run.real_accumulated_time;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

// A benchmark program's main: runs the benchmarks asked for on the command
// line, then prints the ratio of each pair (ours, theirs).
inline int RunWithRatios(int argc, char** argv, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : pairs) reporter.PrintRatio(ours, theirs);
  benchmark::Shutdown();
  return 0;
}

// Runs each side once per iteration, each iteration starting with the next
// side in turn, so that load on a shared machine falls on all alike; the
// sides' times together are the iteration time (register the benchmark with
// UseManualTime), so that the minimum run time is reached in that much wall
// time whichever side is slow. Returns each side's total seconds, in the
// order given; the caller names them in counters.
template <class... Sides>
std::array<double, sizeof...(Sides)> TimeInTurns(benchmark::State& state, Sides&&... sides) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t n = sizeof...(Sides);
  std::array<double, n> total{};
  std::size_t first = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t which = (first + k) % n;
      std::size_t index = 0;
      const auto run_if_chosen = [&](auto& side) {
        if (index++ != which) return;
        const auto start = Clock::now();
        side();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        total[which] += seconds;
        iteration += seconds;
      };
      (run_if_chosen(sides), ...);
    }
    first = (first + 1) % n;
    state.SetIterationTime(iteration);
  }
  return total;
}

// Velk and one peer in turns (TimeInTurns); the counters velk_ms, peer_ms
// and ratio (Velk / peer) tell the sides apart, and RatioReporter shows
// velk_ms as the benchmark's time.
template <class Velk, class Peer>
void TimePair(benchmark::State& state, Velk&& velk, Peer&& peer) {
  const auto [velk_seconds, peer_seconds] = TimeInTurns(state, velk, peer);
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk_seconds * 1e3 / n;
  state.counters["peer_ms"] = peer_seconds * 1e3 / n;
  state.counters["ratio"] = velk_seconds / peer_seconds;
}

// TimePair with a third side: the rule of the library's design that bounds
// it (a documented cost, timed alone around the peer's same work). Adds
// rule_ms, vs_rule (Velk / rule) and rule / peer as `rule_counter`.
template <class Velk, class Peer, class Rule>
void TimeWithRule(benchmark::State& state, Velk&& velk, Peer&& peer, Rule&& rule,
                  const char* rule_counter = "rule_vs_peer") {
  const auto [velk_seconds, peer_seconds, rule_seconds] = TimeInTurns(state, velk, peer, rule);
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk_seconds * 1e3 / n;
  state.counters["peer_ms"] = peer_seconds * 1e3 / n;
  state.counters["rule_ms"] = rule_seconds * 1e3 / n;
  state.counters["ratio"] = velk_seconds / peer_seconds;
  state.counters["vs_rule"] = velk_seconds / rule_seconds;
  state.counters[rule_counter] = rule_seconds / peer_seconds;
}

}  // namespace bench

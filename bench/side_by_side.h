// Figures of the library beside those of the peer it is measured against,
// in one run: a console report that keeps the time of every benchmark and
// gives ratios between them at the end, and a timed pair that runs both
// sides in the same iterations, in turns first, so that load on a shared
// machine falls on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace VelkBench {

// The console report, keeping each benchmark's time per iteration (with
// --benchmark_repetitions, the median's).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median of a benchmark's runs stands for it.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // ours / theirs (below 1: ours is faster); NaN when either did not run.
  double Ratio(const std::string& ours, const std::string& theirs) const {
    const auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nan("");
    return a->second / b->second;
  }

  // One line "ours / theirs = ratio", when both ran.
  void PrintRatio(const std::string& ours, const std::string& theirs) const {
    const double ratio = Ratio(ours, theirs);
    if (!std::isnan(ratio)) std::printf("%-24s / %-20s = %.3f\n", ours.c_str(), theirs.c_str(), ratio);
  }

 private:
  std::map<std::string, double> times_;
};

// Runs velk() and peer() once each per iteration, in turns first, and
// reports Velk's time as the iteration time (register the benchmark with
// UseManualTime) and the counters velk_ms, peer_ms and ratio (Velk / peer).
template <class Velk, class Peer>
void TimePair(benchmark::State& state, Velk&& velk, Peer&& peer) {
  using Clock = std::chrono::steady_clock;
  const auto time = [](auto& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double velk_seconds = 0, peer_seconds = 0;
  bool velk_first = true;
  for (auto _ : state) {
    double v, p;
    if (velk_first) {
      v = time(velk);
      p = time(peer);
    } else {
      p = time(peer);
      v = time(velk);
    }
    velk_first = !velk_first;
    velk_seconds += v;
    peer_seconds += p;
    state.SetIterationTime(v);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk_seconds * 1e3 / n;
  state.counters["peer_ms"] = peer_seconds * 1e3 / n;
  state.counters["ratio"] = velk_seconds / peer_seconds;
}

}  // namespace VelkBench

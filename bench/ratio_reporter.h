// The console report of a benchmark program that also keeps each
// benchmark's time per iteration, so that main can print the ratios of the
// library's benchmarks to their peers' at the end of the run.
#pragma once

#include <benchmark/benchmark.h>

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
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // ours / theirs (below 1: ours is faster); nothing when either did not run.
  void PrintRatio(const char* ours, const char* theirs) const {
    const auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-24s / %-20s = %.3f\n", ours, theirs, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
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

}  // namespace bench

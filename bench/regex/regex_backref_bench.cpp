// How the engine's time grows with the text on patterns that make a
// backtracking matcher work hard, beside the C library's regexec in the
// same iterations: "(a+)\1b" on N letters 'a' then 'b' (back-references:
// at most quadratic), "((a*)b\2)*c" on "aba" repeated to N letters then
// 'c' (a back-reference checked in every pass of its repeated group), and
// "(a*)*b" and "(a|aa)*c" on N letters 'a' then 'x' (no match; the
// automata alone: linear). For N = 1k, 2k, 4k and 8k (0.5k to 4k for the
// passes, where one regexec call on 8k letters takes about 45 s) it prints
// each case's ratio to regexec, and the growth of the engine's time from
// one N to the next with its exponent (1: linear, 2: quadratic).
#include <benchmark/benchmark.h>
#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ratio_reporter.h"
#include "regex/rx_engine.h"

namespace {

using namespace Velk;

struct Case {
  const char* name;
  const char* pattern;
  const char* unit;  // repeated to N letters
  char last;         // the letter after them
  // Iterations at N = 1k, fewer for longer texts: the iteration time is the
  // engine's, so a peer far slower than it would otherwise run for minutes.
  long iterations_at_1k;
  long first_size;  // N of the first of four sizes, each twice the last
};

const Case cases[] = {
    {"backref", "(a+)\\1b", "a", 'b', 16, 1000},
    {"passes", "((a*)b\\2)*c", "aba", 'c', 4, 500},
    {"star_star", "(a*)*b", "a", 'x', 4000, 1000},
    {"alt_star", "(a|aa)*c", "a", 'x', 32, 1000},
};

const long scales[] = {1, 2, 4, 8};

void Scaling(benchmark::State& state, const Case& c) {
  std::string text;
  const std::string unit = c.unit;
  while (text.size() + unit.size() <= static_cast<size_t>(state.range(0))) text += unit;
  text += c.last;
  RxRecord rec{};
  regex_t posix;
  if (RxCompile(&rec, c.pattern, std::char_traits<char>::length(c.pattern), RX_ADVANCED) != RX_OK ||
      regcomp(&posix, c.pattern, REG_EXTENDED) != 0) {
    state.SkipWithError("pattern refused");
    return;
  }
  // Every group asked for on both sides: given fewer entries than groups,
  // regexec misses the match of the repeated group's case.
  RxMatch m[3];
  regmatch_t pm[3];
  int ours = -1, theirs = -1;
  bench::TimePair(
      state, [&] { ours = RxExecute(&rec, text.data(), text.size(), nullptr, 3, m, 0); },
      [&] { theirs = regexec(&posix, text.c_str(), 3, pm, 0); });
  if ((ours == RX_OK) != (theirs == 0) || (ours == RX_OK && (m[0].start != pm[0].rm_so || m[0].end != pm[0].rm_eo)))
    state.SkipWithError("the engines disagree");
  RxFree(&rec);
  regfree(&posix);
}

long Iterations(const Case& c, long n) { return std::max(2L, c.iterations_at_1k * 1000 / n); }

std::string RunName(const Case& c, long n) {
  std::string name = "scaling/";
  name.append(c.name).append("/").append(std::to_string(n));
  return name.append("/iterations:").append(std::to_string(Iterations(c, n))).append("/manual_time");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : cases)
    for (long scale : scales) {
      const long n = c.first_size * scale;
      benchmark::RegisterBenchmark((std::string("scaling/") + c.name).c_str(), Scaling, c)
          ->Arg(n)
          ->Iterations(Iterations(c, n))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The engine's time at each N against the N before (the ratio to regexec
  // is the "ratio" counter of each row).
  for (const Case& c : cases) {
    std::printf("%-10s %-12s", c.name, c.pattern);
    for (size_t i = 1; i < std::size(scales); i++) {
      const long from = c.first_size * scales[i - 1], to = c.first_size * scales[i];
      const double growth = reporter.Ratio(RunName(c, to), RunName(c, from));
      if (std::isnan(growth)) continue;
      std::printf("  %ld->%ld: x%.2f (N^%.2f)", from, to, growth,
                  std::log(growth) / std::log(static_cast<double>(to) / static_cast<double>(from)));
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}

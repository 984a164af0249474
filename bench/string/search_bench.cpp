// Needle search against std::string_view::find and memmem, on ordinary
// and adversarial texts; ends_with and split on the tool's road;
// wildcard_match against fnmatch. Each pair runs both sides in turns in
// the same iterations (bench::TimePair; the counter `ratio` is Velk /
// peer), and the ratios to string_view, strcasestr, memmem and fnmatch are
// printed as a table at the end (below 1: Velk is faster).
#include <benchmark/benchmark.h>

#include <fnmatch.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

using namespace Velk;

// Text like a log: words from a small vocabulary, blanks and line feeds.
std::string WordText(std::size_t size) {
  static const char* const words[] = {"the",   "statistics", "refreshed", "peer", "download", "upload", "cfgmgr",
                                      "bytes", "session",    "closed",    "to",   "from",     "of",     "2024"};
  std::mt19937 random(3);
  std::string text;
  while (text.size() < size) {
    text += words[random() % std::size(words)];
    text += random() % 12 ? ' ' : '\n';
  }
  text.resize(size);
  return text;
}

constexpr int find_cases = 9;

// The library's strings are made once and every side reads their bytes:
// a compare's speed depends on how the two places lie against each other,
// which would otherwise differ between the sides (and between runs).
struct FindCase {
  const char* name;
  stringEx text, needle;
  std::string_view text_view() const { return {text.data(), text.length()}; }
  std::string_view needle_view() const { return {needle.data(), needle.length()}; }
};

const std::vector<FindCase>& FindCases() {
  static const std::vector<FindCase> cases = [] {
    std::vector<FindCase> c;
    std::string words = WordText(1 << 16);
    words.replace(words.size() - 200, 14, "peer 9999 left");
    const auto add = [&c](const char* name, const std::string& text, const std::string& needle) {
      c.push_back({name, stringEx(text.data(), text.size()), stringEx(needle.data(), needle.size())});
    };
    add("phrase near end", words, "peer 9999");
    add("absent phrase", words, "statistics refreshed!");
    add("absent, common letters", words, "sessions");
    std::string a(1 << 16, 'a');
    a.back() = 'b';
    add("aaa..b for aab", a, "aab");
    add("aaa..b for a{63}b", a, std::string(63, 'a') + 'b');
    add("aaa..b for a{255}b", a, std::string(255, 'a') + 'b');
    const std::string line =
        "[2024-06-11 10:00:00.123 UTC+0][Info]    (cfgmgr) x  (cfgmgr.stat) statistics refreshed";
    add("log line", line, "(cfgmgr.stat)");
    add("log line, absent", line, "(cfgmgr.load)");
    add("detail line at \" = \"", "p2p download = 123456 MB", " = ");
    if (c.size() != find_cases) std::abort();  // the benchmarks are registered for find_cases
    return c;
  }();
  return cases;
}

// Each search runs this many times a turn, so that the clock's reads weigh
// little beside the shortest of them (a few nanoseconds).
constexpr int search_run = 64;

// The library and its peer in turns (bench::TimePair) over case
// state.range(0); `ratio` is Velk / peer.
template <class Velk, class Peer>
void SearchPair(benchmark::State& state, Velk velk, Peer peer) {
  const auto& c = FindCases()[state.range(0)];
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < search_run; ++i) benchmark::DoNotOptimize(velk(c));
      },
      [&] {
        for (int i = 0; i < search_run; ++i) benchmark::DoNotOptimize(peer(c));
      });
  state.SetLabel(c.name);
  state.SetBytesProcessed(state.iterations() * search_run * static_cast<std::int64_t>(c.text.length()));
}

void BM_Find(benchmark::State& state) {
  SearchPair(
      state, [](const FindCase& c) { return c.text.find(c.needle); },
      [](const FindCase& c) { return c.text_view().find(c.needle_view()); });
}
BENCHMARK(BM_Find)->DenseRange(0, find_cases - 1)->UseManualTime();

// The C library's memmem, for reference (string_view is the peer).
void BM_Find_vs_memmem(benchmark::State& state) {
  SearchPair(
      state, [](const FindCase& c) { return c.text.find(c.needle); },
      [](const FindCase& c) { return memmem(c.text.data(), c.text.length(), c.needle.data(), c.needle.length()); });
}
BENCHMARK(BM_Find_vs_memmem)->DenseRange(0, find_cases - 1)->UseManualTime();

void BM_RFind(benchmark::State& state) {
  SearchPair(
      state, [](const FindCase& c) { return c.text.rfind(c.needle); },
      [](const FindCase& c) { return c.text_view().rfind(c.needle_view()); });
}
BENCHMARK(BM_RFind)->DenseRange(0, find_cases - 1)->UseManualTime();

void BM_FindNoCase(benchmark::State& state) {
  SearchPair(
      state, [](const FindCase& c) { return c.text.find_no_case(c.needle, 0); },
      [](const FindCase& c) { return strcasestr(c.text.c_str(), c.needle.c_str()); });
}
BENCHMARK(BM_FindNoCase)->DenseRange(0, find_cases - 1)->UseManualTime();

// --- The tool's road: ends_with of the marker on each line, split at "\n" --

const std::string& LogLine() {
  static const std::string line =
      "[2024-06-11 10:00:00.123 UTC+0][Info]    (cfgmgr) peer 17 download 123456 bytes  (cfgmgr.stat) statistics "
      "refreshed";
  return line;
}

void BM_EndsWith(benchmark::State& state) {
  const stringEx line(LogLine().c_str()), marker("  (cfgmgr.stat) statistics refreshed");
  const std::string_view line_view(line.data(), line.length()), marker_view(marker.data(), marker.length());
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < search_run; ++i) {
          benchmark::DoNotOptimize(line.ends_with(marker));
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (int i = 0; i < search_run; ++i) {
          benchmark::DoNotOptimize(line_view.ends_with(marker_view));
          benchmark::ClobberMemory();
        }
      });
}
BENCHMARK(BM_EndsWith)->UseManualTime();

void BM_SplitLines_Velk(benchmark::State& state) {
  std::string words = WordText(1 << 20);
  if (state.range(0))
    for (std::size_t at = 0; (at = words.find('\n', at)) != std::string::npos; at += 2) words.insert(at, 1, '\r');
  const stringEx text(words.c_str()), separator(state.range(0) ? "\r\n" : "\n");
  range_vector lines;
  for (auto _ : state) {
    text.split(lines, separator);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
  state.SetLabel(state.range(0) ? "at \\r\\n" : "at \\n");
}
BENCHMARK(BM_SplitLines_Velk)->Arg(0)->Arg(1);

// --- Wildcard match ----------------------------------------------------------

const std::vector<std::string>& FileNames() {
  static const std::vector<std::string> names = [] {
    std::mt19937 random(9);
    std::vector<std::string> n;
    static const char* const stems[] = {"qorma", "qorma-svc", "core", "backup", "cfgmgr", "abcabcabc"};
    static const char* const tails[] = {".log", ".log.1", ".txt", ".log.log", ".csv", ""};
    for (int i = 0; i < 1000; ++i)
      n.push_back(std::string(stems[random() % 6]) + "-" + std::to_string(random() % 100000) + tails[random() % 6]);
    return n;
  }();
  return names;
}

const char* const wildcard_patterns[] = {"*.log", "qorma*.log", "*a*b*c*.log", "q?r*-1*.l?g"};

void BM_Wildcard(benchmark::State& state) {
  std::vector<stringEx> names;
  for (const auto& n : FileNames()) names.emplace_back(n.c_str());
  const char* text_pattern = wildcard_patterns[state.range(0)];
  const stringEx pattern(text_pattern);
  bench::TimePair(
      state,
      [&] {
        for (const auto& name : names) benchmark::DoNotOptimize(name.wildcard_match(pattern, 0, '?', '*', false));
      },
      [&] {
        for (const auto& name : names) benchmark::DoNotOptimize(fnmatch(text_pattern, name.c_str(), FNM_NOESCAPE));
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  state.SetLabel(text_pattern);
}
BENCHMARK(BM_Wildcard)->DenseRange(0, 3)->UseManualTime();

// One table row: the label, then each ratio ("-" where a side did not run).
void PrintRow(const char* label, std::initializer_list<double> ratios) {
  std::printf("%-30s", label);
  for (double ratio : ratios)
    if (std::isnan(ratio))
      std::printf(" %12s", "-");
    else
      std::printf(" %12.3f", ratio);
  std::printf("\n");
}

// The ratios the pairs counted (medians with repetitions).
void PrintRatios(const bench::RatioReporter& reporter) {
  const auto ratio = [&](const char* pair, std::size_t i) {
    return reporter.Counter(std::string(pair) + "/" + std::to_string(i) + "/manual_time", "ratio");
  };
  std::printf("\n%-30s %12s %12s %12s %12s\n", "Velk / peer, in turns", "find", "rfind", "find_no_case", "find");
  std::printf("%-30s %12s %12s %12s %12s\n", "", "string_view", "string_view", "strcasestr", "memmem");
  for (std::size_t i = 0; i < FindCases().size(); ++i)
    PrintRow(FindCases()[i].name,
             {ratio("BM_Find", i), ratio("BM_RFind", i), ratio("BM_FindNoCase", i), ratio("BM_Find_vs_memmem", i)});
  PrintRow("ends_with / string_view", {reporter.Counter("BM_EndsWith/manual_time", "ratio")});
  for (std::size_t i = 0; i < std::size(wildcard_patterns); ++i)
    PrintRow(("wildcard " + std::string(wildcard_patterns[i]) + " / fnmatch").c_str(), {ratio("BM_Wildcard", i)});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}

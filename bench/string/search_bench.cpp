// Needle search against std::string_view::find and memmem, on ordinary
// and adversarial texts; ends_with and split on the tool's road;
// wildcard_match against fnmatch. Prints the ratios to string_view,
// strcasestr and fnmatch at the end (below 1: Velk is faster).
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

void SetLabel(benchmark::State& state, const FindCase& c) {
  state.SetLabel(c.name);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.text.length()));
}

void BM_Find_Velk(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(c.text.find(c.needle));
  SetLabel(state, c);
}
BENCHMARK(BM_Find_Velk)->DenseRange(0, find_cases - 1);

void BM_Find_StringView(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  const std::string_view text = c.text_view(), needle = c.needle_view();
  for (auto _ : state) benchmark::DoNotOptimize(text.find(needle));
  SetLabel(state, c);
}
BENCHMARK(BM_Find_StringView)->DenseRange(0, find_cases - 1);

void BM_Find_Memmem(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(memmem(c.text.data(), c.text.length(), c.needle.data(), c.needle.length()));
  SetLabel(state, c);
}
BENCHMARK(BM_Find_Memmem)->DenseRange(0, find_cases - 1);

void BM_RFind_Velk(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(c.text.rfind(c.needle));
  SetLabel(state, c);
}
BENCHMARK(BM_RFind_Velk)->DenseRange(0, find_cases - 1);

void BM_RFind_StringView(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  const std::string_view text = c.text_view(), needle = c.needle_view();
  for (auto _ : state) benchmark::DoNotOptimize(text.rfind(needle));
  SetLabel(state, c);
}
BENCHMARK(BM_RFind_StringView)->DenseRange(0, find_cases - 1);

void BM_FindNoCase_Velk(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(c.text.find_no_case(c.needle, 0));
  SetLabel(state, c);
}
BENCHMARK(BM_FindNoCase_Velk)->DenseRange(0, find_cases - 1);

void BM_FindNoCase_strcasestr(benchmark::State& state) {
  const auto& c = FindCases()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(c.text.c_str(), c.needle.c_str()));
  SetLabel(state, c);
}
BENCHMARK(BM_FindNoCase_strcasestr)->DenseRange(0, find_cases - 1);

// --- The tool's road: ends_with of the marker on each line, split at "\n" --

const std::string& LogLine() {
  static const std::string line =
      "[2024-06-11 10:00:00.123 UTC+0][Info]    (cfgmgr) peer 17 download 123456 bytes  (cfgmgr.stat) statistics "
      "refreshed";
  return line;
}

void BM_EndsWith_Velk(benchmark::State& state) {
  const stringEx line(LogLine().c_str()), marker("  (cfgmgr.stat) statistics refreshed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(line.ends_with(marker));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EndsWith_Velk);

void BM_EndsWith_StringView(benchmark::State& state) {
  const std::string_view line(LogLine()), marker("  (cfgmgr.stat) statistics refreshed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(line.ends_with(marker));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EndsWith_StringView);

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

void BM_Wildcard_Velk(benchmark::State& state) {
  std::vector<stringEx> names;
  for (const auto& n : FileNames()) names.emplace_back(n.c_str());
  const stringEx pattern(wildcard_patterns[state.range(0)]);
  for (auto _ : state)
    for (const auto& name : names) benchmark::DoNotOptimize(name.wildcard_match(pattern, 0, '?', '*', false));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  state.SetLabel(wildcard_patterns[state.range(0)]);
}
BENCHMARK(BM_Wildcard_Velk)->DenseRange(0, 3);

void BM_Wildcard_fnmatch(benchmark::State& state) {
  const auto& names = FileNames();
  const char* pattern = wildcard_patterns[state.range(0)];
  for (auto _ : state)
    for (const auto& name : names) benchmark::DoNotOptimize(fnmatch(pattern, name.c_str(), FNM_NOESCAPE));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  state.SetLabel(pattern);
}
BENCHMARK(BM_Wildcard_fnmatch)->DenseRange(0, 3);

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

void PrintRatios(const bench::RatioReporter& reporter) {
  const auto ratio = [&](const char* ours, const char* theirs, std::size_t i) {
    std::string at = "/";
    at += std::to_string(i);
    return reporter.Ratio(ours + at, theirs + at);
  };
  std::printf("\n%-30s %12s %12s %12s\n", "Velk / peer", "find", "rfind", "find_no_case");
  std::printf("%-30s %12s %12s %12s\n", "", "string_view", "string_view", "strcasestr");
  for (std::size_t i = 0; i < FindCases().size(); ++i)
    PrintRow(FindCases()[i].name, {ratio("BM_Find_Velk", "BM_Find_StringView", i),
                                   ratio("BM_RFind_Velk", "BM_RFind_StringView", i),
                                   ratio("BM_FindNoCase_Velk", "BM_FindNoCase_strcasestr", i)});
  PrintRow("ends_with / string_view", {reporter.Ratio("BM_EndsWith_Velk", "BM_EndsWith_StringView")});
  for (std::size_t i = 0; i < std::size(wildcard_patterns); ++i)
    PrintRow(("wildcard " + std::string(wildcard_patterns[i]) + " / fnmatch").c_str(),
             {ratio("BM_Wildcard_Velk", "BM_Wildcard_fnmatch", i)});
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

// The wide regex instance against the 8-bit one on the same ASCII log text,
// PCRE2's 32-bit library (interpreted, no JIT; when built with it) and
// std::wregex: every match of a literal, a class run, a word alternation
// and a back-reference pattern, line by line; the class run also over a
// text of mixed Latin and CJK words. Then the time to compile a few
// patterns whose sets are large. At the end the wide instance's time is
// set against each peer's (below 1: the wide instance is faster). Figures
// are noisy on a shared machine: the `in_turns` cases run the wide
// instance and its peers in the same iterations (bench::TimeInTurns) and
// count the ratios (vs_pcre2_32, vs_std_wregex), which hold still where
// the times alone move with the load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_corpus.h"
#include "ratio_reporter.h"
#include "regex/rx_engine.h"

#ifdef VELK_BENCH_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>
#endif

namespace {

using WideLines = std::vector<std::wstring_view>;

struct WideCorpus {
  std::wstring text;
  WideLines lines;
};

WideCorpus Split(std::wstring text) {
  WideCorpus c{std::move(text), {}};
  std::wstring_view all(c.text);
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find(L'\n', at);
    if (nl == std::wstring_view::npos) nl = all.size();
    c.lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return c;
}

constexpr size_t kCorpusBytes = 4 << 20;

const Corpus& AsciiCorpus() {
  static const Corpus c = MakeCorpus(kCorpusBytes, 3);
  return c;
}

const WideCorpus& WideAsciiCorpus() {
  static const WideCorpus c = Split(std::wstring(AsciiCorpus().text.begin(), AsciiCorpus().text.end()));
  return c;
}

// Lines of Latin words (some with accents), CJK words, numbers and
// punctuation.
const WideCorpus& MixedCorpus() {
  static const WideCorpus c = [] {
    static const wchar_t* const words[] = {L"caf\u00e9",   L"na\u00efve",  L"\u00fcber",   L"stra\u00dfe",
                                           L"peer",        L"download",    L"\u7d71\u8a08", L"\u66f4\u65b0",
                                           L"\u4e0b\u8f09", L"\u4e0a\u50b3", L"\u5931\u6557", L"\u7b49\u5f85\u4e2d",
                                           L"12345",       L"--",          L"(ok)",        L"\u3002"};
    std::mt19937_64 rng(5);
    std::wstring text;
    while (text.size() < kCorpusBytes / 4) {
      const size_t n = 4 + rng() % 10;
      for (size_t i = 0; i < n; i++) {
        text += words[rng() % std::size(words)];
        text += L' ';
      }
      text += L'\n';
    }
    return Split(std::move(text));
  }();
  return c;
}

struct Case {
  const char* name;
  const char* pattern;  // ASCII, the same for every engine
  int flags;
  bool mixed;  // over the mixed text (wide engines only)
};

const Case kCases[] = {
    {"literal", "statistics refreshed", Velk::RX_EXTENDED, false},
    {"class_run", "[[:alpha:]]+", Velk::RX_EXTENDED, false},
    {"alternation", "download|upload|failed|waiting", Velk::RX_EXTENDED, false},
    {"backref", "([a-z]+) \\1", Velk::RX_ADVANCED, false},
    {"class_run_mixed", "[[:alpha:]]+", Velk::RX_EXTENDED, true},
};

template <class View>
size_t Characters(const std::vector<View>& lines) {
  size_t n = 0;
  for (const View& l : lines) n += l.size() + 1;
  return n;
}

// Counts every match of every line: after a match the next search starts
// at its end (one further after an empty match).
template <class View, class FindFrom>
int64_t CountAll(const std::vector<View>& lines, FindFrom&& find_from) {
  int64_t hits = 0;
  for (const View& line : lines) {
    size_t pos = 0;
    size_t end = 0;
    while (pos <= line.size() && find_from(line, pos, &end)) {
      hits++;
      pos = end > pos ? end : pos + 1;
    }
  }
  return hits;
}

template <class View, class FindFrom>
void RunAll(benchmark::State& state, const std::vector<View>& lines, FindFrom&& find_from) {
  int64_t hits = 0;
  for (auto _ : state) {
    hits = CountAll(lines, find_from);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["matches"] = static_cast<double>(hits);
  state.counters["chars/s"] = benchmark::Counter(static_cast<double>(Characters(lines)) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// One search from `from` with a compiled record; the match's end in *end.
template <class View>
auto VelkFind(Velk::RxRecord& rec) {
  return [&rec](const View& l, size_t from, size_t* end) {
    Velk::RxMatch m[1];
    if (Velk::RxExecute(&rec, l.data() + from, l.size() - from, nullptr, 1, m, from > 0 ? Velk::RX_NOT_BOL : 0) !=
        Velk::RX_OK)
      return false;
    *end = from + static_cast<size_t>(m[0].end);
    return true;
  };
}

template <class Ch, class View>
void BM_Velk(benchmark::State& state, const Case* c, const std::vector<View>* lines) {
  const std::basic_string<Ch> pattern(c->pattern, c->pattern + std::strlen(c->pattern));
  Velk::RxRecord rec{};
  if (Velk::RxCompile(&rec, pattern.data(), pattern.size(), c->flags) != Velk::RX_OK) {
    state.SkipWithError("compile failed");
    return;
  }
  RunAll(state, *lines, VelkFind<View>(rec));
  Velk::RxFree(&rec);
}

void BM_StdWregex(benchmark::State& state, const Case* c, const WideLines* lines) {
  const std::wstring pattern(c->pattern, c->pattern + std::strlen(c->pattern));
  std::wregex re(pattern, std::regex::ECMAScript | std::regex::optimize);
  RunAll(state, *lines, [&](std::wstring_view l, size_t from, size_t* end) {
    std::match_results<std::wstring_view::const_iterator> m;
    auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
    if (!std::regex_search(l.begin() + static_cast<ptrdiff_t>(from), l.end(), m, re, flags)) return false;
    *end = static_cast<size_t>(m[0].second - l.begin());
    return true;
  });
}

#ifdef VELK_BENCH_PCRE2
// An ASCII pattern compiled for UTF-32 text with Unicode properties.
pcre2_code* Pcre2Compile(const char* ascii) {
  const std::u32string pattern(ascii, ascii + std::strlen(ascii));
  int err;
  PCRE2_SIZE off;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                       &off, nullptr);
}

auto Pcre2Find(const pcre2_code* re, pcre2_match_data* md) {
  return [re, md](std::wstring_view l, size_t from, size_t* end) {
    if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(l.data()), l.size(), from, PCRE2_NO_UTF_CHECK, md, nullptr) < 0)
      return false;
    *end = pcre2_get_ovector_pointer(md)[1];
    return true;
  };
}

void BM_Pcre2(benchmark::State& state, const Case* c, const WideLines* lines) {
  pcre2_code* re = Pcre2Compile(c->pattern);
  if (re == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  RunAll(state, *lines, Pcre2Find(re, md));
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

// The wide instance and PCRE2-32 over the same lines in turns (std::wregex,
// ten times slower, would make the iterations too long).
void BM_SearchInTurns(benchmark::State& state, const Case* c, const WideLines* lines) {
  const std::wstring pattern(c->pattern, c->pattern + std::strlen(c->pattern));
  Velk::RxRecord rec{};
  pcre2_code* re = Pcre2Compile(c->pattern);
  if (Velk::RxCompile(&rec, pattern.data(), pattern.size(), c->flags) != Velk::RX_OK || re == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int64_t velk_hits = 0, peer_hits = 0;
  const auto [velk, peer] = bench::TimeInTurns(
      state,
      [&] {
        velk_hits = CountAll(*lines, VelkFind<std::wstring_view>(rec));
        benchmark::DoNotOptimize(velk_hits);
      },
      [&] {
        peer_hits = CountAll(*lines, Pcre2Find(re, md));
        benchmark::DoNotOptimize(peer_hits);
      });
  state.counters["matches"] = static_cast<double>(velk_hits);
  state.counters["pcre2_32_matches"] = static_cast<double>(peer_hits);
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk * 1e3 / n;
  state.counters["pcre2_32_ms"] = peer * 1e3 / n;
  state.counters["vs_pcre2_32"] = velk / peer;
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  Velk::RxFree(&rec);
}
#endif

// Compilation. "a" is the yardstick of the large sets.
struct CompileCase {
  const char* name;
  const wchar_t* velk;
  const char* pcre2;
  const wchar_t* ecma;
};

const CompileCase kCompiles[] = {
    {"a", L"a", "a", L"a"},
    {"graph", L"[[:graph:]]", "[[:graph:]]", L"[[:graph:]]"},
    {"not_a", L"[^a]", "[^a]", L"[^a]"},
    {"bmp", L"[\\u0000-\\uFFFF]", "[\\x{0}-\\x{FFFF}]", L"[\\u0000-\\uFFFF]"},
};

void BM_CompileVelk(benchmark::State& state, const CompileCase* c) {
  const size_t n = std::wcslen(c->velk);
  for (auto _ : state) {
    Velk::RxRecord rec{};
    if (Velk::RxCompile(&rec, c->velk, n, Velk::RX_ADVANCED) != Velk::RX_OK) {
      state.SkipWithError("compile failed");
      return;
    }
    Velk::RxFree(&rec);
  }
}

void BM_CompileStdWregex(benchmark::State& state, const CompileCase* c) {
  for (auto _ : state) {
    std::wregex re(c->ecma, std::regex::ECMAScript);
    benchmark::DoNotOptimize(re);
  }
}

#ifdef VELK_BENCH_PCRE2
void BM_CompilePcre2(benchmark::State& state, const CompileCase* c) {
  for (auto _ : state) {
    pcre2_code* re = Pcre2Compile(c->pcre2);
    if (re == nullptr) {
      state.SkipWithError("compile failed");
      return;
    }
    pcre2_code_free(re);
  }
}
#endif

// Each side compiles the pattern this many times a turn, so that the
// clock's reads weigh nothing beside a compilation of a microsecond.
constexpr int compile_run = 32;

// The wide instance, PCRE2-32 (when built with it) and std::wregex compile
// the same pattern in turns.
void BM_CompileInTurns(benchmark::State& state, const CompileCase* c) {
  const size_t n = std::wcslen(c->velk);
  bool failed = false;
  const auto velk = [&] {
    for (int i = 0; i < compile_run; i++) {
      Velk::RxRecord rec{};
      if (Velk::RxCompile(&rec, c->velk, n, Velk::RX_ADVANCED) != Velk::RX_OK)
        failed = true;
      else
        Velk::RxFree(&rec);
    }
  };
  const auto wregex = [&] {
    for (int i = 0; i < compile_run; i++) {
      std::wregex re(c->ecma, std::regex::ECMAScript);
      benchmark::DoNotOptimize(re);
    }
  };
  const auto iterations = [&] { return static_cast<double>(state.iterations()); };
#ifdef VELK_BENCH_PCRE2
  const auto pcre2 = [&] {
    for (int i = 0; i < compile_run; i++) {
      pcre2_code* re = Pcre2Compile(c->pcre2);
      if (re == nullptr) failed = true;
      pcre2_code_free(re);
    }
  };
  const auto [velk_s, pcre2_s, wregex_s] = bench::TimeInTurns(state, velk, pcre2, wregex);
  state.counters["pcre2_32_us"] = pcre2_s * 1e6 / (iterations() * compile_run);
  state.counters["vs_pcre2_32"] = velk_s / pcre2_s;
#else
  const auto [velk_s, wregex_s] = bench::TimeInTurns(state, velk, wregex);
#endif
  if (failed) state.SkipWithError("compile failed");
  state.counters["velk_ms"] = velk_s * 1e3 / iterations();
  state.counters["velk_us"] = velk_s * 1e6 / (iterations() * compile_run);
  state.counters["std_wregex_us"] = wregex_s * 1e6 / (iterations() * compile_run);
  state.counters["vs_std_wregex"] = velk_s / wregex_s;
}

// Benchmarks are named "<kind>/<case>/<engine>"; the wide instance is
// "velk_wide", and "in_turns" runs it with its peers.
void Register() {
  for (const Case& c : kCases) {
    const std::string n = std::string("search/") + c.name + "/";
    const WideLines* wide = c.mixed ? &MixedCorpus().lines : &WideAsciiCorpus().lines;
    benchmark::RegisterBenchmark((n + "velk_wide").c_str(), BM_Velk<wchar_t, std::wstring_view>, &c, wide);
    if (!c.mixed)
      benchmark::RegisterBenchmark((n + "velk_8bit").c_str(), BM_Velk<char, std::string_view>, &c,
                                   &AsciiCorpus().lines);
#ifdef VELK_BENCH_PCRE2
    benchmark::RegisterBenchmark((n + "pcre2_32").c_str(), BM_Pcre2, &c, wide);
#endif
    benchmark::RegisterBenchmark((n + "std_wregex").c_str(), BM_StdWregex, &c, wide);
#ifdef VELK_BENCH_PCRE2
    benchmark::RegisterBenchmark((n + "in_turns").c_str(), BM_SearchInTurns, &c, wide)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  }
  for (const CompileCase& c : kCompiles) {
    const std::string n = std::string("compile/") + c.name + "/";
    benchmark::RegisterBenchmark((n + "velk_wide").c_str(), BM_CompileVelk, &c);
#ifdef VELK_BENCH_PCRE2
    benchmark::RegisterBenchmark((n + "pcre2_32").c_str(), BM_CompilePcre2, &c);
#endif
    benchmark::RegisterBenchmark((n + "std_wregex").c_str(), BM_CompileStdWregex, &c);
    benchmark::RegisterBenchmark((n + "in_turns").c_str(), BM_CompileInTurns, &c)->UseManualTime();
  }
}

// What the wide instance's time is set against: each peer of the same
// case, and for the compilations also compiling "a".
std::vector<std::pair<std::string, std::string>> RatioPairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Case& c : kCases) {
    const std::string n = std::string("search/") + c.name + "/";
    for (const char* peer : {"velk_8bit", "pcre2_32", "std_wregex"}) pairs.emplace_back(n + "velk_wide", n + peer);
  }
  for (const CompileCase& c : kCompiles) {
    const std::string n = std::string("compile/") + c.name + "/";
    for (const char* peer : {"pcre2_32", "std_wregex"}) pairs.emplace_back(n + "velk_wide", n + peer);
    if (n != "compile/a/") pairs.emplace_back(n + "velk_wide", "compile/a/velk_wide");
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : RatioPairs()) reporter.PrintRatio(ours.c_str(), theirs.c_str());
  benchmark::Shutdown();
  return 0;
}

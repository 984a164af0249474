// The regex engine against the C library's regexec, std::regex, PCRE2 and
// RE2 (the last two when built with them): the statistics tool's header
// pattern over every line of a large log text and, as the tool asks it,
// over the lines that start with '[' (whether the line matches, and where
// the match lies), and a few classic patterns line by line over a smaller
// text. Each case counts the matching lines (and, for spans, sums their
// ends); every engine must count the same. VELK_BENCH_LOG_MB sets the size
// of the large text (default 256). Ratios to PCRE2-JIT are printed last;
// the paired_pcre2_jit benchmarks run both in turns and show the ratio of
// the two in the same iterations (the steadier figure on a loaded machine).
#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log_corpus.h"
#include "ratio_reporter.h"
#include "regex/rx_engine.h"

#ifdef VELK_BENCH_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif
#ifdef VELK_BENCH_RE2
#include <re2/re2.h>
#endif

namespace {

const Corpus& BigCorpus() {
  static const Corpus c = [] {
    const char* mb = std::getenv("VELK_BENCH_LOG_MB");
    size_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 256;
    return MakeCorpus(n << 20, 1);
  }();
  return c;
}

// The lines the tool hands to the header pattern: those starting with '['.
const Lines& CandidateLines() {
  static const Lines c = [] {
    Lines out;
    for (auto line : BigCorpus().lines)
      if (!line.empty() && line[0] == '[') out.push_back(line);
    return out;
  }();
  return c;
}

const Corpus& SmallCorpus() {
  static const Corpus c = MakeCorpus(8 << 20, 2);
  return c;
}

enum class Text { big, candidates, small };

struct Case {
  const char* name;
  const char* posix;   // extended syntax (also Velk, PCRE2, RE2, std::regex)
  int velk_flags;
  Text text;
  bool backrefs;
  bool span;  // asks where the match lies, not only whether there is one
};

// The statistics tool's header pattern.
constexpr const char* kHeader =
    "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
    "+\\(.*\\)";

const Case kCases[] = {
    {"header", kHeader, Velk::RX_EXTENDED | Velk::RX_NEWLINE, Text::big, false, false},
    {"header_exists", kHeader, Velk::RX_EXTENDED | Velk::RX_NEWLINE, Text::candidates, false, false},
    {"header_span", kHeader, Velk::RX_EXTENDED | Velk::RX_NEWLINE, Text::candidates, false, true},
    {"literal", "statistics refreshed", Velk::RX_EXTENDED, Text::small, false, false},
    {"class_run", "[0-9]+ MB", Velk::RX_EXTENDED, Text::small, false, false},
    {"alternation", "download|upload|failed|waiting", Velk::RX_EXTENDED, Text::small, false, false},
    {"backref", "([a-z]+) \\1", Velk::RX_ADVANCED, Text::small, true, false},
};

const Lines& LinesOf(const Case& c) {
  switch (c.text) {
    case Text::big: return BigCorpus().lines;
    case Text::candidates: return CandidateLines();
    default: return SmallCorpus().lines;
  }
}

// What a span search adds up: the match's end plus one, 0 without a match,
// so that engines reporting different spans count differently.
inline int64_t SpanScore(bool found, int64_t end) { return found ? end + 1 : 0; }

template <class Match>
void RunLines(benchmark::State& state, const Lines& lines, Match&& match) {
  size_t bytes = 0;
  for (auto line : lines) bytes += line.size() + 1;
  int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (auto line : lines) hits += static_cast<int64_t>(match(line));
    benchmark::DoNotOptimize(hits);
  }
  state.counters["matches"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Velk's test of one line for a case: whether it matches (span cases:
// SpanScore).
class VelkLine {
 public:
  explicit VelkLine(const Case* c) : c_(c) {
    ok_ = Velk::RxCompile(&rec_, c->posix, std::strlen(c->posix), c->velk_flags) == Velk::RX_OK;
  }
  ~VelkLine() {
    if (ok_) Velk::RxFree(&rec_);
  }
  VelkLine(const VelkLine&) = delete;
  VelkLine& operator=(const VelkLine&) = delete;
  bool ok() const { return ok_; }
  int64_t operator()(std::string_view l) const {
    if (!c_->span)
      return Velk::RxExecute(&rec_, l.data(), l.size(), nullptr, 0, nullptr, Velk::RX_COUNTED) == Velk::RX_OK;
    Velk::RxMatch m{-1, -1};
    const bool found = Velk::RxExecute(&rec_, l.data(), l.size(), nullptr, 1, &m, Velk::RX_COUNTED) == Velk::RX_OK;
    return SpanScore(found, m.end);
  }

 private:
  const Case* c_;
  mutable Velk::RxRecord rec_{};  // read only, but executed through a plain pointer
  bool ok_ = false;
};

void BM_Velk(benchmark::State& state, const Case* c) {
  const VelkLine velk(c);
  if (!velk.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  RunLines(state, LinesOf(*c), velk);
}

void BM_Regexec(benchmark::State& state, const Case* c) {
  regex_t re;
  int flags = REG_EXTENDED | (c->span ? 0 : REG_NOSUB) | ((c->velk_flags & Velk::RX_NEWLINE) ? REG_NEWLINE : 0);
  if (regcomp(&re, c->posix, flags) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  RunLines(state, LinesOf(*c), [&](std::string_view l) {
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(l.size());
    const bool found = regexec(&re, l.data(), 1, m, REG_STARTEND) == 0;
    return c->span ? SpanScore(found, m[0].rm_eo) : int64_t{found};
  });
  regfree(&re);
}

void BM_StdRegex(benchmark::State& state, const Case* c) {
  // The ECMAScript grammar: the extended one refuses "\]" outside brackets.
  std::regex re(c->posix, std::regex::ECMAScript | std::regex::optimize |
                              (c->backrefs ? std::regex::ECMAScript : std::regex::nosubs));
  if (c->span) {
    std::match_results<std::string_view::const_iterator> m;
    RunLines(state, LinesOf(*c), [&](std::string_view l) {
      const bool found = std::regex_search(l.begin(), l.end(), m, re);
      return SpanScore(found, found ? m.position(0) + m.length(0) : 0);
    });
  } else {
    RunLines(state, LinesOf(*c), [&](std::string_view l) { return std::regex_search(l.begin(), l.end(), re); });
  }
}

#ifdef VELK_BENCH_PCRE2
// PCRE2-JIT's test of one line for a case, as VelkLine.
class Pcre2Line {
 public:
  explicit Pcre2Line(const Case* c) : c_(c) {
    int err;
    PCRE2_SIZE off;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c->posix), PCRE2_ZERO_TERMINATED,
                        (c->velk_flags & Velk::RX_NEWLINE) ? PCRE2_MULTILINE : 0, &err, &off, nullptr);
    if (re_ == nullptr) return;
    pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
    md_ = pcre2_match_data_create_from_pattern(re_, nullptr);
  }
  ~Pcre2Line() {
    pcre2_match_data_free(md_);
    pcre2_code_free(re_);
  }
  Pcre2Line(const Pcre2Line&) = delete;
  Pcre2Line& operator=(const Pcre2Line&) = delete;
  bool ok() const { return re_ != nullptr && md_ != nullptr; }
  int64_t operator()(std::string_view l) const {
    const bool found = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(l.data()), l.size(), 0, 0, md_, nullptr) >= 0;
    return c_->span ? SpanScore(found, found ? static_cast<int64_t>(pcre2_get_ovector_pointer(md_)[1]) : 0)
                    : int64_t{found};
  }

 private:
  const Case* c_;
  pcre2_code* re_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

void BM_Pcre2(benchmark::State& state, const Case* c) {
  const Pcre2Line pcre2(c);
  if (!pcre2.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  RunLines(state, LinesOf(*c), pcre2);
}

// Velk and PCRE2-JIT over the case's lines in turns in the same
// iterations, so that the load of a shared machine falls on both alike:
// the counter ratio is Velk / PCRE2-JIT.
void BM_PairedPcre2(benchmark::State& state, const Case* c) {
  const VelkLine velk(c);
  const Pcre2Line pcre2(c);
  if (!velk.ok() || !pcre2.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  const Lines& lines = LinesOf(*c);
  int64_t ours = 0, theirs = 0;
  bench::TimePair(
      state,
      [&] {
        for (auto l : lines) ours += velk(l);
        benchmark::DoNotOptimize(ours);
      },
      [&] {
        for (auto l : lines) theirs += pcre2(l);
        benchmark::DoNotOptimize(theirs);
      });
  if (ours != theirs) state.SkipWithError("Velk and PCRE2-JIT count differently");
}
#endif

#ifdef VELK_BENCH_RE2
void BM_Re2(benchmark::State& state, const Case* c) {
  RE2::Options opts;
  opts.set_longest_match(true);
  RE2 re(c->posix, opts);
  if (!re.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  if (c->span) {
    RunLines(state, LinesOf(*c), [&](std::string_view l) {
      re2::StringPiece m;
      const bool found = re.Match(l, 0, l.size(), RE2::UNANCHORED, &m, 1);
      return SpanScore(found, found ? m.data() + m.size() - l.data() : 0);
    });
  } else {
    RunLines(state, LinesOf(*c), [&](std::string_view l) { return RE2::PartialMatch(l, re); });
  }
}
#endif

// The span and the existence-only search of the header pattern in turns
// in the same iterations, so that the machine's load falls on both alike:
// ratio is span / existence.
void BM_VelkSpanPair(benchmark::State& state) {
  Velk::RxRecord rec{};
  if (Velk::RxCompile(&rec, kHeader, std::strlen(kHeader), Velk::RX_EXTENDED | Velk::RX_NEWLINE) != Velk::RX_OK) {
    state.SkipWithError("compile failed");
    return;
  }
  const Lines& lines = CandidateLines();
  int64_t spans = 0, hits = 0;
  bench::TimePair(
      state,
      [&] {
        for (auto l : lines) {
          Velk::RxMatch m{-1, -1};
          spans += Velk::RxExecute(&rec, l.data(), l.size(), nullptr, 1, &m, Velk::RX_COUNTED) == Velk::RX_OK;
        }
      },
      [&] {
        for (auto l : lines)
          hits += Velk::RxExecute(&rec, l.data(), l.size(), nullptr, 0, nullptr, Velk::RX_COUNTED) == Velk::RX_OK;
      });
  if (spans != hits) state.SkipWithError("the span and the existence-only search disagree");
  Velk::RxFree(&rec);
}

const bool registered = [] {
  for (const Case& c : kCases) {
    std::string n = c.name;
    benchmark::RegisterBenchmark(("velk/" + n).c_str(), BM_Velk, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("regexec/" + n).c_str(), BM_Regexec, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("std_regex/" + n).c_str(), BM_StdRegex, &c)->Unit(benchmark::kMillisecond);
#ifdef VELK_BENCH_PCRE2
    benchmark::RegisterBenchmark(("pcre2_jit/" + n).c_str(), BM_Pcre2, &c)->Unit(benchmark::kMillisecond);
#endif
#ifdef VELK_BENCH_RE2
    if (!c.backrefs)
      benchmark::RegisterBenchmark(("re2/" + n).c_str(), BM_Re2, &c)->Unit(benchmark::kMillisecond);
#endif
  }
#ifdef VELK_BENCH_PCRE2
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("paired_pcre2_jit/") + c.name).c_str(), BM_PairedPcre2, &c)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  benchmark::RegisterBenchmark("velk/header_span_vs_exists", BM_VelkSpanPair)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios to PCRE2-JIT (below 1: faster)\n");
  for (const Case& c : kCases) {
    const std::string n = c.name, peer = "pcre2_jit/" + n;
    for (const char* engine : {"velk/", "re2/", "regexec/", "std_regex/"})
      reporter.PrintRatio((engine + n).c_str(), peer.c_str());
  }
  std::printf("\nSpan against existence only\n");
  reporter.PrintRatio("velk/header_span", "velk/header_exists");
  reporter.PrintRatio("pcre2_jit/header_span", "pcre2_jit/header_exists");
  reporter.PrintRatio("re2/header_span", "re2/header_exists");
  benchmark::Shutdown();
  return 0;
}

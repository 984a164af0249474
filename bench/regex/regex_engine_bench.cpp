// The regex engine against the C library's regexec, std::regex, PCRE2 and
// RE2 (the last two when built with them): the statistics tool's header
// pattern over every line of a large log text and, as the tool asks it,
// over the lines that start with '[' (whether the line matches, and where
// the match lies), and a few classic patterns line by line over a smaller
// text. Each case counts the matching lines (and, for spans, sums their
// ends); every engine must count the same. VELK_BENCH_LOG_MB sets the size
// of the large text (default 256). Every engine runs in turns with the
// library's in the same iterations, so that the load of a shared machine
// falls on all alike: paired_pcre2_jit/<case> with PCRE2-JIT (counter
// ratio: Velk / PCRE2-JIT), paired_others/<case> with regexec, std::regex
// and RE2 (counters vs_regexec, vs_std_regex, vs_re2; *_ms the time of
// each engine per pass over the lines).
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

// regexec's test of one line for a case, as VelkLine.
class RegexecLine {
 public:
  explicit RegexecLine(const Case* c) : c_(c) {
    const int flags =
        REG_EXTENDED | (c->span ? 0 : REG_NOSUB) | ((c->velk_flags & Velk::RX_NEWLINE) ? REG_NEWLINE : 0);
    ok_ = regcomp(&re_, c->posix, flags) == 0;
  }
  ~RegexecLine() {
    if (ok_) regfree(&re_);
  }
  RegexecLine(const RegexecLine&) = delete;
  RegexecLine& operator=(const RegexecLine&) = delete;
  bool ok() const { return ok_; }
  int64_t operator()(std::string_view l) const {
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(l.size());
    const bool found = regexec(&re_, l.data(), 1, m, REG_STARTEND) == 0;
    return c_->span ? SpanScore(found, m[0].rm_eo) : int64_t{found};
  }

 private:
  const Case* c_;
  regex_t re_{};
  bool ok_ = false;
};

// std::regex's test of one line for a case, as VelkLine. The ECMAScript
// grammar: the extended one refuses "\]" outside brackets.
class StdRegexLine {
 public:
  explicit StdRegexLine(const Case* c)
      : c_(c),
        re_(c->posix, std::regex::ECMAScript | std::regex::optimize |
                          (c->backrefs ? std::regex::ECMAScript : std::regex::nosubs)) {}
  bool ok() const { return true; }
  int64_t operator()(std::string_view l) const {
    if (!c_->span) return std::regex_search(l.begin(), l.end(), re_);
    const bool found = std::regex_search(l.begin(), l.end(), m_, re_);
    return SpanScore(found, found ? m_.position(0) + m_.length(0) : 0);
  }

 private:
  const Case* c_;
  std::regex re_;
  mutable std::match_results<std::string_view::const_iterator> m_;
};

#ifdef VELK_BENCH_RE2
// RE2's test of one line for a case (longest match, as POSIX), as VelkLine.
class Re2Line {
 public:
  explicit Re2Line(const Case* c) : c_(c), re_(c->posix, Options()) {}
  bool ok() const { return re_.ok(); }
  int64_t operator()(std::string_view l) const {
    if (!c_->span) return RE2::PartialMatch(l, re_);
    re2::StringPiece m;
    const bool found = re_.Match(l, 0, l.size(), RE2::UNANCHORED, &m, 1);
    return SpanScore(found, found ? m.data() + m.size() - l.data() : 0);
  }

 private:
  static RE2::Options Options() {
    RE2::Options options;
    options.set_longest_match(true);
    return options;
  }
  const Case* c_;
  RE2 re_;
};
#endif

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

// Velk, regexec, std::regex and RE2 (where it takes the case) over the
// case's lines in turns in the same iterations: counters *_ms per pass,
// vs_<engine> Velk's time over the engine's.
void BM_PairedOthers(benchmark::State& state, const Case* c) {
  const VelkLine velk(c);
  const RegexecLine regexec_line(c);
  const StdRegexLine std_line(c);
#ifdef VELK_BENCH_RE2
  const std::unique_ptr<Re2Line> re2_line(c->backrefs ? nullptr : new Re2Line(c));
  const bool re2 = re2_line && re2_line->ok();
#else
  const bool re2 = false;
#endif
  if (!velk.ok() || !regexec_line.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  const Lines& lines = LinesOf(*c);
  int64_t counts[4] = {};
  const auto pass = [&lines](const auto& engine, int64_t& count) {
    int64_t n = 0;
    for (auto l : lines) n += engine(l);
    benchmark::DoNotOptimize(n);
    count = n;
  };
  const auto [v, posix, standard, other] = bench::TimeInTurns(
      state, [&] { pass(velk, counts[0]); }, [&] { pass(regexec_line, counts[1]); },
      [&] { pass(std_line, counts[2]); },
      [&] {
#ifdef VELK_BENCH_RE2
        if (re2) pass(*re2_line, counts[3]);
#endif
      });
  if (counts[1] != counts[0] || counts[2] != counts[0] || (re2 && counts[3] != counts[0]))
    state.SkipWithError("the engines count differently");
  const double n = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(counts[0]);
  state.counters["velk_ms"] = v * 1e3 / n;
  state.counters["regexec_ms"] = posix * 1e3 / n;
  state.counters["std_regex_ms"] = standard * 1e3 / n;
  state.counters["vs_regexec"] = v / posix;
  state.counters["vs_std_regex"] = v / standard;
  if (re2) {
    state.counters["re2_ms"] = other * 1e3 / n;
    state.counters["vs_re2"] = v / other;
  }
  std::size_t bytes = 0;
  for (auto line : lines) bytes += line.size() + 1;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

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
#ifdef VELK_BENCH_PCRE2
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("paired_pcre2_jit/") + c.name).c_str(), BM_PairedPcre2, &c)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("paired_others/") + c.name).c_str(), BM_PairedOthers, &c)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("velk/header_span_vs_exists", BM_VelkSpanPair)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

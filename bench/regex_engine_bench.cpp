// The regex engine against the C library's regexec, std::regex, PCRE2 and
// RE2 (the last two when built with them): the statistics tool's header
// pattern over every line of a large log text, and a few classic patterns
// line by line over a smaller one. Each case counts the matching lines;
// every engine must count the same. VELK_BENCH_LOG_MB sets the size of the
// large text (default 256).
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
#include "regex/rx_engine.h"

#ifdef VELK_BENCH_PCRE2
// pcre2.h needs the code unit width defined before it is included. With 8, the unsuffixed names
// such as pcre2_compile mean the 8-bit functions, which fits the char text cast to PCRE2_SPTR
// below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif
#ifdef VELK_BENCH_RE2
#include <re2/re2.h>
#endif

namespace {

const Corpus& BigCorpus() {
  // Built on the first call and kept until exit, so a run filtered to the small cases never pays
  // for this text. The shift turns megabytes into bytes: 256 << 20 is 268,435,456.
  static const Corpus c = [] {
    const char* mb = std::getenv("VELK_BENCH_LOG_MB");
    size_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 256;
    return MakeCorpus(n << 20, 1);
  }();
  return c;
}

const Corpus& SmallCorpus() {
  static const Corpus c = MakeCorpus(8 << 20, 2);
  return c;
}

struct Case {
  const char* name;
  const char* posix;   // extended syntax (also Velk, PCRE2, RE2, std::regex)
  // Velk's own compile flags. BM_Regexec and BM_Pcre2 read only the RX_NEWLINE bit and translate
  // it to their own flag; BM_StdRegex and BM_Re2 ignore the field.
  int velk_flags;
  bool big;
  bool backrefs;
};

// The benchmarks keep pointers into this array, so it must have static storage. The backref
// pattern has no word boundaries: "at the" already matches, with "t" as the group.
const Case kCases[] = {
    {"header",
     "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] +\\(.*\\)",
     Velk::RX_EXTENDED | Velk::RX_NEWLINE, true, false},
    {"literal", "statistics refreshed", Velk::RX_EXTENDED, false, false},
    {"class_run", "[0-9]+ MB", Velk::RX_EXTENDED, false, false},
    {"alternation", "download|upload|failed|waiting", Velk::RX_EXTENDED, false, false},
    {"backref", "([a-z]+) \\1", Velk::RX_ADVANCED, false, true},
};

const Lines& LinesOf(const Case& c) { return c.big ? BigCorpus().lines : SmallCorpus().lines; }

template <class Match>
void RunLines(benchmark::State& state, const Lines& lines, Match&& match) {
  size_t bytes = 0;
  // One byte is added per line for its line end, so a line of 79 characters counts as 80 in the
  // throughput.
  for (auto line : lines) bytes += line.size() + 1;
  int64_t hits = 0;
  for (auto _ : state) {
    // Starting again from zero makes the "matches" counter the result of one pass, whatever number
    // of iterations the library picks, so engines can be compared by it.
    hits = 0;
    for (auto line : lines) hits += match(line) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["matches"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Velk(benchmark::State& state, const Case* c) {
  Velk::RxRecord rec{};
  if (Velk::RxCompile(&rec, c->posix, std::strlen(c->posix), c->velk_flags) != Velk::RX_OK) {
    state.SkipWithError("compile failed");
    return;
  }
  RunLines(state, LinesOf(*c), [&](std::string_view l) {
    return Velk::RxExecute(&rec, l.data(), l.size(), nullptr, 0, nullptr, Velk::RX_COUNTED) == Velk::RX_OK;
  });
  Velk::RxFree(&rec);
}

void BM_Regexec(benchmark::State& state, const Case* c) {
  regex_t re;
  int flags = REG_EXTENDED | REG_NOSUB | ((c->velk_flags & Velk::RX_NEWLINE) ? REG_NEWLINE : 0);
  if (regcomp(&re, c->posix, flags) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  RunLines(state, LinesOf(*c), [&](std::string_view l) {
    regmatch_t m[1];
    // REG_STARTEND takes the bounds of the text from m[0], so the line needs no terminating NUL.
    // They are read even though REG_NOSUB asks for no match positions.
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(l.size());
    return regexec(&re, l.data(), 1, m, REG_STARTEND) == 0;
  });
  regfree(&re);
}

// nosubs is left out when the pattern has a backreference, since \1 needs its group recorded;
// repeating ECMAScript there adds nothing. A bad pattern throws from the constructor instead of
// returning a code.
void BM_StdRegex(benchmark::State& state, const Case* c) {
  // The ECMAScript grammar: the extended one refuses "\]" outside brackets.
  std::regex re(c->posix, std::regex::ECMAScript | std::regex::optimize |
                              (c->backrefs ? std::regex::ECMAScript : std::regex::nosubs));
  RunLines(state, LinesOf(*c), [&](std::string_view l) { return std::regex_search(l.begin(), l.end(), re); });
}

#ifdef VELK_BENCH_PCRE2
void BM_Pcre2(benchmark::State& state, const Case* c) {
  int err;
  PCRE2_SIZE off;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c->posix), PCRE2_ZERO_TERMINATED,
                                 (c->velk_flags & Velk::RX_NEWLINE) ? PCRE2_MULTILINE : 0, &err, &off, nullptr);
  if (re == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  // pcre2_match uses the JIT code when this succeeds and otherwise falls back to the interpreter,
  // so matching works either way.
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  // Sized for the pattern and reused for every line, which keeps allocation out of the timed loop.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  RunLines(state, LinesOf(*c), [&](std::string_view l) {
    // No match and errors are both negative, so either counts as a miss.
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(l.data()), l.size(), 0, 0, md, nullptr) >= 0;
  });
  pcre2_match_data_free(md);
  pcre2_code_free(re);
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
  RunLines(state, LinesOf(*c), [&](std::string_view l) { return RE2::PartialMatch(l, re); });
}
#endif

// The initializer runs the lambda before main, so the cases are registered by the time benchmarks
// are run.
const bool registered = [] {
  // Must stay a reference: &c is used after the loop has ended.
  for (const Case& c : kCases) {
    std::string n = c.name;
    benchmark::RegisterBenchmark(("velk/" + n).c_str(), BM_Velk, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("regexec/" + n).c_str(), BM_Regexec, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("std_regex/" + n).c_str(), BM_StdRegex, &c)->Unit(benchmark::kMillisecond);
#ifdef VELK_BENCH_PCRE2
    benchmark::RegisterBenchmark(("pcre2_jit/" + n).c_str(), BM_Pcre2, &c)->Unit(benchmark::kMillisecond);
#endif
#ifdef VELK_BENCH_RE2
    // RE2 has no backreferences, so four of the five cases run on it.
    if (!c.backrefs)
      benchmark::RegisterBenchmark(("re2/" + n).c_str(), BM_Re2, &c)->Unit(benchmark::kMillisecond);
#endif
  }
  return true;
}();

}  // namespace

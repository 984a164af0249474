// The string regex layer against what it wraps and against std::regex:
// regex_match of the statistics tool's header pattern on every line of a
// log text against RxExecute on a record held by the caller; a cached
// regex_search (every call a cache hit) against RxExecute with the same ten
// match entries; regex_replace against std::regex_replace. Counters give
// the allocations per line or per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "regex/rx_string_layer.h"

namespace {

using namespace Velk;

// Every record header that LogCorpus writes has to fit this pattern, so a change to the line
// format there needs one here too.
const char* const header_pattern =
    "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] "
    "+\\(.*\\)";

// A log text like the service's, and its lines as views.
struct Corpus {
  std::string text;
  // Views into text, without the newline. Changing or freeing text would leave them dangling.
  std::vector<stringEx> lines;
};

// Builds the text on the first call and keeps it for the whole run. The fixed seed gives the same
// text to every benchmark, so paired times rest on equal work.
const Corpus& LogCorpus() {
  static const Corpus corpus = [] {
    static const char* const levels[] = {"Debug", "Info", "Warning", "Error"};
    static const char* const words[] = {"peer", "refreshed", "blocks", "cache", "retry", "download", "failed"};
    std::mt19937_64 random(15);
    Corpus c;
    char line[256];
    // The size is tested between records only, so the text ends a little past 4 MiB, on a whole
    // record.
    while (c.text.size() < (4u << 20)) {
      const bool stat = random() % 4 == 0;
      const char* level = stat ? "Info" : levels[random() % 4];
      // The padding is 9 less the level's length: 5 spaces after "Info", 2 after "Warning". It
      // never falls to 0, which matters because the header pattern wants at least one space before
      // the parenthesis.
      std::snprintf(line, sizeof line, "[2026-12-%02d %02d:%02d:%02d.%06d UTC+0000][%s]%*s(%s) ",
                    1 + static_cast<int>(random() % 28), static_cast<int>(random() % 24),
                    static_cast<int>(random() % 60), static_cast<int>(random() % 60),
                    static_cast<int>(random() % 1000000), level, static_cast<int>(9 - std::string(level).size()), "",
                    stat ? "cfgmgr.stat" : "p2p.sched");
      c.text += line;
      if (stat) {
        c.text += "statistics refreshed\n";
        // These lines start with spaces, so the anchored header pattern rejects them, while the "=
        // N MB" search and the replacements find their matches here.
        for (int i = 0; i < 12; ++i) c.text += "  counter." + std::to_string(i) + " = " + std::to_string(random() % 99999) + " MB\n";
      } else {
        for (int i = 0, n = 3 + static_cast<int>(random() % 6); i < n; ++i) c.text += std::string(words[random() % 7]) + " ";
        c.text += "done\n";
      }
    }
    // Every record ends in a newline, so find always succeeds and the last step lands exactly on
    // the text's size.
    for (std::size_t at = 0; at < c.text.size();) {
      const std::size_t end = c.text.find('\n', at);
      c.lines.push_back(stringEx::view(c.text.data() + at, end - at));
      at = end + 1;
    }
    // The views survive the return: the string is either built in place or moved, and a move hands
    // over its heap buffer.
    return c;
  }();
  return corpus;
}

// Takes malloc_calls when built and reports the growth per call when destroyed. It therefore has
// to be created after the setup and go out of scope right after the timed loop, or other
// allocations are counted as well.
class AllocationCounter {
 public:
  AllocationCounter(benchmark::State& state, std::size_t per_iteration)
      : state_(state), per_iteration_(per_iteration), start_(malloc_calls) {}
  ~AllocationCounter() {
    const double calls = static_cast<double>(state_.iterations()) * static_cast<double>(per_iteration_);
    // With 10 iterations of 1000 lines, 50 allocations give 0.005. A run without calls divides by
    // 1 instead of 0.
    state_.counters["allocs/call"] = static_cast<double>(malloc_calls - start_) / (calls > 0 ? calls : 1);
  }

 private:
  benchmark::State& state_;
  std::size_t per_iteration_;
  std::uint64_t start_;
};

// Times one pass over all lines per iteration, calling match once a line. The corpus is fetched
// before the counter starts, so building it costs the figures nothing.
template <class Match>
void RunLines(benchmark::State& state, Match match) {
  const Corpus& corpus = LogCorpus();
  std::int64_t hits = 0;
  {
    AllocationCounter allocations(state, corpus.lines.size());
    for (auto _ : state) {
      // Starting again at 0 makes the matches counter the hits of a single pass, whatever the
      // iteration count.
      hits = 0;
      for (const stringEx& line : corpus.lines) hits += match(line);
      benchmark::DoNotOptimize(hits);
    }
  }
  state.counters["matches"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.text.size()));
}

// --- The tool's per-line test ----------------------------------------------------------------

void BM_LayerMatch(benchmark::State& state) {
  // Compiled once, outside the timed loop, so only matching is measured.
  stringEx pattern = stringEx::view(header_pattern);
  const RxHandle handle = stringEx::regex_compile(pattern, false, true, RX_EXTENDED, false);
  RunLines(state, [&](const stringEx& line) { return line.regex_match(handle, 0, false); });
}
BENCHMARK(BM_LayerMatch);

void BM_EngineMatch(benchmark::State& state) {
  RxRecord record{};
  RxCompile(&record, header_pattern, std::char_traits<char>::length(header_pattern), RX_EXTENDED | RX_NEWLINE);
  RunLines(state, [&](const stringEx& line) {
    // The views are not null-terminated, hence the explicit length. No match entries are asked
    // for, only whether the line matches.
    return RxExecute(&record, line.data(), line.length(), nullptr, 0, nullptr, RX_COUNTED) == RX_OK;
  });
  RxFree(&record);
}
BENCHMARK(BM_EngineMatch);

// --- Search by pattern text through the cache, every call a hit --------------------------------

const char* const counter_pattern = "= ([0-9]+) MB";

void BM_CachedSearch(benchmark::State& state) {
  range_vector out;
  RunLines(state, [&](const stringEx& line) {
    stringEx pattern = stringEx::view(counter_pattern);
    return line.regex_search(out, pattern, 0, 0, false, false, RX_EXTENDED, 0, false, false, false);
  });
  // Drops what the searches cached on this thread, so nothing is carried over to later benchmarks.
  stringEx::regex_release_thread_cache();
}
BENCHMARK(BM_CachedSearch);

void BM_EngineSearch(benchmark::State& state) {
  RxRecord record{};
  RxCompile(&record, counter_pattern, std::char_traits<char>::length(counter_pattern), RX_EXTENDED);
  // The pattern has one group, so a match concerns entry 0 (the whole) and entry 1 (the number).
  RxMatch matches[10];
  RunLines(state, [&](const stringEx& line) {
    return line.length() != 0 &&
           RxExecute(&record, line.data(), line.length(), nullptr, 10, matches, RX_COUNTED) == RX_OK;
  });
  RxFree(&record);
}
BENCHMARK(BM_EngineSearch);

// --- Replace over a whole text ---------------------------------------------------------------------

const std::string& ReplaceText() {
  // The cut at 262144 bytes may fall inside a line; both replace benchmarks use the same cut.
  static const std::string text = LogCorpus().text.substr(0, 256 << 10);
  return text;
}

void BM_LayerReplace(benchmark::State& state) {
  const stringEx text = stringEx::view(ReplaceText().data(), ReplaceText().size());
  stringEx pattern = stringEx::view("([0-9]+) MB");
  const RxHandle handle = stringEx::regex_compile(pattern, false, false, RX_EXTENDED, false);
  std::int64_t replaced = 0;
  {
    AllocationCounter allocations(state, 1);
    for (auto _ : state) {
      // A fresh target each time, so the allocations for the result are counted in every
      // iteration.
      stringEx target, tpl = stringEx::view("<\\1 MiB>");
      replaced = text.regex_replace(target, handle, tpl, 0, false, false);
      benchmark::DoNotOptimize(target.data());
    }
  }
  state.counters["replaced"] = static_cast<double>(replaced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReplaceText().size()));
}
BENCHMARK(BM_LayerReplace);

void BM_StdRegexReplace(benchmark::State& state) {
  const std::regex pattern("([0-9]+) MB", std::regex::extended);
  std::size_t length = 0;
  {
    AllocationCounter allocations(state, 1);
    for (auto _ : state) {
      // The replacement uses "$1" since regex_replace formats in ECMAScript style by default, even
      // for an extended pattern. Each replacement adds 3 bytes ("5 MB" becomes "<5 MiB>"), so
      // length is 262144 plus three times the matches.
      const std::string result = std::regex_replace(ReplaceText(), pattern, "<$1 MiB>");
      length = result.size();
      benchmark::DoNotOptimize(result.data());
    }
  }
  state.counters["length"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReplaceText().size()));
}
BENCHMARK(BM_StdRegexReplace);

}  // namespace

int main(int argc, char** argv) {
  // The names are those BENCHMARK registers from the functions, so renaming one means changing it
  // here too.
  return bench::RunWithRatios(argc, argv,
                              {{"BM_LayerMatch", "BM_EngineMatch"},
                               {"BM_CachedSearch", "BM_EngineSearch"},
                               {"BM_LayerReplace", "BM_StdRegexReplace"}});
}

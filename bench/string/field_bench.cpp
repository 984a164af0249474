// The log tool's chain of text calls over a few hundred MB of synthetic log
// text held in one buffer: split at "\n", trim both ends, test the block
// marker, cut the time stamp and the detail values out of each statistics
// block. The same steps written on std::string_view are the floor to aim
// for, once with the separators held in objects as the buffer chain holds
// them and once as literals that the compiler folds into each call. Both
// sides run in the same iterations; the ratio column is Velk / string_view.
// The buffer's chain must allocate nothing per line (allocs/line).
//
// VELK_BENCH_LOG_MB sets the size of the log (default 256).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "string/basic_buffer.h"

namespace {

using namespace Velk;

constexpr char marker_text[] = "  (cfgmgr.stat) statistics refreshed";

// Log lines as the library writes them: mostly ordinary records, and every
// few dozen lines a statistics block of a marker line and eleven details.
std::string SyntheticLog(std::size_t size) {
  static const char* const levels[] = {"[Info]    ", "[Debug]   ", "[Warning] ", "[Notice]  "};
  static const char* const sources[] = {"(cfgmgr) ", "(net.peer) ", "(util.sysfile) ", "(cdn.fetch) "};
  static const char* const texts[] = {"peer connected", "chunk 1833 verified", "session closed by remote",
                                      "cache hit ratio 0.93", "refresh scheduled"};
  static const char* const details[] = {"sessions", "peers", "uptime", "streams", "cache", "queue",
                                        "p2p download", "p2p upload", "cdn download", "cdn upload", "errors"};
  std::mt19937 random(42);
  std::string log;
  log.reserve(size + 4096);
  char stamp[64];
  unsigned seconds = 0;
  while (log.size() < size) {
    seconds += random() % 7;
    std::snprintf(stamp, sizeof stamp, "[2024-06-%02u %02u:%02u:%02u.%06u UTC+0800]", 1 + seconds / 86400 % 28,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, static_cast<unsigned>(random() % 1000000));
    log += stamp;
    if (random() % 24 == 0) {
      log += "[Info]    (cfgmgr.stat) statistics refreshed";
      log += random() % 2 ? "\r\n" : " \n";
      for (int i = 0; i < 11; ++i) {
        log += details[i];
        log += " = ";
        log += std::to_string(random() % 100000);
        log += i % 2 ? " MB" : "";
        log += "\r\n";
      }
      continue;
    }
    log += levels[random() % 4];
    log += sources[random() % 4];
    log += texts[random() % 5];
    log += '\n';
  }
  return log;
}

const std::string& Log() {
  static const std::string log = [] {
    const char* megabytes = std::getenv("VELK_BENCH_LOG_MB");
    return SyntheticLog(std::size_t{megabytes ? std::strtoul(megabytes, nullptr, 10) : 256} << 20);
  }();
  return log;
}

// What the columns of every block add up to, so that no step is optimised
// away and both chains can be checked against each other.
struct Checksum {
  std::uint64_t blocks = 0, sum = 0;
  template <class Piece>
  void Add(const Piece& piece) {
    sum = sum * 31 + piece.size() + (piece.size() ? static_cast<unsigned char>(piece[0]) : 0);
  }
};

// --- The chain on basic_buffer -----------------------------------------------

struct VelkChain {
  const stringEx line_feed = stringEx::view("\n"), marker = stringEx::view(marker_text);
  const stringEx open = stringEx::view("["), close = stringEx::view("]"), blank = stringEx::view(" ");
  const stringEx colon = stringEx::view(":"), equals = stringEx::view(" = ");
  range_vector lines;
  stringEx block[12];

  void Flush(std::size_t held, Checksum& out) const {
    if (held < 12) return;
    ++out.blocks;
    const stringEx stamp = block[0].between_view(open, close, 0);
    out.Add(stamp.field_view(blank, 0));
    const stringEx time = stamp.field_view(blank, 1);
    out.Add(time.field_view(colon, 0));
    out.Add(time.field_view(colon, 1));
    for (int i : {1, 3, 5}) out.Add(block[i].after_view(equals, 1));
    for (int i : {7, 9, 11}) out.Add(block[i].after_view(equals, 1).field_view(blank, 0));
  }

  Checksum Run(const stringEx& file) {
    Checksum out;
    file.split(lines, line_feed);
    std::size_t held = 0;
    bool in_block = false;
    for (const auto& [offset, length] : lines) {
      stringEx line = stringEx::view(file, offset, length).trim_right_view().trim_left_view();
      if (!line.empty() && line[0] == '[') {  // a header line (the tool also runs its pattern here)
        Flush(held, out);
        held = 0;
        in_block = line.ends_with(marker);
        if (in_block) block[held++].swap(line);
      } else if (in_block) {
        if (held < 12) block[held].swap(line);
        ++held;
      }
    }
    Flush(held, out);
    return out;
  }
};

// --- The same steps on std::string_view --------------------------------------

// The library's whitespace: NUL, TAB, LF, VT, CR and blank.
inline bool IsSpace(char c) { return static_cast<unsigned char>(c) <= 32 && (0x100002E01ull >> c & 1); }

inline std::string_view TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n && IsSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

inline std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// Field n at a separator; the whole text when it holds none and n is 0.
inline std::string_view Field(std::string_view s, std::string_view separator, int n) {
  std::size_t start = 0;
  for (int found = 0;; ++found) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) return found == n ? s.substr(start) : std::string_view();
    if (found == n) return s.substr(start, at - start);
    start = at + separator.size();
  }
}

inline std::string_view After(std::string_view s, std::string_view separator, int n) {
  std::size_t end = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t at = s.find(separator, end);
    if (at == std::string_view::npos) return {};
    end = at + separator.size();
  }
  return s.substr(end);
}

inline std::string_view Between(std::string_view s, std::string_view open, std::string_view close) {
  const std::size_t at = s.find(open);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + open.size(), to = s.find(close, from);
  return to == std::string_view::npos ? std::string_view() : s.substr(from, to - from);
}

// Separators held as the buffer chain holds them (Folded = false), or
// written as literals that the compiler folds into each call.
template <bool Folded>
struct StringViewChain {
  struct Held {
    const std::string_view marker = marker_text, open = "[", close = "]", blank = " ", colon = ":", equals = " = ";
  };
  struct Literal {
    static constexpr std::string_view marker = marker_text, open = "[", close = "]", blank = " ", colon = ":",
                                      equals = " = ";
  };
  std::conditional_t<Folded, Literal, Held> s;
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  std::string_view block[12];

  void Flush(std::size_t held, Checksum& out) const {
    if (held < 12) return;
    ++out.blocks;
    const std::string_view stamp = Between(block[0], s.open, s.close);
    out.Add(Field(stamp, s.blank, 0));
    const std::string_view time = Field(stamp, s.blank, 1);
    out.Add(Field(time, s.colon, 0));
    out.Add(Field(time, s.colon, 1));
    for (int i : {1, 3, 5}) out.Add(After(block[i], s.equals, 1));
    for (int i : {7, 9, 11}) out.Add(Field(After(block[i], s.equals, 1), s.blank, 0));
  }

  Checksum Run(std::string_view file) {
    Checksum out;
    lines.clear();
    for (std::size_t from = 0;;) {
      const std::size_t at = file.find('\n', from);
      if (at == std::string_view::npos) {
        lines.emplace_back(from, file.size() - from);
        break;
      }
      lines.emplace_back(from, at - from);
      from = at + 1;
    }
    std::size_t held = 0;
    bool in_block = false;
    for (const auto& [offset, length] : lines) {
      const std::string_view line = TrimLeft(TrimRight(file.substr(offset, length)));
      if (!line.empty() && line[0] == '[') {
        Flush(held, out);
        held = 0;
        in_block = line.ends_with(s.marker);
        if (in_block) block[held++] = line;
      } else if (in_block) {
        if (held < 12) block[held] = line;
        ++held;
      }
    }
    Flush(held, out);
    return out;
  }
};

// --- Benchmarks ------------------------------------------------------------------

const stringEx& File() {
  static const stringEx file(Log().data(), Log().size());
  return file;
}

// The whole chain over the log on both sides, in the same iterations.
template <bool Folded>
void BM_ToolChain(benchmark::State& state) {
  VelkChain velk;
  StringViewChain<Folded> peer;
  const std::string_view file(File().data(), File().length());
  const Checksum expected = peer.Run(file);
  if (velk.Run(File()).sum != expected.sum) state.SkipWithError("the two chains disagree");
  std::uint64_t allocations = 0;
  bench::TimePair(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        benchmark::DoNotOptimize(velk.Run(File()).sum);
        allocations += malloc_calls - before;
      },
      [&] { benchmark::DoNotOptimize(peer.Run(file).sum); });
  const auto lines = static_cast<double>(velk.lines.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(File().length()));
  state.counters["lines"] = lines;
  state.counters["blocks"] = static_cast<double>(expected.blocks);
  state.counters["allocs/line"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * lines);
}
BENCHMARK(BM_ToolChain<false>)->Name("BM_ToolChain/held_separators")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolChain<true>)
    ->Name("BM_ToolChain/literal_separators")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Only the cuts of one statistics block, held in cache: the per-line work
// of the chain without the memory traffic of the split.
void BM_BlockCuts(benchmark::State& state) {
  constexpr int rounds = 4096;
  VelkChain velk;
  StringViewChain<false> peer;
  velk.Run(File());  // both keep the last block of the log
  peer.Run(std::string_view(File().data(), File().length()));
  Checksum velk_out, peer_out;
  velk.Flush(12, velk_out);
  peer.Flush(12, peer_out);
  if (velk_out.sum != peer_out.sum) state.SkipWithError("the two chains disagree");
  bench::TimePair(
      state,
      [&] {
        for (int i = 0; i < rounds; ++i) velk.Flush(12, velk_out);
        benchmark::DoNotOptimize(velk_out.sum);
      },
      [&] {
        for (int i = 0; i < rounds; ++i) peer.Flush(12, peer_out);
        benchmark::DoNotOptimize(peer_out.sum);
      });
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_BlockCuts)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

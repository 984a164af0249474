// The registry core against standard-library peers, each case timed in
// turns with its peer in the same iterations so that load from other
// programs falls on both alike: handle copies against std::shared_ptr,
// DWORD writes into keys of 10 to 100,000 values against a std::map of
// variants under a std::mutex, and the handle-and-body lock pair against
// two std::recursive_mutex. Then the tree operations against the same data
// in nested std::maps of variants, each key under a pair of
// std::recursive_mutex: subkeys by path, a step-by-step walk, Export,
// IsEqual, a wildcard search (against fnmatch(3)), a regular-expression
// search (against regcomp(3) and regexec(3)) and reads from several
// threads. Where a rule of the registry's design bounds a case, that rule
// alone runs beside them (see the README's limits). Timed apart: listings
// at two tree sizes, and the path save, which replaces the file whole,
// against the in-place save it replaced. A thread is started first (the
// locks drop their locked instructions in a process that never had one).
// After the table come the ratios: of the benchmarks timed apart, each
// time per operation over its peer's (below 1 is faster); then of the
// cases timed in turns.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "io/sysfile.h"
#include "ratio_reporter.h"
#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "thread/fast_lock.h"
#include "thread_rounds.h"

namespace {

using namespace Velk;

// --- The data ------------------------------------------------------------------------

// The names of a key of n values, in the order the writes take them.
std::vector<std::string> Names(std::int64_t n) {
  std::vector<std::string> names(n);
  char text[32];
  for (std::int64_t i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "value%07lld", static_cast<long long>(i * 7919 % n));
    names[i] = text;
  }
  return names;
}

// The peer's value: any of the registry's payloads.
using peer_value = std::variant<std::string, std::vector<unsigned char>, std::uint32_t, std::uint64_t,
                                std::vector<std::string>, double, bool>;

// The peer's key: values and subkeys in nested maps, under a pair of locks.
struct peer_key {
  mutable std::recursive_mutex handle_lock, body_lock;
  std::map<std::string, peer_value> values;
  std::map<std::string, std::shared_ptr<peer_key>> subkeys;
};

// Both locks of a peer key, as a registry operation takes them.
struct peer_scope {
  explicit peer_scope(const peer_key& key) : handle(key.handle_lock), body(key.body_lock) {}
  std::lock_guard<std::recursive_mutex> handle, body;
};

std::string ValueName(std::int64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "name%06lld.txt", static_cast<long long>(i));
  return text;
}

// The peer's values with their names kept as the registry keeps them:
// stringEx keys in the registry's order, so that a copy shares each name's
// buffer (the rule of copy-on-write names, alone).
using shared_names = std::map<stringEx, peer_value, reg_name_less>;

// Value i of a key in every form given, made in one step so that all
// forms lie alike in memory.
void FillValue(CFakeRegistry& key, peer_key& peer, shared_names* rule, std::int64_t i) {
  const std::string name = ValueName(i);
  key.WriteValue(name.c_str(), static_cast<std::uint32_t>(i));
  peer.values[name] = static_cast<std::uint32_t>(i);
  if (rule) rule->emplace(stringEx(name.c_str()), static_cast<std::uint32_t>(i));
}

// A key holding n DWORD values in both forms, written in name order.
void FillValues(CFakeRegistry& key, peer_key& peer, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) FillValue(key, peer, nullptr, i);
}

// The values of each tree that the tree cases read.
constexpr std::int64_t walk_values = 100000;

// The searches' peers report what the registry reports: (key path, value
// name) pairs, the key path of the searched key being empty.
const std::string key_path;

// One pattern that reads alike as a basic and an extended expression: a 7,
// any one character, then ".txt" at the end of the name.
constexpr char regex_pattern[] = "7.\\.txt$";

// --- The cases, in turns -------------------------------------------------------------
// Each iteration runs the registry and its peer on the same data, in turns
// first (bench::TimePair), so that load from other programs falls on both
// alike; the "ratio" counter is the registry's time over the peer's. Short
// operations run in batches of 1000 so that the clock is not what is
// measured.

constexpr int batch = 1000;

// The trees of 100,000 values that the paired tree cases read, in all
// three forms (registry, peer, and the peer's values under shared names)
// and twice (IsEqual compares two), made once before any benchmark runs,
// the three forms of a value one after another. Every run then reads the
// same memory, laid out alike for the three sides: trees made anew for
// each run land wherever the heap's free chunks happen to lie, and a
// run's ratio followed that luck (one run 1.0, the next 1.4). The values
// are written in a shuffled order (a fixed seed), as a key filled over
// time would be, so that no side walks its memory in address order.
struct value_trees {
  CFakeRegistry key, other;
  peer_key peer, peer_other;
  shared_names rule, rule_other;
  value_trees() {
    std::vector<std::int64_t> order(walk_values);
    for (std::int64_t i = 0; i < walk_values; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(76));
    for (const std::int64_t i : order) FillValue(key, peer, &rule, i);
    for (const std::int64_t i : order) FillValue(other, peer_other, &rule_other, i);
  }
};

const value_trees& ValueTrees() {
  static const value_trees* const trees = new value_trees;
  return *trees;
}

// A handle copied and released against a std::shared_ptr; the rule alone:
// the shared_ptr's copy under the source handle's lock and its release
// under the copy's own lock (each with the registry spin count), as a
// handle's copy and release take them.
void BM_Paired_Copy(benchmark::State& state) {
  const CFakeRegistry source;
  const auto peer = std::make_shared<std::map<std::string, int>>();
  const auto rule = std::make_shared<std::map<std::string, int>>();
  CFastLock source_lock;
  bench::TimeWithRule(
      state,
      [&] {
        for (int n = 0; n < batch; ++n) {
          CFakeRegistry copy(source);
          benchmark::DoNotOptimize(&copy);
        }
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          std::shared_ptr<std::map<std::string, int>> copy(peer);
          benchmark::DoNotOptimize(&copy);
        }
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          CFastLock own_lock;
          source_lock.Lock(IMPL::RegistrySpins());
          std::shared_ptr<std::map<std::string, int>> copy(rule);
          source_lock.Unlock();
          benchmark::DoNotOptimize(&copy);
          own_lock.Lock(IMPL::RegistrySpins());
          copy.reset();
          own_lock.Unlock();
        }
      });
}
BENCHMARK(BM_Paired_Copy)->UseManualTime();

// DWORD writes into a key of n values, the registry against a std::map of
// variants under a std::mutex; the rule alone: the registry's two locks
// (handle, then body, with its spin count) around the peer's same write.
// Each side's stored names are copies of its own, apart from the names it
// writes by (the registry would otherwise compare a name with its own
// buffer at the entry it finds).
void BM_Paired_WriteDword(benchmark::State& state) {
  const std::vector<std::string> texts = Names(state.range(0));
  std::vector<stringEx> names;
  for (const std::string& text : texts) names.emplace_back(text.c_str());
  CFakeRegistry key;
  std::map<std::string, peer_value> peer, rule;
  std::mutex lock;
  CFastLock handle_lock, body_lock;
  for (std::size_t i = 0; i < names.size(); ++i) {
    key.WriteValue(stringEx(texts[i].c_str()), std::uint32_t{0});
    peer[texts[i]] = std::uint32_t{0};
    rule[texts[i]] = std::uint32_t{0};
  }
  std::size_t at = 0, peer_at = 0, rule_at = 0;
  bench::TimeWithRule(
      state,
      [&] {
        for (int n = 0; n < batch; ++n) {
          key.WriteValue(names[at], static_cast<std::uint32_t>(n));
          if (++at == names.size()) at = 0;
        }
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          {
            std::lock_guard<std::mutex> hold(lock);
            peer[texts[peer_at]] = static_cast<std::uint32_t>(n);
          }
          if (++peer_at == texts.size()) peer_at = 0;
        }
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          handle_lock.Lock(IMPL::RegistrySpins());
          body_lock.Lock(IMPL::RegistrySpins());
          rule[texts[rule_at]] = static_cast<std::uint32_t>(n);
          body_lock.Unlock();
          handle_lock.Unlock();
          if (++rule_at == texts.size()) rule_at = 0;
        }
      });
}
BENCHMARK(BM_Paired_WriteDword)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();

// The lock pair every operation takes (the handle's, then the body's)
// against two std::recursive_mutex.
void BM_Paired_LockPair(benchmark::State& state) {
  const CFakeRegistry key;
  std::recursive_mutex handle_lock, body_lock;
  bench::TimePair(
      state,
      [&] {
        for (int n = 0; n < batch; ++n) {
          IMPL::reg_scope scope(key, "LockPair");
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          std::lock_guard<std::recursive_mutex> handle(handle_lock);
          std::lock_guard<std::recursive_mutex> body(body_lock);
          benchmark::ClobberMemory();
        }
      });
}
BENCHMARK(BM_Paired_LockPair)->UseManualTime();

void BM_Paired_ObtainSubkey(benchmark::State& state) {
  CFakeRegistry registry_root;
  auto peer_root = std::make_shared<peer_key>();
  std::shared_ptr<peer_key> peer_at = peer_root;
  std::string path;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    path += i ? "\\k" : "k";
    peer_at = peer_at->subkeys["k"] = std::make_shared<peer_key>();
  }
  registry_root.GainSubkey(path.c_str());
  const stringEx where(path.c_str());
  bench::TimePair(
      state,
      [&] {
        for (int n = 0; n < batch; ++n) benchmark::DoNotOptimize(registry_root.ObtainSubkey(where));
      },
      [&] {
        for (int n = 0; n < batch; ++n) {
          std::shared_ptr<peer_key> at = peer_root;
          std::vector<std::unique_ptr<peer_scope>> held;
          std::size_t from = 0;
          while (from <= path.size()) {
            std::size_t to = path.find('\\', from);
            if (to == std::string::npos) to = path.size();
            held.push_back(std::make_unique<peer_scope>(*at));
            at = at->subkeys.find(path.substr(from, to - from))->second;
            from = to + 1;
          }
          benchmark::DoNotOptimize(std::shared_ptr<peer_key>(at));
        }
      });
}
BENCHMARK(BM_Paired_ObtainSubkey)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

// The rule alone: the peer's copy with its names shared as the registry
// keeps them (one atomic increment each, and a decrement at the release,
// on a count that lies apart from the map's node).
void BM_Paired_Export(benchmark::State& state) {
  const value_trees& trees = ValueTrees();
  const CFakeRegistry& key = trees.key;
  const peer_key& peer = trees.peer;
  const shared_names& rule = trees.rule;
  const peer_key rule_locks;
  bench::TimeWithRule(
      state, [&] { benchmark::DoNotOptimize(key.Export()); },
      [&] {
        peer_scope hold(peer);
        auto copy = std::make_shared<peer_key>();
        copy->values = peer.values;
        benchmark::DoNotOptimize(copy.get());
      },
      [&] {
        peer_scope hold(rule_locks);
        auto copy = std::make_shared<shared_names>(rule);
        benchmark::DoNotOptimize(copy.get());
      });
}
BENCHMARK(BM_Paired_Export)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rules alone: the peer's walk with each step under the registry's two
// locks (handle, then body, with its spin count), and each name returned
// as a share of the key's buffer, as the registry returns it (a count
// apart from the node, changed atomically).
void BM_Paired_PositionWalk(benchmark::State& state) {
  const value_trees& trees = ValueTrees();
  const CFakeRegistry& key = trees.key;
  const peer_key& peer = trees.peer;
  const shared_names& rule = trees.rule;
  CFastLock handle_lock, body_lock;
  bench::TimeWithRule(
      state,
      [&] {
        REG_VALUE_POS position;
        stringEx name;
        while (key.EnumValue(position, name)) benchmark::DoNotOptimize(name.data());
      },
      [&] {
        auto at = peer.values.begin();
        for (;;) {
          peer_scope hold(peer);
          if (at == peer.values.end()) break;
          std::string name = at->first;
          benchmark::DoNotOptimize(name.data());
          ++at;
        }
      },
      [&] {
        auto at = rule.begin();
        stringEx name;
        for (;;) {
          handle_lock.Lock(IMPL::RegistrySpins());
          body_lock.Lock(IMPL::RegistrySpins());
          const bool end = at == rule.end();
          if (!end) {
            name = at->first;
            benchmark::DoNotOptimize(name.data());
            ++at;
          }
          body_lock.Unlock();
          handle_lock.Unlock();
          if (end) break;
        }
      });
}
BENCHMARK(BM_Paired_PositionWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rule alone: the peer's comparison with the names' bytes apart from
// the map's nodes, as the registry's copy-on-write names keep them.
void BM_Paired_IsEqual(benchmark::State& state) {
  const value_trees& trees = ValueTrees();
  const CFakeRegistry &a = trees.key, &b = trees.other;
  const peer_key &peer_a = trees.peer, &peer_b = trees.peer_other;
  const shared_names &rule_a = trees.rule, &rule_b = trees.rule_other;
  const peer_key rule_locks_a, rule_locks_b;
  bench::TimeWithRule(
      state, [&] { benchmark::DoNotOptimize(a.IsEqual(b, true)); },
      [&] {
        peer_scope hold_a(peer_a), hold_b(peer_b);
        benchmark::DoNotOptimize(peer_a.values == peer_b.values);
      },
      [&] {
        peer_scope hold_a(rule_locks_a), hold_b(rule_locks_b);
        benchmark::DoNotOptimize(rule_a == rule_b);
      });
}
BENCHMARK(BM_Paired_IsEqual)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Paired_FindWildcard(benchmark::State& state) {
  const value_trees& trees = ValueTrees();
  const CFakeRegistry& key = trees.key;
  const peer_key& peer = trees.peer;
  bench::TimePair(
      state,
      [&] {
        reg_value_path_list found;
        key.FindValuesWildCard(found, "name*7?.txt", -1, false, false, "");
        benchmark::DoNotOptimize(found.data());
      },
      [&] {
        peer_scope hold(peer);
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& entry : peer.values)
          if (fnmatch("name*7?.txt", entry.first.c_str(), FNM_NOESCAPE) == 0) found.emplace_back(key_path, entry.first);
        benchmark::DoNotOptimize(found.data());
      });
}
BENCHMARK(BM_Paired_FindWildcard)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Paired_FindRegEx(benchmark::State& state) {
  const value_trees& trees = ValueTrees();
  const CFakeRegistry& key = trees.key;
  const peer_key& peer = trees.peer;
  const stringEx pattern(regex_pattern);
  bench::TimePair(
      state,
      [&] {
        reg_value_path_list found;
        key.FindValuesRegEx(found, pattern, -1, false, false, 0, false, "");
        benchmark::DoNotOptimize(found.data());
      },
      [&] {
        peer_scope hold(peer);
        regex_t compiled;
        if (regcomp(&compiled, regex_pattern, REG_NOSUB | REG_NEWLINE) != 0) return;
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& entry : peer.values)
          if (regexec(&compiled, entry.first.c_str(), 0, nullptr, 0) == 0) found.emplace_back(key_path, entry.first);
        regfree(&compiled);
        benchmark::DoNotOptimize(found.data());
      });
}
BENCHMARK(BM_Paired_FindRegEx)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads of one body from several threads, each through a handle of its
// own: the registry against a std::recursive_mutex per thread and one for
// the body around the same look-up; the rule alone is the registry's two
// locks (a handle lock per thread, one body lock for all, the registry
// spin count) around the peer's look-up, each lock handing itself to a
// waiting thread on release. Each side is a round of `passes` reads a
// thread, all threads starting together. Arguments: threads, spinning off
// (0) or on (1).
template <class T>
struct alignas(64) own_line {
  T value;
};

void BM_ReadShared_InTurns(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::int64_t spinning = IMPL::SetMultiCpuFlag(state.range(1));
  constexpr int passes = 4000;
  CFakeRegistry key;
  peer_key peer;
  FillValues(key, peer, 1000);
  const auto handles = std::make_unique<own_line<CFakeRegistry>[]>(threads);
  const auto peer_locks = std::make_unique<own_line<std::recursive_mutex>[]>(threads);
  const auto rule_locks = std::make_unique<own_line<CFastLock>[]>(threads);
  for (int t = 0; t < threads; ++t) handles[t].value = key;
  own_line<CFastLock> rule_body_lock;
  const stringEx name("name000500.txt");
  const std::string peer_name = "name000500.txt";
  bench::thread_rounds pool(threads);
  auto velk = [&](int t) {
    const CFakeRegistry& mine = handles[t].value;
    std::uint32_t value = 0;
    for (int i = 0; i < passes; ++i) {
      mine.ReadValue(name, value);
      benchmark::DoNotOptimize(value);
    }
  };
  auto standard = [&](int t) {
    std::uint32_t value = 0;
    for (int i = 0; i < passes; ++i) {
      std::lock_guard<std::recursive_mutex> handle(peer_locks[t].value);
      std::lock_guard<std::recursive_mutex> body(peer.body_lock);
      value = std::get<std::uint32_t>(peer.values.find(peer_name)->second);
      benchmark::DoNotOptimize(value);
    }
  };
  auto rule = [&](int t) {
    CFastLock& handle_lock = rule_locks[t].value;
    std::uint32_t value = 0;
    for (int i = 0; i < passes; ++i) {
      handle_lock.Lock(IMPL::RegistrySpins());
      rule_body_lock.value.Lock(IMPL::RegistrySpins());
      value = std::get<std::uint32_t>(peer.values.find(peer_name)->second);
      rule_body_lock.value.Unlock();
      handle_lock.Unlock();
      benchmark::DoNotOptimize(value);
    }
  };
  bench::TimeWithRule(
      state, [&] { pool.Round(velk); }, [&] { pool.Round(standard); }, [&] { pool.Round(rule); });
  const double reads = static_cast<double>(threads) * passes;
  for (const char* side : {"velk", "peer", "rule"}) {
    const std::string from = std::string(side) + "_ms", to = std::string(side) + "_ns";
    state.counters[to] = state.counters[from] * 1e6 / reads;
  }
  IMPL::SetMultiCpuFlag(spinning);
}
BENCHMARK(BM_ReadShared_InTurns)
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ratio counters of the paired cases, printed after the table.
class paired_reporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (name.rfind("BM_Paired_", 0) != 0 && name.rfind("BM_ReadShared_InTurns", 0) != 0) continue;
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      for (const char* counter_name : {"ratio", "vs_rule", "rule_vs_peer"})
        if (const auto counter = run.counters.find(counter_name); counter != run.counters.end())
          ratios_[name][counter_name] = counter->second.value;
    }
    RatioReporter::ReportRuns(runs);
  }
  void PrintPaired() const {
    for (const auto& [name, counters] : ratios_) {
      std::printf("%-45s ratio = %.3f", name.c_str(), counters.at("ratio"));
      if (counters.count("vs_rule"))
        std::printf("   vs rule = %.3f   rule / peer = %.3f", counters.at("vs_rule"), counters.at("rule_vs_peer"));
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> ratios_;
};

// --- Timed apart --------------------------------------------------------------------

// GetAllValues over a tree of n keys (ten under each, three values each):
// the time per key should not grow with the tree. Each iteration lists
// 100,000 keys' worth (the small tree 100 times), so the two compare as
// they stand.
void BM_GetAllValuesPerKey_CFakeRegistry(benchmark::State& state) {
  CFakeRegistry root;
  std::int64_t keys = 0;
  std::vector<CFakeRegistry> level{root};
  while (keys < state.range(0)) {
    std::vector<CFakeRegistry> next;
    for (CFakeRegistry& key : level)
      for (int i = 0; i < 10 && keys < state.range(0); ++i, ++keys) {
        CFakeRegistry child = key.GainSubkey(ValueName(i).c_str());
        for (int v = 0; v < 3; ++v) child.WriteValue(ValueName(v).c_str(), std::uint32_t{1});
        next.push_back(child);
      }
    level = std::move(next);
  }
  const std::int64_t rounds = 100000 / state.range(0);
  for (auto _ : state)
    for (std::int64_t round = 0; round < rounds; ++round) {
      reg_value_path_list list;
      root.GetAllValues(list, true, "");
      benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_GetAllValuesPerKey_CFakeRegistry)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// --- Saving by path: the whole-file replacement against the in-place write ------------
// The path save writes a new file beside the old one, syncs it, renames it
// over the old one and syncs the directory; its peer is the in-place save
// it replaced: the file opened truncated under the same exclusive lock,
// the same buffered image and one fsync. On the disk under /tmp, where the
// syncs cost what they cost; the argument is the image size in MB.

// The folder of the save benchmarks, made on first use and removed with
// whatever is left in it when the program ends.
class save_dir {
 public:
  save_dir() {
    char pattern[] = "/tmp/velk-bench-save-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    path_ = pattern;
  }
  save_dir(const save_dir&) = delete;
  save_dir& operator=(const save_dir&) = delete;
  ~save_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

std::string SaveDir() {
  static const save_dir dir;
  return dir.path();
}

CFakeRegistry SaveTree(std::int64_t megabytes) {
  CFakeRegistry key;
  const std::string raw(1000, 'a');
  byteEx blob(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  for (std::int64_t i = 0; i < megabytes * 1000; ++i) {
    blob[static_cast<std::size_t>(i % 1000)] = static_cast<unsigned char>(i);
    key.WriteValue(stringEx(("v" + std::to_string(i)).c_str()), blob);
  }
  return key;
}

void BM_SaveAtomic(benchmark::State& state) {
  CFakeRegistry key = SaveTree(state.range(0));
  const stringEx path((SaveDir() + "/atomic.reg").c_str());
  for (auto _ : state) key.Save(path, 0);
  ::unlink(path.data());
}
BENCHMARK(BM_SaveAtomic)->Arg(1)->Arg(22)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaveInPlace(benchmark::State& state) {
  CFakeRegistry key = SaveTree(state.range(0));
  const stringEx path((SaveDir() + "/inplace.reg").c_str());
  for (auto _ : state) {
    CSysFile file;
    file.Open(path, 1, 0x240, 2, 0666, 0);
    key.Save(file);
  }
  ::unlink(path.data());
}
BENCHMARK(BM_SaveInPlace)->Arg(1)->Arg(22)->UseRealTime()->Unit(benchmark::kMillisecond);

const std::pair<const char*, const char*> ratio_pairs[] = {
    {"BM_SaveAtomic/1/real_time", "BM_SaveInPlace/1/real_time"},
    {"BM_SaveAtomic/22/real_time", "BM_SaveInPlace/22/real_time"},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::thread([] {}).join();
  ValueTrees();
  paired_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTimed apart, time per operation, measured / peer:\n");
  for (const auto& [measured, peer] : ratio_pairs) reporter.PrintRatio(measured, peer);
  // GetAllValues at 100,000 keys against itself at 1,000, per key.
  reporter.PrintRatio("BM_GetAllValuesPerKey_CFakeRegistry/100000", "BM_GetAllValuesPerKey_CFakeRegistry/1000");
  std::printf("\nIn turns, registry / peer in the same iterations (and against the rule alone):\n");
  reporter.PrintPaired();
  benchmark::Shutdown();
  return 0;
}

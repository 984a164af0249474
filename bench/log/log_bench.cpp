// Logging through the global log's front functions: a call that writes
// nothing (no global log; a log at threshold 6) against an uncontended
// std::mutex lock/unlock pair, and a delivered printf-style record to a
// logger that discards it against spdlog's synchronous logger with a null
// sink. A thread is started first: the locks then use their locked
// instructions, as in any program with threads. The InTurns cases run the
// sides in the same iterations and count the ratios: a call below the
// threshold against the mutex pair and against the rule that bounds it
// (every call takes the global log's lock), and a delivered record
// against spdlog's (`ratio`).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log/global_log.h"
#include "ratio_reporter.h"

#ifdef VELK_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#endif

namespace {

using namespace Velk;

class DiscardingLogger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx&, const stringEx& text) override { benchmark::DoNotOptimize(text.data()); }
  void Flush() override {}
};

void InstallLog(int threshold) {
  const LogHandle log(new CLog(threshold));
  log->PushLogger(LoggerHandle(new DiscardingLogger));
  SetGlobalLog(log);
}

void BM_LogDebugF_NoLog(benchmark::State& state) {
  SetGlobalLog(LogHandle());
  int i = 0;
  for (auto _ : state) LogDebugF("util.bench", "value %d", ++i);
}
BENCHMARK(BM_LogDebugF_NoLog);

void BM_LogDebugF_Threshold6(benchmark::State& state) {
  InstallLog(LogLevelDisabled);
  int i = 0;
  for (auto _ : state) LogDebugF("util.bench", "value %d", ++i);
  SetGlobalLog(LogHandle());
}
BENCHMARK(BM_LogDebugF_Threshold6);

void BM_StdMutexPair(benchmark::State& state) {
  std::mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_StdMutexPair);

void BM_Delivered_LogInfoF(benchmark::State& state) {
  InstallLog(LogLevelDebug);
  int i = 0;
  for (auto _ : state) LogInfoF("util.bench", "request %d served in %s", ++i, "12.5 ms");
  SetGlobalLog(LogHandle());
}
BENCHMARK(BM_Delivered_LogInfoF);

// --- In turns -------------------------------------------------------------------------------
// The call below the threshold, an uncontended std::mutex pair, and the
// rule alone: every call takes the global log's lock (a CFastLock) and,
// under it, reads the installed log and tests its threshold. Runs of
// calls, in turns in the same iterations; the counters vs_mutex and
// vs_rule are the call's time over each.
constexpr int call_run = 256;

struct RuleLog {
  std::atomic<int> threshold{LogLevelDisabled};
};

[[gnu::noinline]] bool RuleCall(CFastLock& lock, RuleLog* const& installed, int level) {
  CFastLockGuard guard(lock);
  const RuleLog* log = installed;
  return log && level >= log->threshold.load(std::memory_order_relaxed);
}

template <class Call>
void BelowThresholdInTurns(benchmark::State& state, Call&& call) {
  std::mutex mutex;
  CFastLock lock;
  RuleLog rule_log;
  RuleLog* installed = &rule_log;
  benchmark::DoNotOptimize(installed);
  int i = 0;
  const auto [velk, mutex_s, rule] = bench::TimeInTurns(
      state,
      [&] {
        for (int k = 0; k < call_run; ++k) call(++i);
      },
      [&] {
        for (int k = 0; k < call_run; ++k) {
          mutex.lock();
          benchmark::ClobberMemory();
          mutex.unlock();
        }
      },
      [&] {
        for (int k = 0; k < call_run; ++k) benchmark::DoNotOptimize(RuleCall(lock, installed, LogLevelDebug));
      });
  const double per_call = 1e9 / (static_cast<double>(state.iterations()) * call_run);
  state.counters["velk_ms"] = velk * 1e3 / static_cast<double>(state.iterations());
  state.counters["velk_ns"] = velk * per_call;
  state.counters["mutex_ns"] = mutex_s * per_call;
  state.counters["rule_ns"] = rule * per_call;
  state.counters["vs_mutex"] = velk / mutex_s;
  state.counters["vs_rule"] = velk / rule;
  state.counters["rule_vs_mutex"] = rule / mutex_s;
}

void BM_LogDebugF_Threshold6_InTurns(benchmark::State& state) {
  InstallLog(LogLevelDisabled);
  BelowThresholdInTurns(state, [](int i) { LogDebugF("util.bench", "value %d", i); });
  SetGlobalLog(LogHandle());
}
BENCHMARK(BM_LogDebugF_Threshold6_InTurns)->UseManualTime();

void BM_LogDebugF_NoLog_InTurns(benchmark::State& state) {
  SetGlobalLog(LogHandle());
  BelowThresholdInTurns(state, [](int i) { LogDebugF("util.bench", "value %d", i); });
}
BENCHMARK(BM_LogDebugF_NoLog_InTurns)->UseManualTime();

#ifdef VELK_BENCH_SPDLOG
void BM_Delivered_SpdlogNullSink(benchmark::State& state) {
  spdlog::logger logger("util.bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger.set_level(spdlog::level::debug);
  int i = 0;
  for (auto _ : state) logger.info("request {} served in {}", ++i, "12.5 ms");
}
BENCHMARK(BM_Delivered_SpdlogNullSink);

// A delivered record and spdlog's in turns, in runs of records.
constexpr int record_run = 64;

void BM_Delivered_InTurns(benchmark::State& state) {
  InstallLog(LogLevelDebug);
  spdlog::logger logger("util.bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger.set_level(spdlog::level::debug);
  int i = 0, k = 0;
  bench::TimePair(
      state,
      [&] {
        for (int r = 0; r < record_run; ++r) LogInfoF("util.bench", "request %d served in %s", ++i, "12.5 ms");
      },
      [&] {
        for (int r = 0; r < record_run; ++r) logger.info("request {} served in {}", ++k, "12.5 ms");
      });
  SetGlobalLog(LogHandle());
}
BENCHMARK(BM_Delivered_InTurns)->UseManualTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  return bench::RunWithRatios(argc, argv,
                              {{"BM_LogDebugF_NoLog", "BM_StdMutexPair"},
                               {"BM_LogDebugF_Threshold6", "BM_StdMutexPair"},
                               {"BM_Delivered_LogInfoF", "BM_Delivered_SpdlogNullSink"}});
}

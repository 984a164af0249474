// Logging through the global log's front functions: a call that writes
// nothing (no global log; a log at threshold 6) against an uncontended
// std::mutex lock/unlock pair, and a delivered printf-style record to a
// logger that discards it against spdlog's synchronous logger with a null
// sink. A thread is started first: the locks then use their locked
// instructions, as in any program with threads.
#include <benchmark/benchmark.h>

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

#ifdef VELK_BENCH_SPDLOG
void BM_Delivered_SpdlogNullSink(benchmark::State& state) {
  spdlog::logger logger("util.bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger.set_level(spdlog::level::debug);
  int i = 0;
  for (auto _ : state) logger.info("request {} served in {}", ++i, "12.5 ms");
}
BENCHMARK(BM_Delivered_SpdlogNullSink);
#endif

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  return bench::RunWithRatios(argc, argv,
                              {{"BM_LogDebugF_NoLog", "BM_StdMutexPair"},
                               {"BM_LogDebugF_Threshold6", "BM_StdMutexPair"},
                               {"BM_Delivered_LogInfoF", "BM_Delivered_SpdlogNullSink"}});
}

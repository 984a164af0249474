// A log with its logging thread: what a writer pays per printf-style record,
// with 1 and 4 writer threads, while the logging thread delivers to a
// logger that discards; against spdlog's asynchronous logger (one worker,
// the blocking overflow policy, a null sink). Both queues hold 8192
// records, so a writer that outruns the delivery waits in both.
// BM_LogLockRule is what a record costs before it reaches the queue at all:
// the log's lock, taken without spinning (a contended release hands it to
// a sleeping waiter), around the record's time stamp; with 4 writers it
// bounds BM_AsyncLog. "mallocs" counts the allocations of the whole
// process (writers and logging thread) per record, as seen by the first
// writer.
#include <benchmark/benchmark.h>

#include <memory>

#include "log/log.h"
#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "thread/fast_lock.h"
#include "time/time_base.h"

#ifdef VELK_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>
#endif

namespace {

using namespace Velk;

constexpr std::uint32_t queue_limit = 8192;

class DiscardingLogger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx&, const stringEx& text) override { benchmark::DoNotOptimize(text.data()); }
  void Flush() override {}
};

CLog* async_log = nullptr;

void StartLog(const benchmark::State&) {
  async_log = new CLog;
  async_log->PushLogger(LoggerHandle(new DiscardingLogger));
  async_log->SetAsync(true, queue_limit);
}

// Deleting the log delivers what is still queued and ends the thread.
void StopLog(const benchmark::State&) { delete async_log; }

void CountMallocs(benchmark::State& state, std::uint64_t before) {
  if (state.thread_index() == 0)
    state.counters["mallocs"] =
        static_cast<double>(malloc_calls - before) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

void BM_AsyncLog(benchmark::State& state) {
  int i = 0;
  const std::uint64_t before = malloc_calls;
  for (auto _ : state) async_log->Info("util.bench", "request %d served in %s", ++i, "12.5 ms");
  CountMallocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncLog)->Setup(StartLog)->Teardown(StopLog)->Threads(1)->Threads(4)->UseRealTime();

CFastLock log_lock;

void BM_LogLockRule(benchmark::State& state) {
  for (auto _ : state) {
    CFastLockGuard guard(log_lock);
    benchmark::DoNotOptimize(GetSysTime());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLockRule)->Threads(1)->Threads(4)->UseRealTime();

#ifdef VELK_BENCH_SPDLOG
std::shared_ptr<spdlog::details::thread_pool> spdlog_pool;
std::shared_ptr<spdlog::async_logger> spdlog_logger;

void StartSpdlog(const benchmark::State&) {
  spdlog_pool = std::make_shared<spdlog::details::thread_pool>(queue_limit, 1);
  spdlog_logger = std::make_shared<spdlog::async_logger>("util.bench", std::make_shared<spdlog::sinks::null_sink_mt>(),
                                                         spdlog_pool, spdlog::async_overflow_policy::block);
  spdlog_logger->set_level(spdlog::level::debug);
}

void StopSpdlog(const benchmark::State&) {
  spdlog_logger.reset();
  spdlog_pool.reset();  // joins the worker once the queue is empty
}

void BM_SpdlogAsync(benchmark::State& state) {
  int i = 0;
  const std::uint64_t before = malloc_calls;
  for (auto _ : state) spdlog_logger->info("request {} served in {}", ++i, "12.5 ms");
  CountMallocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAsync)->Setup(StartSpdlog)->Teardown(StopSpdlog)->Threads(1)->Threads(4)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_AsyncLog/real_time/threads:1", "BM_SpdlogAsync/real_time/threads:1"},
                               {"BM_AsyncLog/real_time/threads:4", "BM_SpdlogAsync/real_time/threads:4"},
                               {"BM_LogLockRule/real_time/threads:1", "BM_SpdlogAsync/real_time/threads:1"},
                               {"BM_LogLockRule/real_time/threads:4", "BM_SpdlogAsync/real_time/threads:4"}});
}

// A log with its logging thread: what a writer pays per printf-style record,
// with 1 and 4 writer threads, while the logging thread delivers to a
// logger that discards; against spdlog's asynchronous logger (one worker,
// the blocking overflow policy, a sink that discards). Both queues hold
// 8192 records, so a writer that outruns the delivery waits in both.
// The rule beside them is what a record costs before it reaches the queue
// at all: the log's lock, taken without spinning (a contended release
// hands it to a sleeping waiter), around the record's time stamp; with 4
// writers it bounds the log.
//
// The three run in turns in the same iterations, on the same writer
// threads: in each turn every writer writes its share of 16384 records
// (twice what a queue holds) through one side, the turns' first side
// changing each iteration, and the side's logging thread delivers the rest
// before the next side starts (untimed). Counters, per record and writer:
// velk_ns, spdlog_ns, rule_ns; vs_spdlog and rule_vs_spdlog (below 1:
// faster than spdlog), vs_rule; "mallocs" counts the allocations of the
// whole process (writers and logging thread) per record of the log.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "log/log.h"
#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "thread/fast_lock.h"
#include "time/time_base.h"

#ifdef VELK_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#endif

namespace {

using namespace Velk;

constexpr std::uint32_t queue_limit = 8192;
constexpr int turn_records = 2 * queue_limit;  // all writers together

// Records delivered by each side's logging thread, so that a side's turn
// can end with its queue empty.
std::atomic<std::uint64_t> velk_delivered{0}, spdlog_delivered{0};

class DiscardingLogger : public ILogger {
 public:
  void Write(const CTime&, int, const stringEx&, const stringEx& text) override {
    benchmark::DoNotOptimize(text.data());
    velk_delivered.fetch_add(1, std::memory_order_release);
  }
  void Flush() override {}
};

#ifdef VELK_BENCH_SPDLOG
// spdlog's null sink, counting as the log's logger does.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    benchmark::DoNotOptimize(message.payload.data());
    spdlog_delivered.fetch_add(1, std::memory_order_release);
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::details::thread_pool> spdlog_pool;
std::shared_ptr<spdlog::async_logger> spdlog_logger;
#endif

CLog* async_log = nullptr;
CFastLock log_lock;
std::unique_ptr<std::barrier<>> turn_barrier;
std::uint64_t velk_written = 0, spdlog_written = 0;  // by thread 0's count

void Start(const benchmark::State& state) {
  velk_delivered = spdlog_delivered = 0;
  velk_written = spdlog_written = 0;
  async_log = new CLog;
  async_log->PushLogger(LoggerHandle(new DiscardingLogger));
  async_log->SetAsync(true, queue_limit);
#ifdef VELK_BENCH_SPDLOG
  spdlog_pool = std::make_shared<spdlog::details::thread_pool>(queue_limit, 1);
  spdlog_logger = std::make_shared<spdlog::async_logger>("util.bench", std::make_shared<CountingSink>(), spdlog_pool,
                                                         spdlog::async_overflow_policy::block);
  spdlog_logger->set_level(spdlog::level::debug);
#endif
  turn_barrier = std::make_unique<std::barrier<>>(state.threads());
}

// Deleting the log delivers what is still queued and ends its thread; so
// does the last reference to spdlog's pool.
void Stop(const benchmark::State&) {
  delete async_log;
#ifdef VELK_BENCH_SPDLOG
  spdlog_logger.reset();
  spdlog_pool.reset();
#endif
  turn_barrier.reset();
}

void WaitFor(const std::atomic<std::uint64_t>& delivered, std::uint64_t written) {
  while (delivered.load(std::memory_order_acquire) < written) std::this_thread::yield();
}

void BM_AsyncLog_InTurns(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int records = turn_records / state.threads();
  const std::uint64_t turn_total = static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(state.threads());
  const bool first_thread = state.thread_index() == 0;
  int i = 0;
  double seconds[3] = {};
  std::uint64_t velk_mallocs = 0;
  int first = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (int k = 0; k < 3; ++k) {
      const int side = (first + k) % 3;
      // Before the turn starts: the last side's logging thread is idle.
      const std::uint64_t mallocs_before = malloc_calls;
      turn_barrier->arrive_and_wait();
      const auto start = Clock::now();
      if (side == 0) {
        for (int n = 0; n < records; ++n) async_log->Info("util.bench", "request %d served in %s", ++i, "12.5 ms");
      } else if (side == 1) {
#ifdef VELK_BENCH_SPDLOG
        for (int n = 0; n < records; ++n) spdlog_logger->info("request {} served in {}", ++i, "12.5 ms");
#endif
      } else {
        for (int n = 0; n < records; ++n) {
          CFastLockGuard guard(log_lock);
          benchmark::DoNotOptimize(GetSysTime());
        }
      }
      const double turn = std::chrono::duration<double>(Clock::now() - start).count();
      seconds[side] += turn;
      iteration += turn;
      turn_barrier->arrive_and_wait();
      // The side's logging thread delivers the rest before the next side
      // starts.
      if (first_thread && side == 0) {
        WaitFor(velk_delivered, velk_written += turn_total);
        velk_mallocs += malloc_calls - mallocs_before;
      }
#ifdef VELK_BENCH_SPDLOG
      if (first_thread && side == 1) WaitFor(spdlog_delivered, spdlog_written += turn_total);
#endif
    }
    first = (first + 1) % 3;
    state.SetIterationTime(iteration);
  }
  const double per_record = 1e9 / (static_cast<double>(state.iterations()) * records);
  const auto average = benchmark::Counter::kAvgThreads;
  state.counters["velk_ms"] = benchmark::Counter(seconds[0] * 1e3 / static_cast<double>(state.iterations()), average);
  state.counters["velk_ns"] = benchmark::Counter(seconds[0] * per_record, average);
  state.counters["rule_ns"] = benchmark::Counter(seconds[2] * per_record, average);
  state.counters["vs_rule"] = benchmark::Counter(seconds[0] / seconds[2], average);
#ifdef VELK_BENCH_SPDLOG
  state.counters["spdlog_ns"] = benchmark::Counter(seconds[1] * per_record, average);
  state.counters["vs_spdlog"] = benchmark::Counter(seconds[0] / seconds[1], average);
  state.counters["rule_vs_spdlog"] = benchmark::Counter(seconds[2] / seconds[1], average);
#endif
  if (first_thread)
    state.counters["mallocs"] =
        static_cast<double>(velk_mallocs) / (static_cast<double>(state.iterations()) * static_cast<double>(turn_total));
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_AsyncLog_InTurns)->Setup(Start)->Teardown(Stop)->Threads(1)->Threads(4)->UseManualTime();

}  // namespace

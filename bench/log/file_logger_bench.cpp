// Info records through a CLog with one CFileLogger<CSysFile> on a file in a
// memory file system, against spdlog's basic file logger flushed after
// every record (one write per line, as ours), run in turns in the same
// iterations; and the allocations of our records once the line buffer has
// grown (allocs/record).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <thread>

#include "log/file_logger.h"
#include "malloc_counter.h"
#include "ratio_reporter.h"
#include "scratch_file.h"

#ifdef VELK_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

using namespace Velk;

constexpr int batch = 1000;

CLog& MakeLog(const bench::scratch_file& file) {
  CSysFile sys;
  sys.Open(stringEx(file.c_str()), O_WRONLY, O_CREAT | O_TRUNC);
  static CLog log(LogLevelDebug);
  log.SetLoggers({LoggerHandle(new CFileLogger<CSysFile>(sys))});
  // The line buffer grows to the longest line before the timed loop.
  log.Info("util.bench", "request %d served in %s", 1000000, "12.5 ms");
  return log;
}

void BM_InfoF_FileLogger_vs_SpdlogBasicFile(benchmark::State& state) {
  const bench::scratch_file ours_file;
  CLog& log = MakeLog(ours_file);
  std::uint64_t mallocs = 0;
#ifdef VELK_BENCH_SPDLOG
  const bench::scratch_file peer_file;
  spdlog::logger peer("util.bench", std::make_shared<spdlog::sinks::basic_file_sink_st>(peer_file.path(), true));
  peer.set_level(spdlog::level::debug);
  peer.flush_on(spdlog::level::trace);
#endif
  int i = 0, j = 0;
  bench::TimePair(
      state,
      [&] {
        const std::uint64_t before = malloc_calls;
        for (int n = 0; n < batch; ++n) log.Info("util.bench", "request %d served in %s", ++i, "12.5 ms");
        mallocs += malloc_calls - before;
      },
      [&] {
#ifdef VELK_BENCH_SPDLOG
        for (int n = 0; n < batch; ++n) peer.info("request {} served in {}", ++j, "12.5 ms");
#else
        (void)j;
#endif
      });
  state.counters["allocs/record"] = static_cast<double>(mallocs) / (static_cast<double>(state.iterations()) * batch);
  log.SetLoggers({});
}
BENCHMARK(BM_InfoF_FileLogger_vs_SpdlogBasicFile)->UseManualTime()->Iterations(300);

// The text already made: the logger's own cost on top of the log's.
void BM_Info_FileLogger(benchmark::State& state) {
  const bench::scratch_file file;
  CLog& log = MakeLog(file);
  const stringEx source("util.bench"), text("request 1000000 served in 12.5 ms");
  const std::uint64_t before = malloc_calls;
  for (auto _ : state)
    for (int n = 0; n < batch; ++n) log.Info(source, text);
  state.counters["allocs/record"] =
      static_cast<double>(malloc_calls - before) / (static_cast<double>(state.iterations()) * batch);
  log.SetLoggers({});
}
BENCHMARK(BM_Info_FileLogger)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  return bench::RunWithRatios(argc, argv, {});
}

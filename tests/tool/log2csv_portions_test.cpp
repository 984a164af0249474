// qorma-log2csv scanning on several threads with its logs cut into
// portions: every plan, in every processor form of the scan, gives the
// bytes and the total of one thread reading each log whole, on seeded
// random logs whose blocks and lines straddle every boundary; a log that cannot be read fails the run as the first
// such log in order, whatever the threads, the output keeps its old
// content and a stream gets no rows of the logs after it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "string/sanitizer_build.h"
#include "tool/log_corpus_maker.h"
#include "tool/tool_test_util.h"
#include "tool/traced_run.h"

namespace {

using namespace tool_test;

// Logs that end in every state: empty, a lone line feed, a marker header
// without its line feed, a block of 12 lines without a final line feed (a
// row), a marker header and 10 lines with a final line feed (the empty
// last line is its 12th: a row) and without (no row), and a CRLF block.
std::vector<std::string> EdgeLogs() {
  const std::string block = Block("2024-01-02", "03:04", "5");
  const std::string ten = block.substr(0, block.rfind('\n', block.size() - 2) + 1);
  return {"",
          "\n",
          block.substr(0, block.find('\n')),
          block.substr(0, block.size() - 1),
          ten,
          ten.substr(0, ten.size() - 1),
          "[2024-01-02 03:07:00.000000 UTC+0000][Notice]  (cfgmgr.stat) statistics refreshed\r\n"
          "a = 1\r\nb\r\nc = 3\r\nd\r\ne = 5\r\nf\r\ng = 8 MB\r\nh\r\ni = 9\r\nj\r\nk = \"11\"\r\n"};
}

run_result RunPlan(const std::string& dir, const std::string& plan, const std::string& form = "") {
  run_options options;
  options.cwd = dir;
  options.env.emplace_back(ScanTestVariable, plan);
  ForceScanForm(options, form);
  return RunTool({"*.log", "-o=out.csv", "-p=g10", "-f=9"}, options);
}

TEST(Log2CsvPortions, EveryPlanGivesTheBytesOfOneThreadReadingLogsWhole) {
  // Under a sanitizer half the seeds (each kind of log among them): every
  // run of the tool costs several times more there.
#ifdef VELK_SANITIZED
  constexpr std::uint64_t seeds = 6;
#else
  constexpr std::uint64_t seeds = 12;
#endif
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed * 0xA24BAED4963EE407u);
    corpus_maker maker(seed * 0x9FB21C651E98DF25u);
    temp_dir dir;
    // Seeds of a third get block lines longer than a read, in logs of
    // megabytes: their portions are larger, so that each is not a byte of
    // one long line.
    const bool long_lines = seed % 3 == 0;
    std::uint64_t total = 0;
    const int logs = 1 + static_cast<int>(seed % 4);
    for (int i = 0; i < logs; ++i) {
      const std::string log = long_lines ? maker.Log(400, 40) : maker.Log(60);
      total += log.size();
      WriteText(dir / ("l" + std::to_string(i) + ".log"), log);
    }
    const std::vector<std::string> edges = EdgeLogs();
    WriteText(dir / "m.log", edges[seed % edges.size()]);
    WriteText(dir / "n.log", edges[(seed + 3) % edges.size()]);

    const run_result whole = RunPlan(dir.path(), "1:0");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string csv = ReadText(dir / "out.csv");
    // Threads from one to many, portions from a byte (every byte a
    // boundary) to about a log; the processor forms of the scan in turn,
    // each also reading the logs whole.
    std::vector<std::uint64_t> portions = {0, 0, 1, 2, 3, 5, 17, 64, 1000};
    if (long_lines) portions = {0, 0, 65536, 100000, 300000};
    portions.push_back(1 + rng() % (total / logs + 1));
    for (std::size_t k = 0; k < portions.size(); ++k) {
      const std::uint64_t portion = portions[k];
      const unsigned threads = portion == 0 ? 1 : 1 + static_cast<unsigned>(rng() % 8);
      const std::string plan = std::to_string(threads) + ":" + std::to_string(portion);
      const std::string form = ScanForms[(k + 1) % std::size(ScanForms)];
      SCOPED_TRACE("plan " + plan + ", form " + form);
      const run_result run = RunPlan(dir.path(), plan, form);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, whole.out);
      EXPECT_EQ(ReadText(dir / "out.csv"), csv);
    }
  }
}

// Threads the system refuses (the user may run two tasks: the tool and one
// more thread) leave the portions to the threads there are.
TEST(Log2CsvPortions, ThreadsTheSystemRefusesLeaveTheWorkToTheOthers) {
  if (!CanRunAsNobody()) GTEST_SKIP() << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string log;
  for (int i = 0; i < 500; ++i) log += Block("2024-01-02", "03:04", std::to_string(i));
  WriteText(dir / "a.log", log);
  run_options options;
  options.cwd = dir.path();
  options.as_nobody = true;
  options.process_limit = 2;
  options.env.emplace_back(ScanTestVariable, "4:4096");
  // Another run as nobody, or a thread still ending, may hold the second
  // task: the leak check at exit could not start its own.
  options.env.emplace_back("ASAN_OPTIONS", WithoutLeakCheck());
  const run_result run = RunTool({"*.log", "-o=out.csv", "-p=g10", "-f=9"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0.000124750");
  std::string csv;
  for (int i = 0; i < 500; ++i) csv += (i ? "\r\n" : "") + BlockRow("2024-01-02", "03:04", std::to_string(i));
  EXPECT_EQ(ReadText(dir / "out.csv"), csv);
}

// The same through the fault seam, preloaded into the tool, at each thread
// the run would make: the scan's workers (the run stops asking after the
// first refusal) and the thread that syncs the new file as the rows come
// (its syncs are then the commit's). Every run gives the rows and the
// total of a run that had them all.
TEST(Log2CsvPortions, EachThreadRefusedThroughTheSeamLeavesItsWorkToTheOthers) {
  temp_dir dir;
  std::string log, csv;
  for (int i = 0; i < 500; ++i) {
    log += Block("2024-01-02", "03:04", std::to_string(i));
    csv += (i ? "\r\n" : "") + BlockRow("2024-01-02", "03:04", std::to_string(i));
  }
  WriteText(dir / "a.log", log);
  // Three workers, then the syncing thread; the first refusal ends the
  // workers, so that the syncing thread comes next.
  for (const char* plan : {"pthread_create@1:EAGAIN", "pthread_create@3:EAGAIN", "pthread_create@4:EAGAIN",
                           "pthread_create@1:EAGAIN,pthread_create@2:EAGAIN", "pthread_attr_init@2:ENOMEM",
                           "sem_init@1:ENOSPC"}) {
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}, {ScanTestVariable, "4:4096"},
                   {SyncTestVariable, "1"}};
    const run_result run = RunTool({"*.log", "-o=out.csv", "-p=g10", "-f=9"}, options);
    EXPECT_EQ(run.status, 0) << plan << ": " << run.err;
    EXPECT_EQ(run.err, "") << plan;
    EXPECT_EQ(run.out, "0.000124750") << plan;
    EXPECT_EQ(ReadText(dir / "out.csv"), csv) << plan;
  }
}

// Rows before the log and after it do not matter: the output is whole or
// not at all, and the one failure reported is that of the first log that
// cannot be read, as one thread reading the logs in turn would meet it.
TEST(Log2CsvPortions, TheFirstLogThatCannotBeReadIsReportedAndTheOutputKept) {
  temp_dir dir;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += Block("2024-01-02", "03:04", std::to_string(i));
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) WriteText(dir / name, big);
  const struct {
    std::vector<std::string> locked;
    std::string reported;
  } cases[] = {
      {{"b.log", "d.log"}, "b.log"},
      {{"d.log", "c.log"}, "c.log"},
      {{"d.log"}, "d.log"},
  };
  for (const auto& c : cases) {
    for (const char* plan : {"", "1:0", "1:4096", "4:1000", "3:65536", "8:100000"}) {
      SCOPED_TRACE(c.reported + " with plan " + plan);
      WriteText(dir / "out.csv", "old rows");
      std::vector<std::unique_ptr<flock_holder>> holders;
      for (const std::string& name : c.locked) holders.push_back(std::make_unique<flock_holder>(dir / name, LOCK_EX));
      run_options options;
      options.cwd = dir.path();
      if (*plan) options.env.emplace_back(ScanTestVariable, plan);
      const run_result run = RunTool({"*.log", "-o=out.csv", "-p=g10"}, options);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                                   "  file path    = " + dir.path() + c.reported + "\n"
                                   "  sharing mode = shared\n"
                                   "  error code   = 11\n"
                                   "  error desc   = sharing mode conflict"));
      EXPECT_EQ(ReadText(dir / "out.csv"), "old rows");
      EXPECT_EQ(io_test::Names(dir.path()), "a.log;b.log;c.log;d.log;out.csv;");
    }
  }
}

// Two threads, each log one portion: b.log, which another process has
// locked, fails its open only once c.log's portion is done (its thread held
// under ptrace at that open until c.log is closed). The rows due after the
// failed portion are never written: a stream takes a.log's rows alone, as
// from one thread reading the logs in turn, and the run fails on b.log.
// Fault: the loop that writes the rows due went on past the failed
// portion, and c.log's rows reached the stream.
TEST(Log2CsvPortions, NoRowsAfterTheFailedLogReachAStream) {
  temp_dir dir;
  WriteText(dir / "a.log", Block("2024-01-02", "03:04", "1"));
  WriteText(dir / "b.log", Block("2024-01-02", "03:05", "20"));
  WriteText(dir / "c.log", Block("2024-01-02", "03:06", "300"));
  const std::string b_log = dir / "b.log", c_log = dir / "c.log";
  const flock_holder lock(b_log, LOCK_EX);
  const pid_t pid =
      TracedTool({"*.log", "-o=/dev/stdout"}, dir.path(), dir / "out", {{ScanTestVariable, "2:100000"}}, dir / "err");
  ASSERT_GT(pid, 0);
  thread_syscall_stops stops(pid);
  pid_t tid = 0, held = 0, c_reader = 0;
  long long c_descriptor = -1;
  bool c_closed = false;
  user_regs_struct regs{};
  for (bool entry = false; stops.Next(tid, regs, entry);) {
    if (regs.orig_rax == SYS_openat && entry) {
      if (OpensLog(stops, regs, b_log) && !c_closed) {
        held = tid;
        stops.Hold(tid);
      } else if (OpensLog(stops, regs, c_log)) {
        c_reader = tid;
      }
    } else if (regs.orig_rax == SYS_openat && tid == c_reader && c_descriptor < 0) {
      c_descriptor = static_cast<long long>(regs.rax);  // the open's result, at its exit
    } else if (regs.orig_rax == SYS_close && entry && tid == c_reader &&
               static_cast<long long>(regs.rdi) == c_descriptor) {
      c_closed = true;
      if (held != 0) stops.Release(held);
    }
  }
  EXPECT_TRUE(c_closed) << "c.log was not read to its end";
  const int status = stops.Ended();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(ReadText(dir / "err"), FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                                             "  file path    = " + b_log + "\n"
                                             "  sharing mode = shared\n"
                                             "  error code   = 11\n"
                                             "  error desc   = sharing mode conflict"));
  EXPECT_EQ(ReadText(dir / "out"), BlockRow("2024-01-02", "03:04", "1") + "\r\n");
}

// Two threads, each log cut into portions of 64 bytes: a thread opens a
// log once for all the portions of it that it takes (a thread's portions
// come in order, so it never goes back to a log), so the log's path is
// opened twice at most, and the rows are those of the logs read whole.
// Fault: the open was not remembered, and each portion opened the log's
// path again (a log replaced meanwhile would give portions of two files).
TEST(Log2CsvPortions, EachThreadOpensALogOnceForAllItsPortions) {
  temp_dir dir;
  WriteText(dir / "a.log", Block("2024-01-02", "03:04", "1"));
  WriteText(dir / "b.log", Block("2024-01-02", "03:05", "20") + Block("2024-01-02", "03:06", "300"));
  const std::string b_log = dir / "b.log";
  const pid_t pid =
      TracedTool({"*.log", "-o=out.csv"}, dir.path(), dir / "out", {{ScanTestVariable, "2:64"}}, dir / "err");
  ASSERT_GT(pid, 0);
  thread_syscall_stops stops(pid);
  pid_t tid = 0;
  user_regs_struct regs{};
  int opens = 0;
  for (bool entry = false; stops.Next(tid, regs, entry);) {
    if (entry && OpensLog(stops, regs, b_log)) ++opens;
  }
  EXPECT_GE(opens, 1);
  EXPECT_LE(opens, 2);
  const int status = stops.Ended();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(dir / "out.csv"), BlockRow("2024-01-02", "03:04", "1") + "\r\n" +
                                          BlockRow("2024-01-02", "03:05", "20") + "\r\n" +
                                          BlockRow("2024-01-02", "03:06", "300"));
}

}  // namespace

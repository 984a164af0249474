// Every write-side call of a run of qorma-log2csv failed in turn (the fault
// seam preloaded into the tool): writing a new CSV and replacing one. The
// output holds its old rows or the new ones, whole; a run that did not put
// the new rows in place ends with status 255 and its report line, and one
// that did with status 0; an interrupted or short call is retried; no
// temporary file or lock folder is left beside the output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "fault_walk.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using fault_walk::attempt;
using fault_walk::fault;
using fault_walk::target_state;

// The trace of a run: its counted calls, by name.
std::vector<std::string> TracedNames(const std::string& path) {
  std::vector<std::string> names;
  const std::string text = ReadText(path);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    names.push_back(line.substr(line.find(' ') + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return names;
}

// The walks' log: logs/a.log with three blocks; their rows.
std::string WriteWalkLog(const temp_dir& dir) {
  MakeDir(dir / "logs");
  std::string log, rows;
  for (int i = 0; i < 3; ++i) {
    const std::string minute = "10:0" + std::to_string(i);
    log += Block("2024-03-05", minute, std::to_string(1000000000 + i));
    rows += (i ? "\r\n" : "") + BlockRow("2024-03-05", minute, std::to_string(1000000000 + i));
  }
  WriteText(dir / "logs/a.log", log);
  return rows;
}

// A walked run: the seam preloaded, call n getting f, the calls traced.
run_options WalkedRun(const temp_dir& dir, long n, fault f, const std::string& trace) {
  std::filesystem::remove(trace);
  run_options options;
  options.cwd = dir.path();
  options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM},
                 {"VELK_FAULT_PLAN", std::to_string(n) + ":" + fault_walk::Name(f)},
                 {"VELK_FAULT_TRACE", trace},
                 {"ASAN_OPTIONS", WithoutLeakCheck()}};
  return options;
}

// How a walked run ended: its calls from the trace; a failure is reported
// with status 255 and main's line (and, with `out_ok`, what it printed).
attempt Attempted(const run_result& result, long n, const std::string& trace, bool succeeded, bool out_ok) {
  attempt a;
  a.names = TracedNames(trace);
  a.calls = static_cast<long>(a.names.size());
  a.reached = n <= a.calls;
  a.succeeded = succeeded && result.status == 0 && result.err.empty();
  a.reported = result.status == 255 && out_ok && result.err.rfind("## [FATAL ERROR]: ", 0) == 0;
  a.report = "status " + std::to_string(result.status) + ", out \"" + result.out + "\", err \"" + result.err + "\"";
  return a;
}

TEST(Log2CsvWalk, EveryCallFailedInTurn) {
  temp_dir dir;
  MakeDir(dir / "out");
  const std::string rows = WriteWalkLog(dir);
  WriteText(dir / "logs/b.log", "no block here\n");
  const std::string output = dir / "out/out.csv", trace = dir / "trace";
  const std::string old_rows = "old,rows";
  // And with the new file synced in the background as the rows pass (every
  // byte of rows: the run's one write asks for it).
  const std::pair<bool, bool> walks[] = {{false, false}, {true, false}, {true, true}};  // existed, synced early
  for (const auto& walk : walks) {
    const bool existed = walk.first, synced_early = walk.second;
    const auto prepare = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) std::filesystem::remove_all(entry.path());
      if (existed) WriteText(output, old_rows);
    };
    const auto run = [&](long n, fault f) {
      run_options options = WalkedRun(dir, n, f, trace);
      if (synced_early) options.env.emplace_back(SyncTestVariable, "1");
      const run_result result = RunTool({"logs/*.log", "-o=" + output, "-p=g10"}, options);
      return Attempted(result, n, trace, result.out == "3.00", result.out.empty());
    };
    const auto check = [&](const attempt&) {
      target_state t;
      const std::string now = ReadText(output);
      t.is_new = now == rows;
      t.is_old = now == (existed ? old_rows : "<missing>");
      for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) t.left += entry.path() != output;
      t.seen = "\n  output: " + now.substr(0, 40) + "\n  names: " + io_test::Names(dir / "out");
      return t;
    };
    fault_walk::Walk(std::string(existed ? "qorma-log2csv replacing a CSV" : "qorma-log2csv writing a new CSV") +
                         (synced_early ? ", synced in the background" : ""),
                     prepare, run, check);
  }
}

// The same walk for outputs that are written as the rows come: a file the
// shell opened at descriptor 3, and the pipe of standard output. There is
// nothing to replace: a failed run leaves the rows it wrote before the
// failure (a part of the new content from its start, no byte twice) and
// says so; a run that succeeds has written them all.
TEST(Log2CsvWalk, EveryCallIntoADescriptorFailedInTurn) {
  temp_dir dir;
  const std::string rows = WriteWalkLog(dir);
  const std::string output = dir / "out.csv", trace = dir / "trace";
  for (const bool piped : {false, true}) {
    // A stream takes each row as a line; into the pipe, the total follows
    // them on a line of its own.
    const std::string whole = rows + "\r\n" + (piped ? "3.00\r\n" : "");
    std::string now;
    const auto prepare = [&] { WriteText(output, "old rows, longer than the new ones........................."); };
    const auto run = [&](long n, fault f) {
      run_options options = WalkedRun(dir, n, f, trace);
      if (!piped) options.descriptors = {{3, output}};
      const run_result result = RunTool({"logs/*.log", piped ? "-o=/dev/stdout" : "-o=/dev/fd/3", "-p=g10"}, options);
      now = piped ? result.out : ReadText(output);
      return Attempted(result, n, trace, result.out == (piped ? whole : "3.00"), piped || result.out.empty());
    };
    const auto check = [&](const attempt&) {
      target_state t;
      t.is_new = now == whole;
      t.is_old = now.size() < whole.size() && whole.compare(0, now.size(), now) == 0;
      t.left = static_cast<int>(io_test::Names(dir.path()) != "logs;out.csv;trace;");
      t.seen = "\n  output: " + now.substr(0, 40) + "\n  names: " + io_test::Names(dir.path());
      return t;
    };
    fault_walk::Walk(piped ? "qorma-log2csv into a pipe" : "qorma-log2csv into a file at descriptor 3", prepare, run,
                     check);
  }
}

// A write into a pipe that took part of the rows and then failed, as the
// scan filled the writer's buffer: the run writes nothing more, so the
// reader has a part of the rows from their start and no byte twice.
// Fault: the rows still pending were written again as the failed run
// ended, from their start, behind the part the pipe had taken.
TEST(Log2CsvWalk, AFailedWriteIntoAPipeIsNotRepeated) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(20000, 1));  // about 700 KB of rows
  const run_result named = RunTool({"a.log", "-o=a.csv"}, dir.path());
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string rows = ReadText(dir / "a.csv");
  run_options options;
  options.cwd = dir.path();
  options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", "write@1:short,write@2:EIO"}};
  const run_result run = RunTool({"a.log", "-o=/dev/stdout"}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_GT(run.out.size(), 0u);
  EXPECT_LT(run.out.size(), rows.size());
  EXPECT_TRUE(rows.compare(0, run.out.size(), run.out) == 0) << run.out.size() << " bytes";
  EXPECT_EQ(run.err, FatalLine("CSysFile::Write - failed writing file\n"
                               "  file path  = /dev/stdout\n"
                               "  error code = 5\n"
                               "  error desc = physical io error, or background process attempt to write to its "
                               "console terminal"));
}

struct seam_run {
  run_result result;
  std::vector<std::string> names;
};

// The tool on a.log with the seam's plan, writing `output`: how it ended
// and the calls counted.
seam_run RunPlanned(const temp_dir& dir, const std::string& plan, const std::string& output) {
  std::filesystem::remove(dir / "trace");
  run_options options;
  options.cwd = dir.path();
  options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}, {"VELK_FAULT_TRACE", dir / "trace"}};
  seam_run run;
  run.result = RunTool({"a.log", "-o=" + output}, options);
  run.names = TracedNames(dir / "trace");
  return run;
}

// A failed background sync fails the run, though the commit's own sync
// would pass: the file system reports a failed write-back once only. An
// interrupted one is made again.
TEST(Log2CsvWalk, AFailedBackgroundSyncFailsTheRun) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "out");
  const std::string output = dir / "out/out.csv";
  WriteText(output, "old,rows");
  const auto run = [&](const std::string& plan) {
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}, {SyncTestVariable, "1"}};
    return RunTool({"a.log", "-o=" + output}, options);
  };
  const run_result failed = run("fsync@1:EIO");
  EXPECT_EQ(failed.status, 255);
  EXPECT_EQ(failed.err, FatalLine("CAtomicFile::SyncWritten - failed sync the new file\n"
                                  "  file path = " + output + "\n"
                                  "@ CSysFile::Flush - failed flush the file\n"
                                  "  file path  = " + output + "\n"
                                  "  error code = 5\n"
                                  "  error desc = io error occurred to the file system"));
  EXPECT_EQ(ReadText(output), "old,rows");
  EXPECT_EQ(io_test::Names(dir / "out"), "out.csv;");
  const run_result interrupted = run("fsync@1:EINTR");
  EXPECT_EQ(interrupted.status, 0) << interrupted.err;
  EXPECT_EQ(ReadText(output), WorkedExampleRow);
}

// The folder's sync after the replacement fails (its second fsync, after
// the new file's): the new CSV is in place, and the run says so and that a
// crash may undo it, with status 255 and no total. A failed sync of the
// new file leaves the old CSV. Fault: the run ended with the folder's
// failure alone, which reads as a run that left the old file.
TEST(Log2CsvWalk, AFailedFolderSyncAfterTheReplacementIsSaid) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "out");
  const std::string output = dir / "out/out.csv";
  const auto run = [&](const std::string& plan) {
    WriteText(output, "old,rows");
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}};
    return RunTool({"a.log", "-o=" + output, "-p=g10"}, options);
  };
  const run_result folder = run("fsync@2:EIO");
  EXPECT_EQ(folder.status, 255);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err, FatalLine("RunLogToCsv - the new CSV is in place, but may not survive a crash\n"
                                  "  file path = " + output + "\n"
                                  "@ CAtomicFile::Commit - failed sync the directory\n"
                                  "                      the new file is in place, but a power loss may undo it\n"
                                  "  file path  = " + output + "\n"
                                  "  error code = 5\n"
                                  "  error desc = unexpect system error: Input/output error"));
  EXPECT_EQ(ReadText(output), WorkedExampleRow);
  EXPECT_EQ(io_test::Names(dir / "out"), "out.csv;");
  const run_result file = run("fsync@1:EIO");
  EXPECT_EQ(file.status, 255);
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err.rfind("## [FATAL ERROR]: CAtomicFile::Commit - failed sync the new file\n", 0), 0u) << file.err;
  EXPECT_EQ(ReadText(output), "old,rows");
  EXPECT_EQ(io_test::Names(dir / "out"), "out.csv;");
}

// Fault: any failure of the lock folder's mkdir sent the write in place,
// without lock or whole replacement, and a second failure left a 0-byte
// output where there was none. The mkdir's failure is the run's.
TEST(Log2CsvWalk, ALockFolderThatCannotBeMadeFailsTheRun) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "out");
  const std::string output = dir / "out/out.csv";
  const seam_run counted = RunPlanned(dir, "0:count", output);
  ASSERT_FALSE(counted.names.empty());
  ASSERT_EQ(counted.names[0], "mkdirat");
  std::filesystem::remove(output);
  // The mkdir, then the first write.
  const seam_run run = RunPlanned(dir, "1:EIO,3:ENOSPC", output);
  EXPECT_EQ(run.result.status, 255);
  EXPECT_EQ(run.result.err, FatalLine("CSysFile/PosixOpenFile - failed open specified file\n"
                                      "  file path  = " + output + "\n"
                                      "  error code = 5\n"
                                      "  error desc = stream io error"));
  EXPECT_EQ(io_test::Names(dir / "out"), "");
}

// A lock folder whose removal fails three times stays: the CSV is whole and
// in place, so the run succeeds and says so on standard error; the next run
// takes the folder over and removes it.
TEST(Log2CsvWalk, ALockFolderThatStaysIsToldAndTakenOverNextTime) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "out");
  const std::string output = dir / "out/out.csv";
  const seam_run counted = RunPlanned(dir, "0:count", output);
  ASSERT_FALSE(counted.names.empty());
  ASSERT_EQ(counted.names.back(), "unlinkat");  // the lock folder, relative to its folder
  std::filesystem::remove(output);
  // The rmdir and its two tries more.
  const std::size_t rmdir = counted.names.size();
  const std::string plan = std::to_string(rmdir) + ":EIO," + std::to_string(rmdir + 1) + ":EIO," +
                           std::to_string(rmdir + 2) + ":EIO";
  const seam_run run = RunPlanned(dir, plan, output);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err,
            "qorma-log2csv: the lock folder \"" + output + ".lock\" could not be removed: Input/output error\n");
  EXPECT_EQ(ReadText(output), WorkedExampleRow);
  EXPECT_EQ(io_test::Names(dir / "out"), "out.csv;out.csv.lock;");
  // Only a missing output is locked through the folder.
  std::filesystem::remove(output);
  const run_result next = RunTool({"a.log", "-o=" + output}, dir.path());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(io_test::Names(dir / "out"), "out.csv;");
}

}  // namespace

// The tool under failing heap calls (tests/heap_walk.h). The scan of a log:
// a header whose shape leaves the answer to the pattern is tested by the
// regex engine, whose storage may run out; the scan then fails, and never
// reads the line as no header (which would drop its block's row). Each run
// either gives every row or throws std::bad_alloc. And the whole tool with
// one heap call of its run failing, and every later one too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "heap_walk.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "string/sanitizer_build.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using Velk::byteEx;
using Velk::CCsvWriter;
using Velk::RxHandle;
using Velk::stringEx;

// Markers whose source holds a byte outside ASCII: no plain shape, so the
// pattern decides; an Error line between them closes each block.
std::string HeaderLog() {
  std::string log;
  for (int i = 0; i < 3; ++i) {
    log += "[2024-01-02 03:0" + std::to_string(i) +
           ":05.123456 UTC+0800][Info]    (caf\xc3\xa9) x  (cfgmgr.stat) statistics refreshed\n";
    for (int k = 1; k <= 11; ++k) log += "k = v" + std::to_string(k) + "\n";
    log += "[2024-01-02 03:04:06.000000 UTC+0800][Error]   (n\xc3\xa9t) lost\n";
  }
  return log;
}

std::string Rows() {
  std::string rows;
  for (int i = 0; i < 3; ++i)
    rows += std::string(i ? "\r\n" : "") + "2024-01-02,03:0" + std::to_string(i) + ",v1,v3,v5,v7,v9,v11";
  return rows;
}

TEST(Log2CsvHeap, AHeaderThePatternCannotTestFailsTheScan) {
  temp_dir dir;
  WriteText(dir / "a.log", HeaderLog());
  const std::vector<stringEx> logs{stringEx(std::string(dir / "a.log").c_str())};
  RxHandle header;
  CCsvWriter writer;
  byteEx output;
  std::vector<stringEx> row;
  std::string got;
  const auto prepare = [&] {
    // A pattern compiled afresh has cached nothing of its automaton yet:
    // the engine's first lines need storage.
    stringEx text = stringEx::view(Velk::HeaderPatternText);
    header = stringEx::regex_compile(text, false, true, Velk::RX_EXTENDED, false);
    ASSERT_TRUE(header);
    writer.Open(output, ',', '"', stringEx::view("\r\n"));
  };
  const auto op = [&] {
    try {
      Velk::OPEN_LOG open;
      Velk::OpenLog(open, logs, 0);
      stringEx buffer;
      Velk::ROW_TARGET target{&writer, &row, 0};
      Velk::ScanLogPortion(open, Velk::LOG_PORTION{}, buffer, header, target);
      const byteEx& bytes = writer.GetBuffer();
      got.assign(reinterpret_cast<const char*>(bytes.data()), bytes.length());
      return heap_walk::outcome::done;
    } catch (const std::bad_alloc&) {
      return heap_walk::outcome::failed;
    }
  };
  const auto check = [&](heap_walk::outcome result) {
    if (result == heap_walk::outcome::done) {
      EXPECT_EQ(got, Rows());
    }
    got.clear();
  };
  heap_walk::Report("the scan of non-plain headers", heap_walk::Walk("scan", prepare, op, check));
}

// The same scan on two threads, the heap calls of the calling thread (one
// of the two) failing: its own header pattern, its portions' rows. A
// failure there stops the other thread and is thrown; the scan never hangs
// on a lock the failing thread kept.
TEST(Log2CsvHeap, AThreadOfTheScanThatRunsOutOfMemoryStopsTheScan) {
  temp_dir dir;
  WriteText(dir / "a.log", HeaderLog());
  const std::vector<stringEx> logs{stringEx(std::string(dir / "a.log").c_str())};
  Velk::SCAN_PLAN plan;
  CCsvWriter writer;
  byteEx output;
  std::string got;
  const auto prepare = [&] {
    plan = Velk::PlanScan(logs, 2, 64);
    writer.Open(output, ',', '"', stringEx::view("\r\n"));
  };
  const auto op = [&] {
    try {
      std::uint64_t p2p = 0;
      Velk::ScanLogs(logs, plan, writer, p2p);
      const byteEx& bytes = writer.GetBuffer();
      got.assign(reinterpret_cast<const char*>(bytes.data()), bytes.length());
      return heap_walk::outcome::done;
    } catch (const std::bad_alloc&) {
      return heap_walk::outcome::failed;
    }
  };
  const auto check = [&](heap_walk::outcome result) {
    if (result == heap_walk::outcome::done) {
      EXPECT_EQ(got, Rows());
    }
    got.clear();
  };
  heap_walk::Report("the scan on two threads", heap_walk::Walk("scan", prepare, op, check));
}

std::uint64_t CountFatalLines(const std::string& err) {
  std::uint64_t count = 0;
  for (std::size_t at = err.find("## [FATAL ERROR]: "); at != std::string::npos;
       at = err.find("## [FATAL ERROR]: ", at + 1))
    ++count;
  return count;
}

// The tool on the sample logs with heap call N of its run failing, start-up
// and exit included (the fault seam's "heap": the C library's allocator
// gives null, as when memory runs out), then with call N and every later
// one failing. Each run ends well with the whole CSV and the total, or ends
// with status 255 and says why in one line on standard error: main's
// report of the failure, or the fatal-error handler's line where the
// allocation could not report it, an allocation's failure as "not enough
// memory" in either. The old CSV stays
// in place, or the new one whole where the failure came after it was put
// there, with nothing beside it. A listing that could not get its memory
// reads no log and says so (status 2).
TEST(Log2CsvHeap, EveryFailedHeapCallOfARunIsSaid) {
#ifdef VELK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator stands in front of the seam's";
#endif
  const std::string source = VELK_SOURCE_DIR;
  const std::string expected = ReadText(source + "/samples/expected.csv");
  const std::string old_rows = "old,rows\r\n";
  temp_dir dir, traces;
  const auto run = [&](const std::string& plan, bool traced) {
    WriteText(dir / "out.csv", old_rows);
    run_options options;
    options.cwd = source;
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}};
    if (traced) options.env.emplace_back("VELK_FAULT_TRACE", traces / "trace");
    return RunTool({"samples/logs/*.log", "-o=" + (dir / "out.csv"), "-p=g10"}, options);
  };

  // The heap calls of a run that ends well.
  const run_result counted = run("heap@0:count", true);
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "5.91");
  EXPECT_EQ(ReadText(dir / "out.csv"), expected);
  std::uint64_t calls = 0;
  const std::string trace = ReadText(traces / "trace");
  for (std::size_t at = trace.find(" heap\n"); at != std::string::npos; at = trace.find(" heap\n", at + 1)) ++calls;
  ASSERT_GT(calls, 20u);

  std::uint64_t runs = 0, well = 0, said = 0, unread = 0;
  std::map<std::string, int> first_lines;
  for (const bool persist : {false, true})
    for (const std::uint64_t n : heap_walk::Calls(calls, {})) {
      const std::string plan = "heap@" + std::to_string(n) + (persist ? "+" : "") + ":ENOMEM";
      SCOPED_TRACE(plan);
      const run_result result = run(plan, false);
      ++runs;
      const std::string output = ReadText(dir / "out.csv");
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"out.csv"}) << "left beside the output";
      if (result.status == 0) {
        ++well;
        EXPECT_EQ(result.out, "5.91");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(output, expected);
      } else if (result.status == 2) {
        ++unread;
        EXPECT_NE(result.err.find("\" could not be read: Cannot allocate memory\n"), std::string::npos) << result.err;
        EXPECT_EQ(output, old_rows);
      } else {
        ++said;
        EXPECT_EQ(result.status, 255) << result.err;
        // The report starts a line of its own; the C library may have
        // said its own word before it (an abort for want of memory).
        const std::size_t line = result.err.find("## [FATAL ERROR]: ");
        EXPECT_TRUE(line != std::string::npos && (line == 0 || result.err[line - 1] == '\n'))
            << "status 255 without its line: \"" << result.err << "\"";
        if (line != std::string::npos) ++first_lines[result.err.substr(line, result.err.find('\n', line) - line)];
        // One line: nothing on the way out says a second.
        EXPECT_EQ(CountFatalLines(result.err), 1u) << result.err;
        // The man page's words for it, however the failure came.
        EXPECT_EQ(result.err.find("std::bad_alloc"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("invalid memory reference"), std::string::npos) << result.err;
        EXPECT_TRUE(output == old_rows || output == expected) << output;
      }
    }
  // The handler's own line, where the failed allocation could not throw.
  EXPECT_GT(first_lines["## [FATAL ERROR]: not enough memory"], 0);
  std::string lines;
  for (const auto& [text, count] : first_lines) lines += "\n  " + std::to_string(count) + " x " + text;
  std::cout << "[ heap     ] heap calls " << calls << ", runs " << runs << ": ended well " << well << ", said why "
            << said << ", read nothing " << unread << lines << std::endl;
}

}  // namespace

// main's report of a failure, when memory runs out under it too (every
// heap call from N on failing, for each N of the run): the report's line
// or the fatal-error handler's, each whole, never main's start of a line
// with the handler's after it.
TEST(Log2CsvHeap, AReportThatRunsOutOfMemoryIsOneWholeLine) {
#ifdef VELK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator stands in front of the seam's";
#endif
  temp_dir dir, traces;
  const auto run = [&](const std::string& plan, bool traced) {
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}};
    if (traced) options.env.emplace_back("VELK_FAULT_TRACE", traces / "trace");
    return RunTool({"missing/*.log"}, options);
  };
  const std::string head = "## [FATAL ERROR]: ";
  const run_result counted = run("heap@0:count", true);
  ASSERT_EQ(counted.status, 255);
  ASSERT_EQ(counted.err, head + "CDir::Open - error open dir, not exist\n  dir to open         = " + dir.path() +
                             "missing/\n  current working dir = " + dir.path() + "\n\n");
  std::uint64_t calls = 0;
  const std::string trace = ReadText(traces / "trace");
  for (std::size_t at = trace.find(" heap\n"); at != std::string::npos; at = trace.find(" heap\n", at + 1)) ++calls;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    const run_result result = run("heap@" + std::to_string(n) + "+:ENOMEM", false);
    EXPECT_EQ(result.status, 255) << n;
    // The C library may say its own word first (an abort for want of memory).
    const std::size_t line = result.err.find(head);
    EXPECT_TRUE(line != std::string::npos && (line == 0 || result.err[line - 1] == '\n')) << n << ": " << result.err;
    EXPECT_EQ(result.err.find(head + head), std::string::npos) << n << ": " << result.err;
  }
}

// The tool under a limit of its address space (ulimit -v), so small that
// the strings' buffers cannot grow: a run ends well, or ends with status
// 255 and one line, which names the want of memory in the man page's
// words. (Below the smallest limit the dynamic loader cannot start it.)
TEST(Log2CsvHeap, UnderAnAddressSpaceLimitTheLineSaysNotEnoughMemory) {
#ifdef VELK_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under such limits";
#endif
  const std::string source = VELK_SOURCE_DIR;
  const std::string expected = ReadText(source + "/samples/expected.csv");
  temp_dir dir;
  run_options options;
  options.cwd = source;
  int well = 0, said = 0;
  for (int kib = 8000; kib <= 16000; kib += 250) {
    SCOPED_TRACE(kib);
    const run_result result = RunProgram(
        "/bin/sh",
        {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$1\" 'samples/logs/*.log' -o=\"$2\" -p=g10", "sh",
         ToolPath, dir / "out.csv"},
        options);
    if (result.status == 127 && result.err.find("error while loading shared libraries") != std::string::npos) continue;
    if (result.status == 0) {
      ++well;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(ReadText(dir / "out.csv"), expected);
      continue;
    }
    ++said;
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_EQ(CountFatalLines(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.find("std::bad_alloc"), std::string::npos) << result.err;
  }
  std::cout << "[ limits   ] ended well " << well << ", said why " << said << std::endl;
}

// qorma-log2csv when close reports a failure, as a network file system
// reports a failed write-back on every close (the fault seam's "close@N",
// which counts the closes of descriptors only read too). A descriptor the
// run only read loses nothing when its close fails: the run goes on. The
// close of what the rows went into is the run's failure: status 255 and
// main's one line naming the call, the file and the system's reason, never
// the fatal-error handler's line of a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;

std::uint64_t CountLines(const std::string& text, const std::string& line) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// Each close of a run on the sample logs fails in turn with EIO, then each
// with every later one, the rows going into a file that standard output
// appends to: the run's look at the byte before its rows reads that file
// through a descriptor of its own, whose close must fail nothing.
TEST(Log2CsvClose, AFailedCloseIsReportedOnlyWhereRowsCouldBeLost) {
  const std::string source = VELK_SOURCE_DIR;
  const std::string expected = ReadText(source + "/samples/expected.csv");
  temp_dir dir, traces;
  const std::string all_csv = dir / "all.csv";
  const std::string close_failed = "@ CSysFile::__Close - error close file descriptor\n"
                                   "  sys error  = 5\n"
                                   "  error desc = io error occurred";
  const std::string rows = expected + "\r\n";
  const struct {
    const char* name;
    int descriptor;  // appends to all.csv
    std::string output;
    std::string out, after;  // of a run that ends well
  } cases[] = {
      {"standard output >> all.csv", 1, "/dev/stdout", "", "earlier\n" + rows + "5.91\r\n"},
      {"/dev/fd/3 >> all.csv", 3, "/dev/fd/3", "5.91", "earlier\n" + rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](const std::string& plan, bool traced) {
      WriteText(all_csv, "earlier\n");
      run_options options;
      options.cwd = source;
      options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}};
      if (traced) options.env.emplace_back("VELK_FAULT_TRACE", traces / "trace");
      options.descriptors = {{c.descriptor, all_csv, O_WRONLY | O_CREAT | O_APPEND}};
      return RunTool({"samples/logs/*.log", "-o=" + c.output, "-p=g10"}, options);
    };
    WriteText(traces / "trace", "");
    const run_result counted = run("close@0:count", true);
    ASSERT_EQ(counted.status, 0) << counted.err;
    ASSERT_EQ(counted.out, c.out);
    ASSERT_EQ(ReadText(all_csv), c.after);
    const std::uint64_t closes = CountLines(ReadText(traces / "trace"), " any close\n");
    ASSERT_GT(closes, 3u);
    std::uint64_t well = 0, said = 0;
    for (const bool persist : {false, true})
      for (std::uint64_t n = 1; n <= closes; ++n) {
        const std::string plan = "close@" + std::to_string(n) + (persist ? "+" : "") + ":EIO";
        SCOPED_TRACE(plan);
        const run_result result = run(plan, false);
        if (result.status == 0) {
          ++well;
          EXPECT_EQ(result.err, "");
          EXPECT_EQ(result.out, c.out);
          EXPECT_EQ(ReadText(all_csv), c.after);
        } else {
          // Every row went out before the close that failed.
          ++said;
          EXPECT_EQ(result.status, 255);
          EXPECT_EQ(result.err, FatalLine("CAtomicFile::Commit - failed close the file\n  file path = " + c.output +
                                          "\n" + close_failed));
          EXPECT_EQ(result.out, "");
          EXPECT_EQ(ReadText(all_csv), "earlier\n" + rows);
        }
      }
    // The rows' own close is one of the run's, and every close from the
    // first on fails it too; the others fail nothing.
    EXPECT_GE(said, 2u);
    EXPECT_GE(well, closes - 1);
    std::cout << "[ close    ] " << c.name << ": closes " << closes << ", ended well " << well << ", said why "
              << said << std::endl;
  }
}

// The same for a named output, new or replaced: the descriptors the open
// only looked through (the folders of its path, the folder held for its
// sync, the lock) fail nothing when their close fails; the new file's
// close fails the run before the rename, which leaves the old CSV (or
// none) and nothing beside it.
TEST(Log2CsvClose, ANamedOutputFailsOnlyOnItsNewFilesClose) {
  const std::string source = VELK_SOURCE_DIR;
  const std::string expected = ReadText(source + "/samples/expected.csv");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replaced" : "new");
    temp_dir dir, traces;
    const std::string out_csv = dir / "out.csv";
    const auto run = [&](const std::string& plan, bool traced) {
      if (existed)
        WriteText(out_csv, "old\r\n");
      else
        ::unlink(out_csv.c_str());
      run_options options;
      options.cwd = source;
      options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", plan}};
      if (traced) options.env.emplace_back("VELK_FAULT_TRACE", traces / "trace");
      return RunTool({"samples/logs/*.log", "-o=" + out_csv}, options);
    };
    WriteText(traces / "trace", "");
    const run_result counted = run("close@0:count", true);
    ASSERT_EQ(counted.status, 0) << counted.err;
    ASSERT_EQ(ReadText(out_csv), expected);
    const std::uint64_t closes = CountLines(ReadText(traces / "trace"), " any close\n");
    ASSERT_GT(closes, 3u);
    std::uint64_t well = 0, said = 0;
    for (const bool persist : {false, true})
      for (std::uint64_t n = 1; n <= closes; ++n) {
        const std::string plan = "close@" + std::to_string(n) + (persist ? "+" : "") + ":EIO";
        SCOPED_TRACE(plan);
        const run_result result = run(plan, false);
        if (result.status == 0) {
          ++well;
          EXPECT_EQ(result.err, "");
          EXPECT_EQ(ReadText(out_csv), expected);
        } else {
          ++said;
          EXPECT_EQ(result.status, 255);
          EXPECT_EQ(result.err, FatalLine("CAtomicFile::Commit - failed close the new file\n  file path = " + out_csv +
                                          "\n@ CSysFile::__Close - error close file descriptor\n"
                                          "  sys error  = 5\n"
                                          "  error desc = io error occurred"));
          if (existed)
            EXPECT_EQ(ReadText(out_csv), "old\r\n");
          else
            EXPECT_FALSE(io_test::Exists(out_csv));
        }
        EXPECT_EQ(io_test::Names(dir.path()), existed || result.status == 0 ? "out.csv;" : "");
      }
    EXPECT_GE(said, 2u);
    EXPECT_GE(well, closes - 1);
    std::cout << "[ close    ] " << (existed ? "replaced" : "new") << " output: closes " << closes << ", ended well "
              << well << ", said why " << said << std::endl;
  }
}

}  // namespace

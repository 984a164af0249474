// qorma-log2csv's statistics blocks and rows, end to end: the worked
// example, a table of the block rules, and the shipped sample logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;

TEST(Log2CsvBlocks, TheWorkedExample) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  // The same total of 1500000000 is printed in two units: divided by 10^9 it is 1.50, divided by
  // 2^30 it is 1.397 and rounds to 1.40.
  for (const auto& [unit, total] : std::vector<std::pair<std::string, std::string>>{{"-p=g10", "1.50"}, {"-p=g2", "1.40"}}) {
    const run_result run = RunTool({"*.log", unit}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, total);
    EXPECT_EQ(run.err, "");
    // Values with a comma or a quote are quoted and inner quotes doubled; the last row has no line
    // end after it.
    EXPECT_EQ(ReadText(dir / "output.csv"), "2024-03-05,14:07,\"1 day, 2 hours\",12,\"say \"\"hi\"\"\",1500000000,42,0");
  }
}

// This header opens a block; the row takes its date and minute from it and drops seconds and zone.
const std::string Marker = "[2024-01-02 03:04:05.123456 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed";
// Also a header, but with another source and text, so it closes an open block without opening one.
const std::string Other = "[2024-01-02 03:04:06.000000 UTC+0800][Error]   (net.peer) lost";

// Lines 1 to n: "k = v<k>"; the row of a block of such lines.
std::string ValueLines(int n, const std::string& end = "\n") {
  std::string text;
  for (int k = 1; k <= n; ++k) text += "k = v" + std::to_string(k) + end;
  return text;
}
const std::string Row = "2024-01-02,03:04,v1,v3,v5,v7,v9,v11";

struct block_case {
  const char* rule;
  // A std::string, since one log holds NUL bytes, which would end a C string; that case passes its
  // length, 10, explicitly.
  std::string log;
  std::string csv;
};

TEST(Log2CsvBlocks, BlockRules) {
  const std::vector<block_case> cases = {
      {"11 lines after the marker, then a header", Marker + "\n" + ValueLines(11) + Other + "\n", Row},
      {"10 lines after the marker", Marker + "\n" + ValueLines(10) + Other + "\n", ""},
      {"10 lines and a final line feed: the empty line after it is line 11", Marker + "\n" + ValueLines(10),
       "2024-01-02,03:04,v1,v3,v5,v7,v9,"},
      {"10 lines without the final line feed", Marker + "\n" + ValueLines(9) + "k = v10", ""},
      {"11 lines, the last without its line feed: read as it stands", Marker + "\n" + ValueLines(10) + "k = v11", Row},
      {"the last line cut short in its word", Marker + "\n" + ValueLines(10) + "k = v",
       "2024-01-02,03:04,v1,v3,v5,v7,v9,v"},
      {"more than 12 lines", Marker + "\n" + ValueLines(30), Row},
      {"empty and blank-only lines count", Marker + "\n\n \t \n" + ValueLines(9),
       "2024-01-02,03:04,,v1,v3,v5,v7,v9"},
      {"another header closes the block", Marker + "\n" + ValueLines(6) + Other + "\n" + ValueLines(11), ""},
      {"a non-marker header between two markers",
       Marker + "\n" + ValueLines(11) + Other + "\nk = v99\n" + Marker + "\n" + ValueLines(11), Row + "\r\n" + Row},
      {"Warning with one blank is a header but no marker",
       Marker + "\n" + ValueLines(11) +
           "[2024-01-02 03:04:05.123456 UTC+0100][Warning] (cfgmgr.stat) statistics refreshed\n" + ValueLines(11),
       Row},
      {"Notice and Info pad the level word and open a block",
       "[2024-01-02 03:04:05.123456 UTC-0100][Notice]  (cfgmgr.stat) statistics refreshed\n" + ValueLines(11) +
           "[2024-01-02 03:04:05.123456 UTC+0100][Info]  (cfgmgr.stat) statistics refreshed\n" + ValueLines(11),
       Row + "\r\n" + Row},
      {"no microseconds, or a three-letter level: no header, a block line",
       Marker + "\n[2024-01-02 03:04:05 UTC+0800][Info]    (x) y = z\n" +
           "[2024-01-02 03:04:05.123456 UTC+0800][Err]    (x) y = z\n" + ValueLines(9),
       "2024-01-02,03:04,z,v1,v3,v5,v7,v9"},
      {"a zone in small letters: no header, a block line",
       Marker + "\n[2024-01-02 03:04:05.123456 utc+0800][Info]    (x) y = z\n" + ValueLines(10),
       "2024-01-02,03:04,z,v2,v4,v6,v8,v10"},
      {"a colon or a slash for a digit: no header, a block line",
       Marker + "\n[2024-01-02 03:04:0:.123456 UTC+0800][Info]    (x) y = z\n" +
           "[2024-01-02 03:04:05.12345/ UTC+0800][Info]    (x) y = w\n" + ValueLines(9),
       "2024-01-02,03:04,z,v1,v3,v5,v7,v9"},
      {"level words of 4 and 7 letters are headers, 8 letters not",
       Marker + "\n" + ValueLines(11) + "[2024-01-02 03:04:05.123456 UTC+0800][Severe] (cfgmgr.stat) x\n" + Marker +
           "\n" + ValueLines(5) + "[2024-01-02 03:04:05.123456 UTC+0800][Verbose] (a)\n" + Marker + "\n" +
           "[2024-01-02 03:04:05.123456 UTC+0800][Critical] (a)\n" + ValueLines(10),
       Row + "\r\n2024-01-02,03:04,,v2,v4,v6,v8,v10"},
      {"no end anchor after the source's ')'",
       Marker + "\n" + ValueLines(11) + "[2024-01-02 03:04:05.123456 UTC+0800][Info] (a) (b) anything\n" +
           ValueLines(11),
       Row},
      {"columns: a = b = c, a word, no ' = ', two blanks",
       Marker + "\na = b = c\nx\n\"q\" = say \"hi\", bye\nx\nnone\nx\nbytes = 42 MB\nx\nbytes =42\nx\nbytes =  42\n",
       "2024-01-02,03:04,b = c,\"say \"\"hi\"\", bye\",,42,,"},
      {"indented lines, trailing blanks, CR, NUL and TAB are trimmed",
       std::string(" \t") + Marker + " \r\n" + std::string("\0 k = v1\0\n", 10) + ValueLines(10, "\t\r\n"),
       "2024-01-02,03:04,v1,v2,v4,v6,v8,v10"},
      {"a form feed is kept: no header after it, and it stays in the value",
       Marker + "\n\f" + Marker + "\nx\n\fk = \fv3\n" + ValueLines(8),
       "2024-01-02,03:04,,\fv3,v2,v4,v6,v8"},
      {"a CR inside a value is quoted", Marker + "\nk = a\rb\n" + ValueLines(10),
       "2024-01-02,03:04,\"a\rb\",v2,v4,v6,v8,v10"},
      {"the marker must end the line", Marker + " now\n" + ValueLines(11), ""},
      {"the marker after a damaged timestamp opens nothing",
       "[2024-01-02 03:04:05 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed\n" + ValueLines(11), ""},
      {"nor after a timestamp without its opening bracket",
       "X2024-01-02 03:04:05.123456 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed\n" + ValueLines(11), ""},
      {"blanks reaching far past the timestamp still end in a marker header",
       "[2024-01-02 03:04:05.123456 UTC+0800][Info]" + std::string(40, ' ') + "(cfgmgr.stat) statistics refreshed\n" +
           ValueLines(11),
       Row},
      {"a TAB or a word before the marker, or a zone without its sign: no header",
       "[2024-01-02 03:04:05.123456 UTC+0800][Info]\t   (cfgmgr.stat) statistics refreshed\n" + ValueLines(11) +
           "[2024-01-02 03:04:05.123456 UTC+0800][Info] x  (cfgmgr.stat) statistics refreshed\n" + ValueLines(11) +
           "[2024-01-02 03:04:05.123456 UTC 0800][Info]    (cfgmgr.stat) statistics refreshed\n" + ValueLines(11),
       ""},
  };
  temp_dir dir;
  for (const block_case& c : cases) {
    // One directory serves all cases, so a.log is overwritten each time, and output.csv must be
    // replaced even when no row results, or an earlier case's rows would still be read.
    WriteText(dir / "a.log", c.log);
    const run_result run = RunTool({"a.log"}, dir.path());
    EXPECT_EQ(run.status, 0) << c.rule << run.err;
    EXPECT_EQ(ReadText(dir / "output.csv"), c.csv) << c.rule;
  }
}

// A block ends with its file: the next file's lines before its first
// marker are dropped. CR LF files give the rows of LF files.
TEST(Log2CsvBlocks, BlocksEndWithTheirFile) {
  temp_dir dir;
  // This block stops after 5 lines. If it ran on into 2.log, the lines there would complete it and
  // add a row.
  WriteText(dir / "1.log", Marker + "\n" + ValueLines(5));
  WriteText(dir / "2.log", ValueLines(11) + Marker + "\r\n" + ValueLines(11, "\r\n"));
  WriteText(dir / "3.log", Marker + "\r\n" + ValueLines(11, "\r\n"));
  const run_result run = RunTool({"*.log", "-p=g10", "-f=0"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "output.csv"), Row + "\r\n" + Row);
  EXPECT_EQ(run.out, "0");
}

// The p2p column adds up modulo 2^64, read as StrToUInt reads it.
TEST(Log2CsvBlocks, TheP2pTotal) {
  temp_dir dir;
  std::string log;
  for (const char* value : {"18446744073709551615", "1", "12abc", "n/a", "\t7", "+3", "99999999999999999999999"})
    log += Marker + "\n" + ValueLines(6) + "p2p = " + value + "\n" + ValueLines(4) + "\n";
  WriteText(dir / "a.log", log);
  // (2^64 - 1) + 1 wraps to 0; then 12 + 0 + 7 + 3 + (2^64 - 1) = 2^64 + 21 wraps to 21.
  const run_result run = RunTool({"*.log", "-p=g2", "-f=30"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // 21 / 2^30 has exactly 30 decimals, so -f=30 prints it without rounding and a total wrong by
  // one would show.
  EXPECT_EQ(run.out, "0.000000019557774066925048828125");
}

// The shipped samples and what they give; the generator script writes them.
TEST(Log2CsvBlocks, TheSampleLogs) {
  const std::string source = VELK_SOURCE_DIR;
  temp_dir dir;
  // The logs are generated into the temporary directory, so the shipped samples stay untouched and
  // can be compared with them.
  const run_result generated = RunProgram(VELK_PYTHON, {source + "/scripts/gen_sample_logs.py", dir / "logs"}, {});
  ASSERT_EQ(generated.status, 0) << generated.err;
  for (const char* name : {"service-01.log", "service-02.log", "service-03.log", "service-04.log"})
    EXPECT_EQ(ReadText(dir / "logs/" + name), ReadText(source + "/samples/logs/" + name)) << name;

  // In every processor form of the scan (the other tests of the suite run
  // again in each form; this one would generate the samples again).
  for (const std::string form : ScanForms) {
    SCOPED_TRACE("form " + form);
    run_options options;
    // The input pattern is relative to the source directory, while -o sends the result to the
    // temporary one.
    options.cwd = source;
    ForceScanForm(options, form);
    const run_result run = RunTool({"samples/logs/*.log", "-o=" + dir.path() + "samples.csv", "-p=g10"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "5.91");
    // Each form must match one shared expected file, so the forms also agree with each other.
    EXPECT_EQ(ReadText(dir / "samples.csv"), ReadText(source + "/samples/expected.csv"));
  }
}

}  // namespace

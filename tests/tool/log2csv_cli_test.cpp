// qorma-log2csv's command line: the run condition and usage, the pattern,
// -o, -s, -p and -f, and the locale's decimal point.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;

const std::string Rule(78, '=');

const std::string Usage = "\n" + Rule + "\n" +
                          "  Log to CSV for QORMA Ver 1.0.3-0503  -  by the Velk developers\n"
                          "  Built on the Velk system library (strings, regex, files, rows)\n" +
                          Rule + "\n" +
                          "  Extract Period Statistics to csv file\n"
                          "\n"
                          "USAGE: qorma-log2csv <log file pattern> [OPTIONS]\n"
                          "\n" +
                          Rule + "\n" +
                          "OPTIONs:\n"
                          " -o: the csv output file path, DEFAULT: 'output.csv' (pwd).\n"
                          " -s  include sub-directories.\n"
                          " -p: p2p download statistics output format, can be:\n"
                          "     g10: GB (decimal measurement);\n"
                          "     g2 : GB (binary measurement);\n"
                          "     t10: TB (decimal measurement);\n"
                          "     t2 : TB (binary measurement).\n"
                          "     default: don't output p2p download statistics.\n"
                          " -f: the number of decimal places retained for floating point numbers in p2p\n"
                          "     download statistics output (default: 2).\n"
                          "\n";

TEST(Log2CsvCommandLine, WithoutExactlyOnePatternTheUsageIsShown) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  const std::vector<std::vector<std::string>> cases = {
      {}, {"*.log", "*.txt"}, {"-o=x.csv"}, {"-s", "-p=g10", "-f=3"}, {"-o", "*.log", "-"}, {"--", "-o"}};
  for (const auto& args : cases) {
    const run_result run = RunTool(args, dir.path());
    EXPECT_EQ(run.status, 255) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, Usage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
  EXPECT_EQ(ReadText(dir / "x.csv"), "<missing>");
}

// A standard output that takes the banner's first lines and not the rest
// (a file at its size limit): the run says so. Fault: the rest was lost at
// exit in silence.
TEST(Log2CsvCommandLine, AUsageCutShortIsSaid) {
  temp_dir dir;
  run_options options;
  options.cwd = dir.path();
  options.file_size_limit = 300;  // the banner's 210 bytes fit, the usage's 929 do not
  options.descriptors = {{1, dir / "usage.txt"}};
  const run_result run = RunTool({}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, FatalLine("RunLogToCsv - failed writing standard output: unexpect system error: File too large"));
  EXPECT_EQ(ReadText(dir / "usage.txt"), Usage.substr(0, 300));
}

TEST(Log2CsvCommandLine, NoMatchingFileEndsWithStatusOneAndNoCsv) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "logs");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"*.txt", "-o=x.csv", "-p=g10"},
                                             {"logs/*.log", "-s"},
                                             {"A.log"},
                                             // "-:x" is an option by count but the first positional text.
                                             {"-:x", "*.log"}}) {
    const run_result run = RunTool(args, dir.path());
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    // One line on standard error, the pattern quoted.
    EXPECT_EQ(run.err, "qorma-log2csv: no regular file matched the pattern \"" + args[0] + "\"\n");
  }
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
  EXPECT_EQ(ReadText(dir / "x.csv"), "<missing>");
}

TEST(Log2CsvCommandLine, OutputPathForms) {
  temp_dir dir;
  MakeDir(dir / "work");
  MakeDir(dir / "work/sub");
  // ".." is taken as the kernel takes it: from a folder that is there.
  MakeDir(dir / "work/sub/x");
  WriteText(dir / "work/a.log", WorkedExampleLog);
  struct output_case {
    std::vector<std::string> options;
    std::string written;
  };
  const std::vector<output_case> cases = {
      {{}, "work/output.csv"},
      {{"-o"}, "work/output.csv"},
      {{"-o:"}, "work/output.csv"},
      {{"-o="}, "work/output.csv"},
      {{"-o=" + dir.path() + "abs.csv"}, "abs.csv"},
      {{"-o=../up.csv"}, "up.csv"},
      {{"-o:sub/./x/../rows.csv"}, "work/sub/rows.csv"},
      {{"-o=first.csv", "-o=second.csv"}, "work/first.csv"},
      {{"--o=dashes.csv"}, "work/output.csv"},  // its name is "-o"
  };
  for (const output_case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin() + static_cast<long>(args.size() / 2), "*.log");
    const run_result run = RunTool(args, dir / "work");
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.options) << run.err;
    EXPECT_EQ(ReadText(dir / c.written), WorkedExampleRow) << ::testing::PrintToString(c.options);
    ::unlink((dir / c.written).c_str());
  }
}

// Files are read in the unsigned byte order of their full paths, a path
// before any it is a prefix of; -s adds every sub-directory.
TEST(Log2CsvCommandLine, FilesInByteOrderAndSubDirectoriesWithS) {
  temp_dir dir;
  MakeDir(dir / "d");
  MakeDir(dir / "d/sub");
  MakeDir(dir / "d.x");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d/b.log", "01"}, {"d/B.log", "02"}, {"d/a-b.log", "03"}, {"d/\xC3\xA9.log", "04"},
      {"d/a.log", "05"}, {"d/sub/a.log", "06"}, {"d/a.logx.log", "07"}, {"d.x/a.log", "08"},
      {"d/.hidden.log", "09"}};
  for (const auto& [name, minute] : files) WriteText(dir / name, Block("2024-01-01", "00:" + minute, minute));
  auto rows = [](std::initializer_list<const char*> minutes) {
    std::string csv;
    for (const char* minute : minutes) csv += (csv.empty() ? "" : "\r\n") + BlockRow("2024-01-01", "00:" + std::string(minute), minute);
    return csv;
  };

  run_result run = RunTool({"d/*.log"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "output.csv"), rows({"09", "02", "03", "05", "07", "01", "04"}));

  for (const char* s : {"-s", "-s:yes"}) {
    run = RunTool({s, "d/*.log"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(dir / "output.csv"), rows({"09", "02", "03", "05", "07", "01", "06", "04"})) << s;
  }
  run = RunTool({"-s", "*.log"}, dir.path());
  EXPECT_EQ(ReadText(dir / "output.csv"), rows({"08", "09", "02", "03", "05", "07", "01", "06", "04"}));

  // An empty pattern lists every file of the working directory.
  run = RunTool({"", "-o=../out.csv"}, dir / "d");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "out.csv"), rows({"09", "02", "03", "05", "07", "01", "04"}));
}

// A listed name is read as listed: a backslash is a byte of the name, not
// a separator. A log "a\b.log" beside the look-alike "a/b.log", the log
// alone, and a folder "x\y" under -s each give their own rows, once.
// Fault: "a\b.log" was opened as "a/b.log", whose rows came twice; alone,
// or in "x\y", the run failed naming a path that was not the log's.
TEST(Log2CsvCommandLine, ListedNamesAreReadByteForByte) {
  const std::string backslash = BlockRow("2024-01-01", "00:01", "1");
  const std::string look_alike = BlockRow("2024-01-01", "00:02", "2");
  const struct {
    std::vector<std::string> entries;  // folders end with "/"
    std::vector<std::string> args;
    std::string csv;
  } cases[] = {
      {{"a\\b.log", "a/", "a/b.log"}, {"*.log", "-s"}, look_alike + "\r\n" + backslash},
      {{"a\\b.log"}, {"*.log"}, backslash},
      {{"x\\y/", "x\\y/a\\b.log", "x/", "x/y/", "x/y/a/", "x/y/a/b.log"}, {"*.log", "-s"}, look_alike + "\r\n" + backslash},
      {{"x\\y/", "x\\y/b.log"}, {"*.log", "-s"}, backslash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.back());
    temp_dir dir;
    for (const std::string& entry : c.entries) {
      if (entry.back() == '/')
        MakeDir(dir / entry);
      else
        WriteText(dir / entry, entry.find('\\') != std::string::npos ? Block("2024-01-01", "00:01", "1")
                                                                    : Block("2024-01-01", "00:02", "2"));
    }
    const run_result run = RunTool(c.args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadText(dir / "output.csv"), c.csv);
  }
}

// Logs some of which are second names of others, for the read-once tests:
// "name" a log, "name/" a folder, "name>target" a link, "name=target" a
// hard link; the rows and total the run gives.
struct two_names_case {
  const char* what;
  std::vector<std::string> entries;
  std::vector<std::string> args;
  std::string csv;
  std::string total;
};

std::vector<two_names_case> TwoNamesCases() {
  auto row = [](int n) { return BlockRow("2024-01-01", "00:0" + std::to_string(n), std::to_string(n) + "000000000"); };
  return {
      // b.log, first in order, is read; d.log, its target, is passed over.
      {"a link", {"a.log", "c.log", "d.log", "b.log>d.log"}, {"*.log"},
       row(1) + "\r\n" + row(4) + "\r\n" + row(3), "8.000000000"},
      {"a link after its target", {"a.log", "c.log", "e.log>a.log"}, {"*.log"},
       row(1) + "\r\n" + row(3), "4.000000000"},
      {"a hard link", {"a.log", "c.log", "b.log=c.log"}, {"*.log"},
       row(1) + "\r\n" + row(3), "4.000000000"},
      {"a folder link", {"d/", "d/a.log", "d/sub/", "d/sub/c.log", "d/x>sub"}, {"d/*.log", "-s"},
       row(1) + "\r\n" + row(3), "4.000000000"},
      {"a link to a folder's log", {"a.log", "sub/", "sub/c.log", "sub/b.log>../a.log"}, {"*.log", "-s"},
       row(1) + "\r\n" + row(3), "4.000000000"},
  };
}

// Makes the case's logs, then runs the tool on them on one thread reading
// logs whole and on two cutting them into small portions, with `env`.
void ExpectReadOnce(const two_names_case& c, const std::vector<std::pair<std::string, std::string>>& env) {
  SCOPED_TRACE(c.what);
  temp_dir dir;
  for (const std::string& entry : c.entries) {
    const std::size_t link = entry.find('>');
    const std::size_t hard = entry.find('=');
    if (link != std::string::npos) {
      ASSERT_EQ(::symlink(entry.substr(link + 1).c_str(), (dir / entry.substr(0, link)).c_str()), 0);
    } else if (hard != std::string::npos) {
      ASSERT_EQ(::link((dir / entry.substr(hard + 1)).c_str(), (dir / entry.substr(0, hard)).c_str()), 0);
    } else if (entry.back() == '/') {
      MakeDir(dir / entry);
    } else {
      const int n = entry[entry.size() - 5] - 'a' + 1;
      WriteText(dir / entry, Block("2024-01-01", "00:0" + std::to_string(n), std::to_string(n) + "000000000"));
    }
  }
  for (const char* plan : {"1:0", "2:100"}) {
    SCOPED_TRACE(plan);
    run_options options;
    options.cwd = dir.path();
    options.env = env;
    options.env.emplace_back(ScanTestVariable, plan);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-p=g10", "-f=9"});
    const run_result run = RunTool(args, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.total);
    EXPECT_EQ(ReadText(dir / "output.csv"), c.csv);
  }
}

// A log reached by a second name (a link beside its target, a hard link, a
// folder reached again through a link under -s) is read under its first
// name in the listing's order and passed over after that: rows and total
// as if the second name were not there, on one thread and cut into
// portions for several. Fault: its rows and bytes counted once per name.
TEST(Log2CsvCommandLine, ALogReachedByTwoNamesIsReadOnce) {
  for (const two_names_case& c : TwoNamesCases()) ExpectReadOnce(c, {});
}

// A file system that gives distinct files one inode number (a FUSE one
// giving a constant, or 0) loses no log: two names are one file only where
// the file has more than one link or a link leads one name to the other's
// place, as cp -a takes them. The fault seam gives every regular file's
// status the inode number 1. Logs of one name each are all read; the
// second names among them (a hard link, links to a hard-linked log and to
// a log of one link, a folder reached again through a link) are still
// passed over. Fault: one log read, the others dropped, status 0, nothing
// said.
TEST(Log2CsvCommandLine, FilesThatShareAnInodeNumberAreEachRead) {
  auto row = [](int n) { return BlockRow("2024-01-01", "00:0" + std::to_string(n), std::to_string(n) + "000000000"); };
  const two_names_case every_kind{
      "logs of one name and second names of each kind",
      {"a.log", "b.log", "c.log", "d.log=c.log", "e.log>c.log", "f.log>a.log", "sub/", "sub/g.log", "x>sub"},
      {"*.log", "-s"},
      row(1) + "\r\n" + row(2) + "\r\n" + row(3) + "\r\n" + row(7),
      "13.000000000"};
  ExpectReadOnce(every_kind, {});
  ExpectReadOnce(every_kind, {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", "fstat@1+:sameinode"}});
}

struct total_case {
  std::vector<std::string> options;
  std::string out;
};

TEST(Log2CsvCommandLine, TotalUnitsAndPrecision) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  const std::vector<total_case> cases = {
      {{}, ""},
      {{"-p=g10"}, "1.50"},
      {{"-p:g2"}, "1.40"},
      {{"-p=t10", "-f=5"}, "0.00150"},
      {{"-p=t2", "-f=9"}, "0.001364242"},
      {{"-p=G10"}, ""},
      {{"-p=g10 "}, ""},
      {{"-p"}, ""},
      {{"-p=g10", "-p=g2"}, "1.50"},
      {{"-p=g10", "-f=0"}, "2"},
      {{"-p=g10", "-f=3x"}, "1.500"},
      {{"-p=g10", "-f=abc"}, "2"},
      {{"-p=g10", "-f= +4"}, "1.5000"},
      {{"-p=g10", "-f=-1"}, "1.500000"},
      {{"-p=g10", "-f=-2147483648"}, "1.500000"},
      {{"-p=g10", "-f=4294967298"}, "1.50"},  // the low 32 bits: 2
      {{"-p=g10", "-f="}, "1.50"},
      {{"-p=g10", "-f=1", "-f=5"}, "1.5"},
      {{"-p=g10", "-f=100"}, "1.5" + std::string(61, '0')},
      {{"-f=5", "-p=g10"}, "1.50000"},
  };
  for (const total_case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("*.log");
    const run_result run = RunTool(args, dir.path());
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.options) << run.err;
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.options);
    EXPECT_EQ(ReadText(dir / "output.csv"), WorkedExampleRow);
  }
}

// What -p adds for a column-6 word beside a block of 10^9 bytes: the
// decimal number at its front, a plus sign allowed; a minus sign adds
// nothing (a byte count is never negative); the row keeps the word as
// written. In every processor form of the scan, on one thread and on
// several. Fault: "-5" added 2^64 - 5, which wrapped the total to
// 10^9 - 5.
TEST(Log2CsvCommandLine, TheTotalCountsAWordsLeadingNumberAndNoNegativeOne) {
  const struct {
    std::string word;  // as written after "g = "
    std::string column;
    std::string total;
  } cases[] = {
      {"-5", "-5", "1.000000000"},         {"+5", "+5", "1.000000005"},   {" 5", "", "1.000000000"},
      {"5x", "5x", "1.000000005"},         {"-0", "-0", "1.000000000"},   {"-", "-", "1.000000000"},
      {"+", "+", "1.000000000"},           {"+-5", "+-5", "1.000000000"}, {"--5", "--5", "1.000000000"},
      {"\t5", "\t5", "1.000000005"},       {"\t-5", "\t-5", "1.000000000"},
      {"-18446744073709551615", "-18446744073709551615", "1.000000000"},
      {"x5", "x5", "1.000000000"},         {"0005", "0005", "1.000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.word));
    temp_dir dir;
    WriteText(dir / "a.log", Block("2024-01-01", "00:01", "1000000000") + Block("2024-01-01", "00:02", c.word));
    const std::string csv =
        BlockRow("2024-01-01", "00:01", "1000000000") + "\r\n" + BlockRow("2024-01-01", "00:02", c.column);
    for (const char* plan : {"1:0", "2:100"}) {
      for (const std::string form : ScanForms) {
        SCOPED_TRACE(std::string(plan) + " " + form);
        run_options options;
        options.cwd = dir.path();
        options.env.emplace_back(ScanTestVariable, plan);
        ForceScanForm(options, form);
        const run_result run = RunTool({"*.log", "-p=g10", "-f=9"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.total);
        EXPECT_EQ(ReadText(dir / "output.csv"), csv);
      }
    }
  }
}

TEST(Log2CsvCommandLine, FilesWithoutBlocksGiveAnEmptyCsvAndAZeroTotal) {
  temp_dir dir;
  WriteText(dir / "a.log", "no block here\n");
  WriteText(dir / "b.log", "");
  const run_result run = RunTool({"*.log", "-p=g10"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0.00");
  EXPECT_EQ(ReadText(dir / "output.csv"), "");
}

bool HasLocale(const char* name) {
  locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
  if (!locale) return false;
  ::freelocale(locale);
  return true;
}

// The total is printed with the process locale's decimal point.
TEST(Log2CsvCommandLine, TheLocalesDecimalPoint) {
  if (!HasLocale("de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale (scripts/setup.sh makes it)";
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
           {"LC_ALL", "de_DE.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}}) {
    run_options options;
    options.cwd = dir.path();
    options.env = {{variable, value}};
    if (variable != "LC_ALL") options.env.insert(options.env.begin(), {"LC_ALL", ""});
    const run_result run = RunTool({"*.log", "-p=g2", "-f=3"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1,397") << variable;
    EXPECT_EQ(ReadText(dir / "output.csv"), WorkedExampleRow);
  }
}

}  // namespace

// qorma-log2csv writing into a pipe or a descriptor: into sort and head
// through the shell, into a FIFO, into /dev/fd/3 and process substitution,
// /dev/stdout redirected with ">" and ">>", a failed run and a reader that
// goes away early, a pipe widened for the rows, and the refusal of an
// output that is one of the logs through these names. A named file is
// still replaced whole. A row that a failed write into a file cut short
// stays a line of its own, and runs into one file take turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "small_tmpfs.h"
#include "tool/tool_test_util.h"
#include "tool/traced_run.h"

namespace {

using namespace tool_test;
using io_test::Names;

// The line of a run whose output's reader went away.
std::string GoneReaderLine(const std::string& output) {
  return FatalLine("RunLogToCsv - failed writing the rows to " + output + ": the pipe has no reader any more");
}

// A shell script with the tool as "$1" and the test's arguments after it.
run_result RunScript(const char* shell, const std::string& script, const run_options& options,
                     const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"-c", script, "sh", ToolPath};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(shell, all, options);
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The lines of a CSV as sort(1) in the C locale gives them.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

// Rows through a pipe into sort, as the command line has them; the
// tool's own status is kept in a file (sh has no pipefail).
TEST(Log2CsvStream, RowsGoIntoSort) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(300, 7) + WorkedExampleLog);
  WriteText(dir / "b.log", Block("2024-01-01", "00:00", "5") + ManyBlocks(200, 3));
  const run_result named = RunTool({"*.log", "-o=named.csv"}, dir.path());
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string rows = ReadText(dir / "named.csv");
  for (const char* plan : {"", "3:4096"}) {
    SCOPED_TRACE(std::string("plan ") + plan);
    run_options options;
    options.cwd = dir.path();
    if (*plan) options.env.emplace_back(ScanTestVariable, plan);
    const run_result run = RunScript("/bin/sh", "{ \"$1\" '*.log' -o=/dev/stdout; echo $? >status; } | sort", options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(dir / "status"), "0\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, SortedLines(rows + "\r\n"));
  }
}

// Rows and the total into a pipe, a descriptor, a file the shell opened
// with ">" or ">>", and a process substitution; a named file is still
// replaced by a new one. The total follows the rows when both go to
// standard output.
TEST(Log2CsvStream, DescriptorsAndRedirectionsTakeTheRows) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog + ManyBlocks(2000, 1));
  run_options in_dir;
  in_dir.cwd = dir.path();
  const run_result named = RunTool({"a.log", "-o=reference.csv", "-p=g10"}, in_dir);
  ASSERT_EQ(named.status, 0) << named.err;
  // A stream takes each row as a line, and the total after rows on its
  // own line; the named file has no line end after the last row.
  const std::string rows = ReadText(dir / "reference.csv") + "\r\n", total = named.out;
  const std::string total_line = total + "\r\n";
  const std::string out_csv = dir / "out.csv";
  using descriptor = run_options::descriptor;
  const int append = O_WRONLY | O_CREAT | O_APPEND;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<descriptor> descriptors;
    std::string before;  // out.csv's content before the run
    std::string out, file;
    bool same_inode;
  } cases[] = {
      {"into the pipe of standard output", {"-o=/dev/stdout"}, {}, "old", rows + total_line, "old", true},
      {"into /dev/fd/3, a pipe", {"-o=/dev/fd/3"}, {{3, "", 0, 1}, {1, "/dev/null"}}, "old", rows, "old", true},
      {"into /proc/self/fd/3, a pipe", {"-o=/proc/self/fd/3"}, {{3, "", 0, 1}, {1, "/dev/null"}}, "old", rows, "old",
       true},
      {"standard output > out.csv", {"-o=/dev/stdout"}, {{1, out_csv}}, "previous, longer rows\r\n", "",
       rows + total_line, true},
      {"standard output >> out.csv", {"-o=/dev/stdout"}, {{1, out_csv, append}}, "earlier\n", "",
       "earlier\n" + rows + total_line, true},
      {"/dev/fd/3 >> out.csv", {"-o=/dev/fd/3"}, {{3, out_csv, append}}, "earlier\n", total, "earlier\n" + rows, true},
      {"/dev/stderr > out.csv", {"-o=/dev/stderr"}, {{2, out_csv}}, "previous", total, rows, true},
      {"a named file, replaced", {"-o=out.csv"}, {}, "previous", total, ReadText(dir / "reference.csv"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(out_csv, c.before);
    // A second name of the file, which a replacement leaves on the old one.
    std::filesystem::remove(dir / "same.csv");
    std::filesystem::create_hard_link(out_csv, dir / "same.csv");
    const ino_t inode = InodeOf(out_csv);
    run_options options = in_dir;
    options.descriptors = c.descriptors;
    std::vector<std::string> args = {"a.log", "-p=g10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result run = RunTool(args, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(ReadText(out_csv), c.file);
    EXPECT_EQ(InodeOf(out_csv) == inode, c.same_inode);
    EXPECT_EQ(ReadText(dir / "same.csv"), c.same_inode ? c.file : c.before);
    EXPECT_EQ(Names(dir.path()), "a.log;out.csv;reference.csv;same.csv;");
  }
  // ">>" twice: the second run's rows follow the first's.
  WriteText(out_csv, "");
  for (int i = 0; i < 2; ++i) {
    const run_result run = RunScript("/bin/sh", "\"$1\" a.log -o=/dev/stdout >>out.csv", in_dir);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(ReadText(out_csv), rows + rows);
  // A process substitution: bash hands the tool /dev/fd/63, a pipe.
  const run_result substituted =
      RunScript("/bin/bash", "\"$1\" a.log -o=>(cat >substituted.csv); status=$?; wait $!; exit $status", in_dir);
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_EQ(ReadText(dir / "substituted.csv"), rows);
}

// Runs appended to one file through the shell, and rows with the total on
// one standard output, read back by a CSV reader (Python's csv module):
// every record is a whole row of eight fields, the total one of its own,
// and each record a line for wc -l. Fault: the last row of a run had no
// line end, so the next run's first row, or the total, was glued onto it.
TEST(Log2CsvStream, AppendedRunsAndTheTotalAreWholeRecords) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog + Block("2024-01-02", "03:04", "500000000"));
  run_options options;
  options.cwd = dir.path();
  for (int run = 0; run < 2; ++run) {
    const run_result appended = RunScript("/bin/sh", "\"$1\" a.log -o=/dev/stdout -p=g10 >>all.csv", options);
    ASSERT_EQ(appended.status, 0) << appended.err;
  }
  const run_result piped = RunScript("/bin/sh", "\"$1\" a.log -o=/dev/stdout -p=g10 | cat >piped.csv", options);
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::string reader =
      "import csv, sys\n"
      "for name in sys.argv[1:]:\n"
      "    with open(name, newline='') as f:\n"
      "        text = f.read()\n"
      "    print(text.count('\\n'), [len(r) for r in csv.reader(text.splitlines(True))])\n";
  const run_result read = RunProgram(VELK_PYTHON, {"-c", reader, dir / "all.csv", dir / "piped.csv"}, {});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "6 [8, 8, 1, 8, 8, 1]\n"
            "3 [8, 8, 1]\n");
  EXPECT_EQ(ReadText(dir / "piped.csv"), WorkedExampleRow + "\r\n" + BlockRow("2024-01-02", "03:04", "500000000") +
                                             "\r\n2.00\r\n");
}

// Whether the text is whole rows of eight unquoted fields, each ending
// with CR LF; the first row that is not, else "".
std::string FirstBrokenRow(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    const std::string row = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos || std::count(row.begin(), row.end(), ',') != 7 ||
        row.find('\n') != std::string::npos)
      return "row at byte " + std::to_string(at) + ": " + row.substr(0, 200);
    at = end + 2;
  }
  return "";
}

// Two runs appending to one file at once, each with several portions of
// rows: every write holds whole rows, so that the two meet only between
// rows. Fault: a portion ended with a row whose line end came at the
// start of the next, and the other run's write between them glued two
// rows into one of fifteen fields.
TEST(Log2CsvStream, RunsAppendingAtOnceMeetOnlyBetweenRows) {
  temp_dir dir;
  // About 2.5 MB of rows each: ten portions.
  WriteText(dir / "a.log", ManyBlocks(60000, 1));
  WriteText(dir / "b.log", ManyBlocks(60000, 2));
  run_options options;
  options.cwd = dir.path();
  std::string expected;
  for (const char* log : {"a.log", "b.log"}) {
    const run_result named = RunTool({log, "-o=named.csv"}, options);
    ASSERT_EQ(named.status, 0) << named.err;
    expected += ReadText(dir / "named.csv") + "\r\n";
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    WriteText(dir / "all.csv", "");
    const run_result both = RunScript(
        "/bin/sh",
        "\"$1\" a.log -o=/dev/stdout >>all.csv & a=$!; \"$1\" b.log -o=/dev/stdout >>all.csv; b=$?;"
        " wait $a && exit $b",
        options);
    ASSERT_EQ(both.status, 0) << both.err;
    const std::string all = ReadText(dir / "all.csv");
    EXPECT_EQ(FirstBrokenRow(all), "");
    // (Not EXPECT_EQ: the diff of two texts this long would take the
    // memory of the machine.)
    EXPECT_TRUE(SortedLines(all) == SortedLines(expected)) << all.size() << " bytes, " << expected.size() << " expected";
  }
}

// The tool started under ptrace (its main thread only), its standard
// output appending to `out` (a full path), its scan on one thread, `env`
// set, and held still at write number `nth` of rows into the file: at its
// entry, before the system has taken a byte, or right after it returned.
// The length of that write goes to `length`. -1 when it could not be held
// so (the run ended first).
pid_t HeldAtWrite(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                  const std::vector<std::pair<std::string, std::string>>& env, int nth, bool at_entry,
                  std::size_t& length) {
  const pid_t pid = TracedTool(args, cwd, out, env);
  if (pid < 0) return -1;
  syscall_stops stops(pid);
  int writes = 0;
  bool in_write = false;
  user_regs_struct regs{};
  for (bool entry = true; stops.Next(regs, entry);) {
    if (entry) {
      // A write into the file (through the tool's duplicate of standard
      // output).
      in_write = false;
      if (regs.orig_rax == SYS_write) {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(regs.rdi);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        in_write = n > 0 && std::string(target, static_cast<std::size_t>(n)) == out;
        length = static_cast<std::size_t>(regs.rdx);
        if (in_write && ++writes == nth && at_entry) return pid;
      }
    } else if (in_write && writes == nth && static_cast<long>(regs.rax) > 0) {
      return pid;
    }
  }
  return -1;
}

// Whether the signal waits in the process's shared pending set.
bool SharedPending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
  return false;
}

// A stream into a file the shell opened with ">>", ended by an interrupt,
// a termination or a hang-up in the middle of the run: the file holds
// whole rows, the last one with its line end, so that the next run
// appended to it starts a row of its own. Fault: each write ended with a
// row whose line end came with the next write, so the file ended with
// ",<p2p>" and the next run's first row was glued onto it.
TEST(Log2CsvStream, ARunEndedBySignalLeavesWholeRowsForTheNext) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(30000, 1));  // several portions of rows
  WriteText(dir / "b.log", WorkedExampleLog);
  const std::string out = dir / "out.csv";
  run_options in_dir;
  in_dir.cwd = dir.path();
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    WriteText(out, "");
    std::size_t length = 0;
    const pid_t pid = HeldAtWrite({"a.log", "-o=/dev/stdout"}, dir.path(), out, {}, 1, false, length);
    ASSERT_GT(pid, 0);
    ::kill(pid, signal_number);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_GT(ReadText(out).size(), 0u);
    const run_result next = RunScript("/bin/sh", "\"$1\" b.log -o=/dev/stdout >>out.csv", in_dir);
    ASSERT_EQ(next.status, 0) << next.err;
    const std::string csv = ReadText(out);
    const std::string last = WorkedExampleRow + "\r\n";
    ASSERT_GT(csv.size(), last.size());
    EXPECT_EQ(csv.substr(csv.size() - last.size()), last);
    EXPECT_EQ(FirstBrokenRow(csv.substr(0, csv.size() - last.size())), "");
  }
}

// A signal that comes while a write into a file the shell opened is under
// way, taken by another thread of the run (the one that syncs the file):
// the write ends whole, then the signal ends the run. Fault: the signal
// ended the process at once, and the write under way was cut or never
// made.
TEST(Log2CsvStream, ASignalWaitsForTheWriteUnderWay) {
  temp_dir dir;
  // Two writes of rows: a portion, then the rest as the run ends.
  WriteText(dir / "a.log", ManyBlocks(9000, 1));
  const std::string out = dir / "out.csv";
  const run_result whole = RunTool({"a.log", "-o=whole.csv"}, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string rows = ReadText(dir / "whole.csv") + "\r\n";
  WriteText(out, "");
  std::size_t length = 0;
  // A sync asked after the first write starts the thread that takes the
  // signal while the main thread is held at the last write's start.
  const pid_t pid = HeldAtWrite({"a.log", "-o=/dev/stdout"}, dir.path(), out, {{SyncTestVariable, "1"}}, 2, true,
                                length);
  ASSERT_GT(pid, 0);
  const std::size_t before = ReadText(out).size();
  ASSERT_EQ(before + length, rows.size());
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 2000 && SharedPending(pid, SIGTERM); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(ReadText(out) == rows) << ReadText(out).size() << " bytes of " << rows.size();
}

// A pipe that takes the rows is widened to a megabyte (as far as the
// system lets an unprivileged process: pipe-max-size), so that the writes
// of 256 KiB seldom wait for the reader; one wider already stays so.
TEST(Log2CsvStream, APipeIsWidenedForTheRows) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  run_options in_dir;
  in_dir.cwd = dir.path();
  const run_result named = RunTool({"a.log", "-o=reference.csv"}, in_dir);
  ASSERT_EQ(named.status, 0) << named.err;
  long most = 1 << 20;
  if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(limit, "%ld", &most) != 1) most = 1 << 20;
    std::fclose(limit);
  }
  const std::string fifo = dir / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const long before : {0L, 2L << 20}) {
    SCOPED_TRACE(before);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    if (before != 0 && ::fcntl(reader, F_SETPIPE_SZ, before) < 0) {
      ::close(reader);
      continue;  // a limit of the system's below it
    }
    const long had = ::fcntl(reader, F_GETPIPE_SZ);
    const run_result run = RunTool({"a.log", "-o=" + fifo}, in_dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(::fcntl(reader, F_GETPIPE_SZ), std::max(had, std::min(most, 1L << 20)));
    std::string rows(1 << 16, '\0');
    const ssize_t got = ::read(reader, rows.data(), rows.size());
    rows.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(rows, ReadText(dir / "reference.csv") + "\r\n");
    ::close(reader);
  }
}

// A reader that goes away early (head -1, a FIFO's reader that reads a
// little): the run stops at the write that finds it gone, says so in one
// line and ends with status 255, never waiting. It goes no further: the
// last log, which another process has locked, is never opened (its
// failure would be the run's on one thread).
TEST(Log2CsvStream, AReaderThatGoesAwayEndsTheRun) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(40000, 1));  // about 1.5 MB of rows
  WriteText(dir / "z.log", WorkedExampleLog);
  const flock_holder locked(dir / "z.log", LOCK_EX);
  std::string first_rows;  // more than the FIFO's reader takes
  for (int i = 0; i < 4; ++i) first_rows += BlockRow("2024-01-02", "03:04", std::to_string(1000000 + i)) + "\r\n";
  const std::string first_row = first_rows.substr(0, first_rows.find('\n') + 1);
  const std::string fifo = dir / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const char* plan : {"", "1:0", "4:65536"}) {
    SCOPED_TRACE(std::string("plan ") + plan);
    run_options options;
    options.cwd = dir.path();
    options.timeout_ms = 120000;
    if (*plan) options.env.emplace_back(ScanTestVariable, plan);

    const run_result head =
        RunScript("/bin/sh", "{ \"$1\" '*.log' -o=/dev/stdout; echo $? >status; } | head -1", options);
    EXPECT_FALSE(head.timed_out);
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(ReadText(dir / "status"), "255\n");
    EXPECT_EQ(head.out, first_row);
    EXPECT_EQ(head.err, GoneReaderLine("/dev/stdout"));

    std::string taken;
    std::atomic<bool> read{false};
    std::thread reader([&] {
      const int from = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[100];
      const ssize_t n = from >= 0 ? ::read(from, buffer, sizeof buffer) : -1;
      if (n > 0) taken.assign(buffer, static_cast<std::size_t>(n));
      if (from >= 0) ::close(from);
      read = true;
    });
    const run_result piped = RunTool({"*.log", "-o=rows.fifo"}, options);
    // A run that never opened the FIFO leaves the reader waiting for a writer.
    while (!read) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_FALSE(piped.timed_out);
    EXPECT_EQ(piped.status, 255);
    EXPECT_EQ(piped.err, GoneReaderLine(fifo));
    EXPECT_EQ(taken, first_rows.substr(0, taken.size()));
    EXPECT_FALSE(taken.empty());
  }
  EXPECT_EQ(Names(dir.path()), "a.log;rows.fifo;status;z.log;");
}

// A run that fails into a pipe stops there: the reader has the rows of the
// logs before the failure, whole, and nothing after; the failure is said
// on standard error with status 255.
TEST(Log2CsvStream, AFailedRunStopsWriting) {
  temp_dir dir;
  const std::string first_rows = ManyBlocks(3000, 1);
  WriteText(dir / "a.log", first_rows);
  WriteText(dir / "b.log", ManyBlocks(3000, 2));
  WriteText(dir / "c.log", ManyBlocks(3000, 3));
  const run_result named = RunTool({"a.log", "-o=a.csv"}, dir.path());
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string a_rows = ReadText(dir / "a.csv");
  const flock_holder locked(dir / "b.log", LOCK_EX);
  for (const char* plan : {"", "1:0", "3:4096"}) {
    SCOPED_TRACE(std::string("plan ") + plan);
    run_options options;
    options.cwd = dir.path();
    if (*plan) options.env.emplace_back(ScanTestVariable, plan);
    const run_result run = RunTool({"?.log", "-o=/dev/stdout", "-p=g10"}, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, a_rows + "\r\n");
    EXPECT_EQ(run.err, FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                                 "  file path    = " + dir.path() + "b.log\n"
                                 "  sharing mode = shared\n"
                                 "  error code   = 11\n"
                                 "  error desc   = sharing mode conflict"));
  }
}

// An output that is one of the logs is refused through a descriptor's name
// too (the same device and inode), before a row is written; so is a
// descriptor that takes no bytes.
TEST(Log2CsvStream, ALogOrAClosedDescriptorIsRefused) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  ASSERT_EQ(::symlink("/dev/stdout", (dir / "link.csv").c_str()), 0);
  using descriptor = run_options::descriptor;
  const int append = O_WRONLY | O_APPEND;
  const struct {
    std::string output;
    std::vector<descriptor> descriptors;
    std::string report;
  } cases[] = {
      {"/dev/stdout", {{1, dir / "a.log", append}}, "RunLogToCsv - the output file is also an input log: /dev/stdout"},
      {"/dev/fd/3", {{3, dir / "a.log", append}}, "RunLogToCsv - the output file is also an input log: /dev/fd/3"},
      {"link.csv", {{1, dir / "a.log", append}},
       "RunLogToCsv - the output file is also an input log: " + dir.path() + "link.csv"},
      {"/dev/fd/7", {},
       "CSysFile/PosixOpenFile - failed open specified file\n  file path  = /dev/fd/7\n  error code = 9\n"
       "  error desc = unexpect system error: Bad file descriptor"},
      {"/dev/fd/3", {{3, "/dev/null", O_RDONLY}},
       "CSysFile/PosixOpenFile - failed open specified file\n  file path  = /dev/fd/3\n  error code = 9\n"
       "  error desc = unexpect system error: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    run_options options;
    options.cwd = dir.path();
    options.descriptors = c.descriptors;
    const run_result run = RunTool({"*.log", "-o=" + c.output}, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, FatalLine(c.report));
    EXPECT_EQ(ReadText(dir / "a.log"), WorkedExampleLog);
    EXPECT_EQ(Names(dir.path()), "a.log;link.csv;");
  }
}

}  // namespace

namespace {

// The rows of one log as a stream gets them: each ending with CR LF.
std::string StreamRows(const std::string& dir, const std::string& log) {
  const run_result named = RunTool({log, "-o=named.csv"}, dir);
  EXPECT_EQ(named.status, 0) << named.err;
  return ReadText(dir + "named.csv") + "\r\n";
}

// Options of a run in `dir` whose standard output appends to `out`, as the
// shell's ">>" opens it.
run_options AppendingTo(const std::string& dir, const std::string& out) {
  run_options options;
  options.cwd = dir;
  options.descriptors = {{1, out, O_WRONLY | O_CREAT | O_APPEND}};
  return options;
}

// The most fields a line of the text has (the rows here quote nothing).
std::size_t MostFields(const std::string& text) {
  std::size_t most = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    most = std::max(most, static_cast<std::size_t>(std::count(text.begin() + at, text.begin() + end, ',')) + 1);
    at = end + 1;
  }
  return most;
}

// The text is `before`, then `after` (shown in full when it differs: the
// short part).
void ExpectAppended(const std::string& text, const std::string& before, const std::string& after) {
  EXPECT_TRUE(text.compare(0, before.size(), before) == 0) << "the file's first " << before.size() << " bytes changed";
  EXPECT_EQ(text.substr(std::min(before.size(), text.size())), after);
}

std::string FailedWriteLine(int error, const std::string& text) {
  return FatalLine("CSysFile::Write - failed writing file\n  file path  = /dev/stdout\n  error code = " +
                   std::to_string(error) + "\n  error desc = " + text);
}

// A write into a file the shell opened with ">>" that the file-size limit
// cuts short: the run fails with the write's report, and the file ends
// where the limit fell, inside a row, between its CR and LF, or after it.
// The next run's rows start a line of their own: the cut row stays a line
// of its own (completed by its LF where only that was missing) and the new
// rows are whole. Fault: the next run's first row was glued onto the cut
// one, a line of eleven fields.
TEST(Log2CsvStream, ARowCutByAFileSizeLimitIsNotGluedToTheNextRun) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(3000, 1));  // about 110 KB of rows: one write
  WriteText(dir / "b.log", ManyBlocks(3, 2));
  const std::string a_rows = StreamRows(dir.path(), "a.log"), b_rows = StreamRows(dir.path(), "b.log");
  const std::size_t row_end = a_rows.find("\r\n", 20000);
  const std::string out = dir / "all.csv";
  const struct {
    const char* name;
    std::size_t limit;
    std::string join;  // what the next run writes before its rows
  } cases[] = {
      {"inside a row", row_end - 9, "\r\n"},
      {"between CR and LF", row_end + 1, "\n"},
      {"after a row", row_end + 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(out, "");
    run_options limited = AppendingTo(dir.path(), out);
    limited.file_size_limit = c.limit;
    const run_result failed = RunTool({"a.log", "-o=/dev/stdout"}, limited);
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.err, FailedWriteLine(27, "no room for write, or offset out-of-range"));
    const std::string cut = a_rows.substr(0, c.limit);
    EXPECT_EQ(ReadText(out), cut);
    const run_result next = RunTool({"b.log", "-o=/dev/stdout"}, AppendingTo(dir.path(), out));
    EXPECT_EQ(next.status, 0) << next.err;
    const std::string all = ReadText(out);
    ExpectAppended(all, cut, c.join + b_rows);
    EXPECT_LE(MostFields(all), 8u);
  }
}

// The same on a full file system (a small tmpfs): the next run, once room
// is made, starts its rows on a line of their own.
TEST(Log2CsvStream, ARowCutByAFullFileSystemIsNotGluedToTheNextRun) {
  temp_dir logs;
  WriteText(logs / "a.log", ManyBlocks(3000, 1));
  WriteText(logs / "b.log", ManyBlocks(3, 2));
  const std::string a_rows = StreamRows(logs.path(), "a.log"), b_rows = StreamRows(logs.path(), "b.log");
  temp_dir dir;
  const small_tmpfs mounted(dir.path());
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  WriteText(dir / "room", std::string(16384, 'x'));
  const std::string out = dir / "all.csv";
  const run_result failed = RunTool({logs / "a.log", "-o=/dev/stdout"}, AppendingTo(dir.path(), out));
  EXPECT_EQ(failed.status, 255);
  EXPECT_EQ(failed.err,
            FailedWriteLine(28, "there was no free space remaining on the device containing the file"));
  const std::string cut = ReadText(out);
  ASSERT_GT(cut.size(), 0u);
  ASSERT_LT(cut.size(), a_rows.size());
  EXPECT_EQ(cut, a_rows.substr(0, cut.size()));
  ASSERT_NE(cut.back(), '\n') << "the file system was to fill up inside a row";
  ASSERT_EQ(::unlink((dir / "room").c_str()), 0);
  const run_result next = RunTool({logs / "b.log", "-o=/dev/stdout"}, AppendingTo(dir.path(), out));
  EXPECT_EQ(next.status, 0) << next.err;
  const std::string all = ReadText(out);
  ExpectAppended(all, cut, (cut.back() == '\r' ? "\n" : "\r\n") + b_rows);
  EXPECT_LE(MostFields(all), 8u);
}

// Whether the process waits for a record lock (its line "->" in /proc/locks).
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() > 5 && words[1] == "->" && words[5] == std::to_string(pid)) return true;
  }
  return false;
}

// Whether the run comes to wait for its turn (false: it ended first).
bool WaitsForItsTurn(background_run& run) {
  while (!WaitsForALock(run.pid()))
    if (run.EndsWithin(std::chrono::milliseconds(1))) return false;
  return true;
}

// Runs writing into one file take turns, a write each: one held at the
// start of its write keeps another from its look at the file's end and
// from its write until that write is done. So the second sees the first's
// rows whole and writes no line end of its own before its rows (an empty
// line), and neither writes onto a row cut short. An interrupt, a
// termination or a hang-up ends the wait for a turn, and the run writes
// nothing. Fault: the second run wrote at once, onto the cut row.
TEST(Log2CsvStream, RunsIntoOneFileTakeTurns) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(100, 1));
  WriteText(dir / "b.log", ManyBlocks(100, 2));
  const std::string a_rows = StreamRows(dir.path(), "a.log"), b_rows = StreamRows(dir.path(), "b.log");
  const std::string out = dir / "all.csv";
  const std::string cut = BlockRow("2024-01-02", "03:04", "7").substr(0, 20);
  WriteText(out, cut);
  std::size_t length = 0;
  const pid_t first = HeldAtWrite({"a.log", "-o=/dev/stdout"}, dir.path(), out, {}, 1, true, length);
  ASSERT_GT(first, 0);
  struct killed_at_end {
    pid_t pid;
    ~killed_at_end() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } held{first};
  EXPECT_EQ(length, 2 + a_rows.size());
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    background_run waiting({"b.log", "-o=/dev/stdout"}, dir.path(), {}, out);
    ASSERT_TRUE(WaitsForItsTurn(waiting));
    EXPECT_EQ(waiting.Kill(signal_number), 128 + signal_number);
    EXPECT_EQ(ReadText(out), cut);
  }
  background_run second({"b.log", "-o=/dev/stdout"}, dir.path(), {}, out);
  ASSERT_TRUE(WaitsForItsTurn(second));
  EXPECT_EQ(ReadText(out), cut);
  ::ptrace(PTRACE_DETACH, first, nullptr, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  held.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(second.Wait(), 0);
  ExpectAppended(ReadText(out), cut, "\r\n" + a_rows + b_rows);
}

// A file the run may write but not read (the shell opened it, its mode
// lets others write only) cannot be looked at: the rows go as they come,
// and the run ends well.
TEST(Log2CsvStream, AFileTheRunCannotReadTakesTheRowsAsTheyCome) {
  if (!CanRunAsNobody()) GTEST_SKIP() << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  WriteText(dir / "b.log", ManyBlocks(3, 2));
  const std::string b_rows = StreamRows(dir.path(), "b.log");
  ASSERT_EQ(::unlink((dir / "named.csv").c_str()), 0);
  const std::string out = dir / "all.csv";
  const std::string cut = BlockRow("2024-01-02", "03:04", "7").substr(0, 20);
  WriteText(out, cut);
  ASSERT_EQ(::chmod(out.c_str(), 0622), 0);
  run_options options = AppendingTo(dir.path(), out);
  options.as_nobody = true;
  const run_result run = RunTool({"b.log", "-o=/dev/stdout"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(out), cut + b_rows);
}

}  // namespace

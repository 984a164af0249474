// qorma-log2csv on the way to failure: every failure is one report line on
// standard error and status 255, never a hang, a crash or lost rows
// reported as success; files it cannot take are skipped where listing
// skips them.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "string/sanitizer_build.h"
#include "tool/tool_test_util.h"
#include "tool/traced_run.h"

namespace {

using namespace tool_test;

// The tool is built as the suite is: a sanitizer's shadow memory counts in
// its peak.
#ifdef VELK_SANITIZED
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

std::string Rows(int count) {
  std::string csv;
  for (int i = 0; i < count; ++i) csv += (i ? "\r\n" : "") + WorkedExampleRow;
  return csv;
}
// The text's lines, each with its line feed, in sorted order.
std::string SortedText(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line;
  return sorted;
}
std::string Blocks(int count) {
  std::string log;
  for (int i = 0; i < count; ++i) log += WorkedExampleLog;
  return log;
}

// Fault: bytes the file did not take were reported as written. A write-out
// that stops short is the run's failure, and the output is not made: no
// CSV with part of the rows is left.
TEST(Log2CsvFaults, AShortWriteIsAFailureNotSuccess) {
  temp_dir dir;
  WriteText(dir / "a.log", Blocks(400));  // 26 KB of CSV
  run_options options;
  options.cwd = dir.path();
  options.file_size_limit = 10000;
  const run_result run = RunTool({"*.log", "-p=g10"}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CSysFile::Write - failed writing file\n"
                               "  file path  = " + dir.path() + "output.csv\n"
                               "  error code = 27\n"
                               "  error desc = no room for write, or offset out-of-range"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
  EXPECT_EQ(io_test::Names(dir.path()), "a.log;");
}

// Fault: the last rows went out at exit, after the total was printed, and
// their failure ended the process silently. They are written before the
// total, and their failure is the run's report.
TEST(Log2CsvFaults, TheLastRowsAreWrittenBeforeTheTotal) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  const run_result run = RunTool({"*.log", "-p=g10", "-o=/dev/full"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CSysFile::Write - failed writing file\n"
                               "  file path  = /dev/full\n"
                               "  error code = 28\n"
                               "  error desc = there was no free space remaining on the device containing the file"));
}

// Fault: the file was truncated before it was locked, so a run that could
// not lock it emptied another process's CSV.
TEST(Log2CsvFaults, ALockedOutputIsNeitherWrittenNorTruncated) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  WriteText(dir / "output.csv", "KEEP");
  flock_holder holder(dir / "output.csv", LOCK_EX);
  const run_result run = RunTool({"*.log", "-p=g10"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                               "  file path    = " + dir.path() + "output.csv\n"
                               "  sharing mode = exclusive\n"
                               "  error code   = 11\n"
                               "  error desc   = sharing mode conflict"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "KEEP");
}

// Fault: a FIFO matching the pattern hung the run, a socket ended it. Only
// regular files are read (through links too, each file once: d.log, a link
// to a.log, adds no row).
TEST(Log2CsvFaults, OnlyRegularFilesAreRead) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  ASSERT_EQ(::mkfifo((dir / "b.log").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir / "c.log";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::symlink("a.log", (dir / "d.log").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "e.log").c_str()), 0);
  run_options options;
  options.cwd = dir.path();
  options.timeout_ms = 10000;
  const run_result run = RunTool({"*.log"}, options);
  ::close(sock);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "output.csv"), Rows(1));
}

// Fault: a later run over "*" listed the CSV of an earlier one, truncated it
// and failed on its own lock; an output named among the logs was dropped
// from them and then emptied. An output that is one of the logs, by its
// path or by its device and inode when reached another way, is refused
// before anything is opened for writing: every file stays as it was.
TEST(Log2CsvFaults, AnOutputAmongTheLogsIsRefused) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  const run_result first = RunTool({"*"}, dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(ReadText(dir / "output.csv"), WorkedExampleRow);
  ASSERT_EQ(::symlink(".", (dir / "here").c_str()), 0);
  ASSERT_EQ(::link((dir / "output.csv").c_str(), (dir / "copy.txt").c_str()), 0);
  ASSERT_EQ(::symlink("a.log", (dir / "link.log").c_str()), 0);
  const std::string names = io_test::Names(dir.path());
  const struct {
    std::vector<std::string> args;
    std::string refused;  // the output as the run names it
  } cases[] = {
      {{"*"}, "output.csv"},                            // a second run over everything
      {{"here/*"}, "output.csv"},                       // the output listed through a link
      {{"*.txt"}, "output.csv"},                        // a hard link to the output
      {{"here/*.csv", "-o=output.csv"}, "output.csv"},  // the same, named
      {{"a.log", "-o=a.log"}, "a.log"},                 // the only log
      {{"*.log", "-o=a.log"}, "a.log"},                 // one of several
      {{"a.log", "-o=link.log"}, "link.log"},           // a symbolic link to a log
      {{"*.log", "-o=here/a.log"}, "here/a.log"},       // a log reached through a link
  };
  for (const auto& c : cases) {
    const run_result run = RunTool(c.args, dir.path());
    EXPECT_EQ(run.status, 255) << c.args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, FatalLine("RunLogToCsv - the output file is also an input log: " + dir.path() + c.refused))
        << c.args[0];
    EXPECT_EQ(ReadText(dir / "a.log"), WorkedExampleLog);
    EXPECT_EQ(ReadText(dir / "output.csv"), WorkedExampleRow);
    EXPECT_EQ(io_test::Names(dir.path()), names);
  }
}

// Fault: -f=2147483647 made the formatter build gigabytes and print
// nothing; the output is 64 characters whatever the precision, and the run
// takes megabytes, not gigabytes (its time would be no measure on a loaded
// machine).
TEST(Log2CsvFaults, AHugePrecisionPrintsSixtyFourCharacters) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  for (const char* precision : {"-f=2147483647", "-f=129", "-f=128", "-f=64"}) {
    const run_result run = RunTool({"*.log", "-p=g10", precision}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1.5" + std::string(61, '0')) << precision;
    EXPECT_LT(run.max_rss_kib, 256 << 10) << precision << ": KiB";
  }
}

long MemAvailableKib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit)
    if (key == "MemAvailable:") return value;
  return 0;
}

// Fault: one read(2) stops near 2 GiB, and the later rows were lost with
// status 0. A file over 2 GiB is read whole.
TEST(Log2CsvFaults, AFileOverTwoGiBIsReadWhole) {
  if (Sanitized) GTEST_SKIP() << "2 GiB in memory under the sanitizer";
  if (MemAvailableKib() < 3L * 1024 * 1024) GTEST_SKIP() << "less than 3 GiB of memory available";
  temp_dir dir("/dev/shm");  // a hole reads faster there than from a disk's file system
  const std::string path = dir / "big.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // "x", a hole of zeros, "y" and the block: one long line of no interest.
  const off_t tail = (off_t{1} << 31) + 4096;
  const std::string block = "y\n" + WorkedExampleLog;
  ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), tail), static_cast<ssize_t>(block.size()));
  ::close(fd);
  run_options options;
  options.cwd = dir.path();
  options.timeout_ms = 600000;  // reading 2 GiB on a loaded machine
  const run_result run = RunTool({"big.log", "-p=g10"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1.50");
  EXPECT_EQ(ReadText(dir / "output.csv"), WorkedExampleRow);
}

TEST(Log2CsvErrors, AMissingDirectory) {
  temp_dir dir;
  const run_result run = RunTool({"nodir/*.log", "-p=g10"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CDir::Open - error open dir, not exist\n"
                               "  dir to open         = " + dir.path() + "nodir/\n"
                               "  current working dir = " + dir.path() + "\n"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
}

// A log that cannot be read ends the run; no CSV is made from the logs
// before it.
TEST(Log2CsvErrors, AnUnreadableLog) {
  if (!CanRunAsNobody()) GTEST_SKIP() << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  for (const char* name : {"a.log", "b.log", "c.log"}) WriteText(dir / name, WorkedExampleLog);
  ASSERT_EQ(::chmod((dir / "b.log").c_str(), 0), 0);
  run_options options;
  options.cwd = dir.path();
  options.as_nobody = true;
  const run_result run = RunTool({"*.log", "-p=g10"}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CSysFile/PosixOpenFile - failed open specified file\n"
                               "  file path  = " + dir.path() + "b.log\n"
                               "  error code = 13\n"
                               "  error desc = permission denied or confilct flags compination"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
}

// A listed log that is a link another user (nobody) put in a sticky folder
// every user may write, to a file only root may read: root's run refuses
// it as the output's writer refuses such a link, naming it, and reads
// nothing through it.
TEST(Log2CsvErrors, AnotherUsersLinkInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a link of another user in a folder that root reaches";
  temp_dir dir;
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  WriteText(dir / "secret.log", WorkedExampleLog);
  ASSERT_EQ(::chmod((dir / "secret.log").c_str(), 0600), 0);
  WriteText(dir / "shared/a.log", WorkedExampleLog);
  ASSERT_EQ(::symlink("../secret.log", (dir / "shared/b.log").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "shared/b.log").c_str(), 65534, 65534), 0);
  const run_result run = RunTool({"shared/*.log", "-p=g10"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, FatalLine("CSysFile::OpenPath - failed follow a link in a shared sticky folder\n"
                               "  file path    = " + dir.path() + "shared/b.log\n"
                               "  link         = " + dir.path() + "shared/b.log\n"
                               "  link owner   = 65534\n"
                               "  folder       = " + dir.path() + "shared/\n"
                               "  folder owner = 0\n"
                               "  error code   = 13\n"
                               "  error desc   = the link is neither the caller's nor the folder owner's"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
}

TEST(Log2CsvErrors, ALogLockedByAnotherProcess) {
  temp_dir dir;
  for (const char* name : {"a.log", "b.log", "c.log"}) WriteText(dir / name, WorkedExampleLog);
  flock_holder holder(dir / "b.log", LOCK_EX);
  const run_result run = RunTool({"*.log"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                               "  file path    = " + dir.path() + "b.log\n"
                               "  sharing mode = shared\n"
                               "  error code   = 11\n"
                               "  error desc   = sharing mode conflict"));
  EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
}

// Dangling links are skipped and a link loop is walked once.
TEST(Log2CsvErrors, DanglingLinksAndLoops) {
  temp_dir dir;
  MakeDir(dir / "sub");
  WriteText(dir / "a.log", WorkedExampleLog);
  WriteText(dir / "sub/b.log", WorkedExampleLog);
  ASSERT_EQ(::symlink("missing.log", (dir / "dangling.log").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir / "sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("self.log", (dir / "self.log").c_str()), 0);
  run_options options;
  options.cwd = dir.path();
  options.timeout_ms = 10000;
  const run_result run = RunTool({"*.log", "-s", "-o=" + dir.path() + "out.csv"}, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadText(dir / "out.csv"), Rows(2));
}

// A folder the run cannot open (mode 0) or cannot search (read but no
// execute: its names are there, their files out of reach) loses no rows in
// silence: each is named on standard error, the rows of the logs that
// could be read are written, and the run ends with status 2. A pattern
// whose own folder cannot be read says that, not that nothing matched.
// Without -s a sub-folder is not asked for. Fault: such folders listed as
// empty, and the run ended with status 0 and said nothing.
TEST(Log2CsvErrors, FoldersThatCannotBeReadAreNamed) {
  if (!CanRunAsNobody() && ::geteuid() == 0)
    GTEST_SKIP() << "root reads every folder, and the tool cannot run as nobody: " << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  for (const char* sub : {"sub", "closed", "closed/inner", "blind", "blind/inner"}) MakeDir(dir / sub);
  for (const char* log :
       {"a.log", "sub/b.log", "closed/c.log", "closed/inner/d.log", "blind/e.log", "blind/inner/f.log"})
    WriteText(dir / log, WorkedExampleLog);
  // A log that is a link into a folder that cannot be searched.
  ASSERT_EQ(::symlink("closed/c.log", (dir / "ln.log").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "blind").c_str(), 0444), 0);
  const auto line = [&](const std::string& folder, const char* reason = "Permission denied",
                        const char* what = "folder") {
    return std::string("qorma-log2csv: the ") + what + " \"" + dir.path() + folder + "\" could not be read: " + reason +
           "\n";
  };
  const std::string link = line("ln.log", "Permission denied", "link");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string csv;
  } cases[] = {
      {{"*.log", "-s"}, 2, line("blind") + line("closed") + link, Rows(2)},
      {{"*.log"}, 2, link, Rows(1)},
      {{"sub/*.log"}, 0, "", Rows(1)},
      {{"closed/*.log", "-s"}, 2, line("closed"), "<missing>"},
      {{"blind/*.log"}, 2, line("blind"), "<missing>"},
      // A pattern's folder under one that cannot be searched, or under a
      // file, is there or not: no one can tell. Fault: taken for missing,
      // a fatal error with status 255.
      {{"blind/inner/*.log"}, 2, line("blind/inner"), "<missing>"},
      {{"closed/inner/*.log", "-s"}, 2, line("closed/inner"), "<missing>"},
      {{"a.log/inner/*.log"}, 2, line("a.log/inner", "Not a directory"), "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " -s" : ""));
    std::filesystem::remove(dir / "out.csv");
    run_options options;
    options.cwd = dir.path();
    options.as_nobody = ::geteuid() == 0;
    std::vector<std::string> args = c.args;
    args.push_back("-o=" + dir.path() + "out.csv");
    args.push_back("-p=g10");
    const run_result run = RunTool(args, options);
    EXPECT_EQ(run.status, c.status);
    // The order the walk meets them in is the system's: compare as a set.
    EXPECT_EQ(SortedText(run.err), SortedText(c.err));
    EXPECT_EQ(ReadText(dir / "out.csv"), c.csv);
    EXPECT_EQ(run.out, c.csv == "<missing>" ? "" : c.csv == Rows(2) ? "3.00" : "1.50");
  }
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "blind").c_str(), 0755), 0);
}

// A folder under -s that opens but whose reading fails after its first
// entries (a failing device, a network file system, a folder of /proc of a
// process out of reach: here the fault seam fails the folder's third read,
// after "." and "..") is named on standard error with the system's reason,
// the other logs' rows are written, and the run ends with status 2. Fault:
// the run ended with status 255 and no CSV.
TEST(Log2CsvErrors, AFolderWhoseReadingFailsPartWayIsNamed) {
  temp_dir dir;
  MakeDir(dir / "bad");
  WriteText(dir / "a.log", WorkedExampleLog);
  temp_dir out;
  run_options options;
  options.cwd = dir.path();
  // The top folder's five reads (".", "..", "a.log", "bad" and its end),
  // then the sub-folder's "." and "..".
  options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", "readdir@8:EIO"}};
  const run_result run = RunTool({"*.log", "-s", "-p=g10", "-o=" + out.path() + "out.csv"}, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qorma-log2csv: the folder \"" + dir.path() + "bad\" could not be read: Input/output error\n");
  EXPECT_EQ(ReadText(out / "out.csv"), Rows(1));
  EXPECT_EQ(run.out, "1.50");
}

// Memory or descriptors running out as the listing opens a folder (the
// fault seam fails opendir: the pattern's folder, or a sub-folder under -s)
// fail the run with status 255 and the report line naming the folder and
// the system error; no CSV is made. Fault: the folder was named as one
// that could not be read ("Cannot allocate memory"), its logs dropped, and
// the run went on to end with status 2.
TEST(Log2CsvErrors, RunningOutOfMemoryOrDescriptorsInTheListingFailsTheRun) {
  temp_dir dir;
  MakeDir(dir / "sub");
  WriteText(dir / "a.log", WorkedExampleLog);
  WriteText(dir / "sub/b.log", WorkedExampleLog);
  const struct {
    const char* name;
    int error;
    const char* text;
  } errors[] = {{"ENOMEM", ENOMEM, "insufficient memory"},
                {"EMFILE", EMFILE, "the maximum file descriptors are currently open in the calling process"},
                {"ENFILE", ENFILE, "the maximum allowable number of files is currently open in the system"}};
  // A folder whose name holds a backslash, a line feed and blanks: named
  // escaped, with no line of its own.
  temp_dir odd;
  MakeDir(odd / "s\\\n  x = 1");
  WriteText(odd / "a.log", WorkedExampleLog);
  for (const auto& e : errors) {
    for (const auto& [call, folder, shown] :
         {std::tuple{1, "", ""}, std::tuple{2, "sub/", "sub/"}, std::tuple{2, "odd", "s\\\\\\x0a  x = 1/"}}) {
      SCOPED_TRACE(std::string(e.name) + " in opendir " + std::to_string(call) + " " + folder);
      const std::string& top = std::string(folder) == "odd" ? odd.path() : dir.path();
      run_options options;
      options.cwd = top;
      options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM},
                     {"VELK_FAULT_PLAN", "opendir@" + std::to_string(call) + ":" + e.name},
                     {"ASAN_OPTIONS", WithoutLeakCheck()}};
      const run_result run = RunTool({"*.log", "-s", "-p=g10"}, options);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, FatalLine("CDir::GetAllFiles - failed find files\n"
                                   "  base dir = " + top + "\n"
                                   "@ CDir::_ReadEntry - failed open the directory\n"
                                   "  dir to open = " + top + shown + "\n"
                                   "  error code  = " + std::to_string(e.error) + "\n"
                                   "  error desc  = " + e.text));
      EXPECT_EQ(ReadText(top + "output.csv"), "<missing>");
    }
  }
}

// Memory running out as the listing reads the status of an entry (the
// fault seam fails fstatat, which a link needs: the pattern's folder, or a
// sub-folder under -s) fails the run with status 255 and the report line
// naming the entry, escaped; no CSV is made. Fault: the entry was named as
// one that could not be read ("Cannot allocate memory"), the log it leads
// to dropped, and the run went on to end with status 2.
TEST(Log2CsvErrors, RunningOutOfMemoryReadingAnEntrysStatusFailsTheRun) {
  for (const auto& [link, shown, recursive] :
       {std::tuple{"b.log", "b.log", false}, std::tuple{"sub/b.log", "sub/b.log", true},
        std::tuple{"l\\\n  x = 1.log", "l\\\\\\x0a  x = 1.log", false}}) {
    SCOPED_TRACE(link);
    temp_dir dir;
    MakeDir(dir / "sub");
    WriteText(dir / "a.log", WorkedExampleLog);
    ASSERT_EQ(::symlink(recursive ? "../a.log" : "a.log", (dir / link).c_str()), 0);
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM},
                   {"VELK_FAULT_PLAN", "fstatat@1:ENOMEM"},
                   {"ASAN_OPTIONS", WithoutLeakCheck()}};
    std::vector<std::string> args = {"*.log", "-p=g10"};
    if (recursive) args.push_back("-s");
    const run_result run = RunTool(args, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, FatalLine("CDir::GetAllFiles - failed find files\n"
                                 "  base dir = " + dir.path() + "\n"
                                 "@ CDir::GetAllFiles - failed read the status of an entry\n"
                                 "  entry      = " + dir.path() + shown + "\n"
                                 "  error code = 12\n"
                                 "  error desc = insufficient memory"));
    EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
  }
}

// Each status read by path (stat) the run makes, failed in turn with
// ENOMEM: the run writes the whole CSV, or ends with status 255 and its
// report line; memory running out is never taken for a folder that could
// not be read (status 2) nor for a pattern that matched nothing (status 1).
// Fault: the pattern's folder, its status read out of memory, was named as
// one that could not be read and the run ended with status 2.
TEST(Log2CsvErrors, RunningOutOfMemoryInAnyStatusReadFailsTheRunOrIsHarmless) {
  temp_dir dir;
  MakeDir(dir / "logs");
  MakeDir(dir / "logs/sub");
  WriteText(dir / "logs/a.log", WorkedExampleLog);
  WriteText(dir / "logs/sub/b.log", WorkedExampleLog);
  const std::vector<std::string> args = {"logs/*.log", "-s", "-p=g10", "-o=out.csv"};
  run_options plain;
  plain.cwd = dir.path();
  ASSERT_EQ(RunTool(args, plain).status, 0);
  const std::string expected = ReadText(dir / "out.csv");
  int failed = 0;
  for (int call = 1; call <= 24; ++call) {
    SCOPED_TRACE("stat@" + std::to_string(call));
    ::unlink((dir / "out.csv").c_str());
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM},
                   {"VELK_FAULT_PLAN", "stat@" + std::to_string(call) + ":ENOMEM"},
                   {"ASAN_OPTIONS", WithoutLeakCheck()}};
    const run_result run = RunTool(args, options);
    if (run.status == 0) {
      EXPECT_EQ(ReadText(dir / "out.csv"), expected);
      continue;
    }
    ++failed;
    EXPECT_EQ(run.status, 255) << run.err;
    EXPECT_TRUE(run.err.starts_with("## [FATAL ERROR]: ")) << run.err;
    EXPECT_NE(run.err.find("  error code"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" = 12\n"), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(dir / "out.csv"), "<missing>");
  }
  EXPECT_GT(failed, 0);  // the seam reached the run's status reads
}

// A log whose status cannot be read once it is open (the fault seam fails
// its fstat with EIO) fails the run with status 255 and the report line
// naming that log; no CSV is made. Each fstat of a one-thread run over
// three logs, read in their listed order, is failed in turn: the reports
// name the logs in that order, each once. Fault: the report named the log
// after the one that failed.
TEST(Log2CsvFaults, AFailedStatusReadOfAnOpenLogNamesThatLog) {
  temp_dir dir;
  const std::vector<std::string> logs = {"a.log", "b.log", "c.log"};
  for (const std::string& log : logs) WriteText(dir / log, WorkedExampleLog);
  const std::string head = "RunLogToCsv - failed reading the status of a log";
  std::vector<std::string> named;
  for (int call = 1; call <= 16; ++call) {
    SCOPED_TRACE("fstat@" + std::to_string(call));
    ::unlink((dir / "output.csv").c_str());
    run_options options;
    options.cwd = dir.path();
    options.env = {{"LD_PRELOAD", VELK_FAULT_SHIM},
                   {"VELK_FAULT_PLAN", "fstat@" + std::to_string(call) + ":EIO"},
                   {ScanTestVariable, "1:0"},
                   {"ASAN_OPTIONS", WithoutLeakCheck()}};
    const run_result run = RunTool({"*.log", "-p=g10"}, options);
    EXPECT_TRUE(run.status == 0 || run.status == 255) << run.status << ": " << run.err;
    if (run.status == 0 || !run.err.starts_with(FatalLine(head))) continue;
    // The path's line names the log; the whole report is checked with it.
    const std::string path_line = "  file path  = " + dir.path();
    const std::size_t at = run.err.find(path_line);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::size_t from = at + path_line.size();
    const std::string log = run.err.substr(from, run.err.find('\n', from) - from);
    named.push_back(log);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, FatalLine(head + "\n  file path  = " + dir.path() + log + "\n"
                                 "  error code = 5\n"
                                 "  error desc = unexpect system error: Input/output error"));
    EXPECT_EQ(ReadText(dir / "output.csv"), "<missing>");
  }
  EXPECT_EQ(named, logs);
}

// Folders made and removed through descriptors, for a tree deeper than a
// path can name.
int MakeDeepTree(const std::string& top, const std::string& name, int levels) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) return -1;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  return fd;
}
void RemoveDeepTree(const std::string& top, const std::string& name, int levels) {
  // Down to the deepest folder, then up through "..", each folder removed
  // from the one above it.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (; depth < levels && fd >= 0; ++depth) {
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) break;
    ::close(fd);
    fd = sub;
  }
  if (fd < 0) return;
  ::unlinkat(fd, "f.log", 0);
  for (; depth > 0; --depth) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return;
    ::unlinkat(up, name.c_str(), AT_REMOVEDIR);
    fd = up;
  }
  ::close(fd);
}

// A tree deeper than a path can name (1,200 folders, its log's path about
// 16,800 bytes) under -s: the folder the walk cannot reach is named, the
// run ends with status 2, and the rows of the logs it reached are written.
// Fault: the folder was left out in silence and the run ended with 0.
TEST(Log2CsvErrors, AFolderDeeperThanAPathCanNameIsNamed) {
  temp_dir dir;
  WriteText(dir / "top.log", WorkedExampleLog);
  const std::string name = "folder-level-";  // 13 bytes and the separator
  constexpr int levels = 1200;
  const int bottom = MakeDeepTree(dir.path(), name, levels);
  ASSERT_GE(bottom, 0);
  const int log = ::openat(bottom, "f.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  ASSERT_EQ(::write(log, WorkedExampleLog.data(), WorkedExampleLog.size()),
            static_cast<ssize_t>(WorkedExampleLog.size()));
  ::close(log);
  ::close(bottom);
  const run_result run = RunTool({"*.log", "-s", "-o=" + dir.path() + "out.csv"}, dir.path());
  RemoveDeepTree(dir.path(), name, levels);
  EXPECT_EQ(run.status, 2) << run.err.substr(0, 300);
  EXPECT_EQ(ReadText(dir / "out.csv"), Rows(1));
  // One line, naming the first folder whose path is too long.
  const std::string head = "qorma-log2csv: the folder \"" + dir.path() + name + "/" + name;
  const std::string tail = "\" could not be read: File name too long\n";
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
  EXPECT_EQ(run.err.substr(0, head.size()), head);
  ASSERT_GT(run.err.size(), tail.size() + 4096);
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
}

// Names with control bytes (a folder, a log, the pattern) reach standard
// error escaped: no byte of theirs clears the screen or starts a line.
// Fault: the raw bytes, and a line of the name's own that read as the
// tool's.
TEST(Log2CsvErrors, NamesAreEscapedOnStandardError) {
  if (!CanRunAsNobody() && ::geteuid() == 0)
    GTEST_SKIP() << "root reads every folder, and the tool cannot run as nobody: " << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string odd = "x\x1b[2J\nqorma-log2csv: fake line";
  const std::string escaped = "x\\x1b[2J\\x0aqorma-log2csv: fake line";
  MakeDir(dir / "sub");
  MakeDir(dir / ("sub/" + odd));
  WriteText(dir / "a.log", WorkedExampleLog);
  WriteText(dir / ("sub/" + odd + ".log"), WorkedExampleLog);
  ASSERT_EQ(::chmod((dir / ("sub/" + odd)).c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / ("sub/" + odd + ".log")).c_str(), 0), 0);
  run_options options;
  options.cwd = dir.path();
  options.as_nobody = ::geteuid() == 0;
  // A working folder and a missing one whose names hold a line feed and
  // the blanks of a message's own detail lines.
  const std::string odd_cwd = "cwd\x1b[1m";
  MakeDir(dir / odd_cwd);
  // A folder that a pattern names with a backslash, the listing's other
  // separator: the pattern is quoted with it doubled.
  MakeDir(dir / "back");
  // A log under an odd folder whose own name holds a line feed and the
  // blanks of a detail line: the longer name is escaped whole, not left
  // with its folder's part escaped and its own raw. And an output whose
  // name has them.
  MakeDir(dir / "in\x1b");
  WriteText(dir / "in\x1b/\n  y.log", WorkedExampleLog);
  ASSERT_EQ(::chmod((dir / "in\x1b/\n  y.log").c_str(), 0), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string cwd = "";
    std::string output = "out.csv";
  } cases[] = {
      {{"gone\x1b[2J\n  fake/*.log"}, 255,
       FatalLine("CDir::Open - error open dir, not exist\n"
                 "  dir to open         = " + dir.path() + "cwd\\x1b[1m/gone\\x1b[2J\\x0a  fake/\n"
                 "  current working dir = " + dir.path() + "cwd\\x1b[1m/\n"),
       odd_cwd},
      {{"a.log", "-s"}, 2,
       "qorma-log2csv: the folder \"" + dir.path() + "sub/" + escaped + "\" could not be read: Permission denied\n"},
      {{"sub/*.log"}, 255,
       FatalLine("CSysFile/PosixOpenFile - failed open specified file\n"
                 "  file path  = " + dir.path() + "sub/" + escaped + ".log\n"
                 "  error code = 13\n"
                 "  error desc = permission denied or confilct flags compination")},
      {{odd + "*.none"}, 1, "qorma-log2csv: no regular file matched the pattern \"" + escaped + "*.none\"\n"},
      {{"back\\*.none"}, 1, "qorma-log2csv: no regular file matched the pattern \"back\\\\*.none\"\n"},
      {{"in\x1b/*.log"}, 255,
       FatalLine("CSysFile/PosixOpenFile - failed open specified file\n"
                 "  file path  = " + dir.path() + "in\\x1b/\\x0a  y.log\n"
                 "  error code = 13\n"
                 "  error desc = permission denied or confilct flags compination")},
      {{"a.log"}, 255,
       FatalLine("CSysFile/PosixOpenFile - failed open specified file\n"
                 "  file path  = " + dir.path() + "gone\\x0a  x/out.csv\n"
                 "  error code = 2\n"
                 "  error desc = file dose not exists or can't be created"),
       "", "gone\n  x/out.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.push_back("-o=" + dir.path() + c.output);
    options.cwd = dir / c.cwd;
    const run_result run = RunTool(args, options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  ASSERT_EQ(::chmod((dir / ("sub/" + odd)).c_str(), 0755), 0);
}

// What a test asks the run to tell it never changes the run: a file the
// fast routes cannot be written to is let go. Fault: the CSV replaced and
// the total printed, then a fatal error and status 255.
TEST(Log2CsvErrors, TheTestsVariableNeverFailsARun) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  run_options options;
  options.cwd = dir.path();
  options.env.emplace_back("VELK_LOG2CSV_TEST_PATHS", "/nonexistent/x");
  const run_result run = RunTool({"*.log", "-o=c.csv", "-p=g10"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1.50");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadText(dir / "c.csv"), WorkedExampleRow);
}

// Bad input: lines of many megabytes, garbage and a file of line feeds only
// come through without a hang, in memory of about the longest line (16 MiB)
// and not of the largest file (32 MiB), on two threads whatever the
// processors. The peak is the run's own, read before it is collected:
// ru_maxrss would count the test process the run was forked from, with
// whatever earlier tests left on its heap.
TEST(Log2CsvBadInput, LongLinesAndManyLines) {
  temp_dir dir;
  {
    const std::string header = "[2024-01-02 03:04:05.123456 UTC+0800][Info] (";
    std::string huge = WorkedExampleLog.substr(0, WorkedExampleLog.find('\n') + 1) + header;
    huge.append(16 << 20, 'a');  // no ')' and no line feed: no header, line 1
    WriteText(dir / "a.log", huge);
    std::string feeds = WorkedExampleLog.substr(0, WorkedExampleLog.find('\n') + 1);
    feeds.append(32 << 20, '\n');
    WriteText(dir / "b.log", feeds);
  }
  run_options options;
  options.cwd = dir.path();
  options.timeout_ms = 20000;
  const run_result run = RunTool({"*.log"}, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "output.csv"), "2024-03-05,14:07,,,,,,");
  if (!Sanitized) {
    int status = -1;
    const long peak = OwnPeakKib({"*.log", "-o=peak.csv"}, dir.path(), "", dir / "peak.err",
                                 {{ScanTestVariable, "2:2097152"}}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << ReadText(dir / "peak.err");
    EXPECT_GT(peak, 16 << 10) << "KiB";
    EXPECT_LT(peak, (16 << 10) + (12 << 10)) << "KiB";
  }
}

}  // namespace

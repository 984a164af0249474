// qorma-log2csv's output, whole or not at all: a run that fails, is killed
// or interrupted leaves the output file as it was and nothing beside it; a
// run that succeeds replaces it whole, keeping its mode and its links; a
// second run at the same time is refused; standard output is checked. An
// output whose folder takes no new file is written in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Whether the process holds a write flock on the file (from /proc/locks).
bool HoldsFlock(pid_t pid, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, type, owner, file;
    words >> number >> kind >> advisory >> type >> owner >> file;
    if (kind == "FLOCK" && type == "WRITE" && owner == std::to_string(pid) &&
        file.size() > file.rfind(':') && file.substr(file.rfind(':') + 1) == std::to_string(status.st_ino))
      return true;
  }
  return false;
}

template <class Ready>
bool WaitFor(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a system call stop is one of the replacement of the output: a
// call on the old CSV or its new file (the opens and locks of the logs are
// passed over, one stop of them is like another). A kill at its entry or
// its exit is a moment of the replacement.
template <class Stops>
bool ReplacementCall(const Stops& stops, const user_regs_struct& regs) {
  switch (regs.orig_rax) {
    case SYS_openat:
      return (regs.rdx & O_TMPFILE) == O_TMPFILE || stops.ReadText(regs.rsi) == "out.csv";
    case SYS_flock:
      return (regs.rsi & LOCK_EX) != 0;
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_fsync: case SYS_fdatasync: case SYS_linkat:
    case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_unlinkat: case SYS_fchmod: case SYS_fchown:
    case SYS_fsetxattr: case SYS_fremovexattr: case SYS_exit_group:
      return true;
    default:
      return false;
  }
}

// A run killed (SIGKILL) at each moment of its replacement of the CSV,
// from its open of the old one to its exit, the moments taken from its
// system calls, not from the clock: the previous CSV stays whole until the
// rename, the new one is whole after it. A kill between the new file's
// name and the rename leaves that name (".vk-move-<pid>-0", holding the
// whole new CSV, as the man page says); nothing else is ever left.
TEST(Log2CsvOutput, AKilledRunLeavesThePreviousCsv) {
#if defined(__x86_64__)
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(1000, 1));
  WriteText(dir / "b.log", ManyBlocks(1000, 2));
  WriteText(dir / "only.log", WorkedExampleLog);
  const run_result previous = RunTool({"only.log", "-o=out.csv"}, dir.path());
  ASSERT_EQ(previous.status, 0) << previous.err;
  const run_result fresh = RunTool({"?.log", "-o=new.csv"}, dir.path());
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const std::string new_csv = ReadText(dir / "new.csv");
  ASSERT_NE(new_csv, WorkedExampleRow);
  const std::string names = Names(dir.path());
  // One run, killed at its stop number `kill_at` (counted from its open of
  // out.csv; never when -1): its wait status, the stops it made, and the
  // call it was killed at ("renameat entry").
  struct outcome {
    int status = -1;
    int stops = 0;
    std::string killed_at;
    pid_t pid = 0;
  };
  const auto run = [&](int kill_at) {
    outcome result;
    result.pid = TracedTool({"?.log", "-o=out.csv"}, dir.path(), "/dev/null", {}, "/dev/null");
    if (result.pid <= 0) return result;
    syscall_stops stops(result.pid);
    user_regs_struct regs;
    bool entry = false, counting = false;
    while (stops.Next(regs, entry)) {
      if (!counting && entry && regs.orig_rax == SYS_openat && !(regs.rdx & O_PATH) &&
          stops.ReadText(regs.rsi) == "out.csv")
        counting = true;
      if (!counting || !ReplacementCall(stops, regs)) continue;
      if (result.stops++ == kill_at) {
        result.killed_at = std::to_string(regs.orig_rax) + (entry ? " entry" : " exit");
        ::kill(result.pid, SIGKILL);
      }
    }
    result.status = stops.Ended();
    if (result.status == -1) ::waitpid(result.pid, &result.status, 0);
    return result;
  };
  const outcome whole = run(-1);
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.status;
  ASSERT_EQ(ReadText(dir / "out.csv"), new_csv);
  ASSERT_GT(whole.stops, 10);
  int kept_previous = 0, made_new = 0, left_move = 0;
  for (int kill_at = 0; kill_at < whole.stops; ++kill_at) {
    WriteText(dir / "out.csv", WorkedExampleRow);
    const outcome killed = run(kill_at);
    SCOPED_TRACE("killed at stop " + std::to_string(kill_at) + ", call " + killed.killed_at);
    const std::string csv = ReadText(dir / "out.csv");
    if (WIFEXITED(killed.status)) {  // its calls were fewer this time
      EXPECT_EQ(WEXITSTATUS(killed.status), 0);
      EXPECT_EQ(csv, new_csv);
      EXPECT_EQ(Names(dir.path()), names);
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status;
    EXPECT_TRUE(csv == WorkedExampleRow || csv == new_csv);
    const std::string moved = ".vk-move-" + std::to_string(killed.pid) + "-0";
    if (io_test::Exists(dir / moved)) {
      EXPECT_EQ(csv, WorkedExampleRow);
      EXPECT_EQ(ReadText(dir / moved), new_csv);
      ::unlink((dir / moved).c_str());
      ++left_move;
    }
    EXPECT_EQ(Names(dir.path()), names);
    ++(csv == WorkedExampleRow ? kept_previous : made_new);
  }
  // Each kind of moment was reached.
  EXPECT_GT(kept_previous, 0);
  EXPECT_GT(made_new, 0);
  EXPECT_GT(left_move, 0);
#else
  GTEST_SKIP() << "reads the registers of x86-64's system calls";
#endif
}

// Interrupted before its output existed, a run leaves no output and no
// lock directory; the status tells the signal.
TEST(Log2CsvOutput, AnInterruptedRunLeavesNothing) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(300000, 1));
  for (const int signal_number : {SIGTERM, SIGINT}) {
    ::unlink((dir / "out.csv").c_str());
    background_run run({"a.log", "-o=out.csv"}, dir.path());
    ASSERT_TRUE(WaitFor([&] { return io_test::Exists(dir / "out.csv.lock"); }));
    const int status = run.Kill(signal_number);
    if (status == 0) continue;  // finished first
    EXPECT_EQ(status, 128 + signal_number);
    EXPECT_EQ(Names(dir.path()), "a.log;") << signal_number;
  }
}

// Held still while its lock directory is there, so that the signal surely
// comes in the middle of the run: the handler removes the directory, and
// the run ends by the signal.
TEST(Log2CsvOutput, AnInterruptMidRunRemovesTheLockDirectory) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(300000, 1));
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    background_run run({"a.log", "-o=out.csv"}, dir.path());
    ASSERT_TRUE(run.StopWhen(
        [&] { return io_test::Exists(dir / "out.csv.lock") && !io_test::Exists(dir / "out.csv"); }))
        << signal_number;
    ::kill(run.pid(), signal_number);
    run.Continue();
    EXPECT_EQ(run.Wait(), 128 + signal_number);
    EXPECT_EQ(Names(dir.path()), "a.log;") << signal_number;
  }
}

// Where the file system takes no unnamed file (the fault seam fails the
// first open with EOPNOTSUPP), the rows go to a named file beside the
// output: an interrupt mid-run removes it with the lock directory. The
// run is held (traced) at its first write of rows into the named file, so
// the interrupt surely comes mid-run however fast the run.
TEST(Log2CsvOutput, AnInterruptRemovesANamedNewFile) {
#if defined(__x86_64__)
  temp_dir dir;
  MakeDir(dir / "logs");
  MakeDir(dir / "out");
  WriteText(dir / "logs/a.log", ManyBlocks(20000, 1));
  const pid_t pid = TracedTool({"logs/a.log", "-o=out/out.csv"}, dir.path(), "",
                               {{"LD_PRELOAD", VELK_FAULT_SHIM}, {"VELK_FAULT_PLAN", "openat@1:EOPNOTSUPP"}},
                               dir / "stderr");
  ASSERT_GT(pid, 0);
  syscall_stops stops(pid);
  user_regs_struct regs;
  bool entry = false, interrupted = false;
  while (stops.Next(regs, entry)) {
    if (interrupted || !entry ||
        (regs.orig_rax != SYS_write && regs.orig_rax != SYS_pwrite64 && regs.orig_rax != SYS_writev))
      continue;
    std::error_code error;
    const std::string target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(regs.rdi), error);
    if (target.find("/.vk-move") == std::string::npos) continue;
    EXPECT_NE(Names(dir / "out").find(".vk-move"), std::string::npos) << Names(dir / "out");
    EXPECT_FALSE(io_test::Exists(dir / "out/out.csv"));
    ::kill(pid, SIGINT);
    interrupted = true;
  }
  ASSERT_TRUE(interrupted) << ReadText(dir / "stderr");
  EXPECT_TRUE(WIFSIGNALED(stops.Ended()) && WTERMSIG(stops.Ended()) == SIGINT)
      << stops.Ended() << " " << ReadText(dir / "stderr");
  EXPECT_EQ(Names(dir / "out"), "");
#else
  GTEST_SKIP() << "reads the registers of x86-64's system calls";
#endif
}

// A FIFO without a reader: the open waits for one, and the signals that end
// a run end that wait too, at once, as they end it mid-run (by the signal,
// nothing left beside the FIFO). Fault: the open waited with them held
// back, so Ctrl-C, timeout, kill and a closed terminal did nothing.
TEST(Log2CsvOutput, ASignalEndsTheWaitForAFifosReader) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  ASSERT_EQ(::mkfifo((dir / "rows.fifo").c_str(), 0644), 0);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    background_run run({"a.log", "-o=rows.fifo"}, dir.path());
    ASSERT_TRUE(WaitFor([&] { return run.WaitChannel() == "wait_for_partner"; })) << run.WaitChannel();
    ::kill(run.pid(), signal_number);
    // At once, but a loaded machine may take its time: a wait the signal
    // does not end lasts for ever.
    ASSERT_TRUE(run.EndsWithin(std::chrono::seconds(20)));
    EXPECT_EQ(run.Wait(), 128 + signal_number);
    EXPECT_EQ(Names(dir.path()), "a.log;rows.fifo;");
  }
}

// A signal the caller ignored stays ignored: the run goes on to its end.
TEST(Log2CsvOutput, AnIgnoredSignalLeavesTheRunAlone) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(300000, 1));
  const run_result whole = RunTool({"a.log", "-o=whole.csv"}, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  background_run run({"a.log", "-o=out.csv"}, dir.path(), {SIGHUP});
  ASSERT_TRUE(run.StopWhen([&] { return io_test::Exists(dir / "out.csv.lock"); }));
  ::kill(run.pid(), SIGHUP);
  run.Continue();
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(ReadText(dir / "out.csv"), ReadText(dir / "whole.csv"));
  EXPECT_EQ(Names(dir.path()), "a.log;out.csv;whole.csv;");
}

// A second run on the same output while the first writes it is refused at
// once, and changes nothing; the first completes.
TEST(Log2CsvOutput, ASecondRunAtTheSameTimeIsRefused) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(600000, 1));
  WriteText(dir / "b.log", WorkedExampleLog);
  for (const bool existing : {false, true}) {
    const std::string locked = existing ? dir / "out.csv" : dir / "out.csv.lock";
    // The first run is held still while it holds the lock, so that the
    // second surely meets it; one that got through before it was seen
    // holding it is run again.
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
      // A run that got through has left a CSV, which an attempt without
      // one must remove: the lock would be on the CSV itself then.
      if (existing)
        WriteText(dir / "out.csv", "previous");
      else
        ::unlink((dir / "out.csv").c_str());
      background_run first({"a.log", "-o=out.csv"}, dir.path());
      if (!first.StopWhen([&] { return HoldsFlock(first.pid(), locked); })) {
        EXPECT_EQ(first.Wait(), 0);
        continue;
      }
      met = true;
      const run_result second = RunTool({"b.log", "-o=out.csv"}, dir.path());
      EXPECT_EQ(second.status, 255);
      EXPECT_EQ(second.err, FatalLine("CSysFile/SetShareMode - failed set file sharing mode\n"
                                      "  file path    = " + locked + "\n"
                                      "  sharing mode = exclusive\n"
                                      "  error code   = 11\n"
                                      "  error desc   = sharing mode conflict"));
      if (existing) {
        EXPECT_EQ(ReadText(dir / "out.csv"), "previous");
      }
      first.Continue();
      EXPECT_EQ(first.Wait(), 0);
      EXPECT_EQ(ReadText(dir / "out.csv").substr(0, 20), BlockRow("2024-01-02", "03:04", "1000000").substr(0, 20));
      EXPECT_EQ(Names(dir.path()), "a.log;b.log;out.csv;");
    }
    EXPECT_TRUE(met) << "the first run was never seen holding " << locked;
  }
}

// A full file system: the run fails with the write's report, and the
// previous output and the directory are as they were.
TEST(Log2CsvOutput, AFullFileSystemLeavesThePreviousCsv) {
  temp_dir logs;
  WriteText(logs / "a.log", ManyBlocks(2000, 1));  // about 80 KB of CSV
  temp_dir dir;
  const small_tmpfs mounted(dir.path());
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  WriteText(dir / "out.csv", WorkedExampleRow);
  const run_result run = RunTool({logs / "a.log", "-o=out.csv"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, FatalLine("CSysFile::Write - failed writing file\n"
                               "  file path  = " + dir.path() + "out.csv\n"
                               "  error code = 28\n"
                               "  error desc = there was no free space remaining on the device containing the file"));
  EXPECT_EQ(ReadText(dir / "out.csv"), WorkedExampleRow);
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

// A read-only file system: the open's report naming the output, which
// stays as it was.
TEST(Log2CsvOutput, AReadOnlyFileSystemIsReported) {
  temp_dir logs;
  WriteText(logs / "a.log", WorkedExampleLog);
  temp_dir dir;
  const small_tmpfs mounted(dir.path());
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  WriteText(dir / "old.csv", "old");
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  for (const char* output : {"old.csv", "new.csv"}) {
    const run_result run = RunTool({logs / "a.log", std::string("-o=") + output}, dir.path());
    EXPECT_EQ(run.status, 255) << output;
    EXPECT_EQ(run.err, FatalLine("CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir.path() +
                                 output + "\n  error code = 30\n  error desc = open file in read-only media with write "
                                 "permission"))
        << output;
  }
  EXPECT_EQ(ReadText(dir / "old.csv"), "old");
  EXPECT_EQ(Names(dir.path()), "old.csv;");
}

// The new CSV keeps the old one's permission bits; a link to it stays a
// link to the new one.
TEST(Log2CsvOutput, ModeAndLinksAreKept) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  io_test::MakeDir(dir / "csv");
  WriteText(dir / "csv/real.csv", "old");
  ASSERT_EQ(::chmod((dir / "csv/real.csv").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("csv/real.csv", (dir / "out.csv").c_str()), 0);
  const run_result run = RunTool({"a.log", "-o=out.csv"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(dir / "csv/real.csv"), WorkedExampleRow);
  struct stat status {};
  ASSERT_EQ(::lstat((dir / "out.csv").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(::stat((dir / "csv/real.csv").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(dir / "csv"), "real.csv;");
}

// As root, in a folder every user may write and sticky (1777): a link that
// another user (nobody) put there, to root's own file in a folder only root
// enters, is not followed, whatever the kernel's protected_symlinks setting
// is: status 255, the report line naming the link (its odd name escaped),
// root's file untouched and nothing made beside the link. So is a link to
// root's folder on the output's path.
TEST(Log2CsvOutput, AnotherUsersLinkInASharedStickyFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's link in a folder that root writes to";
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  io_test::MakeDir(dir / "shared");
  io_test::MakeDir(dir / "rootonly");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "rootonly").c_str(), 0700), 0);
  WriteText(dir / "rootonly/secret", "root's secret");
  ASSERT_EQ(::chmod((dir / "rootonly/secret").c_str(), 0600), 0);
  const std::string odd = "r\x1b[2J\n  fake.csv";
  const std::string link = dir / ("shared/" + odd);
  ASSERT_EQ(::symlink("../rootonly/secret", link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  // The report of the output (as shown) whose link is refused.
  const auto refused = [&](const std::string& output, const std::string& refused_link) {
    return FatalLine("CAtomicFile::Open - failed follow a link in a shared sticky folder\n"
                     "  file path    = " + output + "\n"
                     "  link         = " + refused_link + "\n"
                     "  link owner   = 65534\n"
                     "  folder       = " + dir.path() + "shared/\n"
                     "  folder owner = 0\n"
                     "  error code   = 13\n"
                     "  error desc   = the link is neither the caller's nor the folder owner's");
  };
  const run_result run = RunTool({"a.log", "-o=shared/" + odd}, dir.path());
  EXPECT_EQ(run.status, 255);
  const std::string shown = dir.path() + "shared/r\\x1b[2J\\x0a  fake.csv";
  EXPECT_EQ(run.err, refused(shown, shown));
  EXPECT_EQ(ReadText(dir / "rootonly/secret"), "root's secret");
  EXPECT_EQ(Names(dir / "rootonly"), "secret;");
  EXPECT_EQ(Names(dir / "shared"), odd + ";");
  // A link to a folder on the output's path, named in the report as the
  // output is: its odd name escaped whole, its line feed no line of its own.
  const std::string odd_folder = "d\x1b\n  fake = 1";
  ASSERT_EQ(::symlink((dir / "rootonly").c_str(), (dir / ("shared/" + odd_folder)).c_str()), 0);
  ASSERT_EQ(::lchown((dir / ("shared/" + odd_folder)).c_str(), 65534, 65534), 0);
  const run_result through = RunTool({"a.log", "-o=shared/" + odd_folder + "/x.csv"}, dir.path());
  EXPECT_EQ(through.status, 255);
  const std::string folder_shown = dir.path() + "shared/d\\x1b\\x0a  fake = 1";
  EXPECT_EQ(through.err, refused(folder_shown + "/x.csv", folder_shown));
  EXPECT_EQ(Names(dir / "rootonly"), "secret;");
}

// Outputs that cannot be written: one report line, status 255, nothing
// made or changed.
TEST(Log2CsvOutput, OutputsThatCannotBeWritten) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  io_test::MakeDir(dir / "folder.csv");
  const struct {
    const char* output;
    std::string report;
  } cases[] = {
      {"-o=folder.csv",
       "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir.path() +
           "folder.csv\n  error code = 21\n  error desc = the file is a directory and write permission is specified"},
      {"-o=nodir/out.csv",
       "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir.path() +
           "nodir/out.csv\n  error code = 2\n  error desc = file dose not exists or can't be created"},
  };
  for (const auto& c : cases) {
    const run_result run = RunTool({"a.log", c.output}, dir.path());
    EXPECT_EQ(run.status, 255) << c.output;
    EXPECT_EQ(run.err, FatalLine(c.report)) << c.output;
    EXPECT_EQ(Names(dir.path()), "a.log;folder.csv;") << c.output;
  }
}

// A device or a FIFO takes the rows in place and has nothing to sync:
// the run succeeds. Fault: the sync of the written output failed such a
// run (EINVAL) after every row had gone out.
TEST(Log2CsvOutput, ADeviceOrAFifoTakesTheRows) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  for (const char* sync_step : {"", "1"}) {
    run_options options;
    options.cwd = dir.path();
    if (*sync_step) options.env = {{SyncTestVariable, sync_step}};
    const run_result device = RunTool({"a.log", "-o=/dev/null", "-p=g10"}, options);
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_EQ(device.out, "1.50");
    EXPECT_EQ(device.err, "");

    const std::string fifo = dir / "rows.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string taken;
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      taken.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    const run_result piped = RunTool({"a.log", "-o=" + fifo}, options);
    reader.join();
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(taken, WorkedExampleRow + "\r\n");
    EXPECT_EQ(Names(dir.path()), "a.log;rows.fifo;");
    std::filesystem::remove(fifo);
  }
}

// Standard output that fails (a full device, a closed descriptor, a pipe
// without reader): one report line with the cause and status 255; the CSV
// is complete all the same.
TEST(Log2CsvOutput, AFailingStandardOutputIsReported) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  const struct {
    const char* name;
    std::string cause;
  } cases[] = {
      {"full", "there was no free space remaining on the device"},
      {"closed", "standard output is closed"},
      {"pipe", "the pipe has no reader any more"},
  };
  // The usage too: a failure to tell it is said, not lost at exit.
  for (const bool usage : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(usage ? "the usage" : "the total");
      ::unlink((dir / "output.csv").c_str());
      int err_pipe[2], out_pipe[2];
      ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
      ::close(out_pipe[0]);  // a reader that has gone
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        const std::string which = c.name;
        if (which == "full") ::dup2(::open("/dev/full", O_WRONLY), 1);
        if (which == "closed") ::close(1);
        if (which == "pipe") ::dup2(out_pipe[1], 1);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        if (usage) ::execl(ToolPath.c_str(), ToolPath.c_str(), static_cast<char*>(nullptr));
        ::execl(ToolPath.c_str(), ToolPath.c_str(), "*.log", "-p=g10", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(err_pipe[1]);
      ::close(out_pipe[1]);
      std::string err;
      char buffer[4096];
      for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
      ::close(err_pipe[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << c.name;
      EXPECT_EQ(err, FatalLine("RunLogToCsv - failed writing standard output: " + c.cause)) << c.name;
      EXPECT_EQ(ReadText(dir / "output.csv"), usage ? "<missing>" : WorkedExampleRow) << c.name;
    }
  }
}

// An output whose folder takes no new file (not writable, the file is) is
// written in place: the same file, emptied when the run starts. A failed
// run leaves the rows before the failure and none of the old content; a
// kill, an interrupt, a termination or a hang-up the rows written so far;
// an output that is not there is not made.
TEST(Log2CsvOutput, AnOutputWhoseFolderTakesNoNewFileIsWrittenInPlace) {
  if (!CanRunAsNobody()) GTEST_SKIP() << WhyNotAsNobody();
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const char* folder : {"logs", "big", "out"}) io_test::MakeDir(dir / folder);
  WriteText(dir / "logs/a.log", ManyBlocks(3, 1));
  WriteText(dir / "logs/b.log", ManyBlocks(3, 2));
  WriteText(dir / "big/a.log", ManyBlocks(300000, 3));  // about 11 MB of rows
  const auto rows_of = [&](const std::string& pattern) {
    const run_result named = RunTool({pattern, "-o=rows.csv"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    return ReadText(dir / "rows.csv");
  };
  const std::string rows = rows_of("logs/?.log"), big_rows = rows_of("big/a.log");
  const std::string out = dir / "out/out.csv";
  WriteText(out, "old rows");
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir / "out").c_str(), 0555), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  run_options options;
  options.cwd = dir.path();
  options.as_nobody = true;

  const run_result done = RunTool({"logs/?.log", "-o=out/out.csv"}, options);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(ReadText(out), rows);

  WriteText(out, "old rows");
  WriteText(dir / "logs/c.log", WorkedExampleLog);
  ASSERT_EQ(::chmod((dir / "logs/c.log").c_str(), 0600), 0);
  const run_result failed = RunTool({"logs/?.log", "-o=out/out.csv"}, options);
  EXPECT_EQ(failed.status, 255);
  // The open of a file under the folder that the run may not have.
  const auto denied = [&](const std::string& path) {
    return FatalLine("CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir.path() + path +
                     "\n  error code = 13\n  error desc = permission denied or confilct flags compination");
  };
  EXPECT_EQ(failed.err, denied("logs/c.log"));
  EXPECT_EQ(ReadText(out), rows);

  const run_result missing = RunTool({"logs/a.log", "-o=out/new.csv"}, options);
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, denied("out/new.csv"));

  for (const int signal_number : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    WriteText(out, "old rows");
    background_run run({"big/a.log", "-o=out/out.csv"}, dir.path(), {}, "", {}, true);
    // Past the old content's 8 bytes: a write of rows is in.
    ASSERT_TRUE(run.StopWhen([&] {
      const std::uintmax_t size = std::filesystem::file_size(out);
      return size > 8 && size < big_rows.size();
    }));
    ::kill(run.pid(), signal_number);
    run.Continue();
    EXPECT_EQ(run.Wait(), 128 + signal_number);
    const std::string csv = ReadText(out);
    EXPECT_GT(csv.size(), 0u);
    EXPECT_LT(csv.size(), big_rows.size());
    EXPECT_TRUE(big_rows.compare(0, csv.size(), csv) == 0) << "not the first " << csv.size() << " bytes of the rows";
  }
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Names(dir / "out"), "out.csv;");
  ::chmod((dir / "out").c_str(), 0755);
}

// A pattern that matches only what is not a regular file: status 1 and the
// one line, no CSV.
TEST(Log2CsvOutput, NothingToReadIsSaid) {
  temp_dir dir;
  io_test::MakeDir(dir / "d.log");
  ASSERT_EQ(::mkfifo((dir / "f.log").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("missing", (dir / "g.log").c_str()), 0);
  const run_result run = RunTool({"*.log"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "qorma-log2csv: no regular file matched the pattern \"*.log\"\n");
  EXPECT_EQ(Names(dir.path()), "d.log;f.log;g.log;");
}

}  // namespace

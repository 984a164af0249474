// qorma-log2csv's -o resolved as the kernel resolves a path: ".." after a
// link is taken from the folder the link led to, and the reports name the
// output as typed after the working folder, or as far as it was resolved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using io_test::Names;

// The file the kernel's open of the path for writing (O_CREAT) reaches, by
// its full path; the open's errno text where it fails. The file it made
// is removed again.
std::string FileTheKernelReaches(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor < 0) return std::string("<") + std::strerror(errno) + ">";
  char text[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), text, sizeof text);
  ::close(descriptor);
  const std::string reached = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "<unread>";
  ::unlink(reached.c_str());
  return reached;
}

// x/ldir leads to deep/a/b: "x/ldir/.." is deep/a, as the shell's
// "printf M > x/ldir/../k.csv" has it, typed relative, full or with
// backslashes for separators. The CSV appears there and nowhere else.
// Fault: the output was made full and its ".." dropped by its text, which
// made x/k.csv, a file nobody named.
TEST(Log2CsvOutputPath, DotDotAfterALinkIsWhereTheKernelPutsIt) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  for (const char* folder : {"x", "deep", "deep/a", "deep/a/b"}) MakeDir(dir / folder);
  ASSERT_EQ(::symlink("../deep/a/b", (dir / "x/ldir").c_str()), 0);
  const struct {
    std::string output;
    std::string kernel_path;  // the same path with "/" for its separators
    std::string written;
  } cases[] = {
      {"x/ldir/../k.csv", "x/ldir/../k.csv", "deep/a/k.csv"},
      {dir / "x/ldir/../../k2.csv", dir / "x/ldir/../../k2.csv", "deep/k2.csv"},
      {"x\\ldir\\..\\k3.csv", "x/ldir/../k3.csv", "deep/a/k3.csv"},
  };
  for (const auto& c : cases) {
    const std::string kernel_path = c.kernel_path.starts_with('/') ? c.kernel_path : dir / c.kernel_path;
    ASSERT_EQ(FileTheKernelReaches(kernel_path), dir / c.written) << c.output;
    const run_result run = RunTool({"a.log", "-o=" + c.output}, dir.path());
    EXPECT_EQ(run.status, 0) << c.output << run.err;
    EXPECT_EQ(ReadText(dir / c.written), WorkedExampleRow) << c.output;
    EXPECT_EQ(Names(dir / "x"), "ldir;") << c.output;
    EXPECT_EQ(Names(dir.path()), "a.log;deep;x;") << c.output;
  }
  EXPECT_EQ(Names(dir / "deep"), "a;k2.csv;");
  EXPECT_EQ(Names(dir / "deep/a"), "b;k.csv;k3.csv;");
}

// The reports of an output with ".." after a link: the log it reaches is
// refused under the output as typed after the working folder; a folder
// missing where the link led is named as far as the path was resolved,
// its odd name escaped whole. Nothing is made.
TEST(Log2CsvOutputPath, ReportsNameTheOutputAsTypedOrAsResolved) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  for (const char* folder : {"x", "deep", "deep/a", "deep/a/b"}) MakeDir(dir / folder);
  ASSERT_EQ(::symlink("../deep/a/b", (dir / "x/ldir").c_str()), 0);
  const std::string odd = "n\x1b\n  fake = 1";
  const struct {
    std::string output;
    std::string report;
  } cases[] = {
      {"x/ldir/../../../a.log", "RunLogToCsv - the output file is also an input log: " + dir.path() +
                                    "x/ldir/../../../a.log"},
      {"x/ldir/../" + odd + "/out.csv",
       "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir.path() +
           "deep/a/n\\x1b\\x0a  fake = 1/out.csv\n  error code = 2\n"
           "  error desc = file dose not exists or can't be created"},
  };
  for (const auto& c : cases) {
    const run_result run = RunTool({"a.log", "-o=" + c.output}, dir.path());
    EXPECT_EQ(run.status, 255) << c.output;
    EXPECT_EQ(run.err, FatalLine(c.report)) << c.output;
    EXPECT_EQ(ReadText(dir / "a.log"), WorkedExampleLog);
    EXPECT_EQ(Names(dir.path()), "a.log;deep;x;");
    EXPECT_EQ(Names(dir / "deep/a"), "b;");
  }
}

// Another process's descriptor of a file since removed ("sleep 30 >
// held.csv & rm held.csv", then -o=/proc/$!/fd/1) takes the rows in the
// open file, as the shell's ">" into it would: the run ends 0 and no file
// appears under the link's text. Fault: a new file "held.csv (deleted)"
// was made, and the open file kept its old bytes.
TEST(Log2CsvOutputPath, AnotherProcesssRemovedFileTakesTheRows) {
  temp_dir dir;
  WriteText(dir / "a.log", WorkedExampleLog);
  MakeDir(dir / "out");
  WriteText(dir / "out/held.csv", std::string(300, 'o'));
  const int held = ::open((dir / "out/held.csv").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the file until the gate closes.
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(held);
  ASSERT_EQ(::unlink((dir / "out/held.csv").c_str()), 0);
  const std::string output = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(held);
  const run_result run = RunTool({"a.log", "-o=" + output}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(output), WorkedExampleRow);
  EXPECT_EQ(Names(dir / "out"), "");
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace

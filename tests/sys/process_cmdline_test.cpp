// The process's own command line: the shaping of /proc/self/cmdline, and
// real children of this test program started with chosen arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "subst/process_context.h"
#include "sys/process.h"
#include "textconv/text_conversion.h"

namespace {

using namespace Velk;

// Checks how the NUL-separated argument list of a process becomes one line of text. FormatCmdLine
// is tested on raw bytes first, then the line for this process is compared with its own proc file.
// Last, RunChild starts this program again with chosen arguments, and the Report test in that
// child writes what it sees to a temporary file.
std::string Str(const stringEx& s) { return std::string(s.c_str(), s.length()); }

TEST(FormatCmdLine, ShapesTheKernelsList) {
  struct Case {
    std::string raw;
    std::string line;
  };
  // The sizes are given because a plain literal would end at its first NUL. Empty arguments are
  // dropped, the others are joined by one space, and those with white space are put in quotes when
  // there is more than one argument. Quotes inside an argument are not escaped, so the argument q"
  // stays as it is.
  const Case cases[] = {
      {std::string(""), ""},
      {std::string("\0\0", 2), ""},
      {std::string("prog\0", 5), "prog"},
      {std::string("prog\0a b\0c\0", 11), "prog \"a b\" c"},
      {std::string("x y\0", 4), "x y"},  // one argument: never quoted
      {std::string("x y"), "x y"},       // a rewritten title without NUL
      {std::string("prog\0\0c\0", 8), "prog c"},
      {std::string("prog\0\0\0", 7), "prog"},
      {std::string("p\0t\tab\0v\vt\0r\rx\0n\nx\0", 21), "p \"t\tab\" \"v\vt\" \"r\rx\" \"n\nx\""},
      {std::string("p\0say \"hi\"\0q\"\0", 15), "p \"say \"hi\"\" q\""},
      {std::string("\0a\0b", 4), "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(IMPL::FormatCmdLine(stringEx(c.raw.data(), c.raw.size()))), c.line)
        << testing::PrintToString(c.raw);
  }
}

TEST(CmdLine, ThisProcessMatchesItsProcFile) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line = Str(GetCmdLine());
  EXPECT_EQ(line, Str(IMPL::FormatCmdLine(stringEx(raw.data(), raw.size()))));
  EXPECT_EQ(Str(CProcess::GetCmdLine()), line);
  EXPECT_EQ(Str(ToMbcs(GetCmdLine<wchar_t>())), line);
}

// The child's side: runs only in a child started by RunChild, and writes
// the three forms of its command line, one per line.
TEST(CmdLineChild, Report) {
  // The variable both names the report file and marks the process as a child; an ordinary run of
  // the suite skips here.
  const char* out = std::getenv("VELK_CMDLINE_OUT");
  if (!out) GTEST_SKIP() << "runs in a child of CmdLine tests";
  std::ofstream file(out, std::ios::binary);
  file << Str(GetCmdLine()) << '\n'
       << Str(CProcess::GetCmdLine()) << '\n'
       << Str(ToMbcs(GetCmdLine<wchar_t>())) << '\n';
}

// Starts this program with exactly `args` and returns the lines it reports.
std::vector<std::string> RunChild(const std::vector<std::string>& args) {
  char name[] = "/tmp/velk_cmdline_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("VELK_CMDLINE_OUT", name, 1);
    // The filter goes through the environment because the argument list must hold exactly what the
    // case asks for.
    setenv("GTEST_FILTER", "CmdLineChild.Report", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // The program is found through /proc/self/exe, so argv[0] is free to be "prog" or "x y".
    execv("/proc/self/exe", argv.data());
    // Reached only if execv fails. _exit keeps the copied test program from running the parent's
    // exit handlers, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(name, std::ios::binary);
  std::vector<std::string> lines;
  // The report has one form per line, so an argument with a newline in it would break this split.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(name);
  return lines;
}

TEST(CmdLine, ChildrenWithChosenArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"prog", "a b", "c"}, "prog \"a b\" c"},
      {{"x y"}, "x y"},
      {{"prog", "", "c"}, "prog c"},
      {{"prog", "x", "a b"}, "prog x \"a b\""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = RunChild(c.args);
    // The test must stop here on a wrong count, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 3u) << c.line;
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1], c.line);  // CProcess::GetCmdLine
    EXPECT_EQ(lines[2], c.line);  // the wide form
  }
}

}  // namespace

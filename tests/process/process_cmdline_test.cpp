// The process's own command line: the shaping of /proc/self/cmdline, and
// real children of this test program started with chosen arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/process.h"
#include "process/program_context.h"
#include "textconv/text_conversion.h"

namespace {

using namespace Velk;
using namespace std::string_literals;

// Checks how a process learns its command line and its program path. FormatCmdLine is fed raw
// NUL-separated lists, the running test is compared with its own /proc entry, and RunChild
// executes this program again with chosen arguments, where the Report test writes its answers to a
// temporary file named in VELK_CMDLINE_OUT. The program path tests then do without the executable
// link, either through a seccomp filter in a forked child or through a hook that supplies the
// command line.
std::string Str(const stringEx& s) { return std::string(s.c_str(), s.length()); }

const int code_marker = 0;

// readlink adds no terminating NUL, so the string is built from the returned length. A failure
// gives an empty string, which callers rule out before they compare.
std::string ExeLink() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(FormatCmdLine, ShapesTheKernelsList) {
  struct Case {
    std::string raw;
    std::string line;
  };
  // The s suffix keeps the embedded NULs. Arguments end at a NUL, empty ones vanish, and one
  // holding white space is quoted if it is not alone: prog, a b, c becomes prog "a b" c. Quotes
  // inside an argument stay unescaped. In a new case, do not put an octal digit right after \0, as
  // it would become part of the escape.
  const Case cases[] = {
      {""s, ""},
      {"\0\0"s, ""},
      {"prog\0"s, "prog"},
      {"prog\0a b\0c\0"s, "prog \"a b\" c"},
      {"x y\0"s, "x y"},  // one argument: never quoted
      {"x y"s, "x y"},    // a rewritten title without NUL
      {"prog\0\0c\0"s, "prog c"},
      {"prog\0\0\0"s, "prog"},
      {"p\0t\tab\0v\vt\0r\rx\0n\nx\0"s, "p \"t\tab\" \"v\vt\" \"r\rx\" \"n\nx\""},
      {"p\0say \"hi\"\0q\"\0"s, "p \"say \"hi\"\" q\""},
      {"\0a\0b"s, "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(IMPL::FormatCmdLine(stringEx(c.raw.data(), c.raw.size()))), c.line)
        << testing::PrintToString(c.raw);
  }
}

TEST(CmdLine, ThisProcessMatchesItsProcFile) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line = Str(GetCmdLine());
  EXPECT_EQ(line, Str(IMPL::FormatCmdLine(stringEx(raw.data(), raw.size()))));
  EXPECT_EQ(Str(CProcess::GetCmdLine()), line);
  EXPECT_EQ(Str(ToMbcs(GetCmdLine<wchar_t>())), line);
}

// The child's side: runs only in a child started by RunChild, and writes
// the three forms of its command line and its program path, one per line.
TEST(CmdLineChild, Report) {
  const char* out = std::getenv("VELK_CMDLINE_OUT");
  if (!out) GTEST_SKIP() << "runs in a child of CmdLine tests";
  std::ofstream file(out, std::ios::binary);
  // ChildrenWithChosenArguments picks these lines by index, so their order is fixed, and an
  // argument containing a newline would shift them.
  file << Str(GetCmdLine()) << '\n'
       << Str(CProcess::GetCmdLine()) << '\n'
       << Str(ToMbcs(GetCmdLine<wchar_t>())) << '\n'
       << Str(GetProgramPath("unused", nullptr)) << '\n';
}

// Starts this program with exactly `args` and returns the lines it reports.
std::vector<std::string> RunChild(const std::vector<std::string>& args) {
  // mkstemp fills in the X characters in place, hence a writable array. The descriptor is closed
  // at once; the child opens the file again by name.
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
    // The filter travels in the environment because a --gtest_filter argument would show up in the
    // command line under test. Both variables are set after the fork, so the parent's environment
    // stays as it was.
    setenv("GTEST_FILTER", "CmdLineChild.Report", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv("/proc/self/exe", argv.data());
    // Reached only when execv fails; the non-zero status then fails the parent's check below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(name, std::ios::binary);
  std::vector<std::string> lines;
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
    ASSERT_EQ(lines.size(), 4u) << c.line;
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1], c.line);  // CProcess::GetCmdLine
    EXPECT_EQ(lines[2], c.line);  // the wide form
    // Whatever it was called, the program is this test's executable.
    EXPECT_EQ(lines[3], ExeLink());
  }
}

TEST(ProgramPath, InANormalProcessTheExecutableLink) {
  const std::string exe = ExeLink();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(Str(GetProgramPath(stringEx("ignored"), nullptr)), exe);
  EXPECT_EQ(Str(GetProgramPath(static_cast<const char*>(nullptr), &code_marker)), exe);
}

// Runs `body` in a child whose readlink and readlinkat calls fail with
// EACCES (a seccomp filter), so that no /proc/<pid>/exe link can be read;
// gives what the body returned, or a note of how the child ended.
template <class Body>
std::string WithoutReadlink(Body body) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t arch = 0;
#endif
  if (arch == 0) return "no filter for this processor";
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The two last numbers of a jump count the instructions to skip on a match and on a mismatch.
    // A matching processor skips the kill; a readlink call skips 2 and a readlinkat call skips 1,
    // both landing on the EACCES return, and other calls fall through to ALLOW. Inserting an
    // instruction therefore means recounting. The processor is checked first because call numbers
    // differ between processors. Without a readlink call, readlinkat is tested twice, which keeps
    // the offsets the same.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_readlink
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlink, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlinkat, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlinkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // An unprivileged process may install a filter only after PR_SET_NO_NEW_PRIVS. Neither setting
    // can be undone, which is why this happens in a child.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      _exit(3);
    char probe[8];
    // Proves that the filter works before the body runs; otherwise a readable link could go
    // unnoticed.
    if (readlink("/proc/self/exe", probe, sizeof probe) != -1 || errno != EACCES) _exit(4);
    const std::string result = body();
    (void)!write(report[1], result.data(), result.size());
    _exit(0);
  }
  // While the parent held its own copy of the write end, the loop below would never see the end of
  // the data.
  close(report[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code: _exit(3) shows as 768, that is 3 * 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return result;
}

// Without the executable link, the module mapped at the given address: a
// library's address gives that library, not this program.
TEST(ProgramPath, WithoutTheExecutableLinkTheModuleAtTheAddress) {
  const void* in_libc = reinterpret_cast<const void*>(&gnu_get_libc_version);
  const std::string libc = Str(CProcess::GetCurrentProcess().GetModuleFilePathByAny(in_libc));
  ASSERT_FALSE(libc.empty());
  // The library must differ from the program, or the final comparison could not tell which of the
  // two was found.
  ASSERT_NE(libc, ExeLink());
  EXPECT_EQ(WithoutReadlink([&] { return Str(GetProgramPath(stringEx("unused"), in_libc)); }), libc);
}

// The fallback steps, with the executable link treated as unreadable and
// the command line chosen by the test.
class ProgramPathFallback : public testing::Test {
 protected:
  static inline std::string cmdline;
  // Static, as the hook takes a plain function address. The text is read at each call, so a test
  // can set cmdline after SetUp has installed the hook.
  static stringEx CmdLine() { return stringEx(cmdline.c_str()); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velk_progpath_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    IMPL::SetProgramPathCmdLineHook(&CmdLine);
  }
  void TearDown() override {
    // The hook outlives the fixture object unless it is cleared, and would feed later tests a
    // stale command line.
    IMPL::SetProgramPathCmdLineHook(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string MakeProgram(const std::string& name) {
    const std::filesystem::path file = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change.
    std::ofstream(file) << "#!/bin/sh\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(ProgramPathFallback, TheFirstArgumentOfTheCommandLine) {
  const std::string program = MakeProgram("tool one");
  // The space in "tool one" makes the quotes matter: the first argument runs to the closing quote,
  // not to the first space.
  cmdline = "\"" + program + "\" -x \"a b\"";
  EXPECT_EQ(Str(GetProgramPath(stringEx("other"), nullptr)), program);
}

TEST_F(ProgramPathFallback, ABareNameIsSearchedInPath) {
  const std::string program = MakeProgram("velk_probe_prog");
  // The missing directory comes first to show that the search goes on past an entry without the
  // program.
  setenv("PATH", ("/nonexistent_dir:" + dir_.string()).c_str(), 1);
  cmdline = "velk_probe_prog -v";
  EXPECT_EQ(Str(GetProgramPath(stringEx(), nullptr)), program);
  // The fallback name serves only when the command line is empty.
  cmdline.clear();
  EXPECT_EQ(Str(GetProgramPath("velk_probe_prog", nullptr)), program);
}

TEST_F(ProgramPathFallback, ANameFoundNowhereGivesItsFullForm) {
  cmdline.clear();
  setenv("PATH", dir_.string().c_str(), 1);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Str(GetProgramPath("velk_no_such_prog", nullptr)), cwd + "/velk_no_such_prog");
  // With neither a command line nor a name the result is empty, not the current directory.
  EXPECT_EQ(Str(GetProgramPath(stringEx(), nullptr)), "");
  EXPECT_EQ(Str(GetProgramPath(static_cast<const char*>(nullptr), nullptr)), "");
}

}  // namespace

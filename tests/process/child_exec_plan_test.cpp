// What a fork child executes, worked out before the fork: its environment
// and the program's path must be what putenv of the list and execvp would
// have given in the child. The C library is the oracle: the same requests
// run through putenv and execvp in a forked child of the test.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_test_util.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_spawn_child.h"
#include "process/process_test_util.h"

extern char** environ;

namespace Velk {
namespace {

struct PUTENV_CASE {
  std::vector<std::string> initial;
  std::vector<std::string> list;  // may hold a NUL, which ends the entry
};

std::string Pick(std::mt19937& random, const std::vector<std::string>& choices) {
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Names that are prefixes of each other, the empty name, duplicates,
// entries without '=' in the starting environment, values with '='.
PUTENV_CASE RandomCase(std::mt19937& random) {
  const std::vector<std::string> names = {"A", "AB", "B", "PATH", "A_1", ""};
  const std::vector<std::string> values = {"", "1", "x=y", "two words"};
  PUTENV_CASE c;
  const int initial = std::uniform_int_distribution<int>(0, 6)(random);
  for (int i = 0; i < initial; ++i) {
    const std::string name = Pick(random, names);
    c.initial.push_back(random() % 10 == 0 ? name : name + '=' + Pick(random, values));
  }
  const int entries = std::uniform_int_distribution<int>(0, 6)(random);
  for (int i = 0; i < entries; ++i) {
    std::string entry = Pick(random, names);
    switch (random() % 4) {
      case 0:
        break;  // removal (or nothing, for the empty name)
      case 1:
        entry += '=';
        break;
      default:
        entry += '=' + Pick(random, values);
    }
    if (random() % 12 == 0) entry += std::string("\0tail", 5);
    c.list.push_back(entry);
  }
  return c;
}

std::string Joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += entry + '\x01';
  return text;
}

// Each case's environment after putenv in a child, one line each.
std::vector<std::string> PutEnvInChild(const std::vector<PUTENV_CASE>& cases) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const pid_t pid = process_test::Fork([&] {
    close(ends[0]);
    std::string report;
    for (const PUTENV_CASE& c : cases) {
      std::vector<char*> array;
      for (const std::string& entry : c.initial) array.push_back(strdup(entry.c_str()));
      array.push_back(nullptr);
      environ = array.data();
      for (const std::string& entry : c.list) putenv(strdup(entry.c_str()));
      for (char** entry = environ; *entry; ++entry) report += std::string(*entry) + '\x01';
      report += '\n';
    }
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t put = write(ends[1], report.data() + done, report.size() - done);
      if (put <= 0) _exit(1);
      done += static_cast<std::size_t>(put);
    }
    _exit(0);
  });
  close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  process_test::Collect(pid);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(ProcessExecPlan, PutEnvListMatchesTheCLibrary) {
  std::mt19937 random(20240611);
  std::vector<PUTENV_CASE> cases;
  for (int i = 0; i < 600; ++i) cases.push_back(RandomCase(random));
  const std::vector<std::string> expected = PutEnvInChild(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<stringEx> list;
    for (const std::string& entry : cases[i].list) list.emplace_back(entry.data(), entry.size());
    std::vector<std::string> entries = cases[i].initial;
    IMPL::ApplyPutEnvList(entries, list);
    EXPECT_EQ(Joined(entries), expected[i]) << "case " << i << ": " << Joined(cases[i].initial) << " with "
                                            << Joined(cases[i].list);
  }
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string Script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

// What ran (its output) and the exit code.
struct OUTCOME {
  std::string output;
  int code = -1;
  bool operator==(const OUTCOME&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OUTCOME& outcome) {
  return out << "'" << outcome.output << "' exit " << outcome.code;
}

// The old child's way: in the working directory, putenv of each entry,
// execvp, 254 when it returns. Input from /dev/null, as the spawn's ended
// input pipe.
OUTCOME ExecvpInChild(const std::string& dir, const std::vector<std::string>& list,
                      const std::vector<std::string>& command) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const pid_t pid = process_test::Fork([&] {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    if (chdir(dir.c_str()) != 0) _exit(250);
    for (const std::string& entry : list) putenv(strdup(entry.c_str()));
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(254);
  });
  close(ends[1]);
  OUTCOME outcome;
  char buffer[256];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
  return outcome;
}

// The same through the spawn's fork path (a working directory); the
// arguments after the first quoted for the command-line parser.
OUTCOME SpawnInDir(const std::string& dir, const std::vector<std::string>& list,
                   const std::vector<std::string>& command) {
  std::vector<stringEx> environment;
  for (const std::string& entry : list) environment.emplace_back(entry.c_str());
  std::string line = command[0];
  for (std::size_t i = 1; i < command.size(); ++i) line += " '" + command[i] + "'";
  CProcess child;
  CPipe out, in;
  child.Create(&out, &in, stringEx(line.c_str()), stringEx(dir.c_str()), environment, -1, false, false);
  in.Close();
  OUTCOME outcome;
  char buffer[256];
  for (std::uint64_t got; (got = out.ReadAll(buffer, sizeof buffer, false)) > 0;) outcome.output.append(buffer, got);
  EXPECT_TRUE(child.Wait());
  outcome.code = child.GetExitCode();
  return outcome;
}

// The program is looked up through the PATH the list leaves, relative to
// the working directory, past missing, refused and unrunnable candidates,
// and stops at a failure that means the file was found but could not run.
TEST(ProcessExecPlan, SearchMatchesExecvp) {
  io_test::temp_dir base;
  const std::string root = base.path();
  for (const char* dir : {"miss", "deny", "first", "second", "noshebang", "badinterp", "loop", "sub", "isdir"})
    ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
  WriteFile(root + "first/prog", Script("first"), 0755);
  WriteFile(root + "second/prog", Script("second"), 0755);
  WriteFile(root + "deny/prog", Script("denied"), 0644);
  WriteFile(root + "noshebang/prog", "echo through the shell $#: $0 $*\n", 0755);
  WriteFile(root + "badinterp/prog", "#!/no/such/interpreter\n", 0755);
  ASSERT_EQ(symlink("prog", (root + "loop/prog").c_str()), 0);
  ASSERT_EQ(mkdir((root + "isdir/prog").c_str(), 0755), 0);
  WriteFile(root + "sub/prog", Script("relative"), 0755);
  WriteFile(root + "prog", Script("working directory"), 0755);
  const std::string too_long(PATH_MAX, 'a');
  // A program whose path is longer than a file name can be, and one whose
  // name is as long as a file name can be.
  std::string deep = "deep";
  ASSERT_EQ(mkdir((root + deep).c_str(), 0755), 0);
  for (int level = 0; level < 5; ++level) {
    deep += '/' + std::string(60, 'd');
    ASSERT_EQ(mkdir((root + deep).c_str(), 0755), 0);
  }
  deep += "/prog";
  WriteFile(root + deep, Script("deep"), 0755);
  ASSERT_GT(deep.size(), std::size_t{NAME_MAX});
  const std::string longest_name(NAME_MAX, 'n');
  WriteFile(root + "first/" + longest_name, Script("longest name"), 0755);

  struct search_case {
    const char* name;
    std::vector<std::string> list;
    std::vector<std::string> command;
  };
  const search_case cases[] = {
      {"second after a missing one", {"PATH=" + root + "miss:" + root + "second"}, {"prog"}},
      {"first of two", {"PATH=" + root + "first:" + root + "second"}, {"prog"}},
      {"past a file without execute permission", {"PATH=" + root + "deny:" + root + "second"}, {"prog"}},
      {"past a directory of the name", {"PATH=" + root + "isdir:" + root + "second"}, {"prog"}},
      {"past a missing interpreter", {"PATH=" + root + "badinterp:" + root + "second"}, {"prog"}},
      {"a file the kernel refuses goes to the shell", {"PATH=" + root + "noshebang:" + root + "second"}, {"prog"}},
      {"the shell gets every argument", {"PATH=" + root + "noshebang"}, {"prog", "x", "y z"}},
      {"a symlink loop stops the search", {"PATH=" + root + "loop:" + root + "second"}, {"prog"}},
      {"only refused candidates", {"PATH=" + root + "deny:" + root + "miss"}, {"prog"}},
      {"empty element is the working directory", {"PATH=" + root + "miss::" + root + "second"}, {"prog"}},
      {"empty PATH", {"PATH="}, {"prog"}},
      {"relative element", {"PATH=sub"}, {"prog"}},
      {"later entry wins", {"PATH=" + root + "second", "PATH=" + root + "first"}, {"prog"}},
      {"name with a slash", {"PATH=" + root + "second"}, {"sub/prog"}},
      {"name with a slash, refused", {"PATH=" + root + "second"}, {"deny/prog"}},
      {"removed PATH takes the default", {"PATH"}, {"sh", "-c", "echo default"}},
      {"not found", {"PATH=" + root + "miss"}, {"prog"}},
      {"an element too long for the C library's buffer", {"PATH=" + too_long + ":" + root + "miss"}, {"prog"}},
      {"a name longer than a file name can be", {"PATH=" + root + "miss"}, {std::string(NAME_MAX + 1, 'p')}},
      {"a name as long as a file name can be", {"PATH=" + root + "miss:" + root + "first"}, {longest_name}},
      {"an absolute path longer than a file name can be", {"PATH=" + root + "miss"}, {root + deep}},
      {"a relative path longer than a file name can be", {"PATH=" + root + "miss"}, {deep}},
      {"the caller's PATH without a list", {}, {"sh", "-c", "echo caller"}},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    const OUTCOME expected = ExecvpInChild(root, c.list, c.command);
    EXPECT_EQ(SpawnInDir(root, c.list, c.command), expected);
  }
  // The oracle's cases do what their names say.
  EXPECT_EQ(ExecvpInChild(root, {"PATH=" + root + "noshebang"}, {"prog", "x", "y z"}),
            (OUTCOME{"through the shell 2: " + root + "noshebang/prog x y z\n", 0}));
  EXPECT_EQ(ExecvpInChild(root, {"PATH=" + root + "loop:" + root + "second"}, {"prog"}), (OUTCOME{"", 254}));
  EXPECT_EQ(ExecvpInChild(root, {"PATH=" + too_long + ":" + root + "miss"}, {"prog"}),
            (OUTCOME{"working directory\n", 0}));
  EXPECT_EQ(ExecvpInChild(root, {"PATH=" + root + "first"}, {longest_name}), (OUTCOME{"longest name\n", 0}));
  EXPECT_EQ(ExecvpInChild(root, {"PATH=" + root + "miss"}, {root + deep}), (OUTCOME{"deep\n", 0}));
}

}  // namespace
}  // namespace Velk

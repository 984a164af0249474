// CDir links, forwarding scripts, modes and the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// GoogleTest builds a fresh fixture for each test, so the tests in this suite can reuse names such
// as "file" or "link" without meeting each other's leftovers.
class DirLinks : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) const { return io_test::ReadText(tmp / name); }

  io_test::temp_dir tmp;
};

// Tells a real symbolic link from a forwarding script: readlink fails on a regular file, so a
// script gives "<not a link>".
std::string LinkText(const std::string& path) {
  char text[PATH_MAX];
  // readlink doesn't follow the link and writes no terminating zero, so the string is built from
  // the returned length.
  const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
  return n < 0 ? "<not a link>" : std::string(text, static_cast<std::size_t>(n));
}

// Runs /bin/sh with the script and the arguments; its exit status.
int RunShell(const std::string& script, const std::vector<std::string>& arguments) {
  // execv wants non-const pointers but leaves the strings alone. They belong to the caller's
  // objects, which outlive the call, and the list is built before fork so that the child has
  // nothing left to do but exec.
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>(script.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child leaves through _exit when exec fails, so it never flushes the parent's copied
  // buffers or runs on into the test code; 127 is then the status seen.
  if (pid == 0) {
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A shell killed by a signal has no exit status and yields -1, which no expected 0 can match.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script has a fixed layout: the shebang, one "# " line for each line of the description (even
// an empty one), a cd line only when a folder is given, then the quoted target, the arguments as
// they stand and "$@".
TEST_F(DirLinks, ScriptBytes) {
  const std::string t = tmp / "target";
  // Folder "w\x//" becomes "w/x/": backslashes turn into slashes and trailing slashes shrink to
  // one. "-" becomes "./-", since cd would take a bare "-" as the previous directory. Quotes,
  // dollars and backticks are escaped in the folder but not in the description, where the "# "
  // already makes them inert.
  const struct {
    const char *arguments, *description, *folder;
    std::string script;
  } rows[] = {
      {"-v", "", "", "#!/bin/sh\n# \n\"" + t + "\" -v \"$@\"\n"},
      {"", "", "/w", "#!/bin/sh\n# \ncd \"/w\"\n\"" + t + "\"  \"$@\"\n"},
      {"-a", "one\ntwo", "", "#!/bin/sh\n# one\n# two\n\"" + t + "\" -a \"$@\"\n"},
      {"-a", "end\n", "w\\x//", "#!/bin/sh\n# end\n# \ncd \"w/x/\"\n\"" + t + "\" -a \"$@\"\n"},
      {"", "", "-", "#!/bin/sh\n# \ncd \"./-\"\n\"" + t + "\"  \"$@\"\n"},
      {"", "$(no) `no`", "/a\"$`b", "#!/bin/sh\n# $(no) `no`\ncd \"/a\\\"\\$\\`b\"\n\"" + t + "\"  \"$@\"\n"},
  };
  for (const auto& row : rows) {
    // Every row writes the same path, so an existing script must be replaced whole; the fifth
    // script is shorter than the fourth and would show any bytes left behind.
    CDir::MakeSymbolicLink(Ex(tmp / "link"), Ex(t), Ex(row.arguments), Ex(row.description), Ex(row.folder));
    EXPECT_EQ(Read("link"), row.script) << row.arguments << "|" << row.description << "|" << row.folder;
  }
}

TEST_F(DirLinks, EmptyArgumentsAndFolderMakeARealLink) {
  io_test::WriteText(tmp / "file", "data");
  // With neither arguments nor folder there is no script to hold the description, so it is
  // dropped.
  CDir::MakeSymbolicLink(Ex(tmp / "abs"), Ex(tmp / "file"), stringEx(), Ex("ignored"), stringEx());
  EXPECT_EQ(LinkText(tmp / "abs"), tmp / "file");
  // A relative target resolves from the link's folder.
  io_test::MakeDir(tmp / "sub");
  // The backslash in the link's own path works as a separator, while the target text is stored
  // unchanged.
  CDir::MakeSymbolicLink(Ex(tmp / "sub\\rel"), Ex("../file"), stringEx(), stringEx(), stringEx());
  EXPECT_EQ(LinkText(tmp / "sub/rel"), "../file");
  EXPECT_EQ(Read("sub/rel"), "data");
}

// The script's mode is 0777 less the creation mask, which stays as it was.
TEST_F(DirLinks, ScriptModeFollowsTheCreationMask) {
  // The creation mask belongs to the whole process, so it is changed only within InChild, and the
  // results come back as text to be compared here.
  const std::string result = io_test::InChild([&] {
    std::string modes;
    for (const mode_t mask : {022, 077, 0}) {
      ::umask(mask);
      // The same path is rewritten under each mask, so the mode has to be set on a file that
      // already exists, not just at creation: 0700 from the second pass must widen to 0777 in the
      // third.
      CDir::MakeSymbolicLink(Ex(tmp / "s"), Ex("/bin/true"), Ex("-x"), stringEx(), stringEx());
      struct stat status;
      ::stat((tmp / "s").c_str(), &status);
      // A mask can be read only by setting another one; the 0 left here is replaced at the top of
      // the next pass.
      const mode_t now = ::umask(0);
      modes += std::to_string(status.st_mode & 07777) + (now == mask ? ";" : " mask changed;");
    }
    return modes;
  });
  // to_string prints decimal, so the expected text is "493;448;511;".
  EXPECT_EQ(result, std::to_string(0755) + ";" + std::to_string(0700) + ";" + std::to_string(0777) + ";");
}

// The target receives exactly the fixed arguments and the script's own,
// and a path holding shell syntax is taken literally: nothing else runs.
class DirLinkScripts : public DirLinks {
 protected:
  // A program that writes its working directory and arguments to out.txt.
  std::string Printer(const std::string& dir) {
    // Plain concatenation, so dir must end with a slash.
    const std::string path = dir + "prog";
    // Each argument is printed in brackets on its own line, which makes a wrongly split or joined
    // argument visible.
    io_test::WriteText(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                                 (tmp / "out.txt") + "'\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
};

TEST_F(DirLinkScripts, ArgumentsReachTheTarget) {
  const std::string prog = Printer(tmp.path());
  // The fixed arguments go into the script unquoted, so the shell parses them: -v 'x y' arrives as
  // two arguments, ahead of the caller's own.
  CDir::MakeSymbolicLink(Ex(tmp / "fixed"), Ex(prog), Ex("-v 'x y'"), Ex("two\nlines"), stringEx());
  ASSERT_EQ(RunShell(tmp / "fixed", {"a b", "c\"d"}), 0);
  // Without a folder the script stays in the caller's directory. GetPwd ends with a slash and the
  // shell's pwd doesn't, hence the cut.
  const std::string cwd = Str(CDir::GetPwd());
  EXPECT_EQ(Read("out.txt"), cwd.substr(0, cwd.size() - 1) + "\n[-v]\n[x y]\n[a b]\n[c\"d]\n");

  io_test::MakeDir(tmp / "work");
  // A folder alone, with no arguments, is enough to get a script instead of a real link.
  CDir::MakeSymbolicLink(Ex(tmp / "infolder"), Ex(prog), stringEx(), stringEx(), Ex(tmp / "work"));
  ASSERT_EQ(RunShell(tmp / "infolder", {"a b", "c\"d"}), 0);
  EXPECT_EQ(Read("out.txt"), tmp / "work" + "\n[a b]\n[c\"d]\n");
}

TEST_F(DirLinkScripts, ShellSyntaxInPathsRunsNothing) {
  // These forms all stay active inside double quotes, so quoting the path without escaping would
  // run or expand them. The numbered file names show which place leaked: 3 is the link's name, 4
  // and 5 the description, 6 a passed argument.
  const std::string odd = "d$(touch pwned)\"`touch pwned2`$HOME";
  io_test::MakeDir(tmp / odd);
  io_test::MakeDir(tmp / "-w");
  const std::string prog = Printer(tmp / (odd + "/"));
  const std::string folder = odd + "\nx";
  io_test::MakeDir(tmp / folder);
  const std::string link = tmp / "l'\"$(touch pwned3)";
  // The three folders cover shell syntax with a newline, a trailing slash, and a relative name
  // that cd would read as an option.
  for (const std::string& work : {tmp / folder, tmp.path(), std::string("-w")}) {
    io_test::cwd_home saved;
    // The relative "-w" resolves from here, and a stray touch would drop its file where the final
    // check looks. A command run from the target's path would act after the script's cd, which the
    // pass with tmp.path() as folder also brings here.
    io_test::cwd_home::Cd(tmp.path());
    CDir::MakeSymbolicLink(Ex(link), Ex(prog), stringEx(), Ex("$(touch pwned4)\n`touch pwned5`"), Ex(work));
    ASSERT_EQ(RunShell(link, {"$(touch pwned6)"}), 0) << work;
    // pwd prints an absolute path without a trailing slash, so the expected folder is brought to
    // that form.
    const std::string expected_dir = work == "-w" ? tmp / "-w" : work;
    EXPECT_EQ(Read("out.txt"), (expected_dir.back() == '/' ? expected_dir.substr(0, expected_dir.size() - 1)
                                                            : expected_dir) +
                                   "\n[$(touch pwned6)]\n");
  }
  for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5", "pwned6"})
    EXPECT_FALSE(std::filesystem::exists(tmp / name)) << name;
}

TEST_F(DirLinks, Messages) {
  io_test::WriteText(tmp / "file", "");
  const std::string missing = tmp / "missing";
  // The code names the failed operation, such as 23 for a symbolic link, while the number inside
  // the message is the errno: 2, 17 or 20. Both link calls take the new path first, though the
  // message prints the old one first. An empty new path gives "nothing to make" with no further
  // details.
  const struct {
    std::function<void()> call;
    int code;
    std::string message;
  } rows[] = {
      {[&] { CDir::SetAttributes(Ex(missing), 0644); }, 5,
       "CDir::SetAttributes - failed set path attributes\n  path       = " + missing +
           "\n  error code = 2\n  error desc = path does not exists"},
      {[&] { CDir::MakeHardLink(Ex(tmp / "file"), Ex(tmp / "file")); }, 24,
       "CDir::MakeHardLink - failed create hard link\n  old path     = " + tmp / "file" + "\n  new path     = " +
           tmp / "file" + "\n  error number = 17\n  error desc   = the new path already exists"},
      {[&] { CDir::MakeHardLink(Ex(tmp / "new"), stringEx()); }, 24,
       "CDir::MakeHardLink - failed create hard link\n  old path     = \n  new path     = " + tmp / "new" +
           "\n  error number = 2\n  error desc   = invalid path name"},
      {[&] { CDir::MakeHardLink(stringEx(), Ex(tmp / "file")); }, 24, "CDir::MakeHardLink - nothing to make"},
      {[&] { CDir::SetPwd(Ex(missing)); }, 13,
       "CDir::SetPwd - failed set current working dir\n  dir to set = " + missing +
           "\n  error code = 2\n  error desc = path does not exists"},
      {[&] { CDir::SetPwd(Ex(tmp / "file")); }, 13,
       "CDir::SetPwd - failed set current working dir\n  dir to set = " + tmp / "file" +
           "\n  error code = 20\n  error desc = a component of the pathname is not a directory"},
      {[&] { CDir::MakeSymbolicLink(Ex(tmp / "file"), Ex("x"), stringEx(), stringEx(), stringEx()); }, 23,
       "CDir::MakeSymbolicLink - failed create symbolic link\n  old path     = x\n  new path     = " + tmp / "file" +
           "\n  error number = 17\n  error desc   = shortcut file already exists"},
      {[&] { CDir::MakeSymbolicLink(Ex(tmp / "new"), stringEx(), stringEx(), stringEx(), stringEx()); }, 23,
       "CDir::MakeSymbolicLink - failed create symbolic link\n  old path     = \n  new path     = " + tmp / "new" +
           "\n  error number = 2\n  error desc   = invalid shortcut path"},
      {[&] { CDir::MakeSymbolicLink(stringEx(), Ex("x"), Ex("-a"), stringEx(), stringEx()); }, 23,
       "CDir::MakeSymbolicLink - nothing to make"},
      {[&] { CDir::MakeSymbolicLink(Ex(tmp / "new"), Ex(std::string("a\0b", 3)), Ex("-a"), stringEx(), stringEx()); },
       23,
       "CDir::MakeSymbolicLink - failed create symbolic link\n  old path     = " + std::string("a\0b", 3) +
           "\n  new path     = " + tmp / "new" + "\n  error number = 2\n  error desc   = invalid shortcut path"},
      {[&] { CDir::GetAttributes(Ex(missing)); }, 4,
       "CDir::GetAttributes - failed getting path attributes\n@ PosixStat - failed retrive the status of giving "
       "path\n  path       = " +
           missing + "\n  error code = 2\n  error desc = path does not exists"},
  };
  for (const auto& row : rows) {
    const auto failure = Thrown<dirExp>(row.call);
    EXPECT_EQ(failure.code, row.code) << row.message;
    // Compared as whole strings, so the target with an embedded zero must appear in the message
    // with all three of its bytes.
    EXPECT_EQ(failure.message, row.message);
  }
  // Three rows aim at this path with an unusable target; none may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
  // A failure of the file layer while the script is written passes as it is.
  io_test::MakeDir(tmp / "folder");
  EXPECT_EQ(Thrown<sysfileExp>([&] {
              CDir::MakeSymbolicLink(Ex(tmp / "folder"), Ex("x"), Ex("-a"), stringEx(), stringEx());
            }).code,
            4);
}

TEST_F(DirLinks, AttributesRoundTrip) {
  io_test::MakeDir(tmp / "d");
  io_test::WriteText(tmp / "f", "");
  ASSERT_EQ(::chmod((tmp / "d").c_str(), 0705), 0);
  // The value is the full mode with the file type, here 040705, and a trailing slash on the path
  // is accepted.
  const std::uint32_t folder = CDir::GetAttributes(Ex(tmp / "d/"));
  EXPECT_EQ(folder & 0170000, 040000u);
  EXPECT_EQ(folder & 07777, 0705u);
  CDir::SetAttributes(Ex(tmp / "d"), 0777);
  EXPECT_EQ(CDir::GetAttributes(Ex(tmp / "d")) & 07777, 0777u);
  // Passing the type bits back in does no harm: only the permissions change, so a value from
  // GetAttributes can be restored as it is.
  CDir::SetAttributes(Ex(tmp / "d"), static_cast<int>(folder));
  EXPECT_EQ(CDir::GetAttributes(Ex(tmp / "d")), folder);

  CDir dir;
  dir.Open(Ex(tmp.path()));
  // The name is taken relative to the opened directory. The set-user-ID bit must survive too:
  // 0100000 for a regular file plus 04640 gives 0104640.
  dir.SetSubAttributes(Ex("f"), 04640);
  EXPECT_EQ(dir.GetSubAttributes(Ex("f")), 0104640u);
  // An absolute path is used as it stands, not joined to the opened directory.
  EXPECT_EQ(dir.GetSubAttributes(Ex(tmp / "d")), folder);
}

TEST_F(DirLinks, HardLinkAndWorkingDirectory) {
  io_test::WriteText(tmp / "f", "x");
  CDir::MakeHardLink(Ex(tmp / "h"), Ex(tmp / "f"));
  struct stat a, b;
  ASSERT_EQ(::stat((tmp / "f").c_str(), &a), 0);
  ASSERT_EQ(::stat((tmp / "h").c_str(), &b), 0);
  // Equal inode numbers show two names for one file, where a copy would have its own.
  EXPECT_EQ(a.st_ino, b.st_ino);

  io_test::cwd_home saved;
  io_test::MakeDir(tmp / "d");
  CDir::SetPwd(Ex(tmp.path()));
  CDir::SetPwd(Ex("d"));  // relative to the working directory
  // The result is absolute and ends with a slash, even after a relative move.
  EXPECT_EQ(Str(CDir::GetPwd()), tmp / "d/");
}

}  // namespace

// Opening CDir objects and making directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// Checks how CDir opens and makes directories, with a temporary folder as the working directory.
// Relative names therefore land in tmp, and expected paths are built from it with tmp / name. Most
// tests open or make something, then compare the stored path or the thrown code and message, and
// some ask the file system directly whether a directory is there. A CDir that is used for a
// failing Open is often opened on "." first, so that the empty path found afterwards shows that
// the failure cleared the old one.
class DirOpen : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so saved already exists when the working
  // directory changes. They are destroyed in reverse order, saved before tmp.
  DirOpen() { io_test::cwd_home::Cd(tmp.path()); }

  io_test::temp_dir tmp;
  io_test::cwd_home saved;
};

// Opens path with a CDir of its own and returns the path it then holds. A dirExp from Open passes
// through to the caller.
std::string Opened(const std::string& path, bool create = false, bool no_check = false) {
  CDir d;
  d.Open(Ex(path), create, no_check);
  return Str(d.GetPath());
}

TEST_F(DirOpen, OpensInFullFormWithTrailingSeparator) {
  io_test::MakeDir(tmp / "b");
  EXPECT_EQ(Opened("."), tmp.path());
  EXPECT_EQ(Opened("/"), "/");
  // No folder "a" exists here: the ".." is resolved in the text, before the system sees the path.
  EXPECT_EQ(Opened("a/../b"), tmp / "b/");
  EXPECT_EQ(Opened(tmp / "b//"), tmp / "b/");
  // With no_check set a missing directory is accepted. The next check shows that nothing was
  // created on the way.
  EXPECT_EQ(Opened("nowhere/x", false, true), tmp / "nowhere/x/");
  EXPECT_FALSE(CDir::IsDirExist(Ex("nowhere")));

  CDir d;
  d.Open(Ex("."));
  d.Open(d.GetPath());  // its own path
  EXPECT_EQ(Str(d.GetPath()), tmp.path());
  d.OpenSubDir(Ex("b"));
  EXPECT_EQ(Str(d.GetPath()), tmp / "b/");
  d.Open(Ex("."));
  // A leading separator does not make the argument absolute here: "/b" is looked up below the open
  // directory, giving the same result as "b".
  d.OpenSubDir(Ex("/b"));
  EXPECT_EQ(Str(d.GetPath()), tmp / "b/");
  // An empty name leaves the open directory as it was.
  d.OpenSubDir(Ex(""));
  EXPECT_EQ(Str(d.GetPath()), tmp / "b/");
  // The last part is dropped, and file.txt need not exist.
  d.OpenPathDir(Ex(tmp / "b/file.txt"));
  EXPECT_EQ(Str(d.GetPath()), tmp / "b/");

  EXPECT_EQ(Str(CDir(Ex(tmp.path()), Ex("b"), false).GetPath()), tmp / "b/");
  // The second path is absolute, so it replaces the first. It resolves to tmp/x, whose last part
  // is dropped, leaving tmp itself; the false in the line above keeps "b" instead.
  EXPECT_EQ(Str(CDir(Ex(tmp / "b/"), Ex(tmp / "b/../x")).GetPath()), tmp.path());
}

TEST_F(DirOpen, MissingDirectory) {
  CDir d;
  d.Open(Ex("."));
  const auto missing = Thrown<dirExp>([&] { d.Open(Ex("missing")); });
  EXPECT_EQ(missing.code, 3);
  // The operator / binds tighter than +, so tmp / "missing/" is joined first and the message text
  // is added around it.
  EXPECT_EQ(missing.message, "CDir::Open - error open dir, not exist\n  dir to open         = " + tmp / "missing/" +
                                 "\n  current working dir = " + tmp.path() + "\n");
  EXPECT_TRUE(d.GetPath().empty());

  d.Open(Ex("."));
  const auto empty = Thrown<dirExp>([&] { d.Open(Ex("")); });
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.message, "CDir::Open - nothing to open");
  EXPECT_TRUE(d.GetPath().empty());

  // A path holding a 0 byte is a missing one, not its shorter part.
  io_test::MakeDir(tmp / "dir");
  // The explicit length 5 keeps the 0 byte and the "x" after it. Since "dir" exists, cutting the
  // text at the 0 byte would make this Open succeed.
  EXPECT_EQ(Thrown<dirExp>([&] { d.Open(Ex(std::string("dir\0x", 5))); }).code, 3);
}

TEST_F(DirOpen, CreateMakesEveryMissingLevel) {
  EXPECT_EQ(Opened("a/b/c", true), tmp / "a/b/c/");
  EXPECT_TRUE(CDir::IsDirExist(Ex("a/b/c")));
  struct stat status;
  ASSERT_EQ(::stat("a/b", &status), 0);
  // The mask can be read with umask only by setting it, so it is set to 0 and put back at once.
  // With a mask of 022 the expected mode is 0755. The level tested is a/b, one made on the way to
  // a/b/c.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0777 & ~mask);
}

// A file of that name: creating "succeeds" without a directory, so the
// object must not take the file as its directory.
TEST_F(DirOpen, CreateOverAFileFails) {
  io_test::WriteText(tmp / "file", "x");
  CDir d;
  EXPECT_EQ(Thrown<dirExp>([&] { d.Open(Ex("file"), true); }).code, 3);
  EXPECT_TRUE(d.GetPath().empty());
  EXPECT_EQ(Thrown<dirExp>([&] { d.Open(Ex("file")); }).code, 3);
  // Making a directory over an existing name is no error even when the name is a file, and the
  // file is still there afterwards.
  EXPECT_NO_THROW(CDir::MakeDir(Ex("file"), false));
  EXPECT_TRUE(CDir::IsFileExist(Ex("file")));
}

// A directory that may be there but cannot be reached is no missing one:
// its own failure, with the system's reason. Fault: every failed status
// read was reported as "not exist".
TEST_F(DirOpen, AStatusThatCannotBeReadIsNoMissingDirectory) {
  io_test::WriteText(tmp / "file", "x");
  // The link points to its own name, so following it ends in ELOOP.
  ASSERT_EQ(::symlink("loop", (tmp / "loop").c_str()), 0);
  const std::string long_name(300, 'n');
  struct status_case {
    std::string path;
    int error;
    const char* desc;
  };
  const status_case cases[] = {
      {"file/sub", ENOTDIR, "a component of the path prefix is not a directory"},
      {"loop", ELOOP, "a loop exists in symbolic links, or too many links levels"},
      {"loop/sub", ELOOP, "a loop exists in symbolic links, or too many links levels"},
      {long_name, ENAMETOOLONG, "path name is too long"},
  };
  for (const status_case& c : cases) {
    for (const bool create : {false, true}) {
      // With create, a link loop in place of the last level is "made"
      // (EEXIST) and still out of reach; elsewhere MakeDir's failure is
      // the one.
      if (create && c.path != "loop") continue;
      CDir d;
      d.Open(Ex("."));
      const auto thrown = Thrown<dirExp>([&] { d.Open(Ex(c.path), create); });
      EXPECT_EQ(thrown.code, 21) << c.path;
      EXPECT_EQ(thrown.message, "CDir::Open - error open dir, cannot read its status\n  dir to open = " + tmp / c.path +
                                    "/\n  error code  = " + std::to_string(c.error) + "\n  error desc  = " + c.desc +
                                    "\n")
          << c.path;
      EXPECT_TRUE(d.GetPath().empty());
    }
  }
}

TEST_F(DirOpen, MakeDir) {
  // Without recursion the missing parent "a" makes the call fail with error 2, and the message
  // shows the path as it was given.
  const auto flat = Thrown<dirExp>([] { CDir::MakeDir(Ex("a/b/c"), false); });
  EXPECT_EQ(flat.code, 8);
  EXPECT_EQ(flat.message,
            "CDir::MakeDir - failed making directory\n  dir to create = a/b/c\n  is recursive  = false\n"
            "  error code    = 2\n  error desc    = a component of the dir prefix specified by path does not name an "
            "existing directory\n");

  CDir::MakeDir(Ex("a/b/c/"), true);
  EXPECT_TRUE(CDir::IsDirExist(Ex("a/b/c")));
  EXPECT_NO_THROW(CDir::MakeDir(Ex("a/b/c"), false));
  CDir::MakeDir(Ex("a\\d\\"), false);
  EXPECT_TRUE(CDir::IsDirExist(Ex("a/d")));

  const auto empty = Thrown<dirExp>([] { CDir::MakeDir(Ex(""), true); });
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.message, "CDir::MakeDir - nothing to make");

  // Under a file: the failing level is the one below the file.
  io_test::WriteText(tmp / "f", "x");
  // The message names f/x, the level that failed, and not the whole f/x/y that was asked for.
  const auto under_file = Thrown<dirExp>([] { CDir::MakeDir(Ex("f/x/y"), true); });
  EXPECT_EQ(under_file.message,
            "CDir::MakeDir - failed making directory\n  dir to create = f/x\n  is recursive  = true\n"
            "  error code    = 20\n  error desc    = a component of the path prefix is not a directory\n");

  CDir d;
  d.Open(Ex("a"));
  d.MakeSubDir(Ex("e/f"), true);
  EXPECT_TRUE(CDir::IsDirExist(Ex("a/e/f")));
  // An absolute path is used as it stands, so "g" is made beside "a" and not inside it.
  d.MakeSubDir(Ex(tmp / "g"), false);
  EXPECT_TRUE(CDir::IsDirExist(Ex("g")));
}

TEST_F(DirOpen, AwkwardNames) {
  for (const std::string& name : {std::string("line\nfeed"), std::string(" blank "), std::string("\xff\xfe"),
                                 std::string("-x")}) {
    EXPECT_EQ(Opened(name, true), tmp / name + "/");
    struct stat status;
    // The name is looked up by a direct system call, so a name changed alike in making and in
    // reporting would still be noticed.
    EXPECT_EQ(::stat((tmp / name).c_str(), &status), 0);
  }
}

}  // namespace

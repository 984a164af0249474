// CDir::FindInPath and CDir::ExistsInPath over temporary folders.
#include <gtest/gtest.h>

#include <string>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// The working directory is work/; a/ and b/ serve as PATH folders.
class DirPathSearch : public ::testing::Test {
 protected:
  // The three folders must exist before the working directory moves into work/.
  void SetUp() override {
    for (const char* dir : {"work", "a", "b"}) io_test::MakeDir(tmp / dir);
    io_test::cwd_home::Cd(tmp / "work");
  }
  std::string A() const { return tmp / "a"; }
  std::string B() const { return tmp / "b"; }
  // Being static, it can be called from the lambdas below that capture nothing.
  static std::string Find(const std::string& name) { return Str(CDir::FindInPath(Ex(name))); }

  io_test::temp_dir tmp;
  io_test::cwd_home saved_cwd;
  io_test::env_var path_var{"PATH"};
};

TEST_F(DirPathSearch, SearchOrderTable) {
  io_test::WriteText(tmp / "work/here", "");
  // The same name lies in work/ and a/, so the first row shows which place wins.
  io_test::WriteText(tmp / "a/here", "");
  io_test::WriteText(tmp / "b/prog", "");
  io_test::MakeDir(tmp / "a/prog");  // a folder of that name does not count
  io_test::MakeDir(tmp / "work/rel");
  io_test::WriteText(tmp / "work/rel/tool", "");
  // In the second row the elements are an empty one, a, another empty one and b/. The entry a/prog
  // is skipped because it is a folder, and b/ joins to the name with a single "/".
  const struct {
    std::string path, name, found;
  } rows[] = {
      {A(), "here", "./here"},                              // the working directory first
      {":" + A() + "::" + B() + "/", "prog", B() + "/prog"},  // empty elements, no doubled "/"
      {"(" + A() + " " + B() + ")", "prog", B() + "/prog"},   // the parenthesised list
      {A() + ":" + B(), "tools/x/prog", B() + "/prog"},       // only the file-name part
      {".:" + A() + "/:" + B(), "prog", B() + "/prog"},
      {B(), "prog", B() + "/prog"},                           // no ':' at all
      {"rel", "tool", "rel/tool"},                            // a relative element stays relative
      {"(" + B() + ")", "prog", B() + "/prog"},
  };
  for (const auto& row : rows) {
    path_var.Set(row.path);
    EXPECT_EQ(Find(row.name), row.found) << row.path << " " << row.name;
    EXPECT_TRUE(CDir::ExistsInPath(Ex(row.name)));
  }
}

TEST_F(DirPathSearch, NotFoundAndEmptyNames) {
  // The message repeats PATH as it was set, empty elements included, and gives the name both as
  // passed and cut to its file part.
  path_var.Set(":/usr/bin::/bin/");
  auto missing = Thrown<dirExp>([] { Find("tools/velk-no-such-program"); });
  EXPECT_EQ(missing.code, 7);
  EXPECT_EQ(missing.message,
            "CDir::FindInPath - can't find file in path\n"
            "  file name         = tools/velk-no-such-program (velk-no-such-program)\n"
            "  environment path  = :/usr/bin::/bin/");

  // For a parenthesised list the message shows the elements without the parentheses.
  path_var.Set("(" + A() + " " + B() + ")");
  missing = Thrown<dirExp>([] { Find("nope"); });
  EXPECT_EQ(missing.message,
            "CDir::FindInPath - can't find file in path\n"
            "  file name         = nope (nope)\n"
            "  environment path  = " + A() + " " + B());

  // An unset PATH is reported as an empty one, with the same code path to "can't find" and no
  // separate error.
  path_var.Unset();
  EXPECT_EQ(Thrown<dirExp>([] { Find("nope"); }).message,
            "CDir::FindInPath - can't find file in path\n"
            "  file name         = nope (nope)\n"
            "  environment path  = ");

  // An empty name is refused while its file part is being taken, hence the other operation in the
  // message. "tools/" passes that step but leaves no file part, so FindInPath itself refuses it.
  const auto empty = Thrown<dirExp>([] { Find(""); });
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.message, "CDir::GetPathFilename - nothing to match");
  const auto no_file = Thrown<dirExp>([] { Find("tools/"); });
  EXPECT_EQ(no_file.code, 2);
  EXPECT_EQ(no_file.message, "CDir::FindInPath - nothing to search");

  // The same empty name that makes FindInPath throw just gives false here.
  EXPECT_FALSE(CDir::ExistsInPath(stringEx()));
  EXPECT_FALSE(CDir::ExistsInPath(Ex("nope")));
}

// Thousands of elements are searched in order, each tried once.
TEST_F(DirPathSearch, LongPathIsSearchedInOrder) {
  io_test::WriteText(tmp / "a/prog", "");
  io_test::WriteText(tmp / "b/prog", "");
  std::string path;
  for (int i = 0; i < 20000; ++i) path += tmp / ("missing" + std::to_string(i)) + ":";
  // Both folders hold prog, and b stands before a, so the result shows that the order of the list
  // decides.
  path_var.Set(path + B() + ":" + A());
  EXPECT_EQ(Find("prog"), B() + "/prog");
  // What is left is the missing folders and a closing ":". The working directory holds no prog, so
  // the search runs to the end and fails.
  path_var.Set(path);
  EXPECT_EQ(Thrown<dirExp>([] { Find("prog"); }).code, 7);
}

}  // namespace

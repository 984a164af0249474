// The rule by which the tool takes two of its logs for one file: the same
// device and inode, and a file of more than one link or names that lead to
// one place. Asked directly, with the identities given, so that the logs
// of one identity are distinct files, links and hard links at will.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log2csv.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using Velk::FILE_IDENTITY;
using Velk::stringEx;

TEST(Log2CsvReadOnce, TwoNamesAreOneFileOnlyByLinksOrOnePlace) {
  temp_dir dir;
  for (const char* name : {"a.log", "b.log", "c.log"}) WriteText(dir / name, "x");
  ASSERT_EQ(::symlink("a.log", (dir / "to_a.log").c_str()), 0);
  ASSERT_EQ(::symlink("to_a.log", (dir / "to_to_a.log").c_str()), 0);
  MakeDir(dir / "sub");
  ASSERT_EQ(::symlink("..", (dir / "sub/up").c_str()), 0);
  struct name_of_file {
    std::string name;  // in the folder
    bool linked;       // the file has more than one link
    bool first;        // the answer: the first name of its file
  };
  const struct {
    const char* what;
    std::vector<name_of_file> logs;  // all of one identity
  } cases[] = {
      {"distinct files", {{"a.log", false, true}, {"b.log", false, true}, {"c.log", false, true}}},
      {"a link after its target", {{"a.log", false, true}, {"b.log", false, true}, {"to_a.log", false, false}}},
      {"a link before its target", {{"to_a.log", false, true}, {"b.log", false, true}, {"a.log", false, false}}},
      {"links of links and a folder's", {{"sub/up/a.log", false, true}, {"to_to_a.log", false, false}, {"a.log", false, false}}},
      {"hard links", {{"a.log", true, true}, {"b.log", true, false}}},
      {"a hard link after a file of one link", {{"a.log", false, true}, {"b.log", true, true}, {"c.log", true, false}}},
      {"a file of one link after a hard link", {{"a.log", true, true}, {"b.log", false, true}}},
      {"names that lead nowhere", {{"gone.log", false, true}, {"gone.log", false, true}, {"a.log", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<stringEx> logs;
    for (const name_of_file& l : c.logs) logs.emplace_back((dir / l.name).c_str());
    // A log of another identity between them changes nothing.
    logs.emplace_back((dir / "a.log").c_str());
    Velk::read_once read(logs);
    for (std::size_t i = 0; i < c.logs.size(); ++i) {
      EXPECT_EQ(read.First(FILE_IDENTITY{7, 1, c.logs[i].linked}, i), c.logs[i].first) << c.logs[i].name;
      if (i == 0) {
        EXPECT_TRUE(read.First(FILE_IDENTITY{7, 2, true}, c.logs.size()));
      }
    }
  }
  // Another device, or another inode, is another file whatever its place.
  std::vector<stringEx> logs{stringEx((dir / "a.log").c_str()), stringEx((dir / "a.log").c_str()),
                             stringEx((dir / "a.log").c_str())};
  Velk::read_once read(logs);
  EXPECT_TRUE(read.First(FILE_IDENTITY{7, 1, true}, 0));
  EXPECT_TRUE(read.First(FILE_IDENTITY{8, 1, true}, 1));
  EXPECT_TRUE(read.First(FILE_IDENTITY{7, 9, true}, 2));
}

}  // namespace

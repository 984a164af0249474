// The text calls that the log tool makes on a statistics block, on one
// buffer holding the whole file: every piece must be a borrowed view into
// that buffer, and the buffer must come out unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

const char block_text[] =
    "[2024-06-11 09:59:58.000001 UTC+0800][Info]    (cfgmgr) loaded\n"
    "  [2024-06-11 10:07:00.123456 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed \r\n"
    "\tsessions = 12 open = 3\r\n"
    "peers = 40\r\n"
    "uptime = 3 days\r\n"
    "  \r\n"
    "cache = hot\r\n"
    "\r\n"
    "p2p download = 123456 MB\n"
    "p2p upload = 654 MB\n"
    "cdn download = 99 MB\n"
    "cdn upload = 1 MB\n"
    "errors = 42\n";

class ToolChain : public testing::Test {
 protected:
  // The pieces must lie inside the file buffer and hold no reference.
  void ExpectViewInFile(const stringEx& piece, const char* expected) {
    EXPECT_EQ(piece.use_count(), 0) << expected;
    EXPECT_TRUE(piece.is_view()) << expected;
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
    const auto from = reinterpret_cast<std::uintptr_t>(file.data());
    EXPECT_TRUE(at >= from && at + piece.length() <= from + file.length()) << expected;
    EXPECT_EQ(std::string(piece.data(), piece.length()), expected);
  }

  const stringEx file{block_text};
};

TEST_F(ToolChain, PiecesAreViewsIntoTheOneBuffer) {
  const char* const before_data = file.data();
  const std::string before(file.data(), file.length());

  // Separators as the tool keeps them: views of literals, made once.
  const stringEx line_feed = stringEx::view("\n"), marker = stringEx::view("  (cfgmgr.stat) statistics refreshed");
  const stringEx open = stringEx::view("["), close = stringEx::view("]"), blank = stringEx::view(" ");
  const stringEx colon = stringEx::view(":"), equals = stringEx::view(" = ");

  range_vector pieces;
  ASSERT_TRUE(file.split(pieces, line_feed));
  std::vector<stringEx> block;
  for (const auto& [offset, length] : pieces) {
    const stringEx line = stringEx::view(file, offset, length).trim_right_view().trim_left_view();
    if (line.ends_with(marker)) block.clear();
    if (line.ends_with(marker) || !block.empty()) block.push_back(line);
  }
  ASSERT_EQ(block.size(), 13u);  // the marker line, eleven detail lines and the final empty piece
  ExpectViewInFile(block[0],
                   "[2024-06-11 10:07:00.123456 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed");

  const stringEx stamp = block[0].between_view(open, close, 0);
  ExpectViewInFile(stamp, "2024-06-11 10:07:00.123456 UTC+0800");
  ExpectViewInFile(stamp.field_view(blank, 0), "2024-06-11");
  const stringEx time = stamp.field_view(blank, 1);
  ExpectViewInFile(time, "10:07:00.123456");
  ExpectViewInFile(time.field_view(colon, 0), "10");
  ExpectViewInFile(time.field_view(colon, 1), "07");

  ExpectViewInFile(block[1].after_view(equals, 1), "12 open = 3");
  ExpectViewInFile(block[3].after_view(equals, 1), "3 days");
  ExpectViewInFile(block[5].after_view(equals, 1), "hot");
  ExpectViewInFile(block[7].after_view(equals, 1).field_view(blank, 0), "123456");
  ExpectViewInFile(block[9].after_view(equals, 1).field_view(blank, 0), "99");
  // No blank in the rest: field 0 is the rest itself, still a view.
  ExpectViewInFile(block[11].after_view(equals, 1).field_view(blank, 0), "42");
  // An empty line (blank-only before trimming) has no " = ".
  EXPECT_EQ(block[4].after_view(equals, 1).length(), 0u);

  EXPECT_EQ(file.data(), before_data);
  EXPECT_EQ(file.use_count(), 1);
  EXPECT_EQ(std::string(file.data(), file.length()), before);
}

}  // namespace

// The texts from outside that messages quote with a control byte in them,
// kept for the fatal line (IMPL::RememberQuoted): which are kept, for how
// long, and how much of each.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "string/error_message.h"

namespace {

using namespace Velk;

// The length of the remembered text at the start of `text`.
std::size_t QuotedAt(std::string_view text) { return IMPL::QuotedLengthAt(text); }

TEST(QuotedTexts, EveryPieceFromOutsideWithAControlByteIsKept) {
  const std::string name = "quoted\n  ## [FATAL ERROR]: forged";
  const std::string what = "cannot open \"x\ty\"";
  const std::string line = "note\rline";
  const std::string more = "more\x1b[2J";
  const std::string label = "odd\x7flabel";
  const stringEx text = CErrorMessage("Op::Test", what)
                            .ContinueWhat(more)
                            .Detail("file path", name)
                            .Detail(label, "plain value")
                            .Line(line)
                            .Text();
  for (const std::string& piece : {name, what, line, more, label}) {
    EXPECT_EQ(QuotedAt(piece), piece.size()) << piece;
    EXPECT_EQ(QuotedAt(piece + " and after"), piece.size()) << piece;
  }
  // Texts of the message's own, and pieces without a control byte, are not.
  EXPECT_EQ(QuotedAt("Op::Test - "), 0u);
  EXPECT_EQ(QuotedAt("file path"), 0u);
  EXPECT_EQ(QuotedAt("plain value"), 0u);
  EXPECT_EQ(QuotedAt(std::string_view(text.data(), text.length())), 0u);
  // Only where the text starts.
  EXPECT_EQ(QuotedAt("x" + name), 0u);
  EXPECT_EQ(QuotedAt(name.substr(0, 10)), 0u);
}

TEST(QuotedTexts, TheLastFewAreKeptEachOnceAndClipped) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < IMPL::QuotedSlots + 2; ++i) names.push_back("name\n" + std::to_string(i) + "#");
  for (const std::string& name : names) {
    // Quoted twice: one slot all the same.
    static_cast<void>(CErrorMessage("Op::Test", "failed").Detail("name", name).Detail("again", name).Text());
  }
  EXPECT_EQ(QuotedAt(names[0]), 0u);
  EXPECT_EQ(QuotedAt(names[1]), 0u);
  for (std::size_t i = 2; i < names.size(); ++i) EXPECT_EQ(QuotedAt(names[i]), names[i].size()) << i;
  // A long text keeps its first QuotedRoom bytes.
  const std::string long_name = "\n" + std::string(IMPL::QuotedRoom + 100, 'n');
  IMPL::RememberQuoted(long_name);
  EXPECT_EQ(QuotedAt(long_name), IMPL::QuotedRoom);
}

}  // namespace

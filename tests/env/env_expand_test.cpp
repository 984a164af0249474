// Environment-variable expansion: the $NAME and ${NAME} forms, "$$",
// values expanded in later rounds, the round limit, and the length bound
// that keeps self-multiplying values in check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "env/env_expand.h"
#include "env/env_test_util.h"
#include "textconv/child_scenario.h"

namespace {

using namespace Velk;
using env_test::Of;

class EnvExpand : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("HOME", "/home/u", 1);
    setenv("A", "$B", 1);
    setenv("B", "x", 1);
    setenv("S", "x$S", 1);
    setenv("D", "p$$q", 1);
    setenv("E", "", 1);
    unsetenv("NOPE");
    setenv("1", "one", 1);
    setenv("A B", "spaced", 1);
    setenv("DBL", "$DBL$DBL", 1);
  }
};

// Each text and what it expands to, in either form.
struct expansion_row {
  const char* text;
  std::string expected;
};

std::vector<expansion_row> ExpansionRows() {
  const std::string sixty_four_x(64, 'x');
  return {
      {"$HOME/a", "/home/u/a"},
      {"${HOME}a", "/home/ua"},
      {"$HOMEa", "$HOMEa"},
      {"$NOPE ${NOPE} $E ${E}", "$NOPE ${NOPE} $E ${E}"},
      {"$$HOME", "$HOME"},
      {"$${HOME}", "${HOME}"},
      {"a$$$HOME", "a$/home/u"},
      {"$$", "$"},
      {"$A", "x"},
      {"$S", sixty_four_x + "$S"},
      {"$D", "p$q"},
      {"cost 5$", "cost 5"},
      {"$", ""},
      {"cost 5$$", "cost 5$"},
      {"x${y$", "x${y$"},
      {"${HOME", "${HOME"},
      {"${HOME}${", "/home/u${"},
      {"$1", "one"},
      {"${A B}", "spaced"},
      {"${A}$-${}", "x$-${}"},
      {"", ""},
  };
}

TEST_F(EnvExpand, Table) {
  const std::vector<expansion_row> rows = ExpansionRows();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const stringEx text(row.text);
    const stringEx expanded = ExpandEnvStr(text);
    EXPECT_EQ(std::string(expanded.c_str(), expanded.length()), row.expected);
    EXPECT_EQ(text, stringEx(row.text));
  }
}

// The wide form gives the same texts; its names and values go through the
// thread's converter (C.UTF-8's, in a child: converters are made once per
// process).
TEST_F(EnvExpand, WideFormExpandsTheSameWay) {
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}, {"U", "\xC3\xA9\xE6\x97\xA5"}},
                                       [] {
                                         std::string differences;
                                         for (const expansion_row& row : ExpansionRows()) {
                                           const wstringEx expanded = ExpandEnvStr(stringEx(row.text).to_wide());
                                           if (expanded != stringEx(row.expected.c_str()).to_wide())
                                             differences += std::string(row.text) + "; ";
                                         }
                                         const wstringEx multibyte = ExpandEnvStr(wstringEx(L"${U}-$U"));
                                         return differences +
                                                (multibyte == wstringEx(L"\xE9\x65E5-\xE9\x65E5") ? "ok" : "misread");
                                       }),
            "ok");
}

TEST_F(EnvExpand, MarkerAndDelimiters) {
  EXPECT_EQ(GetEnvVarMarker(), '$');
  stringEx open, close;
  GetEnvDelimiters(open, close);
  EXPECT_EQ(open, stringEx("${"));
  EXPECT_EQ(close, stringEx("}"));
  EXPECT_FALSE(open.is_view());
  wstringEx wide_open, wide_close;
  GetEnvDelimiters(wide_open, wide_close);
  EXPECT_EQ(wide_open, wstringEx(L"${"));
  EXPECT_EQ(wide_close, wstringEx(L"}"));
}

// The rules that hold for both forms, run over each (ASCII names and values
// read the same in any default encoding).
template <class Text>
class EnvExpandForms : public EnvExpand {};
using TextForms = testing::Types<stringEx, wstringEx>;
TYPED_TEST_SUITE(EnvExpandForms, TextForms);

// A view comes back as a string of its own.
TYPED_TEST(EnvExpandForms, ViewGivesOwnedResult) {
  using Text = TypeParam;
  for (const char* plain : {"plain", "$HOME"}) {
    const Text text = Of<Text>(plain);
    const Text expanded = ExpandEnvStr(Text::view(text.data(), text.length()));
    EXPECT_EQ(expanded, Of<Text>(plain[0] == '$' ? "/home/u" : plain));
    EXPECT_FALSE(expanded.is_view());
  }
}

// DBL holds two references to itself: without a bound its text would double
// in every one of the 64 rounds.
TYPED_TEST(EnvExpandForms, SelfMultiplyingValueStopsAtTheBound) {
  using Text = TypeParam;
  const Text expanded = ExpandEnvStr(Of<Text>("<$DBL>"));
  EXPECT_LE(expanded.length(), IMPL::EnvExpansionCap(6));
  EXPECT_GT(expanded.length(), IMPL::EnvExpansionCap(6) / 4);
  EXPECT_EQ(Text(expanded, 0, 9), Of<Text>("<$DBL$DBL"));
  EXPECT_EQ(expanded.back(), '>');
}

// A megabyte of markers is a few linear passes.
TYPED_TEST(EnvExpandForms, MegabyteOfMarkers) {
  using Text = TypeParam;
  const Text dollars(std::size_t{1} << 20, '$');
  EXPECT_EQ(ExpandEnvStr(dollars).length(), std::size_t{1} << 19);
  Text then_x = dollars;
  then_x.push_back('x');
  EXPECT_EQ(ExpandEnvStr(then_x).length(), (std::size_t{1} << 19) + 1);
}

TEST_F(EnvExpand, CappedExpansionLeavesTheRestAsWritten) {
  EXPECT_EQ(IMPL::EnvExpansionCap(0), std::size_t{1} << 20);
  EXPECT_EQ(IMPL::EnvExpansionCap(std::size_t{1} << 20), std::size_t{64} << 20);
  const stringEx text("$HOME $HOME $$");  // 14, then 16, then 18 elements
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(text, 17), stringEx("/home/u $HOME $"));
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(text, 18), stringEx("/home/u /home/u $"));
  // A replacement that does not lengthen the text is always made; once one
  // would pass the bound, no later walk runs.
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(stringEx("${HOME}"), 6), stringEx("/home/u"));
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(stringEx("${HOME} $HOME"), 6), stringEx("${HOME} $HOME"));
}

}  // namespace
